#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseScanner.h"
#include "ZoLogWrapper.h"

namespace {

// What the library receives: a '%' from a value arrives doubled.
struct TraceCapture : testutil::TraceCapture {
  TraceCapture() : testutil::TraceCapture(true) {}
};

TEST(Scanner, SettersTakeOneValue) {
  CUseScanner s;
  EXPECT_TRUE(s.SetMode(eUseModeReport));
  EXPECT_FALSE(s.SetMode(eUseModeReport));
  EXPECT_EQ(s.m_eMode, eUseModeReport);

  EXPECT_TRUE(s.SetExploiter(String("")));  // accepted, still unset
  EXPECT_TRUE(s.SetExploiter(String("abc")));
  EXPECT_FALSE(s.SetExploiter(String("other")));
  EXPECT_STREQ(static_cast<char const*>(s.m_strExploiter), "abc");

  EXPECT_TRUE(s.SetFilePath(String("out.xml")));
  EXPECT_FALSE(s.SetFilePath(String("in.xml")));
  EXPECT_STREQ(static_cast<char const*>(s.m_strFilePath), "out.xml");
  EXPECT_STREQ(static_cast<char const*>(s.m_strCacheDir), "/tmp/");
}

TEST(Scanner, ParamsOk) {
  struct {
    eUseMode mode;
    char const* id;
    char const* path;
    bool zip;
    bool ok;
  } const cases[] = {
      {eUseModeNone, "abc", "", false, false},
      {eUseModeSnapshot, "", "", false, false},
      {eUseModeSnapshot, "abc", "", true, true},  // zip means nothing to snapshot
      {eUseModeClean, "abc", "", false, true},
      {eUseModeSetup, "abc", "", false, false},
      {eUseModeSetup, "abc", "c.xml", false, true},
      {eUseModeReport, "abc", "", false, true},
      {eUseModeReport, "abc", "", true, false},
      {eUseModeReport, "abc", "r.gz", true, true},
      // The id names one directory inside the cache base, never a path.
      {eUseModeClean, ".", "", false, false},
      {eUseModeClean, "..", "", false, false},
      {eUseModeClean, "a/b", "", false, false},
      {eUseModeClean, "/abs", "", false, false},
      {eUseModeClean, "...", "", false, true},
      {eUseModeClean, "-zip", "", false, true},
  };
  for (auto const& c : cases) {
    CUseScanner s;
    if (c.mode != eUseModeNone) s.SetMode(c.mode);
    s.SetExploiter(String(c.id));
    s.SetFilePath(String(c.path));
    s.m_bZip = c.zip;
    EXPECT_EQ(s.ParamsOk(), c.ok) << c.mode << " '" << c.id << "' '" << c.path << "' " << c.zip;
  }
}

TEST(Scanner, ParamsOkTracesWhatWasWrong) {
  TraceCapture trace;
  CUseScanner s;
  s.SetMode(eUseModeReport);
  s.SetExploiter(String("e%1"));
  s.m_bZip = true;
  EXPECT_FALSE(s.ParamsOk());
  EXPECT_TRUE(trace.has(
      "MID CUseScanner::ParamsOk: wrong params m_eMode=3, m_strExploiter='e%%1', m_bZip=1"));
}

TEST(Scanner, CacheNaming) {
  TraceCapture trace;
  CUseScanner s;
  s.SetExploiter(String("abc"));
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetDir().getPath()), "/tmp/abc");
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetFileSignatures().getPath()),
               "/tmp/abc/signatures.dat");
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetFileThreshold().getPath()),
               "/tmp/abc/threshold.dat");
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetFileUsage().getPath()), "/tmp/abc/usage.dat");
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetFileUsageEnded().getPath()),
               "/tmp/abc/usageend.dat");
  EXPECT_TRUE(trace.has("MAX CUseScanner::CacheGetDir: Cache directory='/tmp/abc'"));
  EXPECT_TRUE(trace.has(
      "MAX CUseScanner::CacheGetFileUsageEnded: Usage ended file='/tmp/abc/usageend.dat'"));

  s.m_strCacheDir = String("/var/lib/runtally");  // no trailing separator
  EXPECT_STREQ(static_cast<char const*>(s.CacheGetFileUsage().getPath()),
               "/var/lib/runtally/abc/usage.dat");
}

TEST(Scanner, CacheRemoveFile) {
  testutil::TempDir tmp;
  TraceCapture trace;
  CUseScanner s;
  File missing(String(tmp.file("100%missing").c_str()), nullptr);
  EXPECT_EQ(s.CacheRemoveFile(missing), eUseOk);
  EXPECT_TRUE(trace.has("entry CUseScanner::CacheRemoveFile: " + tmp.file("100%%missing")));

  testutil::writeFile(tmp.file("f"), "x");
  File present(String(tmp.file("f").c_str()), nullptr);
  EXPECT_EQ(s.CacheRemoveFile(present), eUseOk);
  EXPECT_FALSE(testutil::exists(tmp.file("f")));

  ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0755), 0);  // cannot be unlinked
  File dir(String(tmp.file("d").c_str()), nullptr);
  EXPECT_EQ(s.CacheRemoveFile(dir), eUseUnableToDeleteFile);
  EXPECT_TRUE(trace.has("MID CUseScanner::CacheRemoveFile: unable to delete file"));
}

TEST(Scanner, TimeStampIsTheSystemTime) {
  TraceCapture trace;
  CUseScanner s;
  long long before = static_cast<long long>(time(nullptr));
  long long stamp = s.GetTimeStamp();
  long long after = static_cast<long long>(time(nullptr));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(trace.has("MID CUseScanner::GetTimeStamp: time " + std::to_string(stamp)));
}

TEST(Scanner, ProcessRefusesBadParamsAndUnknownModes) {
  CUseScanner none;
  EXPECT_EQ(none.Process(), eUseErrWrongParams);

  TraceCapture trace;
  CUseScanner odd;
  odd.SetMode(static_cast<eUseMode>(9));
  odd.SetExploiter(String("abc"));
  EXPECT_EQ(odd.Process(), eUseOk);
  EXPECT_TRUE(trace.has("MID CUseScanner::Process: Unknown mode m_eMode=9"));
}

TEST(Scanner, CpuThresholdTextIsStoredWhateverItHolds) {
  TraceCapture trace;
  CUseScanner s;
  s.SetCpuThreshold(String("25%"));
  EXPECT_STREQ(static_cast<char const*>(s.m_strCpuThreshold), "25%");
  s.SetCpuThreshold(String(""));
  EXPECT_STREQ(static_cast<char const*>(s.m_strCpuThreshold), "");
  EXPECT_TRUE(trace.has("MAX CUseScanner::SetCpuThreshold: configuring cpuThreshold: 25%%"));
}

}  // namespace
