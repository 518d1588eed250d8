// The report mode through the scanner: what it delivers from the cache files, in which order,
// and what each way of ending leaves in the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseScanner.h"

using testutil::readFile;
using testutil::TempDir;

namespace {

std::string const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// What reaches standard output (descriptor 1) while the capture lives.
class StdoutCapture {
 public:
  std::string text() const { return readFile(m_tmp.file("stdout")); }

 private:
  TempDir m_tmp;
  testutil::StdoutToFile m_redirect{m_tmp.file("stdout")};
};

using fixtures::EndedFile;
using fixtures::Record;
using fixtures::ReportPids;
using fixtures::SignaturesFile;
using fixtures::UsageFile;

// One exploiter "x" in a temporary cache base; each Run() is a fresh program run.
class ReportMode : public ::testing::Test {
 protected:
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
  std::string RunReport() {
    EXPECT_EQ(Run(Output()), eUseOk);
    EXPECT_EQ(fixtures::SchemaErrors(readFile(Output())), "");
    return readFile(Output());
  }

  TempDir m_tmp;
};

Record const kEnded30{30, L"g", L"u", L"/p", 1, 2};
Record const kEnded10{10, L"g", L"u", L"/p", 3, 4};

TEST_F(ReportMode, ExampleCacheFilesAreReportedEndedFirstThenAdvanced) {
  // pid 1234, guid g, user u, path /p, start 100, end 160
  std::string const usage = testutil::hex(
      "01 | 00 00 00 01 | 01 | 00 00 00 00 00 00 00 01 00 00 00 67 | 00 00 00 00 00 00 00 01 00 00"
      "00 75 | 00 00 00 00 00 00 00 02 00 00 00 2f 00 00 00 70 | 00 00 00 00 00 00 04 d2 | 01 | 00"
      "00 00 00 00 00 00 64 | 00 00 00 00 00 00 00 a0");
  ASSERT_EQ(usage.size(), 71u);
  Write("usage.dat", usage);
  Write("usageend.dat", "\x01" + usage.substr(5));  // the same record, ended

  std::string const record =
      "   <UseRecord guid=\"g\"\n"
      "      StartTime=\"100\"\n"
      "      EndTime=\"160\"\n"
      "      Path=\"/p\"\n"
      "      Pid=\"1234\"\n"
      "      User=\"u\"/>\n";
  EXPECT_EQ(RunReport(), kDeclaration + "<UseRecords>\n" + record + record + "</UseRecords>\n");
  EXPECT_FALSE(Exists("usageend.dat"));
  std::string advanced = usage;
  advanced[62] = '\xa0';  // the start time's last byte: 100 becomes 160
  EXPECT_EQ(testutil::toHex(Read("usage.dat")), testutil::toHex(advanced));
}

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
  wrongEntry[ended.size() / 2] = '\x02';
  std::string wrongUsage = usage;
  wrongUsage[0] = '\x02';
  std::string const gone = "(gone)", absent = "(absent)";
  struct Case {
    char const* name;
    bool signatures;
    std::string ended, usage, output;
    bool zip;
    eUseResult result;
    std::vector<std::string> pids;  // reported, when the report is a file
    std::string endedAfter, usageAfter;
  };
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
    testutil::removeTree(Path(""));
    ASSERT_EQ(mkdir(Path("").c_str(), 0755), 0);
    if (c.signatures) Write("signatures.dat", SignaturesFile({{L"g", L"/p"}}));
    if (c.ended != absent) Write("usageend.dat", c.ended);
    if (c.usage == "(link)") {
      testutil::writeFile(m_tmp.file("elsewhere.dat"), usage);
      ASSERT_EQ(symlink(m_tmp.file("elsewhere.dat").c_str(), Path("usage.dat").c_str()), 0);
    } else if (c.usage != absent) {
      Write("usage.dat", c.usage);
    }
    std::string output = c.output.empty()     ? Output()
                         : c.output[0] == '/' ? c.output
                                              : m_tmp.file(c.output);
    unlink(Output().c_str());

    StdoutCapture stdoutText;  // the closing line after a failed open
    EXPECT_EQ(Run(output, c.zip), c.result);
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

TEST_F(ReportMode, WithoutTheCacheDirectoryNothingHappens) {
  testutil::removeTree(Path(""));
  EXPECT_EQ(Run(Output()), eUseCacheDirDontExist);
  EXPECT_FALSE(testutil::exists(Output()));
}

}  // namespace
