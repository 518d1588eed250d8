// The report reads usage.dat straight from its bytes where it can; the map
// path is the reference. Over a corpus of cache states (in order, out of
// order, duplicates, zero characters, damage, other versions, hostile text,
// records no longer configured) both give the same result, the same
// document and the same new usage.dat, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseScanner.h"

namespace {

using fixtures::Record;

struct Outcome {
  eUseResult rc = eUseOk;
  std::string document, usage, ended;
  std::vector<std::string> failures;  // MIN and MID messages
  bool throughMap = false;            // usage.dat was loaded into the map
};

class ReportStream : public ::testing::Test {
 protected:
  std::string Dir() const { return m_tmp.file("x"); }

  enum Form { kFile, kStdout, kZip };

  Outcome Run(std::string const& usage, std::string const& ended, bool stream, Form form) {
    testutil::removeTree(Dir());
    mkdir(Dir().c_str(), 0755);
    testutil::writeFile(Dir() + "/signatures.dat",
                        fixtures::SignaturesFile({{L"g", L"/p"}, {L"h", L"/q<&>"}}));
    testutil::writeFile(Dir() + "/usage.dat", usage);
    if (!ended.empty()) testutil::writeFile(Dir() + "/usageend.dat", ended);
    std::string out = m_tmp.file("report.xml");
    unlink(out.c_str());
    CUseScanner scanner;
    scanner.m_strCacheDir = String((m_tmp.path() + "/").c_str());
    scanner.SetExploiter(String("x"));
    scanner.SetMode(eUseModeReport);
    if (form != kStdout) scanner.SetFilePath(String(out.c_str()));
    scanner.m_bZip = form == kZip;
    scanner.m_bStreamReport = stream;
    Outcome o;
    testutil::TraceCapture capture;
    if (form == kStdout) {
      testutil::StdoutToFile redirect(out);
      o.rc = scanner.Process();
    } else {
      o.rc = scanner.Process();
    }
    o.failures = capture.failures();
    o.throughMap = capture.has("entry CUseScanner::SerializeUsage: save=0");
    o.document = testutil::readFile(out);
    o.usage = testutil::readFile(Dir() + "/usage.dat");
    o.ended = testutil::readFile(Dir() + "/usageend.dat");
    return o;
  }

  // Into a file (also compressed) the stream writes as it checks and starts
  // over where it must; to standard output it checks the whole file first.
  // All give the map's outcome. Whether the stream took the file.
  bool ExpectSame(std::string const& what, std::string const& usage,
                  std::string const& ended = "") {
    bool streamed = true;
    for (Form form : {kFile, kStdout, kZip}) {
      std::string const where = what + (form == kFile     ? ", to a file"
                                        : form == kStdout ? ", to standard output"
                                                          : ", -zip");
      Outcome map = Run(usage, ended, false, form);
      Outcome stream = Run(usage, ended, true, form);
      EXPECT_TRUE(map.throughMap) << where;
      EXPECT_EQ(stream.rc, map.rc) << where;
      EXPECT_EQ(stream.document, map.document) << where;
      EXPECT_EQ(testutil::toHex(stream.usage), testutil::toHex(map.usage)) << where;
      EXPECT_EQ(stream.ended, map.ended) << where;
      EXPECT_EQ(stream.failures, map.failures) << where;
      streamed = streamed && !stream.throughMap;
    }
    return streamed;
  }

