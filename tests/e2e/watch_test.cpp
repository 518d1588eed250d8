// runtally-watch through the built program, on processes the tests start:
// short and long lives on an idle and on a saturated host, another user's
// runs, a program replaced by rename, forks, JVMs, snapshots and reports
// beside it, kills and stops, a disk that stays full, a new setup, and a
// run without the kernel capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "WatchRun.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::readFile;
using testutil::waitFor;
using testutil::writeFile;

std::string User() { return getpwuid(geteuid())->pw_name; }
// Seconds as snapshots stamp them (time(), whose clock may lag a few
// milliseconds behind), for bounds from below.
long long Now() { return static_cast<long long>(std::time(nullptr)); }
// Seconds of the exact clock, for bounds from above: an exit the kernel
// stamps just past a second is in that second even while time() lags.
long long NowExact() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec);
}
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using testutil::BusyHost;
using testutil::Reap;
using testutil::RunToEnd;
using testutil::SpawnWith;
using testutil::Watcher;

unsigned long InodeOf(std::string const& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

char const kReady[] = "Watching the execs of";

class WatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string const no = testutil::NoKernelCapture();
    if (!no.empty()) GTEST_SKIP() << "runtally-watch " << no;
  }

  std::string Program(char const* from, std::string const& name) const {
    return testutil::copyProgram(from, m_rt.dir() + "/" + name);
  }

  // (guid, name) pairs of one element kind.
  void Setup(std::vector<std::pair<std::string, std::string>> const& sigs,
             std::string const& element = "Executable") const {
    std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
    for (auto const& s : sigs) {
      xml += "  <UseSignature guid=\"" + s.first + "\"><" + element + " name=\"" + s.second +
             "\"/></UseSignature>\n";
    }
    writeFile(m_rt.dir() + "/config.xml", xml + "</UseSignatures>\n");
    testutil::RunResult r = m_rt.run({"setup", "-id", "x", "-i", m_rt.dir() + "/config.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  int Count(std::string const& text) const {
    std::string trace = m_rt.trace();
    int n = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  }

  // Starts a watcher and waits until it listens.
  Watcher& Start(std::vector<std::string> const& extra, std::vector<std::string> const& env = {}) {
    int ready = Count(kReady);
    std::vector<std::string> args = {"-id", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_watcher.reset(new Watcher(m_rt, args, env));
    EXPECT_TRUE(waitFor([&] { return Count(kReady) > ready || !m_watcher->Running(); }, 120));
    EXPECT_TRUE(m_watcher->Running()) << m_watcher->Err();
    return *m_watcher;
  }

  std::string Report(std::string const& name) const {
    std::string path = m_rt.dir() + "/" + name;
    testutil::RunResult r = m_rt.run({"report", "-id", "x", "-o", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string doc = readFile(path);
    EXPECT_EQ(fixtures::SchemaErrors(doc), "");
    return doc;
  }

  cachecheck::Cache Cache() const { return cachecheck::Load(m_rt.cacheBase(), "x"); }

  // The seconds each of `runs` runs of argv lived in, by pid.
  using Lives = std::map<int, std::pair<long long, long long>>;
  static Lives RunEach(int runs, std::vector<std::string> const& argv) {
    Lives lives;
    for (int i = 0; i < runs; ++i) {
      long long from = Now();
      pid_t pid = RunToEnd(argv);
      lives[pid] = {from, NowExact()};
    }
    return lives;
  }

  // The report holds each run once, under `guid` and `path`, within its life.
  // The end is the moment the watcher hears of the exit: on a saturated host
  // that may fall a few milliseconds into the next second (`late`).
  static void ExpectEachRunOnce(std::string const& doc, Lives lives, std::string const& guid,
                                std::string const& path, long long late = 0) {
    std::vector<std::vector<std::string>> records = fixtures::ReportRecords(doc);
    EXPECT_EQ(records.size(), lives.size());
    for (auto const& r : records) {
      ASSERT_EQ(r.size(), 6u);
      auto life = lives.find(std::stoi(r[4]));
      ASSERT_NE(life, lives.end()) << "pid " << r[4] << " is none of the runs, or twice";
      EXPECT_EQ(r[0], guid);
      EXPECT_EQ(r[3], path);
      EXPECT_EQ(r[5], User());
      EXPECT_LE(std::stoll(r[1]), std::stoll(r[2]));
      EXPECT_GE(std::stoll(r[1]), life->second.first);
      EXPECT_LE(std::stoll(r[2]), life->second.second + late);
      lives.erase(life);
    }
    EXPECT_TRUE(lives.empty());
  }

  static bool Holds(std::vector<fixtures::Record> const& records, int pid) {
    for (auto const& r : records) {
      if (r.pid == static_cast<unsigned long long>(pid)) return true;
    }
    return false;
  }

  testutil::Runtally m_rt{{}, "MID"};
  std::unique_ptr<Watcher> m_watcher;
};

// A record: guid, StartTime, EndTime, Path, Pid, User.
using Fields = std::vector<std::string>;

std::vector<Fields> RecordsOf(std::string const& doc, int pid) {
  std::vector<Fields> out;
  for (auto const& r : fixtures::ReportRecords(doc)) {
    if (r.size() == 6 && r[4] == std::to_string(pid)) out.push_back(r);
  }
  return out;
}

TEST_F(WatchE2E, EveryRunOfAShortProgramIsRecorded) {
  std::string tool = Program("/bin/sleep", "short-tool");
  Setup({{"G-SHORT", tool}});
  Start({"-every", "0"});
  Lives lives = RunEach(100, {tool, "0.02"});
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  EXPECT_EQ(m_watcher->Err(), "");
  ExpectEachRunOnce(Report("report.xml"), lives, "G-SHORT", tool);
}

// The same on a host whose every core is busy, the watcher's own work at
// nice 15: the exec waits for the capture, so none is missed.
TEST_F(WatchE2E, EveryRunIsRecordedOnAHostWhoseCoresAreAllBusy) {
  std::string tool = Program("/bin/true", "busy-true");
  Setup({{"G-BUSY", tool}});
  Start({"-every", "0"});
  Lives lives;
  {
    BusyHost busy;
    lives = RunEach(300, {tool});
  }
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  ExpectEachRunOnce(Report("report.xml"), lives, "G-BUSY", tool, 1);
}

// Runs as another user carry that user: the real uid read while the exec
// waited, not after the program ended.
TEST_F(WatchE2E, AnotherUsersRunsCarryTheirUser) {
  SKIP_UNLESS_ROOT("to run programs as another user");
  passwd const* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  passwd them = *nobody;
  std::string name = them.pw_name;
  chmod(m_rt.dir().c_str(), 0755);
  std::string tool = Program("/bin/true", "their-true");
  Setup({{"G-THEIRS", tool}});
  Start({"-every", "0"});
  std::set<int> pids;
  {
    BusyHost busy;
    for (int i = 0; i < 100; ++i) pids.insert(RunToEnd({tool}, &them));
  }
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::vector<Fields> records = fixtures::ReportRecords(Report("report.xml"));
  EXPECT_EQ(records.size(), pids.size());
  for (Fields const& r : records) {
    EXPECT_EQ(pids.count(std::stoi(r[4])), 1u) << r[4];
    EXPECT_EQ(r[5], name);
  }
}

// An upgrade renames a new file over the metered path: the kernel names the
// path, so the new file is metered from its first run; a file that goes
// meters nothing.
TEST_F(WatchE2E, AProgramReplacedByRenameIsMeteredAtOnce) {
  std::string tool = Program("/bin/true", "renamed-tool");
  Setup({{"G-RENAMED", tool}});
  Start({"-every", "0"});
  std::set<int> pids;
  for (int i = 0; i < 20; ++i) pids.insert(RunToEnd({tool}));
  testutil::copyProgram("/bin/true", tool + ".new");
  unsigned long old = InodeOf(tool);
  ASSERT_EQ(rename((tool + ".new").c_str(), tool.c_str()), 0);
  ASSERT_NE(InodeOf(tool), old);
  for (int i = 0; i < 50; ++i) pids.insert(RunToEnd({tool}));
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::set<int> recorded;
  for (Fields const& r : fixtures::ReportRecords(Report("report.xml"))) {
    recorded.insert(std::stoi(r[4]));
  }
  EXPECT_EQ(recorded, pids);
}

// A program whose file an upgrade replaced while it ran still runs it: the
// watcher meters it to its exit, in one record, although a snapshot beside
// it (which sees "... (deleted)") ends its own at its last sighting.
TEST_F(WatchE2E, AProgramReplacedWhileItRunsIsMeteredToItsExit) {
  std::string tool = Program("/bin/sleep", "upgraded-tool");
  Setup({{"G-UPGRADED", tool}});
  Start({"-every", "0", "-flush", "200", "-rewrite", "1"});
  long long started = Now();
  testutil::ChildProcess p({tool, "3"});
  int pid = p.pid();
  ASSERT_TRUE(waitFor([&] { return Holds(Cache().usage, pid); }));
  testutil::copyProgram("/bin/sleep", tool + ".new");
  ASSERT_EQ(rename((tool + ".new").c_str(), tool.c_str()), 0);
  SleepMs(1200);
  ASSERT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);  // ends its record: "(deleted)"
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(pid).empty(); }, 30));
  p.stop();
  long long exited = NowExact();
  SleepMs(600);
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::vector<Fields> records = RecordsOf(Report("report.xml"), pid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(std::stoll(records[0][1]), started);
  EXPECT_GE(std::stoll(records[0][2]), exited - 1) << "ended before its exit";
  EXPECT_LE(std::stoll(records[0][2]), exited);
}

// A new setup drops a signature: its program is metered no longer.
TEST_F(WatchE2E, ASignatureANewSetupDropsMetersNoMore) {
  std::string kept = Program("/bin/true", "kept-tool");
  std::string dropped = Program("/bin/true", "dropped-tool");
  Setup({{"G-KEPT", kept}, {"G-DROPPED", dropped}});
  Start({"-every", "0", "-flush", "200"});
  int before = RunToEnd({dropped});
  Setup({{"G-KEPT", kept}});
  ASSERT_TRUE(waitFor([&] { return Count("The signatures changed: running a snapshot") > 0; }));
  ASSERT_TRUE(waitFor([&] { return Count("Watching the execs of 1 signatures") > 0; }));
  int after = RunToEnd({dropped});
  int kept1 = RunToEnd({kept});
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::string doc = Report("report.xml");
  EXPECT_EQ(RecordsOf(doc, before).size(), 1u);
  EXPECT_EQ(RecordsOf(doc, after).size(), 0u);
  EXPECT_EQ(RecordsOf(doc, kept1).size(), 1u);
}

// No exec ever waits for the watcher: one that is stopped holds nothing,
// and what ran meanwhile is recorded once it goes on (the kernel kept it).
// A killed one holds nothing either.
TEST_F(WatchE2E, AStoppedOrKilledWatcherHoldsNoExec) {
  std::string tool = Program("/bin/true", "free-tool");
  Setup({{"G-FREE", tool}});
  Watcher& w = Start({"-every", "0"});
  ASSERT_EQ(kill(w.pid(), SIGSTOP), 0);
  int stopped = 0;  // every thread stopped, not only signalled
  ASSERT_EQ(waitpid(w.pid(), &stopped, WUNTRACED), w.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  std::set<int> pids;
  auto before = Clock::now();
  for (int i = 0; i < 20; ++i) pids.insert(RunToEnd({tool}));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "a metered exec waited";
  ASSERT_EQ(kill(w.pid(), SIGCONT), 0);
  EXPECT_EQ(w.Stop(), 0) << w.Err();
  std::set<int> recorded;
  for (Fields const& r : fixtures::ReportRecords(Report("report.xml"))) {
    recorded.insert(std::stoi(r[4]));
  }
  EXPECT_EQ(recorded, pids);

  Watcher& again = Start({"-every", "0"});
  EXPECT_EQ(again.Stop(SIGKILL), 128 + SIGKILL);
  before = Clock::now();
  RunToEnd({tool});
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

// While the cache cannot be written the ended runs wait, at most
// RUNTALLY_WATCH_MAX_WAITING of them; the rest are dropped and counted at
// MIN. Once there is room, everything that waited is delivered. A bound
// holds only while flushes fail: runs that ended before, however many, wait.
TEST_F(WatchE2E, ADiskThatStaysFullLosesNoRunWithinTheBound) {
  SKIP_UNLESS_ROOT("to mount a small tmpfs for the cache");
  mkdir(m_rt.cacheBase().c_str(), 0755);
  testutil::Tmpfs disk(m_rt.cacheDir("x"), "size=256k,mode=0755");
  ASSERT_TRUE(disk.mounted());
  std::string tool = Program("/bin/true", "full-tool");
  Setup({{"G-FULL", tool}});
  Start({"-every", "0", "-flush", "100"}, {"RUNTALLY_WATCH_MAX_WAITING=20"});
  disk.fill();
  std::vector<int> pids;
  pids.push_back(RunToEnd({tool}));
  ASSERT_TRUE(waitFor([&] { return Count("Flushing failed") >= 1; }));
  for (int i = 0; i < 29; ++i) pids.push_back(RunToEnd({tool}));
  ASSERT_TRUE(waitFor([&] { return Count("Flushing failed") >= 3; }));
  disk.release();
  ASSERT_TRUE(waitFor([&] { return Cache().ended.size() == 20; }));
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  EXPECT_EQ(Count(" MIN ") - Count("Warning! 10 ended runs dropped"), 0);
  EXPECT_EQ(Count("Warning! 10 ended runs dropped: the cache could not be written ("), 1);
  EXPECT_EQ(Count("(eUseErrOutputFileWriting: No space left on device) and 0 wait"), 1);
  std::vector<Fields> records = fixtures::ReportRecords(Report("report.xml"));
  ASSERT_EQ(records.size(), 20u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i][4], std::to_string(pids[i]));
}

// Runs that begin and end between two flushes are appended to
// usageend.dat: usage.dat, with the records of the processes still
// running, is not written again for them.
TEST_F(WatchE2E, ShortRunsAreAppendedWithoutRewritingUsageDat) {
  std::string tool = Program("/bin/sleep", "append-tool");
  Setup({{"G-APPEND", tool}});
  Start({"-every", "0", "-flush", "100", "-rewrite", "1"});
  std::vector<std::unique_ptr<testutil::ChildProcess>> long_;
  for (int i = 0; i < 3; ++i) long_.emplace_back(new testutil::ChildProcess({tool, "60"}));
  ASSERT_TRUE(waitFor([&] { return Cache().usage.size() == 3; }));
  std::string usage = m_rt.cacheDir("x") + "/usage.dat";
  SleepMs(1500);  // a rewrite would be due again by now
  unsigned long written = InodeOf(usage);
  for (int i = 0; i < 20; ++i) RunToEnd({tool, "0"});
  ASSERT_TRUE(waitFor([&] { return Cache().ended.size() == 20; }));
  SleepMs(1500);
  EXPECT_EQ(InodeOf(usage), written) << "usage.dat was rewritten for runs that had ended";
  EXPECT_EQ(Cache().usage.size(), 3u);
  EXPECT_EQ(cachecheck::Temporaries(m_rt.cacheDir("x")), std::vector<std::string>());
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
}

TEST_F(WatchE2E, ProcessThatOutlivesTheFlushEndsAtItsExit) {
  std::string tool = Program("/bin/sleep", "long-tool");
  Setup({{"G-LONG", tool}});
  Start({"-every", "0", "-flush", "200", "-rewrite", "1"});
  long long started = Now();
  auto p = std::make_unique<testutil::ChildProcess>(std::vector<std::string>{tool, "60"});
  int pid = p->pid();
  ASSERT_TRUE(waitFor([&] { return Holds(Cache().usage, pid); }));
  cachecheck::Cache open = Cache();
  fixtures::Record opened{};
  for (auto const& r : open.usage) {
    if (r.pid == static_cast<unsigned long long>(pid)) opened = r;
  }
  EXPECT_GE(static_cast<long long>(opened.start), started) << "a record starts at the exec";
  EXPECT_GE(opened.end, opened.start) << "and ends at its last sighting";

  while (Now() < static_cast<long long>(opened.start) + 2) SleepMs(50);
  long long killed = Now();
  p.reset();
  long long reaped = NowExact();
  // Read without the lock: the flush may be between its append and its store.
  cachecheck::Cache after;
  ASSERT_TRUE(waitFor([&] {
    after = Cache();
    return Holds(after.ended, pid) && !Holds(after.usage, pid);
  }));
  ASSERT_EQ(after.ended.size(), 1u);
  EXPECT_EQ(after.ended[0].start, opened.start);
  EXPECT_GE(static_cast<long long>(after.ended[0].end), killed);
  EXPECT_LE(static_cast<long long>(after.ended[0].end), reaped);
  EXPECT_EQ(m_watcher->Stop(), 0);
}

// The subshell is a fork that never execs; the inner shell execs its
// parent's program, a fork by the snapshot's rule. Periodic snapshots run
// while both live.
TEST_F(WatchE2E, ForksOfAMeteredProgramAreNotMetered) {
  std::string shell = Program("/bin/bash", "metered-shell");
  std::string sleeper = Program("/bin/sleep", "plain-sleep");
  Setup({{"G-SH", shell}});
  Start({"-every", "1", "-flush", "200"});
  std::string script =
      "( " + sleeper + " 2.5; : ) & " + shell + " -c '" + sleeper + " 2.5; :' & wait; :";
  testutil::ChildProcess outer({shell, "-c", script});
  int outerPid = outer.pid();
  std::vector<int> forks;
  ASSERT_TRUE(waitFor([&] {
    forks.clear();
    for (int child : testutil::childrenOf(outerPid)) {
      if (testutil::exeOf(child) == shell) forks.push_back(child);
    }
    return forks.size() == 2;
  }));
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(outerPid).empty(); }, 30));
  outer.stop();
  EXPECT_EQ(m_watcher->Stop(), 0);
  std::vector<Fields> records = fixtures::ReportRecords(Report("report.xml"));
  ASSERT_EQ(records.size(), 1u) << "forks " << forks[0] << " " << forks[1];
  EXPECT_EQ(records[0][4], std::to_string(outerPid));
}

