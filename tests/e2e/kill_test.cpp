// Snapshots and reports killed with SIGKILL at random moments, a few hundred
// times, while metered processes come and go: after every kill each cache
// file still loads whole, and the reports together (a killed one counting
// with the records it completed) lose nothing and deliver nothing twice,
// except one interval a report killed before the cache moved on may have
// delivered already.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseResult.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts the program on `args` with standard streams on /dev/null.
pid_t Spawn(testutil::Runtally const& rt, std::vector<std::string> const& args) {
  std::vector<std::string> argv = {testutil::runtallyBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(&a[0]);
  cargs.push_back(nullptr);
  std::vector<std::string> env = {"RUNTALLY_CONFIG=" + rt.configPath()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("RUNTALLY_CONFIG=", 0) != 0) env.push_back(*e);
  }
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the run, killing it after `killAfter` (negative: never); its
// exit status, or 128 + the signal that ended it.
int Finish(pid_t pid, std::chrono::microseconds killAfter) {
  if (killAfter.count() >= 0) {
    std::this_thread::sleep_for(killAfter);
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Kill, KilledRunsLeaveALoadableCacheAndConsistentReports) {
  testutil::Runtally rt({}, "OFF");
  std::string const user = getpwuid(geteuid())->pw_name;
  std::vector<std::string> paths;
  std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
  for (int i = 0; i < 6; ++i) {
    paths.push_back(testutil::copyProgram("/bin/sleep", rt.dir() + "/slot-" + std::to_string(i)));
    xml += "<UseSignature guid=\"g" + std::to_string(i) + "\"><Executable name=\"" + paths.back() +
           "\"/></UseSignature>\n";
  }
  testutil::writeFile(rt.dir() + "/config.xml", xml + "</UseSignatures>\n");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"}).status, 0);

  cachecheck::Churn churn(paths);
  std::mt19937 rnd(20261222);
  std::vector<cachecheck::Sample> samples;
  std::vector<std::string> reports, problems;
  std::set<int> killedReports;
  std::map<bool, std::vector<long long>> durations;  // of runs not killed, in microseconds
  int kills = 0, runs = 0;
  auto const deadline = Clock::now() + std::chrono::seconds(20);

  while (kills < 300 && Clock::now() < deadline) {
    if (rnd() % 3 == 0) churn.Step(rnd);
    bool report = rnd() % 5 < 2;
    std::vector<std::string> args = {"snapshot", "-id", "x"};
    if (report) {
      reports.push_back(rt.dir() + "/report-" + std::to_string(reports.size()) + ".xml");
      args = {"report", "-id", "x", "-o", reports.back()};
    }
    // The first runs of each mode measure how long one takes; later ones are
    // killed within that span (or soon after it).
    std::vector<long long>& took = durations[report];
    std::sort(took.begin(), took.end());
    bool killing = took.size() >= 4 && rnd() % 8 != 0;
    long long span = took.empty() ? 0 : took[took.size() / 2] * 5 / 4;
    std::chrono::microseconds killAfter(killing ? static_cast<long long>(rnd() % (span + 1)) : -1);
    cachecheck::Stamp from = cachecheck::Mark();
    auto began = Clock::now();
    int status = Finish(Spawn(rt, args), killAfter);
    cachecheck::Stamp to = cachecheck::Mark();
    ++runs;
    if (status == 128 + SIGKILL) {
      ++kills;
      if (report) killedReports.insert(static_cast<int>(reports.size()) - 1);
    } else if (status != 0) {
      problems.push_back(args[0] + " exited with " + std::to_string(status));
    } else {
      if (!killing) {
        took.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
      }
      if (!report) samples.push_back({from, to});
    }
    std::string loads = cachecheck::Load(rt.cacheBase(), "x").problems;
    if (!loads.empty()) problems.push_back("after run " + std::to_string(runs) + ": " + loads);
  }
  churn.StopAll();

  // A last snapshot in a later second ends everything; a last report takes it.
  long long last = cachecheck::Mark().sec;
  while (cachecheck::Mark().sec <= last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  reports.push_back(rt.dir() + "/report-last.xml");
  ASSERT_EQ(rt.run({"report", "-id", "x", "-o", reports.back()}).status, 0);
  EXPECT_EQ(problems, std::vector<std::string>());

  cachecheck::Cache cache = cachecheck::Load(rt.cacheBase(), "x");
  EXPECT_EQ(cache.problems, "");
  EXPECT_TRUE(cache.usage.empty());
  EXPECT_TRUE(cache.ended.empty());
  EXPECT_EQ(cachecheck::Temporaries(rt.cacheDir("x")), std::vector<std::string>());

  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    cachecheck::Merge(delivered,
                      cachecheck::Delivered(testutil::readFile(reports[i]), static_cast<int>(i)));
  }
  cachecheck::SeparateRuns(delivered, cachecheck::RunsOf(churn.Lives(), paths, user));
  EXPECT_EQ(cachecheck::Chains(delivered, killedReports), std::vector<std::string>());
  std::vector<std::string> missing;
  int metered = cachecheck::Coverage(delivered, churn.Lives(), samples, paths, user, missing);
  EXPECT_EQ(missing, std::vector<std::string>());
  EXPECT_GT(metered, 0);
  // Enough of the runs were really killed (on a loaded host many end before
  // their kill arrives).
  EXPECT_GE(kills, std::max(10, runs / 4)) << runs << " runs";
}

// One exploiter with a live metered process (open record), a record whose
// process is gone (the next snapshot ends it) and an ended record waiting for
// the report; each run starts from these bytes. The runs see the processes
// of a pid namespace that holds only the metered one (as pid 1), so that a
// snapshot is quick even under strace.
class KillPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("for a PID namespace");
    if (testutil::run({"/usr/bin/unshare", "-p", "-f", "--mount-proc", "/bin/true"}).status != 0) {
      GTEST_SKIP() << "unshare -p is refused here";
    }
    m_live = testutil::copyProgram("/bin/sleep", rt.dir() + "/metered");
    m_ns.reset(new testutil::ChildProcess({"/usr/bin/unshare", "-p", "-f", "--mount-proc",
                                           "--propagation", "private", m_live, "60"}));
    ASSERT_TRUE(testutil::waitFor([&] {
      std::vector<int> children = testutil::childrenOf(m_ns->pid());
      m_host = children.empty() ? 0 : children[0];
      return m_host > 0 && testutil::exeOf(m_host) == m_live;
    }));
    testutil::writeFile(rt.dir() + "/config.xml",
                        "<?xml version=\"1.0\"?>\n<UseSignatures>\n"
                        "<UseSignature guid=\"g\"><Executable name=\"" +
                            m_live +
                            "\"/></UseSignature>\n"
                            "<UseSignature guid=\"g\"><Executable name=\"/gone\"/></UseSignature>\n"
                            "</UseSignatures>\n");
    auto r = rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    m_usage = fixtures::UsageFile(
        {Record(1, String(m_live.c_str()).wide(), 100, 160), Record(4, L"/gone", 100, 170)});
    m_ended = fixtures::EndedFile({Record(3, L"/gone", 10, 20)});
  }
  fixtures::Record Record(unsigned long long pid, std::wstring const& path,
                          unsigned long long start, unsigned long long end) const {
    return {pid, L"g", String(getpwuid(geteuid())->pw_name).wide(), path, start, end};
  }
  std::string File(char const* name) const { return rt.cacheDir("x") + "/" + name; }
  void Restore() const {
    for (std::string const& t : cachecheck::Temporaries(rt.cacheDir("x"))) {
      unlink(File(t.c_str()).c_str());
    }
    testutil::writeFile(File("usage.dat"), m_usage);
    testutil::writeFile(File("usageend.dat"), m_ended);
  }
  std::vector<std::string> Report(char const* name) const {
    return {"report", "-id", "x", "-o", rt.dir() + "/" + name};
  }
  // Runs the program inside the namespace, behind `before` (a tracer).
  testutil::RunResult Run(std::vector<std::string> const& args,
                          std::vector<std::string> const& before = {}) const {
    std::vector<std::string> argv = {
        "/usr/bin/nsenter", "-t", std::to_string(m_host), "-p", "-m", "--"};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back(testutil::runtallyBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {{"RUNTALLY_CONFIG", rt.configPath()}};
    if (!before.empty()) {
      // The leak check at exit traces the process itself, which a traced one cannot allow.
      char const* asan = std::getenv("ASAN_OPTIONS");
      env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    }
    return testutil::run(argv, env);
  }

  // Which calls of `call` in a fault-free run of `args` reach the cache
  // directory or the report, or name `other` (a sample of up to six, counted
  // as strace's "when" counts them); the program's own loading is left out.
  std::vector<int> CallsOnTheCache(std::vector<std::string> const& args, std::string const& call,
                                   std::string const& log, std::string const& other = "") const {
    Run(args, {"/usr/bin/strace", "-f", "-y", "-o", log, "-e", "trace=" + call});
    std::vector<int> all;
    std::istringstream lines(testutil::readFile(log));
    std::string line;
    int nth = 0;
    std::regex const entry("^[0-9]+ +" + call + "\\(");
    while (std::getline(lines, line)) {
      if (!std::regex_search(line, entry)) continue;
      ++nth;
      bool ours = other.empty() ? line.find(rt.cacheDir("x")) != std::string::npos ||
                                      line.find(rt.dir() + "/faulted.xml") != std::string::npos
                                : line.find(other) != std::string::npos;
      if (ours) {
        all.push_back(nth);
      }
    }
    std::vector<int> sample;
    for (size_t i = 0; i < 6 && !all.empty(); ++i) {
      int pick = all[i * (all.size() - 1) / 5];
      if (sample.empty() || sample.back() != pick) sample.push_back(pick);
    }
    return sample;
  }

  testutil::Runtally rt{{}, "OFF"};
  std::string m_live, m_usage, m_ended;
  std::unique_ptr<testutil::ChildProcess> m_ns;
  int m_host = 0;  // the metered process, as this test sees it
};

// A snapshot or report killed just before each call that changes the cache
// or the report, then the runs that follow: every record is delivered, and
// only a report killed before the cache moved on delivers one twice.
TEST_F(KillPoint, KillBeforeEachChangeLosesNothing) {
  if (Run({"-h"}, {"/usr/bin/strace", "-f", "-o", "/dev/null"}).status != 0) {
    GTEST_SKIP() << "needs strace and the right to trace";
  }
  char const* const calls[] = {"write", "ftruncate", "fsync", "renameat", "unlinkat", "openat"};
  std::set<std::string> const pids = {"1", "3", "4"};
  int kills = 0;
  for (bool report : {false, true}) {
    for (char const* call : calls) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(report ? "report" : "snapshot") + " killed at " + call + " " +
                     std::to_string(nth));
        Restore();
        unlink((rt.dir() + "/killed.xml").c_str());
        std::vector<std::string> strace = {
            "/usr/bin/strace",
            "-f",
            "-o",
            "/dev/null",
            "-e",
            std::string("trace=") + call,
            "-e",
            std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(nth)};
        testutil::RunResult r =
            Run(report ? Report("killed.xml") : std::vector<std::string>{"snapshot", "-id", "x"},
                strace);
        if (r.status == 0) break;  // the run makes fewer such calls
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        ++kills;
        EXPECT_EQ(cachecheck::Load(rt.cacheBase(), "x").problems, "");
        if (!report) {
          ASSERT_EQ(Run({"snapshot", "-id", "x"}).status, 0);
        }
        ASSERT_EQ(Run(Report("next.xml")).status, 0);

        std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
        for (int i = 0; i < 2; ++i) {
          std::string doc = testutil::readFile(rt.dir() + (i == 0 ? "/killed.xml" : "/next.xml"));
          cachecheck::Merge(delivered, cachecheck::Delivered(doc, i));
        }
        std::set<int> killed;
        if (report) killed.insert(0);
        EXPECT_EQ(cachecheck::Chains(delivered, killed), std::vector<std::string>());
        std::set<std::string> seen;
        for (auto const& kv : delivered) seen.insert(std::get<0>(kv.first));
        EXPECT_EQ(seen, pids);
        EXPECT_EQ(cachecheck::Load(rt.cacheBase(), "x").problems, "");
      }
    }
  }
  EXPECT_GE(kills, 8);
}