  testutil::TempDir m_tmp;
};

Record R(unsigned long long pid, std::wstring guid, std::wstring user, std::wstring path,
         unsigned long long start = 10, unsigned long long end = 20) {
  return {pid, std::move(guid), std::move(user), std::move(path), start, end};
}

TEST_F(ReportStream, TheMapsBytesForEveryKindOfFile) {
  std::vector<Record> const ordered = {R(1, L"g", L"u", L"/p"),    R(1, L"g", L"v", L"/p"),
                                       R(1, L"h", L"u", L"/q<&>"), R(2, L"g", L"u", L"/p"),
                                       R(2, L"g", L"uu", L"/p"),   R(7, L"z", L"u", L"/gone")};
  std::string const good = fixtures::UsageFile(ordered);
  std::wstring hostile = L"a\"b'c<d>e&f\tg\nh\ri";
  hostile += wchar_t(0xFFFE);
  hostile += wchar_t(0xD800);
  hostile += wchar_t(0x110000);
  hostile += wchar_t(0x1F600);
  hostile += wchar_t(0xE9);
  struct Case {
    char const* what;
    std::string usage;
    bool streamed = false;
  } const cases[] = {
      {"no records", fixtures::UsageFile({}), true},
      {"in key order", good, true},
      {"bytes behind the counted records", good + "trailing", true},
      {"out of order", fixtures::UsageFile({ordered[3], ordered[0], ordered[1]})},
      {"the same key twice", fixtures::UsageFile({ordered[0], R(1, L"g", L"u", L"/p", 30, 40)})},
      {"a zero character", fixtures::UsageFile({R(1, L"g", std::wstring(L"u\0x", 3), L"/p"),
                                                R(1, L"g", L"u", L"/p", 5, 6)})},
      {"a zero character alone", fixtures::UsageFile({R(3, L"g", std::wstring(L"\0", 1), L"/p")})},
      {"hostile text",
       fixtures::UsageFile({R(4, L"h", hostile, L"/q<&>"), R(5, hostile, L"u", hostile)}), true},
      {"units of 2^31 and more",
       fixtures::UsageFile({R(6, L"g", std::wstring(1, wchar_t(0x7FFFFFFF)), L"/p"),
                            R(6, L"g", std::wstring(1, static_cast<wchar_t>(0x80000000u)), L"/p")}),
       true},
      {"empty texts", fixtures::UsageFile({R(8, L"", L"", L""), R(8, L"g", L"", L"/p")}), true},
      {"another version", "\x02" + good.substr(1)},
      {"empty file", ""},
      {"a count past the records", "\x01" + fixtures::Be(9, 4) + good.substr(5)},
      {"a record of another version", good.substr(0, 5) + "\x02" + good.substr(6)},
  };
  std::string const ended = fixtures::EndedFile({R(40, L"g", L"u", L"/p", 1, 2)});
  for (Case const& c : cases) {
    EXPECT_EQ(ExpectSame(c.what, c.usage), c.streamed) << c.what;
    ExpectSame(std::string(c.what) + ", with ended records", c.usage, ended);
  }
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    ExpectSame("cut at " + std::to_string(cut), good.substr(0, cut));
  }
}

// Random files of records from a small alphabet, now in key order, now not,
// now cut short: the same outcome every time.
TEST_F(ReportStream, TheMapsBytesForRandomFiles) {
  std::mt19937 rnd(7);
  std::wstring const alphabet = L"gh/pqu<&\"\u00e9\U0001F600";
  auto text = [&](size_t most) {
    std::wstring t;
    for (size_t n = rnd() % (most + 1); n > 0; --n) t += alphabet[rnd() % alphabet.size()];
    return t;
  };
  int streamed = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<Record> records;
    for (int n = rnd() % 30; n > 0; --n) {
      records.push_back(R(rnd() % 5, rnd() % 2 ? L"g" : text(2), text(3),
                          rnd() % 2 ? L"/p" : text(4), rnd() % 100, 100 + rnd() % 100));
    }
    if (round % 3 != 0) {
      std::sort(records.begin(), records.end(), [](Record const& a, Record const& b) {
        return std::tie(a.pid, a.guid, a.user, a.path) < std::tie(b.pid, b.guid, b.user, b.path);
      });
    }
    std::string usage = fixtures::UsageFile(records);
    if (round % 5 == 4) usage.resize(rnd() % (usage.size() + 1));
    streamed += ExpectSame("round " + std::to_string(round), usage) ? 1 : 0;
  }
  EXPECT_GE(streamed, 20);
}

}  // namespace