// The same inode under another name (a hard link, another mount of its
// directory) is not the metered path, as for a snapshot; a symbolic link is
// resolved by the kernel, so it is.
TEST_F(WatchE2E, OnlyThePathTheSignatureNamesIsMetered) {
  std::string tool = Program("/bin/true", "named-tool");
  Setup({{"G-NAMED", tool}});
  Start({"-every", "0"});
  std::string linked = m_rt.dir() + "/hard-link";
  ASSERT_EQ(link(tool.c_str(), linked.c_str()), 0);
  std::string symbolic = m_rt.dir() + "/symbolic-link";
  ASSERT_EQ(symlink(tool.c_str(), symbolic.c_str()), 0);
  std::set<int> metered = {RunToEnd({tool}), RunToEnd({symbolic})};
  std::set<int> not_metered = {RunToEnd({linked})};
  std::string elsewhere = m_rt.dir() + "/elsewhere";
  if (geteuid() == 0) {
    mkdir(elsewhere.c_str(), 0755);
    if (mount(m_rt.dir().c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      not_metered.insert(RunToEnd({elsewhere + "/named-tool"}));
      umount2(elsewhere.c_str(), MNT_DETACH);
    }
  }
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::set<int> recorded;
  for (Fields const& r : fixtures::ReportRecords(Report("report.xml"))) {
    EXPECT_EQ(r[3], tool);
    recorded.insert(std::stoi(r[4]));
  }
  EXPECT_EQ(recorded, metered);
}

// A metered program that execs one no signature names ends there, as a
// snapshot would see it: no event tells, a look at its image does.
TEST_F(WatchE2E, AnExecOfAnUnmeteredProgramEndsTheRun) {
  std::string shell = Program("/bin/bash", "metered-shell");
  std::string sleeper = Program("/bin/sleep", "plain-sleep");
  Setup({{"G-SH", shell}});
  Start({"-every", "0", "-flush", "200"});
  long long from = Now();
  testutil::ChildProcess p({shell, "-c", "read -t 1 <> <(:); exec " + sleeper + " 5"});
  int pid = p.pid();
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(pid) == sleeper; }));
  long long away = NowExact();
  SleepMs(2500);  // beyond ten flush intervals
  p.stop();
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::vector<Fields> records = RecordsOf(Report("report.xml"), pid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][3], shell);
  EXPECT_GE(std::stoll(records[0][1]), from);
  EXPECT_LE(std::stoll(records[0][2]), away) << "metered on after the exec";
}

