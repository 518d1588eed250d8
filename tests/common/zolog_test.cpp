/*
 * Checks the text that tracing leaves on disk. A typical test writes a properties file into its
 * own temporary directory, initializes ZoLogWrapper from it, traces through a scoped CUseLogger
 * and reads t.log back. Configuration has to come before the logger, and the logger's scope has to
 * end before the read if the exit line matters. The wrapper's settings outlive a test, so the
 * fixture resets them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "TestUtil.h"
#include "UseLogger.h"
#include "ZoLogWrapper.h"

namespace {

class ZoLogTest : public ::testing::Test {
 protected:
  void configure(std::string const& props) {
    testutil::writeFile(m_tmp.file("VexTrace.properties"), props);
    ZoLogWrapper::initialize(m_tmp.file("VexTrace.properties").c_str());
  }
  // A missing properties file leaves the level at kOff, so later tests in this process do not
  // trace into this fixture's directory.
  void TearDown() override { ZoLogWrapper::initialize("/nonexistent/VexTrace.properties"); }
  std::string trace() const { return testutil::readFile(m_tmp.file("t.log")); }
  testutil::TempDir m_tmp;
};

TEST_F(ZoLogTest, LineFormatAndPercentAsTyped) {
  configure("trace.level = max\ntrace.file = " + m_tmp.file("t.log") + "\n");
  {
    CUseLogger log(120, "/src/UseScanner.cpp", "CUseScanner::ProcessReport");
    // The percent signs are data for %s and must reach the file as typed, neither doubled nor read
    // as conversions.
    log.traceMID(121, "exploiter '%s'", "100%x%%y%");
  }
  std::string t = trace();
  // The logger was given a full path, but the line carries just the file's base name.
  std::regex entry(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ runtally\[\d+\] MAX UseScanner\.cpp:120 >CUseScanner::ProcessReport\n)");
  std::regex mid(
      R"(runtally\[\d+\] MID UseScanner\.cpp:121 CUseScanner::ProcessReport: exploiter '100%x%%y%'\n)");
  std::regex exit(R"(MAX UseScanner\.cpp:120 <CUseScanner::ProcessReport\n$)");
  EXPECT_TRUE(std::regex_search(t, entry)) << t;
  EXPECT_TRUE(std::regex_search(t, mid)) << t;
  EXPECT_TRUE(std::regex_search(t, exit)) << t;
}

TEST_F(ZoLogTest, LevelsIncludeThoseBelow) {
  // "Mid" shows that case is ignored in level names; an unknown name such as "bogus" traces
  // nothing.
  struct {
    char const* level;
    bool min, mid, max;
  } const cases[] = {
      {"OFF", false, false, false}, {"MIN", true, false, false},    {"Mid", true, true, false},
      {"MAX", true, true, true},    {"bogus", false, false, false},
  };
  for (auto const& c : cases) {
    // Removes the previous case's output, which could otherwise satisfy the searches below.
    unlink(m_tmp.file("t.log").c_str());
    configure(std::string("trace.level=") + c.level + "\ntrace.file=" + m_tmp.file("t.log"));
    {
      CUseLogger log(1, "f.cpp", "F");
      log.traceMIN(2, "min-line");
      log.traceMID(3, "mid-line");
      log.traceMAX(4, "max-line");
    }
    std::string t = trace();
    EXPECT_EQ(t.find("min-line") != std::string::npos, c.min) << c.level;
    EXPECT_EQ(t.find("mid-line") != std::string::npos, c.mid) << c.level;
    EXPECT_EQ(t.find("max-line") != std::string::npos, c.max) << c.level;
    // Entry lines are written at MAX, so they follow the max column.
    EXPECT_EQ(t.find(">F") != std::string::npos, c.max) << c.level;
  }
}

TEST_F(ZoLogTest, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  configure("trace.level=MID\ntrace.file=" + m_tmp.file("t.log"));
  {
    CUseLogger log(1, "f.cpp", "F");
    // The literal is split because a hex escape takes every hex digit that follows: "\x01d" would
    // be the single character 0x1d.
    log.traceMID(2,
                 "a\nb\tc\x01"
                 "d\x7f");
  }
  EXPECT_NE(trace().find("F: a\\nb\\tc\\x01d\\x7f\n"), std::string::npos) << trace();
  EXPECT_EQ(getZoLogUse()->lastMidMessage(), "a\\nb\\tc\\x01d\\x7f");
}

TEST_F(ZoLogTest, RotatesPastMaxBytes) {
  configure("trace.level=MID\ntrace.maxBytes=400\ntrace.backups=2\ntrace.file=" +
            m_tmp.file("t.log"));
  {
    CUseLogger log(1, "f.cpp", "F");
    // Each message is 31 characters, so 40 of them need 1240 bytes even without their prefixes.
    // That exceeds the 1200 bytes that t.log and two backups can hold, so the oldest lines must be
    // dropped.
    for (int i = 0; i < 40; ++i) log.traceMID(2, "line %02d padding padding padding", i);
  }
  struct stat st;
  ASSERT_EQ(stat(m_tmp.file("t.log").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 400);
  EXPECT_TRUE(testutil::exists(m_tmp.file("t.log.1")));
  EXPECT_TRUE(testutil::exists(m_tmp.file("t.log.2")));
  EXPECT_FALSE(testutil::exists(m_tmp.file("t.log.3")));
  EXPECT_NE(trace().find("line 39"), std::string::npos);
  EXPECT_EQ(testutil::readFile(m_tmp.file("t.log.2")).find("line 00"), std::string::npos);
}

TEST_F(ZoLogTest, UnwritableTraceFileTurnsTracingOff) {
  // The parent directory does not exist, so the file cannot be opened and the level falls from MAX
  // to kOff. The last MID message is kept regardless.
  configure("trace.level=MAX\ntrace.file=" + m_tmp.file("no/such/dir/t.log"));
  {
    CUseLogger log(1, "f.cpp", "F");
    log.traceMID(2, "still kept for the failure line");
  }
  EXPECT_EQ(getZoLogUse()->level(), ZoLogWrapper::kOff);
  EXPECT_EQ(getZoLogUse()->lastMidMessage(), "still kept for the failure line");
}

TEST_F(ZoLogTest, MissingOrGarbledPropertiesTraceNothing) {
  ZoLogWrapper::initialize("/nonexistent/VexTrace.properties");
  EXPECT_EQ(getZoLogUse()->level(), ZoLogWrapper::kOff);
  // The explicit length keeps the embedded zero byte, where a plain C string would end after two
  // bytes; 11 also counts the literal's own terminator.
  configure(std::string("\xff\xfe\x00garbage", 11));
  EXPECT_EQ(getZoLogUse()->level(), ZoLogWrapper::kOff);
}

}  // namespace
