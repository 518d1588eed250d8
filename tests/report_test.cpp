/*
 * Checks the XML report at two levels. The first half drives CUseReport directly through open, add
 * and close, and compares the bytes that reach a file, a gzip file or standard output, also when
 * writes fail. The second half runs whole scanners in report mode over prepared cache files and
 * checks the result code, the document and what is left in the cache. Output is buffered, so the
 * tests read it only after the report was closed or destroyed. Successful documents also go
 * through a schema check.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "FaultFileOps.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseReport.h"
#include "UseScanner.h"
#include "Xml.h"

using testutil::readFile;
using testutil::TempDir;

namespace {

// Decodes gzip data; `ended` tells whether the stream's trailer was reached.
// Data cut after a sync flush decodes up to the cut.
std::string Gunzip(std::string const& data, bool* ended = nullptr) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[65536];
  // Runs while inflate makes progress. The output of each call is appended before its result is
  // looked at, so the part decoded ahead of a cut or of the trailer is kept.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Z_STREAM_END comes only after the trailer's checksum and length have matched, so data that
  // merely stops leaves this false.
  if (ended != nullptr) *ended = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

// What reaches standard output (descriptor 1) while the capture lives.
class StdoutCapture {
 public:
  // Can be called while the redirection is still active. Text that a CUseReport still buffers is
  // not in it, so callers close or destroy the report first.
  std::string text() const { return readFile(m_tmp.file("stdout")); }

 private:
  // Must stay declared before m_redirect, whose initialiser uses it. Members are destroyed in
  // reverse, so standard output is restored before the directory goes away.
  TempDir m_tmp;
  testutil::StdoutToFile m_redirect{m_tmp.file("stdout")};
};

// ----------------------------------------------------------------- CUseReport

std::string const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Writes a report to a temporary file and returns its bytes. Each record is guid, user, path;
// `numbers` holds start, end and pid for each record in turn, or is empty for 100, 160 and 42
// throughout.
std::string ReportOf(std::vector<std::vector<String>> const& records,
                     std::vector<unsigned long long> const& numbers = {}) {
  TempDir tmp;
  std::string path = tmp.file("report.xml");
  {
    // There is no CloseReport() call: the destructor has to write the closing line and flush, so
    // the file is read only after this block.
    CUseReport report;
    EXPECT_EQ(report.OpenReport(String(path.c_str()), false), eUseOk);
    for (size_t i = 0; i < records.size(); ++i) {
      auto const& r = records[i];
      unsigned long long const* n = numbers.empty() ? nullptr : &numbers[3 * i];
      EXPECT_EQ(report.AddRecord(r[0], r[1], r[2], n ? n[0] : 100, n ? n[1] : 160, n ? n[2] : 42),
                eUseOk);
    }
  }
  EXPECT_EQ(fixtures::SchemaErrors(readFile(path)), "");
  return readFile(path);
}

// The attributes have a fixed order of their own, unlike AddRecord(), which takes guid, user,
// path, start, end, pid. Readers comparing bytes depend on the order and the indentation.
TEST(Report, ExampleDocumentByteForByte) {
  EXPECT_EQ(ReportOf({{"G-17", "alice", "/opt/tool/bin/tool"}}),
            kDeclaration +
                "<UseRecords>\n"
                "   <UseRecord guid=\"G-17\"\n"
                "      StartTime=\"100\"\n"
                "      EndTime=\"160\"\n"
                "      Path=\"/opt/tool/bin/tool\"\n"
                "      Pid=\"42\"\n"
                "      User=\"alice\"/>\n"
                "</UseRecords>\n");
}

TEST(Report, EmptyDocumentIsThreeLines) {
  EXPECT_EQ(ReportOf({}), kDeclaration + "<UseRecords>\n</UseRecords>\n");
}

// The values are passed unsigned but written as signed 64-bit numbers: 2^63 - 1 stays positive,
// 2^63 becomes -9223372036854775808 and 2^64 - 1 becomes -1.
TEST(Report, NumbersAreSignedDecimals) {
  struct {
    unsigned long long value;
    char const* text;
  } const cases[] = {
      {0, "0"},
      {7, "7"},
      {1766415733, "1766415733"},
      {9223372036854775807ULL, "9223372036854775807"},
      {9223372036854775808ULL, "-9223372036854775808"},
      {18446744073709551615ULL, "-1"},
  };
  for (auto const& c : cases) {
    std::string doc = ReportOf({{"g", "u", "/p"}}, {c.value, c.value, c.value});
    std::string v = std::string("=\"") + c.text + "\"\n";
    // Both times are searched for as one string, which also pins that EndTime follows StartTime
    // directly.
    EXPECT_NE(doc.find("      StartTime" + v + "      EndTime" + v), std::string::npos) << doc;
    EXPECT_NE(doc.find("      Pid" + v), std::string::npos) << doc;
  }
}

// The attribute values a reader (expat) gets back from the document.
std::vector<String> ReadBack(std::string const& doc) {
  ParseNodeSink sink;
  XmlVexParser parser(doc.data(), doc.size(), sink);
  EXPECT_EQ(parser.getErrorCount(), 0) << parser.getErrorText() << "\n" << doc;
  std::vector<String> values;
  if (sink.root() == nullptr) return values;
  std::list<Node*> const* children = nullptr;
  sink.root()->getChildren(&children);
  if (children == nullptr || children->empty()) return values;
  for (char const* name : {"guid", "Path", "User"}) {
    String value;
    // getEntry() returns 0 when the attribute is there; an empty value still counts as found.
    EXPECT_EQ(children->front()->getAttributes().getEntry(String(name), value), 0) << name;
    values.push_back(value);
  }
  return values;
}

TEST(Report, TextValuesAreEscapedAndReadBackUnchanged) {
  std::string const fffd = "\xEF\xBF\xBD";
  // A character XML cannot carry, or a byte that is not valid UTF-8, becomes one U+FFFD. In
  // "\xff\xc3(" the first byte is invalid and the second starts a sequence that "(" does not
  // continue, so two replacements come out and "(" survives. Line breaks and tabs are written as
  // character references because a parser turns raw ones in an attribute into spaces.
  struct {
    String value;
    std::string written;   // between the quotes
    std::string readBack;  // UTF-8 of what a reader gets
  } const cases[] = {
      {"plain-guid_1.0", "plain-guid_1.0", "plain-guid_1.0"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&b<c>d"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s", "say \"hi\" it's"},
      {"l1\nl2\tt\r", "l1&#10;l2&#9;t&#13;", "l1\nl2\tt\r"},
      {"bell\x01\x1f!", "bell" + fffd + fffd + "!", "bell" + fffd + fffd + "!"},
      {"bad\xff\xc3(", "bad" + fffd + fffd + "(", "bad" + fffd + fffd + "("},
      {"J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {String(L"nc\xFFFE\xFFFF."), "nc" + fffd + fffd + ".", "nc" + fffd + fffd + "."},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    // The same value goes into guid, user and path, so each of the three text attributes must
    // escape alike.
    std::string doc = ReportOf({{c.value, c.value, c.value}});
    SCOPED_TRACE(doc);
    EXPECT_NE(doc.find("<UseRecord guid=\"" + c.written + "\"\n"), std::string::npos);
    EXPECT_NE(doc.find("Path=\"" + c.written + "\"\n"), std::string::npos);
    EXPECT_NE(doc.find("User=\"" + c.written + "\"/>\n"), std::string::npos);
    for (String const& v : ReadBack(doc)) {
      EXPECT_EQ(std::string(static_cast<char const*>(v)), c.readBack);
    }
  }
}

TEST(Report, StandardOutputByAnyCaseOfStdoutIgnoresZip) {
  // The empty name means standard output too. Zip is requested each time, yet the text must begin
  // with the plain declaration.
  for (char const* name : {"", "stdout", "StdOut", "STDOUT"}) {
    StdoutCapture out;
    {
      // The report has to be destroyed while the capture still stands, or its buffered text would
      // go to the real standard output.
      CUseReport report;
      EXPECT_EQ(report.OpenReport(String(name), true), eUseOk);
      EXPECT_EQ(report.AddRecord("g", "u", "/p", 1, 2, 3), eUseOk);
    }
    EXPECT_EQ(out.text().substr(0, kDeclaration.size()), kDeclaration) << name;
    EXPECT_EQ(fixtures::SchemaErrors(out.text()), "") << name;
  }
}

// Standard output goes through the file seam like a report file: an
// interrupted write is made again, a failed one fails the report.
TEST(Report, StandardOutputWritesAreMadeAgainOrFailTheReport) {
  // Writes one small report to standard output, with the first write failing with `err` if faults
  // are given, and returns what arrived. AddRecord() and CloseReport() report separately through
  // the two references.
  auto write = [](testutil::FaultFileOps* faults, int err, eUseResult& added, eUseResult& closed) {
    StdoutCapture out;
    {
      if (faults != nullptr) faults->FailFirstAt(1, "write", err);
      CUseReport report;
      EXPECT_EQ(report.OpenReport(String(""), false), eUseOk);  // buffered
      added = report.AddRecord("g", "u", "/p", 1, 2, 3);
      closed = report.CloseReport();
    }
    return out.text();
  };
  eUseResult added, closed;
  // The undisturbed run gives the text that the interrupted one must match.
  std::string const doc = write(nullptr, 0, added, closed);
  ASSERT_EQ(closed, eUseOk);
  EXPECT_EQ(fixtures::SchemaErrors(doc), "");
  struct {
    int err;
    eUseResult closed;
    char const* written;  // null: the whole document
  } const cases[] = {
      {EINTR, eUseOk, nullptr},
      {EIO, eUseErrOutputFileWriting, ""},
      {EPIPE, eUseErrOutputFileWriting, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.err);
    testutil::FaultFileOps faults;
    std::string text = write(&faults, c.err, added, closed);
    // Makes sure that the planned failure really took place; otherwise the EINTR case would pass
    // without testing anything.
    EXPECT_TRUE(faults.Failed());
    // The record only reaches the buffer, so a failing write shows at the close and not here.
    EXPECT_EQ(added, eUseOk);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(text, c.written ? c.written : doc);
  }
}

TEST(Report, ZipFileHoldsTheSameDocumentCompressed) {
  TempDir tmp;
  // The name has no suffix and the file is found under exactly this name, so zip adds none.
  std::string path = tmp.file("report");
  {
    CUseReport report;
    ASSERT_EQ(report.OpenReport(String(path.c_str()), true), eUseOk);
    ASSERT_EQ(report.AddRecord("G-17", "alice", "/opt/tool/bin/tool", 100, 160, 42), eUseOk);
  }
  bool ended = false;
  EXPECT_EQ(Gunzip(readFile(path), &ended), ReportOf({{"G-17", "alice", "/opt/tool/bin/tool"}}));
  // The gzip trailer must be there although only the destructor closed the report.
  EXPECT_TRUE(ended);
}

// A failed open still leaves an object whose destructor writes the closing line, and with no file
// that line goes to standard output. Missing directories are not created.
TEST(Report, UnopenableFileLeavesTheClosingLineOnStandardOutput) {
  TempDir tmp;
  StdoutCapture out;
  {
    CUseReport report;
    EXPECT_EQ(report.OpenReport(String(tmp.file("missing/report.xml").c_str()), false),
              eUseReportUnableToOpenFile);
  }
  EXPECT_EQ(out.text(), "</UseRecords>\n");
  EXPECT_FALSE(testutil::exists(tmp.file("missing")));
}

// On Linux /dev/full opens normally and refuses every write for lack of space, so the failure
// comes only when the buffer is flushed.
TEST(Report, WriteFailureFailsTheRecordAndTheClose) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "gzip" : "plain");
    {
      CUseReport report;
      ASSERT_EQ(report.OpenReport(String("/dev/full"), zip), eUseOk);  // still buffered
      EXPECT_EQ(report.CloseReport(), eUseErrOutputFileWriting);
      EXPECT_EQ(report.CloseReport(), eUseErrOutputFileWriting);  // the first result again
    }
    {
      CUseReport report;
      ASSERT_EQ(report.OpenReport(String("/dev/full"), zip), eUseOk);
      // Records are accepted until the buffer first has to be written out. The limit ends the loop
      // if the error should fail to come through.
      int added = 0;
      while (added < 1000000 && report.AddRecord("g", "u", "/p", 1, 2, 3) == eUseOk) ++added;
      EXPECT_LT(added, 1000000);
    }
  }
}

TEST(Report, CloseReportFinishesOnceAndTheDestructorAddsNothing) {
  TempDir tmp;
  std::string path = tmp.file("report.xml");
  {
    CUseReport report;
    ASSERT_EQ(report.OpenReport(String(path.c_str()), false), eUseOk);
    EXPECT_EQ(report.CloseReport(), eUseOk);
    // Read while the object still exists: CloseReport() alone must complete the file, without help
    // from the destructor.
    EXPECT_EQ(readFile(path), kDeclaration + "<UseRecords>\n</UseRecords>\n");
    EXPECT_EQ(report.CloseReport(), eUseOk);
  }
  EXPECT_EQ(readFile(path), kDeclaration + "<UseRecords>\n</UseRecords>\n");
}

// -------------------------------------------------------------- report mode

using fixtures::EndedFile;
using fixtures::Record;
using fixtures::ReportPids;
using fixtures::SignaturesFile;
using fixtures::UsageFile;

// One exploiter "x" in a temporary cache base; each Run() is a fresh program run.
class ReportMode : public ::testing::Test {
 protected:
  // Report mode needs both the exploiter's directory and signatures.dat, so each test starts with
  // them and adds only the usage files it is about.
  void SetUp() override {
    ASSERT_EQ(mkdir(Path("").c_str(), 0755), 0);
    Write("signatures.dat", SignaturesFile({{L"g", L"/p"}}));
  }
  std::string Path(std::string const& name) const { return m_tmp.file("x/" + name); }
  void Write(std::string const& name, std::string const& bytes) {
    testutil::writeFile(Path(name), bytes);
  }
  std::string Read(std::string const& name) const { return readFile(Path(name)); }
  bool Exists(std::string const& name) const { return testutil::exists(Path(name)); }

  // A new scanner each time, because its setters take one value only and state must pass between
  // runs through the cache files alone.
  eUseResult Run(std::string const& output, bool zip = false) {
    CUseScanner scanner;
    scanner.m_strCacheDir = String((m_tmp.path() + "/").c_str());
    scanner.SetExploiter(String("x"));
    scanner.SetMode(eUseModeReport);
    scanner.SetFilePath(String(output.c_str()));
    scanner.m_bZip = zip;
    return scanner.Process();
  }
  std::string Output() const { return m_tmp.file("report.xml"); }
  // For runs that must succeed: checks the result and the schema, then returns the document.
  std::string RunReport() {
    EXPECT_EQ(Run(Output()), eUseOk);
    EXPECT_EQ(fixtures::SchemaErrors(readFile(Output())), "");
    return readFile(Output());
  }

  TempDir m_tmp;
};

// Pid 30 is put before pid 10 in the files, so that file order and key order give different
// reports.
Record const kEnded30{30, L"g", L"u", L"/p", 1, 2};
Record const kEnded10{10, L"g", L"u", L"/p", 3, 4};

TEST_F(ReportMode, ExampleCacheFilesAreReportedEndedFirstThenAdvanced) {
  // pid 1234, guid g, user u, path /p, start 100, end 160
  std::string const usage = testutil::hex(
      "01 | 00 00 00 01 | 01 | 00 00 00 00 00 00 00 01 00 00 00 67 | 00 00 00 00 00 00 00 01 00 00"
      "00 75 | 00 00 00 00 00 00 00 02 00 00 00 2f 00 00 00 70 | 00 00 00 00 00 00 04 d2 | 01 | 00"
      "00 00 00 00 00 00 64 | 00 00 00 00 00 00 00 a0");
  // 5 bytes of version and count and one record of 66: its version, guid and user at 12 each, path
  // at 16, pid at 8, a version byte, and two times at 8 each.
  ASSERT_EQ(usage.size(), 71u);
  Write("usage.dat", usage);
  // An ended entry is a version byte followed by the record as usage.dat holds it, with no count.
  // substr(5) drops the version and the count.
  Write("usageend.dat", "\x01" + usage.substr(5));  // the same record, ended

  std::string const record =
      "   <UseRecord guid=\"g\"\n"
      "      StartTime=\"100\"\n"
      "      EndTime=\"160\"\n"
      "      Path=\"/p\"\n"
      "      Pid=\"1234\"\n"
      "      User=\"u\"/>\n";
  // The ended and the open record have equal keys and are still both reported, not merged.
  EXPECT_EQ(RunReport(), kDeclaration + "<UseRecords>\n" + record + record + "</UseRecords>\n");
  EXPECT_FALSE(Exists("usageend.dat"));
  std::string advanced = usage;
  // The start time takes bytes 55 to 62, highest byte first, so 100 to 160 changes only byte 62,
  // from 0x64 to 0xa0.
  advanced[62] = '\xa0';  // the start time's last byte: 100 becomes 160
  EXPECT_EQ(testutil::toHex(Read("usage.dat")), testutil::toHex(advanced));
}

// Ended records keep the order they were written in, while open ones come out sorted. Pids compare
// as numbers: 300 is first in the file but follows 7, where a text comparison would put it before
// 5.
TEST_F(ReportMode, EndedInFileOrderThenOpenInKeyOrder) {
  Write("usageend.dat", EndedFile({kEnded30, kEnded10, {20, L"g", L"u", L"/p", 5, 6}}));
  Write("usage.dat", UsageFile({{300, L"g", L"u", L"/p", 1, 9},
                                {5, L"g", L"v", L"/p", 1, 9},
                                {5, L"g", L"u", L"/p", 1, 9},
                                {7, L"g", L"u", L"/p", 1, 9}}));
  std::string doc = RunReport();
  EXPECT_EQ(ReportPids(doc), (std::vector<std::string>{"30", "10", "20", "5", "5", "7", "300"}));
  auto records = fixtures::ReportRecords(doc);
  EXPECT_EQ(records[3][5], "u");  // within one pid, by guid, then user
  EXPECT_EQ(records[4][5], "v");
}

// After a report each open record starts where the reported interval ended. With no snapshot in
// between, the second report therefore shows the empty interval 160-160, and no time is counted
// twice.
TEST_F(ReportMode, ConsecutiveReportsGiveConsecutiveIntervals) {
  Write("usageend.dat", EndedFile({kEnded30}));
  Write("usage.dat", UsageFile({{1, L"g", L"u", L"/p", 100, 160}}));
  auto first = fixtures::ReportRecords(RunReport());
  auto second = fixtures::ReportRecords(RunReport());
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);  // the ended record only once
  EXPECT_EQ(first[1][1] + "-" + first[1][2], "100-160");
  EXPECT_EQ(second[0][1] + "-" + second[0][2], "160-160");
  EXPECT_EQ(fixtures::ReadUsageFile(Read("usage.dat")),
            (std::vector<Record>{{1, L"g", L"u", L"/p", 160, 160}}));
}

// A record stays only if guid and path together match a signature. Pid 2 differs in the path and
// pid 3 in the guid; both are reported this once and then left out of the new usage.dat.
TEST_F(ReportMode, RecordsOfSignaturesNoLongerConfiguredAreReportedOnceThenDropped) {
  Write("usage.dat", UsageFile({{1, L"g", L"u", L"/p", 100, 160},
                                {2, L"g", L"u", L"/other", 100, 160},
                                {3, L"h", L"u", L"/p", 100, 160}}));
  EXPECT_EQ(ReportPids(RunReport()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(fixtures::ReadUsageFile(Read("usage.dat")),
            (std::vector<Record>{{1, L"g", L"u", L"/p", 160, 160}}));
}

// Every way the mode can end, with what the report and the cache hold afterwards.
TEST_F(ReportMode, ResultsAndCacheStatesOfEveryEnding) {
  std::string const ended = EndedFile({kEnded30, kEnded10});
  std::string const usage = UsageFile({{1, L"g", L"u", L"/p", 100, 160}});
  std::string wrongEntry = ended;
  // The two entries are equally long, so the middle byte opens the second one. The first stays
  // readable, which is why pid 30 is still reported before the error.
  wrongEntry[ended.size() / 2] = '\x02';
  std::string wrongUsage = usage;
  wrongUsage[0] = '\x02';
  // Both markers expect no file afterwards. "(gone)" is for a file that the run deleted,
  // "(absent)" for one that was not there to begin with.
  std::string const gone = "(gone)", absent = "(absent)";
  // One starting state and everything expected after it. A run that fails leaves both cache files
  // as they were, so its records can be reported again. A damaged usage.dat is different: the run
  // succeeds and replaces it with an empty one, while a file of another version is an error and is
  // kept.
  struct Case {
    char const* name;
    bool signatures;
    std::string ended, usage, output;
    bool zip;
    eUseResult result;
    std::vector<std::string> pids;  // reported, when the report is a file
    std::string endedAfter, usageAfter;
  };
  // Five bytes short, so the cut falls inside the second entry and the first one is still
  // complete.
  std::string const cutEntry = ended.substr(0, ended.size() - 5);
  // clang-format off
  Case const cases[] = {
      {"no signatures", false, ended, usage, "", false,
       eUseCacheFileSignaturesDontExist, {}, ended, usage},
      {"nothing to report", true, absent, absent, "", false,
       eUseOk, {}, absent, absent},
      {"ended records only", true, ended, absent, "", false,
       eUseOk, {"30", "10"}, gone, absent},
      {"damaged ended entry", true, cutEntry, usage, "", false,
       eUseErrOutputFileReading, {"30"}, cutEntry, usage},
      {"ended entry of another version", true, wrongEntry, usage, "", false,
       eUseSerializeUnknownVersion, {"30"}, wrongEntry, usage},
      {"usage.dat of another version", true, ended, wrongUsage, "", false,
       eUseSerializeUnknownVersion, {"30", "10"}, ended, wrongUsage},
      {"damaged usage.dat", true, ended, usage.substr(0, 40), "", false,
       eUseOk, {"30", "10"}, gone, UsageFile({})},
      {"usage.dat is a symbolic link", true, ended, "(link)", "", false,
       eUseSerializeUnableToOpenFile, {"30", "10"}, ended, usage},
      {"output in a missing directory", true, ended, usage, "missing/report.xml", false,
       eUseReportUnableToOpenFile, {}, ended, usage},
      {"output to a full device", true, ended, usage, "/dev/full", false,
       eUseErrOutputFileWriting, {}, ended, usage},
      {"compressed output to a full device", true, ended, usage, "/dev/full", true,
       eUseErrOutputFileWriting, {}, ended, usage},
  };
  // clang-format on
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty directory, so that no case inherits files from the one before.
    testutil::removeTree(Path(""));
    ASSERT_EQ(mkdir(Path("").c_str(), 0755), 0);
    if (c.signatures) Write("signatures.dat", SignaturesFile({{L"g", L"/p"}}));
    if (c.ended != absent) Write("usageend.dat", c.ended);
    if (c.usage == "(link)") {
      // The link leads to a good file outside the cache directory. The run must refuse to follow
      // it, and the check at the end reads through the link to see that the target is unchanged.
      testutil::writeFile(m_tmp.file("elsewhere.dat"), usage);
      ASSERT_EQ(symlink(m_tmp.file("elsewhere.dat").c_str(), Path("usage.dat").c_str()), 0);
    } else if (c.usage != absent) {
      Write("usage.dat", c.usage);
    }
    // An empty output means the usual report file, a leading slash a path taken as it is, and
    // other names lie in the temporary directory.
    std::string output = c.output.empty()     ? Output()
                         : c.output[0] == '/' ? c.output
                                              : m_tmp.file(c.output);
    unlink(Output().c_str());

    StdoutCapture stdoutText;  // the closing line after a failed open
    EXPECT_EQ(Run(output, c.zip), c.result);
    // Without signatures the run ends before the output is opened. In the other cases that use the
    // usual file, even a failed run leaves a well-formed document with the records read so far.
    if (output == Output() && c.signatures) {
      std::string doc = readFile(output);
      EXPECT_EQ(ReportPids(doc), c.pids);
      EXPECT_EQ(fixtures::SchemaErrors(doc), "");  // closed also after a failure
    } else if (output == Output()) {
      EXPECT_FALSE(testutil::exists(output));  // nothing produced
    }
    for (auto const& file : {std::make_pair("usageend.dat", c.endedAfter),
                             std::make_pair("usage.dat", c.usageAfter)}) {
      bool present = Exists(file.first);
      EXPECT_EQ(present, file.second != gone && file.second != absent) << file.first;
      if (present) {
        EXPECT_EQ(testutil::toHex(Read(file.first)), testutil::toHex(file.second));
      }
    }
  }
}

// The directory is checked before the output is opened, so a missing one leaves no report file
// behind.
TEST_F(ReportMode, WithoutTheCacheDirectoryNothingHappens) {
  testutil::removeTree(Path(""));
  EXPECT_EQ(Run(Output()), eUseCacheDirDontExist);
  EXPECT_FALSE(testutil::exists(Output()));
}

}  // namespace