// A JVM running a class from a jar built here, for the milliseconds its
// argument gives.
class WatchJava : public WatchE2E {
 protected:
  void SetUp() override {
    WatchE2E::SetUp();
    if (IsSkipped()) return;
    std::string const noJdk = testutil::NoJdk();
    if (!noJdk.empty()) GTEST_SKIP() << noJdk;
    m_jar = m_rt.dir() + "/app.jar";
    ASSERT_EQ(testutil::BuildJar(m_rt.dir() + "/java",
                                 "public class Main {\n"
                                 "  public static void main(String[] a) throws Exception {"
                                 " Thread.sleep(Long.parseLong(a[0])); }\n"
                                 "}\n",
                                 m_jar),
              "");
    m_java = testutil::JavaExecutable();
  }
  std::string m_jar, m_java;
};

TEST_F(WatchJava, JvmOnAMeteredJarIsRecorded) {
  Setup({{"G-JAR", m_jar}}, "JarFile");
  Start({"-every", "0", "-flush", "200"});
  long long from = Now();
  pid_t pid = RunToEnd({m_java, "-Xmx32m", "-cp", m_jar, "Main", "3000"});
  long long to = NowExact();
  EXPECT_EQ(m_watcher->Stop(), 0);
  std::vector<Fields> records = RecordsOf(Report("report.xml"), pid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], "G-JAR");
  EXPECT_EQ(records[0][3], m_jar);
  EXPECT_EQ(records[0][5], User());
  long long start = std::stoll(records[0][1]), end = std::stoll(records[0][2]);
  EXPECT_GE(start, from);
  EXPECT_LE(end, to);
  EXPECT_GE(end - start, 1) << "it held the jar for three seconds";
}

