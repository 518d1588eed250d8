// Every mode against the faults a host can throw at its cache: a full disk,
// a read-only file system, a cache file that is a directory, a cache
// directory gone between runs. Each run ends with its own result code, the
// cache still loads whole, no half-written file is left, and no record is
// lost or kept twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseResult.h"

namespace {

using fixtures::Record;
using testutil::readFile;
using testutil::writeFile;

char const* const kFiles[] = {"signatures.dat", "threshold.dat", "usage.dat", "usageend.dat"};
char const* const kModes[] = {"setup", "snapshot", "report", "clean"};

struct Fault {
  char const* name;
  // Expected result of setup, snapshot, report and clean, by code name.
  char const* expected[4];
};

// Each fault in turn; results in the order of kModes.
Fault const kFaults[] = {
    // Setup's new files fit where its old ones were; the snapshot's larger
    // usage.dat does not, nor the report's new one beside the old.
    {"full disk", {"eUseOk", "eUseErrOutputFileWriting", "eUseErrOutputFileWriting", "eUseOk"}},
    {"read-only",
     {"eUseUnableToDeleteFile", "eUseSerializeUnableToOpenFile", "eUseSerializeUnableToOpenFile",
      "eUseUnableToDeleteFile"}},
    {"signatures.dat is a directory",
     {"eUseUnableToDeleteFile", "eUseErrOutputFileReading", "eUseErrOutputFileReading",
      "eUseUnableToDeleteFile"}},
    {"threshold.dat is a directory",
     {"eUseUnableToDeleteFile", "eUseOk", "eUseOk", "eUseUnableToDeleteFile"}},
    // Reading it fails, which is no damage: the run stops there.
    {"usage.dat is a directory",
     {"eUseOk", "eUseErrOutputFileReading", "eUseErrOutputFileReading", "eUseUnableToDeleteFile"}},
    {"usageend.dat is a directory",
     {"eUseOk", "eUseSerializeUnableToOpenFile", "eUseErrOutputFileReading",
      "eUseUnableToDeleteFile"}},
    {"cache directory removed",
     {"eUseOk", "eUseCacheDirDontExist", "eUseCacheDirDontExist", "eUseOk"}},
};

void PrintTo(Fault const& fault, std::ostream* out) { *out << fault.name; }

std::string CodeOf(testutil::RunResult const& r) {
  if (r.status == 0) return "eUseOk";
  std::string::size_type at = r.err.find(" failed: ");
  if (at == std::string::npos) return "exit " + std::to_string(r.status) + ": " + r.err;
  at += 9;
  return r.err.substr(at, r.err.find(' ', at) - at);
}

std::wstring Wide(std::string const& s) { return String(s.c_str()).wide(); }

// One exploiter "x" with its cache base on a small tmpfs: a live metered
// process with an open record, an ended record waiting for the report, and
// an open record whose process is gone (the next snapshot ends it).
class Faults : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    m_disk.reset(new testutil::Tmpfs(rt.cacheBase()));
    if (!m_disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    m_live = testutil::copyProgram("/bin/sleep", rt.dir() + "/metered");
    m_proc.reset(new testutil::ChildProcess({m_live, "60"}));
    ASSERT_TRUE(testutil::waitFor([&] { return testutil::exeOf(m_proc->pid()) == m_live; }));
    writeFile(Config(),
              "<?xml version=\"1.0\"?>\n<UseSignatures cpuThreshold=\"50%\">\n"
              "<UseSignature guid=\"g-live\"><Executable name=\"" +
                  m_live +
                  "\"/></UseSignature>\n"
                  "<UseSignature guid=\"g-gone\"><Executable name=\"" +
                  rt.dir() + "/gone\"/></UseSignature>\n</UseSignatures>\n");
    auto r = rt.run({"setup", "-id", "x", "-i", Config()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::wstring user = Wide(getpwuid(geteuid())->pw_name);
    m_open = {
        {static_cast<unsigned long long>(m_proc->pid()), L"g-live", user, Wide(m_live), 100, 160},
        {4, L"g-gone", user, Wide(rt.dir() + "/gone"), 100, 170}};
    m_ended = {{3, L"g-gone", user, Wide(rt.dir() + "/gone"), 10, 20}};
    writeFile(File("usage.dat"), fixtures::UsageFile(m_open));
    writeFile(File("usageend.dat"), fixtures::EndedFile(m_ended));
    for (char const* name : kFiles) m_baseline[name] = readFile(File(name));
  }
  std::string Config() const { return rt.dir() + "/config.xml"; }
  std::string Dir() const { return rt.cacheDir("x"); }
  std::string File(char const* name) const { return Dir() + "/" + name; }
  std::string Report() const { return rt.dir() + "/report.xml"; }

  void Restore() {
    m_disk->release();
    testutil::removeTree(Dir());
    ASSERT_EQ(mkdir(Dir().c_str(), 0755), 0);
    for (auto const& f : m_baseline) writeFile(File(f.first.c_str()), f.second);
    unlink(Report().c_str());
  }

  // Makes the fault; returns what undoes it before the cache is checked.
  std::function<void()> Inflict(std::string const& fault) {
    if (fault == "full disk") {
      m_disk->fill();
      return [this] { m_disk->release(); };
    }
    if (fault == "read-only") {
      m_disk->remount(true);
      return [this] { m_disk->remount(false); };
    }
    if (fault == "cache directory removed") {
      testutil::removeTree(Dir());
      return [] {};
    }
    std::string name = fault.substr(0, fault.find(' '));
    unlink(File(name.c_str()).c_str());
    EXPECT_EQ(mkdir(File(name.c_str()).c_str(), 0755), 0);
    writeFile(File(name.c_str()) + "/keep", "");
    return [this, name] { testutil::removeTree(File(name.c_str())); };
  }

  testutil::RunResult Run(std::string const& mode) const {
    if (mode == "setup") return rt.run({"setup", "-id", "x", "-i", Config()});
    if (mode == "report") return rt.run({"report", "-id", "x", "-o", Report()});
    return rt.run({mode, "-id", "x"});
  }

  // The cache loads whole, holds no temporary, keeps no record in both
  // files, and every record it had (where the fault left it) is still in it
  // or in the report.
  void CheckCache(std::string const& mode, std::string const& fault) {
    EXPECT_EQ(cachecheck::Temporaries(Dir()), std::vector<std::string>());
    cachecheck::Cache c = cachecheck::Load(rt.cacheBase(), "x");
    EXPECT_EQ(c.problems, "");
    std::set<unsigned long long> open, ended, reported;
    for (auto const& r : c.usage) open.insert(r.pid);
    for (auto const& r : c.ended) ended.insert(r.pid);
    for (auto const& r : fixtures::ReportRecords(readFile(Report()))) {
      if (r.size() == 6) reported.insert(std::stoull(r[4]));
    }
    for (unsigned long long pid : open) EXPECT_EQ(ended.count(pid), 0u) << "pid " << pid;
    bool gone = mode == "clean" || fault == "cache directory removed";
    if (!gone && fault != "usage.dat is a directory") {
      for (auto const& r : m_open) {
        EXPECT_TRUE(open.count(r.pid) || ended.count(r.pid) || reported.count(r.pid)) << r.pid;
      }
    }
    if (!gone && fault != "usageend.dat is a directory") {
      for (auto const& r : m_ended)
        EXPECT_TRUE(ended.count(r.pid) || reported.count(r.pid)) << r.pid;
    }
  }

  testutil::Runtally rt;
  std::unique_ptr<testutil::Tmpfs> m_disk;
  std::string m_live;
  std::unique_ptr<testutil::ChildProcess> m_proc;
  std::vector<Record> m_open, m_ended;
  std::map<std::string, std::string> m_baseline;
};

TEST_P(Faults, EveryModeEndsWithItsCodeAndKeepsTheCacheWhole) {
  Fault const& fault = GetParam();
  for (int m = 0; m < 4; ++m) {
    std::string const mode = kModes[m];
    SCOPED_TRACE(mode);
    Restore();
    std::function<void()> undo = Inflict(fault.name);
    testutil::RunResult r = Run(mode);
    EXPECT_EQ(CodeOf(r), fault.expected[m]) << r.err;
    if (std::string(fault.name) == "read-only") {
      for (auto const& f : m_baseline) EXPECT_EQ(readFile(File(f.first.c_str())), f.second);
    }
    undo();
    CheckCache(mode, fault.name);
  }
}

std::string NameOf(::testing::TestParamInfo<Fault> const& info) {
  std::string name;
  for (char const* p = info.param.name; *p; ++p) name += isalnum(*p) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cache, Faults, ::testing::ValuesIn(kFaults), NameOf);

}  // namespace

// Processes that end while a snapshot walks /proc (their entries vanish
// between reading the directory and reading exe, status or fd) are skipped;
// the snapshot itself still succeeds.
TEST(VanishingProcesses, SnapshotSucceedsWhileProcessesComeAndGo) {
  testutil::Runtally rt({}, "OFF");
  std::string const sleep = testutil::copyProgram("/bin/sleep", rt.dir() + "/short-lived");
  // A jar signature makes the walk read every process's maps and fd too.
  writeFile(rt.dir() + "/config.xml",
            "<?xml version=\"1.0\"?>\n<UseSignatures>\n"
            "<UseSignature guid=\"g\"><Executable name=\"" +
                sleep +
                "\"/></UseSignature>\n"
                "<UseSignature guid=\"j\"><JarFile name=\"/nowhere/a.jar\"/></UseSignature>\n"
                "</UseSignatures>\n");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"}).status, 0);

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::thread churn([&] {
    std::vector<std::unique_ptr<testutil::ChildProcess>> live;
    while (!done) {
      live.emplace_back(new testutil::ChildProcess({sleep, "5"}));
      ++started;
      if (live.size() > 8) live.erase(live.begin());  // killed and reaped
    }
  });
  int failures = 0;
  std::string why;
  int runs = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       runs < 5 || std::chrono::steady_clock::now() < until; ++runs) {
    testutil::RunResult r = rt.run({"snapshot", "-id", "x"});
    if (r.status != 0) {
      ++failures;
      why = r.err;
    }
  }
  done = true;
  churn.join();
  EXPECT_EQ(failures, 0) << why;
  EXPECT_GT(started.load(), runs);
  EXPECT_EQ(cachecheck::Load(rt.cacheBase(), "x").problems, "");
}