// Failures of the real program's system calls, injected by strace at a
// sample of points in snapshot and report (the in-process sweep covers every
// point; this reaches what libc does too). A run succeeds or fails with its
// one line, and the runs after it deliver every record once.
TEST_F(KillPoint, InjectedFailuresLoseNothing) {
  if (Run({"-h"}, {"/usr/bin/strace", "-f", "-o", "/dev/null"}).status != 0) {
    GTEST_SKIP() << "needs strace and the right to trace";
  }
  struct {
    char const* call;
    char const* error;
  } const faults[] = {{"openat", "EIO"},     {"read", "EIO"},       {"write", "EIO"},
                      {"write", "ENOSPC"},   {"fsync", "EIO"},      {"ftruncate", "EIO"},
                      {"renameat", "EIO"},   {"unlinkat", "EIO"},   {"close", "EIO"},
                      {"getdents64", "EIO"}, {"newfstatat", "EIO"}, {"read", "EINTR"}};
  std::set<std::string> const pids = {"1", "3", "4"};
  std::string const log = rt.dir() + "/calls.log";
  int failed = 0;
  for (bool report : {false, true}) {
    std::string const mode = report ? "report" : "snapshot";
    std::vector<std::string> const args =
        report ? Report("faulted.xml") : std::vector<std::string>{"snapshot", "-id", "x"};
    for (auto const& fault : faults) {
      Restore();
      std::vector<int> points = CallsOnTheCache(args, fault.call, log);
      for (int nth : points) {
        SCOPED_TRACE(mode + ": " + fault.call + " " + fault.error + " at " + std::to_string(nth));
        Restore();
        unlink((rt.dir() + "/faulted.xml").c_str());
        std::string const inject = std::string("inject=") + fault.call + ":error=" + fault.error +
                                   ":when=" + std::to_string(nth);
        testutil::RunResult r = Run(args, {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e",
                                           std::string("trace=") + fault.call, "-e", inject});
        if (r.status != 0) {
          ++failed;
          EXPECT_EQ(r.err.compare(0, 19 + mode.size(), "runtally: " + mode + " failed: "), 0)
              << r.err;
          EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (!report) {
          ASSERT_EQ(Run({"snapshot", "-id", "x"}).status, 0);
        }
        ASSERT_EQ(Run(Report("next.xml")).status, 0);
        std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
        if (report && r.status == 0) {
          std::string doc = testutil::readFile(rt.dir() + "/faulted.xml");
          cachecheck::Merge(delivered, cachecheck::Delivered(doc, 0));
        }
        std::string next = testutil::readFile(rt.dir() + "/next.xml");
        cachecheck::Merge(delivered, cachecheck::Delivered(next, 1));
        EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
        std::set<std::string> seen;
        for (auto const& kv : delivered) seen.insert(std::get<0>(kv.first));
        EXPECT_EQ(seen, pids);
        EXPECT_EQ(cachecheck::Load(rt.cacheBase(), "x").problems, "");
        EXPECT_EQ(cachecheck::Temporaries(rt.cacheDir("x")), std::vector<std::string>());
      }
    }
  }
  EXPECT_GE(failed, 30);
}

// A listing of /proc that fails part way is no list of the processes: the
// snapshot fails and ends nothing, where taking it for the whole list would
// end the record of every process it did not reach.
TEST_F(KillPoint, ProcListingThatFailsEndsNothing) {
  if (Run({"-h"}, {"/usr/bin/strace", "-f", "-o", "/dev/null"}).status != 0) {
    GTEST_SKIP() << "needs strace and the right to trace";
  }
  std::vector<std::string> const snapshot = {"snapshot", "-id", "x"};
  Restore();
  std::vector<int> listings =
      CallsOnTheCache(snapshot, "getdents64", rt.dir() + "/calls.log", "</proc>");
  ASSERT_FALSE(listings.empty());
  Restore();
  testutil::RunResult r =
      Run(snapshot, {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=getdents64", "-e",
                     "inject=getdents64:error=EIO:when=" + std::to_string(listings.front())});
  EXPECT_EQ(r.status, GetResultIntCode(eUseErrInternal)) << r.err;
  EXPECT_NE(r.err.find("Getting process failed"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::readFile(File("usage.dat")), m_usage);
  EXPECT_EQ(testutil::readFile(File("usageend.dat")), m_ended);
}

// What a killed snapshot leaves, and what the next run makes of it. While it
// appends, its usage.dat temporary holds a marker (a zero byte and
// usageend.dat's length before the appends): the next run cuts usageend.dat
// back to that length, and usage.dat still holds those records. A temporary
// holding anything else means the appends were complete: the records that
// usageend.dat holds whole are dropped from usage.dat. Damage that no run of
// ours made stays for the report to show.
TEST_F(KillPoint, NextRunRepairsWhatAKilledSnapshotLeft) {
  std::string const whole = fixtures::EndedFile({Record(4, L"/gone", 100, 170)});
  fixtures::Record other = Record(5, L"/gone", 100, 150);
  std::string const cut = fixtures::EndedFile({other});
  std::string const marker = std::string(1, '\0') + fixtures::Be(m_ended.size(), 8);
  std::vector<fixtures::Record> usage = fixtures::ReadUsageFile(m_usage);
  usage.push_back(other);
  for (size_t keep = 0; keep < cut.size(); keep += 13) {
    SCOPED_TRACE(keep);
    Restore();
    testutil::writeFile(File("usage.dat"), fixtures::UsageFile(usage));
    testutil::writeFile(File("usageend.dat"), m_ended + whole + cut.substr(0, keep));
    testutil::writeFile(File("usage.dat.tmp.0badf00d"), marker);
    ASSERT_EQ(Run(Report("next.xml")).status, 0);
    // Ended: 3; open: the live process, 4 and 5, each once.
    EXPECT_EQ(fixtures::ReportPids(testutil::readFile(rt.dir() + "/next.xml")),
              (std::vector<std::string>{"3", "1", "4", "5"}));
    EXPECT_EQ(cachecheck::Temporaries(rt.cacheDir("x")), std::vector<std::string>());
  }
  // The appends were complete; usage.dat was being written when it stopped.
  Restore();
  testutil::writeFile(File("usageend.dat"), m_ended + whole);
  testutil::writeFile(File("usage.dat.tmp.0badf00d"), m_usage.substr(0, 30));
  ASSERT_EQ(Run(Report("next.xml")).status, 0);
  EXPECT_EQ(fixtures::ReportPids(testutil::readFile(rt.dir() + "/next.xml")),
            (std::vector<std::string>{"3", "4", "1"}));

  // Damage that is no entry this kind of run appends stays for the report.
  Restore();
  std::string const damaged = m_ended + "\x01\x02" + whole.substr(2);
  testutil::writeFile(File("usageend.dat"), damaged);
  testutil::writeFile(File("usage.dat.tmp.0badf00d"), "unfinished");
  EXPECT_EQ(Run(Report("next.xml")).status, GetResultIntCode(eUseErrOutputFileReading));
  EXPECT_EQ(testutil::readFile(File("usageend.dat")), damaged);
}

// A signal that interrupts a call of the real program makes the call fail
// with EINTR, and on Linux it has done nothing: the call is made again. Every
// call of one kind is interrupted once, from the first that reaches the cache
// on, in a report that must first repair what an interrupted snapshot left:
// the run goes as if nothing had happened, the repair's cut-back (ftruncate)
// and rewrite of usage.dat included. A listing starts over when interrupted,
// so only its first getdents64 is.
TEST(Interrupted, EveryCallOfARepairingReportIsMadeAgain) {
  testutil::Runtally rt({}, "OFF");
  if (testutil::run({"/usr/bin/strace", "-f", "-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "needs strace and the right to trace";
  }
  std::string const dir = rt.cacheDir("x");
  testutil::writeFile(rt.dir() + "/config.xml",
                      "<?xml version=\"1.0\"?>\n<UseSignatures><UseSignature guid=\"g\">"
                      "<Executable name=\"/gone\"/></UseSignature></UseSignatures>\n");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"}).status, 0);
  auto rec = [](unsigned long long pid, unsigned long long start, unsigned long long end) {
    return fixtures::Record{pid, L"g", L"u", L"/gone", start, end};
  };
  std::string const ended = fixtures::EndedFile({rec(3, 10, 20)});
  std::string const appended = fixtures::EndedFile({rec(4, 100, 170)});
  struct Leftover {
    char const* name;
    std::string usage, ended, temporary;
  } const leftovers[] = {
      // Stopped while appending: usageend.dat is cut back to the marker's length.
      {"appending", fixtures::UsageFile({rec(1, 100, 160), rec(4, 100, 170)}), ended + appended,
       std::string(1, '\0') + fixtures::Be(ended.size(), 8)},
      // Stopped storing usage.dat: what usageend.dat holds leaves usage.dat.
      {"storing", fixtures::UsageFile({rec(1, 100, 160), rec(4, 100, 170)}), ended + appended,
       fixtures::UsageFile({rec(1, 100, 160)}).substr(0, 9)},
  };
  std::string const out = rt.dir() + "/report.xml";
  auto seed = [&](Leftover const& l) {
    for (std::string const& t : cachecheck::Temporaries(dir)) unlink((dir + "/" + t).c_str());
    testutil::writeFile(dir + "/usage.dat", l.usage);
    testutil::writeFile(dir + "/usageend.dat", l.ended);
    testutil::writeFile(dir + "/usage.dat.tmp.0badf00d", l.temporary);
    unlink(out.c_str());
  };
  std::map<std::string, std::string> env = {{"RUNTALLY_CONFIG", rt.configPath()}};
  char const* asan = std::getenv("ASAN_OPTIONS");  // a traced process cannot check its leaks
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  auto report = [&](std::vector<std::string> before) {
    before.insert(before.end(), {testutil::runtallyBinary(), "report", "-id", "x", "-o", out});
    return testutil::run(before, env);
  };
  std::string const log = rt.dir() + "/calls.log";
  for (Leftover const& l : leftovers) {
    seed(l);
    testutil::RunResult r = report({});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string const doc = testutil::readFile(out);
    cachecheck::Cache const cache = cachecheck::Load(rt.cacheBase(), "x");
    for (std::string const call : {"openat", "newfstatat", "getdents64", "read", "write",
                                   "ftruncate", "fsync", "renameat", "unlinkat", "close"}) {
      SCOPED_TRACE(std::string(l.name) + ", " + call);
      // The main thread's first such call on the cache, as strace counts them.
      seed(l);
      report({"/usr/bin/strace", "-y", "-o", log, "-e", "trace=" + call});
      std::istringstream lines(testutil::readFile(log));
      int nth = 0, first = 0;
      for (std::string line; first == 0 && std::getline(lines, line);) {
        if (line.compare(0, call.size() + 1, call + "(") != 0) continue;
        ++nth;
        if (line.find(dir) != std::string::npos) first = nth;
      }
      if (first == 0) continue;  // the run makes no such call on the cache
      seed(l);
      std::string const when = std::to_string(first) + (call == "getdents64" ? "" : "+2");
      r = report({"/usr/bin/timeout", "-s", "KILL", "60", "/usr/bin/strace", "-f", "-o",
                  "/dev/null", "-e", "trace=" + call, "-e",
                  "inject=" + call + ":error=EINTR:when=" + when});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::readFile(out), doc);
      cachecheck::Cache const after = cachecheck::Load(rt.cacheBase(), "x");
      EXPECT_EQ(after.problems, "");
      EXPECT_TRUE(after.usage == cache.usage && after.ended == cache.ended);
      EXPECT_EQ(cachecheck::Temporaries(dir), std::vector<std::string>());
    }
  }
}

}  // namespace