// A JVM that ends as soon as it has started, ten times over: each is
// recorded from its open of the jar, however short it lived.
TEST_F(WatchJava, ShortJvmsAreRecordedFromTheirOpenOfTheJar) {
  Setup({{"G-JAR", m_jar}}, "JarFile");
  Start({"-every", "0"});
  Lives lives = RunEach(10, {m_java, "-Xmx32m", "-cp", m_jar, "Main", "0"});
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  ExpectEachRunOnce(Report("report.xml"), lives, "G-JAR", m_jar);
}

// While the watcher runs, snapshots and reports take turns on the cache and
// metered processes come and go, long ones (the churn) and 20 ms ones.
TEST_F(WatchE2E, RunsBesideItDeliverEveryUsageOnce) {
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> sigs;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(Program("/bin/sleep", "slot-" + std::to_string(i)));
    sigs.push_back({"g" + std::to_string(i), paths.back()});
  }
  std::string quick = Program("/bin/sleep", "quick");
  sigs.push_back({"gquick", quick});
  Setup(sigs);
  Start({"-every", "2", "-flush", "300"});

  cachecheck::Churn churn(paths);
  std::mutex mutex;
  std::vector<cachecheck::Sample> samples;
  std::vector<std::string> reports, failures;
  std::vector<cachecheck::Run> quickRuns;
  std::atomic<int> next{0};
  auto const until = Clock::now() + std::chrono::seconds(5);
  auto runner = [&](unsigned seed) {
    std::mt19937 rnd(seed);
    while (Clock::now() < until) {
      bool report = rnd() % 3 == 0;
      std::vector<std::string> args = {"snapshot", "-id", "x"};
      std::string path;
      if (report) {
        path = m_rt.dir() + "/report-" + std::to_string(next++) + ".xml";
        args = {"report", "-id", "x", "-o", path};
      }
      cachecheck::Stamp from = cachecheck::Mark();
      testutil::RunResult r = m_rt.run(args);
      cachecheck::Stamp to = cachecheck::Mark();
      std::lock_guard<std::mutex> hold(mutex);
      if (r.status != 0) failures.push_back(args[0] + ": " + r.err);
      if (!report && r.status == 0) samples.push_back({from, to});
      if (report) reports.push_back(path);
      SleepMs(static_cast<int>(rnd() % 40));
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 3; ++i) threads.emplace_back(runner, 77 + i);
  threads.emplace_back([&] {
    while (Clock::now() < until) {
      long long from = cachecheck::Mark().sec;
      pid_t pid = RunToEnd({quick, "0.02"});
      long long to = cachecheck::MarkExact().sec;
      std::lock_guard<std::mutex> hold(mutex);
      quickRuns.push_back(
          {cachecheck::Key(std::to_string(pid), "gquick", User(), quick), from, to});
    }
  });
  std::mt19937 rnd(5);
  while (Clock::now() < until) {
    churn.Step(rnd);
    SleepMs(50 + static_cast<int>(rnd() % 250));
  }
  for (auto& t : threads) t.join();
  churn.StopAll();
  SleepMs(500);  // the last exits read
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();

  // A last snapshot in a later second ends everything; a last report takes it.
  long long last = Now();
  while (Now() <= last) SleepMs(20);
  ASSERT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);
  reports.push_back(m_rt.dir() + "/report-last.xml");
  ASSERT_EQ(m_rt.run({"report", "-id", "x", "-o", reports.back()}).status, 0);
  EXPECT_EQ(failures, std::vector<std::string>());
  cachecheck::Cache cache = Cache();
  EXPECT_EQ(cache.problems, "");
  EXPECT_TRUE(cache.usage.empty());
  EXPECT_TRUE(cache.ended.empty());
  EXPECT_EQ(cachecheck::Temporaries(m_rt.cacheDir("x")), std::vector<std::string>());

  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    std::string doc = readFile(reports[i]);
    EXPECT_EQ(fixtures::SchemaErrors(doc), "") << reports[i];
    cachecheck::Merge(delivered, cachecheck::Delivered(doc, static_cast<int>(i)));
  }
  cachecheck::SeparateRuns(delivered, cachecheck::RunsOf(churn.Lives(), paths, User()));
  cachecheck::SeparateRuns(delivered, quickRuns);
  EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
  std::vector<std::string> problems;
  int metered = cachecheck::Coverage(delivered, churn.Lives(), samples, paths, User(), problems);
  EXPECT_EQ(problems, std::vector<std::string>());
  EXPECT_GT(metered, 0);

  // The watcher saw every exec and exit: each churn run is delivered from
  // the second of its exec to that of its exit, whatever ran between, or the
  // watcher said why not (what a report took away unseen cannot be known).
  std::string trace = m_rt.trace();
  auto unrecorded = [&](std::string const& pid, std::string const& guid) {
    return trace.find("Usage of pid " + pid + " under '" + guid + "' not recorded") !=
           std::string::npos;
  };
  std::vector<cachecheck::Life> lives = churn.Lives();
  std::vector<cachecheck::Key> lifeKeys =
      cachecheck::RunKeys(cachecheck::RunsOf(lives, paths, User()));
  for (size_t n = 0; n < lives.size(); ++n) {
    auto it = delivered.find(lifeKeys[n]);
    if (it == delivered.end()) {
      EXPECT_TRUE(unrecorded(std::get<0>(lifeKeys[n]), std::get<1>(lifeKeys[n])))
          << "pid " << lives[n].pid << " never delivered";
      continue;
    }
    long long start = it->second.front().start, end = it->second.front().end;
    for (cachecheck::Interval const& i : it->second) {
      start = std::min(start, i.start);
      end = std::max(end, i.end);
    }
    if (trace.find("Usage of pid " + std::get<0>(lifeKeys[n]) + " under '" +
                   std::get<1>(lifeKeys[n]) + "' recorded from") == std::string::npos) {
      EXPECT_LE(start, lives[n].running.sec) << "pid " << lives[n].pid << " metered from too late";
    }
    EXPECT_GE(end, lives[n].killed.sec) << "pid " << lives[n].pid << " ended too early";
  }
  // Every quick run is delivered, or the watcher said why not.
  std::vector<cachecheck::Key> quickKeys = cachecheck::RunKeys(quickRuns);
  for (size_t n = 0; n < quickRuns.size(); ++n) {
    std::string const& pid = std::get<0>(quickRuns[n].key);
    if (delivered.count(quickKeys[n]) == 0) {
      EXPECT_TRUE(unrecorded(pid, "gquick")) << "quick run " << pid << " lost";
    }
  }
}

// A run of four seconds while the watcher writes nothing until its end:
// snapshots open, extend and end the run's record and a report delivers it
// in between. The watcher's own records take only the parts the others did
// not: together the delivered intervals run from the exec to the exit,
// chained, none twice.
TEST_F(WatchE2E, SnapshotsAndReportsBetweenKeepTheRunFromExecToExit) {
  std::string tool = Program("/bin/sleep", "between-tool");
  Setup({{"G-BETWEEN", tool}});
  Start({"-every", "0", "-flush", "3600000", "-rewrite", "3600"});
  std::vector<std::string> reports;
  auto report = [&] {
    reports.push_back("r" + std::to_string(reports.size()) + ".xml");
    Report(reports.back());
  };
  long long launched = Now();
  testutil::ChildProcess p({tool, "4"});
  int pid = p.pid();
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(pid) == tool; }));
  long long running = NowExact();
  SleepMs(1200);
  ASSERT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);  // opens a record of its own
  report();
  SleepMs(1200);
  ASSERT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);  // extends it
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(pid).empty(); }, 30));
  p.stop();
  long long exited = NowExact();
  long long last = Now();
  while (Now() <= last) SleepMs(20);
  ASSERT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);  // ends it at its last sighting
  report();
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  report();

  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    cachecheck::Merge(delivered,
                      cachecheck::Delivered(readFile(m_rt.dir() + "/" + reports[i]), int(i)));
  }
  ASSERT_EQ(delivered.size(), 1u);
  std::vector<cachecheck::Interval> const& parts = delivered.begin()->second;
  EXPECT_EQ(std::get<0>(delivered.begin()->first), std::to_string(pid));
  EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
  long long from = parts.front().start, to = parts.front().end;
  for (auto const& part : parts) {
    from = std::min(from, part.start);
    to = std::max(to, part.end);
  }
  EXPECT_GE(from, launched);
  EXPECT_LE(from, running) << "from the exec, not the first snapshot";
  EXPECT_GE(to, exited - 1);
  EXPECT_LE(to, exited) << "to the exit, not the last sighting";
  EXPECT_GE(to - from, 3);
}

TEST_F(WatchE2E, KilledInTheMiddleOfAFlushLeavesACacheTheNextRunRepairs) {
  if (system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "strace is needed to hold a flush at its syncs; not run";
  }
  std::string tool = Program("/bin/sleep", "kill-tool");
  Setup({{"G-KILL", tool}});
  std::vector<std::string> reports;
  int caught = 0;
  for (int round = 0; round < 4; ++round) {
    Watcher& w = Start({"-every", "0", "-flush", "100"});
    // Each sync the watcher makes waits, so the flush is caught part way.
    pid_t strace =
        SpawnWith({"/usr/bin/strace", "-q", "-o", "/dev/null", "-p", std::to_string(w.pid()), "-e",
                   "trace=fsync,fdatasync", "-e", "inject=fsync:delay_enter=400000"},
                  {}, "/dev/null", "/dev/null");
    ASSERT_TRUE(waitFor([&] {
      std::string status = readFile("/proc/" + std::to_string(w.pid()) + "/status");
      return status.find("TracerPid:\t0\n") == std::string::npos;
    }));
    RunToEnd({tool, "0.02"});
    bool temporary = waitFor([&] { return !cachecheck::Temporaries(m_rt.cacheDir("x")).empty(); });
    EXPECT_EQ(w.Stop(SIGKILL), 128 + SIGKILL);
    Reap(strace);
    if (temporary && !cachecheck::Temporaries(m_rt.cacheDir("x")).empty()) ++caught;
    EXPECT_EQ(Cache().problems, "") << "round " << round;
    if (round % 2 == 1) reports.push_back(Report("r" + std::to_string(round) + ".xml"));
  }
  EXPECT_GT(caught, 0) << "no kill came while a flush was under way";
  // The next run repairs the cache before anything else, and the watcher
  // goes on where the killed one left off.
  Start({"-every", "0", "-flush", "100"});
  pid_t after = RunToEnd({tool, "0.02"});
  EXPECT_EQ(m_watcher->Stop(), 0);
  EXPECT_GT(Count("Recovering from an interrupted run"), 0);
  reports.push_back(Report("last.xml"));
  EXPECT_EQ(cachecheck::Temporaries(m_rt.cacheDir("x")), std::vector<std::string>());
  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    cachecheck::Merge(delivered, cachecheck::Delivered(reports[i], static_cast<int>(i)));
  }
  EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
  EXPECT_EQ(RecordsOf(reports.back(), after).size(), 1u);
}

// A stopping watcher writes the runs it still sees as seen at its stop: one
// that ends while no watcher runs keeps at least that. A run that outlives
// the restart goes on in the same record to its exit.
TEST_F(WatchE2E, ARestartKeepsRunsToTheStopAndContinuesThoseFoundAgain) {
  std::string tool = Program("/bin/sleep", "restart-tool");
  Setup({{"G-RESTART", tool}});
  Start({"-every", "0", "-rewrite", "3600"});
  long long launched = Now();
  auto ends = std::make_unique<testutil::ChildProcess>(std::vector<std::string>{tool, "60"});
  testutil::ChildProcess goesOn({tool, "60"});
  int endsPid = ends->pid(), onPid = goesOn.pid();
  ASSERT_TRUE(waitFor([&] { return testutil::exeOf(onPid) == tool; }));
  while (Now() < launched + 2) SleepMs(50);
  long long stopped = Now();
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  ends.reset();  // ends while no watcher runs
  while (Now() < stopped + 2) SleepMs(50);
  Start({"-every", "0", "-flush", "200", "-rewrite", "3600"});
  SleepMs(1200);
  goesOn.stop();
  long long exited = NowExact();
  SleepMs(500);  // its exit heard
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  std::string doc = Report("report.xml");
  std::vector<Fields> ended = RecordsOf(doc, endsPid), on = RecordsOf(doc, onPid);
  ASSERT_EQ(ended.size(), 1u) << doc;
  ASSERT_EQ(on.size(), 1u) << doc;
  EXPECT_LE(std::stoll(ended[0][1]), launched + 1);
  EXPECT_GE(std::stoll(ended[0][2]), stopped) << "ended before the watcher stopped";
  EXPECT_LE(std::stoll(on[0][1]), launched + 1);
  EXPECT_GE(std::stoll(on[0][2]), exited - 1);
  EXPECT_LE(std::stoll(on[0][2]), exited);
}

// A watcher in a pid namespace of its own (a container's) meters the
// processes of that namespace by the pids its /proc shows, and nothing of
// the host around it.
TEST_F(WatchE2E, InAPidNamespaceOfItsOwnItMetersThatNamespaceByItsPids) {
  SKIP_UNLESS_ROOT("to make a pid namespace");
  if (system("unshare -p -f --mount-proc true 2>/dev/null") != 0) {
    GTEST_SKIP() << "unshare cannot make a pid namespace here";
  }
  std::string tool = Program("/bin/sleep", "ns-tool");
  Setup({{"G-NS", tool}});
  std::string dir = m_rt.dir();
  std::string script =
      "RUNTALLY_CONFIG=" + m_rt.configPath() + " " + testutil::watchBinary() +
      " -id x -every 0 2>" + dir + "/ns-watch.err & w=$!\n"
      "for i in $(seq 300); do grep -q 'Watching the execs of' " + m_rt.tracePath() +
      " && break; sleep 0.1; done\n"
      "touch " + dir + "/ns-ready\n"
      "while [ ! -e " + dir + "/ns-go ]; do sleep 0.05; done\n"
      "for i in 1 2 3; do " + tool + " 0.05 & p=$!; wait $p; echo $p >>" + dir + "/ns-pids; done\n"
      "sleep 0.3; kill -TERM $w; wait $w; echo $? >" + dir + "/ns-status\n";
  testutil::writeFile(dir + "/ns.sh", script);
  pid_t inside = fork();
  if (inside == 0) {
    execl("/usr/bin/unshare", "unshare", "-p", "-f", "--mount-proc", "/bin/sh",
          (dir + "/ns.sh").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(waitFor([&] { return testutil::exists(dir + "/ns-ready"); }, 60));
  int outside = RunToEnd({tool, "0.05"});  // the host's: not the watcher's to meter
  testutil::writeFile(dir + "/ns-go", "");
  int status = 0;
  ASSERT_EQ(waitpid(inside, &status, 0), inside);
  EXPECT_EQ(readFile(dir + "/ns-status"), "0\n") << readFile(dir + "/ns-watch.err");
  std::set<std::string> pids;
  std::string listed = readFile(dir + "/ns-pids");
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find('\n', at);
    pids.insert(listed.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(pids.size(), 3u);
  std::set<std::string> recorded;
  for (Fields const& r : fixtures::ReportRecords(Report("report.xml"))) recorded.insert(r[4]);
  EXPECT_EQ(recorded, pids) << "the host's run was pid " << outside;
}

TEST_F(WatchE2E, NewSetupIsPickedUpWithoutARestart) {
  std::string before = Program("/bin/sleep", "tool-before");
  std::string after = Program("/bin/sleep", "tool-after");
  Setup({{"G-BEFORE", before}});
  Start({"-every", "0", "-flush", "200"});
  pid_t early = RunToEnd({after, "0.05"});
  Setup({{"G-AFTER", after}});
  ASSERT_TRUE(waitFor([&] { return Count(kReady) > 1; }));  // the new signatures watched
  pid_t late = RunToEnd({after, "0.05"});
  EXPECT_EQ(m_watcher->Stop(), 0);
  std::string doc = Report("report.xml");
  EXPECT_EQ(RecordsOf(doc, early).size(), 0u);
  std::vector<Fields> records = RecordsOf(doc, late);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], "G-AFTER");
}

// Where the kernel capture cannot load (not root: run as nobody; or bpf()
// denied by a system-call filter, as a sandbox may have), the run says why
// in one line, writes nothing, and ends at once.
TEST(WatchUnprivileged, WithoutTheKernelCaptureItSaysWhyAndWritesNothing) {
  testutil::Runtally rt({}, "MID");
  std::string tool = testutil::copyProgram("/bin/sleep", rt.dir() + "/tool");
  writeFile(rt.dir() + "/config.xml",
            "<UseSignatures><UseSignature guid=\"G\"><Executable name=\"" + tool +
                "\"/></UseSignature></UseSignatures>");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"}).status, 0);
  auto files = [&] {
    std::map<std::string, std::string> all;
    for (auto const& name : testutil::Entries(rt.cacheDir("x"))) {
      all[name] = readFile(rt.cacheDir("x") + "/" + name);
    }
    return all;
  };
  auto before = files();
  std::vector<std::vector<std::string>> runs = {{testutil::watchBinary(), "-id", "x"}};
  if (geteuid() == 0) {
    chmod(rt.dir().c_str(), 0755);  // the settings readable, so the cache would be found
    chmod(rt.configPath().c_str(), 0644);
    runs[0].insert(runs[0].begin(),
                   {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    runs.push_back({testutil::denyBpfBinary(), testutil::watchBinary(), "-id", "x"});
  }
  for (auto const& argv : runs) {
    auto from = Clock::now();
    testutil::RunResult r = testutil::run(argv, {{"RUNTALLY_CONFIG", rt.configPath()}});
    EXPECT_LT(Clock::now() - from, std::chrono::seconds(5)) << argv[0];
    EXPECT_EQ(r.status, 55) << argv[0];
    EXPECT_EQ(r.err,
              "runtally-watch: watch failed: eUsePrerequisiteFail (exit 55): the kernel capture: "
              "bpf: Operation not permitted (needs CAP_BPF and CAP_PERFMON, Linux 5.8 or later "
              "with BTF)\n")
        << argv[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), before);
  }
}

TEST(WatchCommandLine, UsageTextAndWrongArguments) {
  testutil::Runtally rt({}, "OFF");
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
  } const cases[] = {
      {{"-h"}, 0, true},
      {{"/?"}, 0, true},
      {{}, 1, false},
      {{"-id"}, 1, false},
      {{"-id", "a/b"}, 1, false},
      {{"-id", ".."}, 1, false},
      {{"-id", "x", "-id", "y"}, 1, false},
      {{"-id", "x", "-flush", "0"}, 1, false},
      {{"-id", "x", "-flush", "1e3"}, 1, false},
      {{"-id", "x", "-every", "-1"}, 1, false},
      {{"-id", "x", "-rewrite", "0"}, 1, false},
      {{"-id", "x", "-rewrite", "3601"}, 1, false},
      {{"-id", "x", "-every", "5", "-every", "6"}, 1, false},
      {{"-id", "x", "-every"}, 1, false},
  };
  for (Case const& c : cases) {
    std::vector<std::string> argv = {testutil::watchBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = testutil::run(argv, {{"RUNTALLY_CONFIG", rt.configPath()}});
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(r.status, c.status) << what;
    std::string const& usage = c.usageOnStdout ? r.out : r.err;
    EXPECT_NE(usage.find("runtally-watch -id <expoliter_id> [-every <seconds>] [-flush "
                         "<milliseconds>]\n                 [-rewrite <seconds>]"),
              std::string::npos)
        << what;
    EXPECT_EQ(c.usageOnStdout ? r.err : r.out, "") << what;
  }
  testutil::RunResult codes = testutil::run({testutil::watchBinary(), "??"});
  EXPECT_EQ(codes.status, 0);
  EXPECT_NE(codes.out.find("Code 19 - eUsePrerequisiteFail"), std::string::npos);
}

}  // namespace
