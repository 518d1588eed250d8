// The kernel capture on real processes: copies of a small static program
// under unique paths, started by the test, as metered and unmetered runs.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseKernelCapture.h"
#include "UseNotify.h"

namespace {

using Event = CUseKernelEvent;

// Event times come from the same clock, so a test can bracket an event between two readings of it.
// Wall time is compared apart, in whole seconds.
long long MonoNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// /proc/PID/stat's start time + 1: the capture's identity of a process.
unsigned long long Identity(pid_t pid) {
  // The program's name stands in parentheses and may hold spaces or a ')' itself, so counting
  // starts after the last ')'. Two characters on is field 3, the state; reading on through field
  // 22 leaves the start time in `field`. A start time of 8123 gives the identity 8124.
  std::string text = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) in >> field;
  return std::stoull(field) + 1;
}

// For a /proc/self/ns link the inode number is what identifies the namespace, so two processes in
// one namespace give the same number. A path that cannot be read gives 0.
unsigned long long InodeOf(char const* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Writes a new file, so each copy has an inode of its own and counts as a different program from
// its source. The execute bits are set for everybody, as some copies run under another uid. The
// assertion needs a void function, and a failure returns from here, not from the caller.
void Copy(std::string const& from, std::string const& to) {
  testutil::writeFile(to, testutil::readFile(from));
  ASSERT_EQ(chmod(to.c_str(), 0755), 0) << to;
}

// A started child and the identity its events must carry; the pid alone could come to name a later
// process.
struct Spawned {
  pid_t pid = -1;
  unsigned long long process = 0;
};

// Forks a child that (as `uid` unless -1) execs argv[0]; its identity read
// before the exec, which keeps it.
Spawned Spawn(std::vector<std::string> const& argv, int uid = -1, int stdinFd = -1) {
  Spawned s;
  s.pid = fork();
  if (s.pid == 0) {
    // dup2 also leaves the new descriptor open across exec, which the program needs to read from
    // it.
    if (stdinFd >= 0) dup2(stdinFd, 0);
    // The group goes first: once setuid has given up root, setgid would be refused. The exit
    // status 126 tells a failed change of user from a failed exec, 127.
    if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The child stays unreaped until Reap, so its /proc entry is there to read even if it has
  // already ended.
  s.process = Identity(s.pid);
  return s;
}

// Gives the exit status, or 128 plus the signal for a killed child, as a shell does: SIGKILL gives
// 137. A test that expects 0 so refuses both kinds of failure.
int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test opens a capture of its own, names what is metered with Meter, starts copies of the
// helper with Spawn and collects events with WaitFor. Events pile up in m_events over the whole
// test and are picked out by pid, so runs made in between do not disturb an assertion. To show
// that something was not sent, a test needs a later event as proof that the earlier ones have
// arrived: Fence, or a later run's exit.
class KernelCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to load BPF programs");
    OpenCapture(CUseKernelCapture::CLimits());
    // A skip inside OpenCapture returns from that function alone, so the caller has to ask for it
    // and stop here.
    if (IsSkipped()) return;
    // A temporary directory may be closed to others; a child running as uid 65534 must pass
    // through it to reach its program.
    ASSERT_EQ(chmod(m_tmp.path().c_str(), 0755), 0);
    m_helper = m_tmp.file("capture-helper");
    Copy(RUNTALLY_CAPTURE_HELPER, m_helper);
  }

  // Replaces any capture the fixture holds, so a test can reopen with other limits after SetUp.
  // With `start` false no drain thread runs and the records stay in the ring.
  void OpenCapture(CUseKernelCapture::CLimits limits, bool start = true) {
    m_capture.reset(new CUseKernelCapture(limits));
    std::string error;
    int rc = m_capture->Open(error);
    if (rc != 0) GTEST_SKIP() << "the kernel capture cannot load here: " << error;
    if (start) {
      ASSERT_TRUE(m_capture->Start(nullptr));
    }
  }

  // A copy of the helper at `path` (directories made as needed).
  std::string Program(std::string const& path) {
    // `path` must hold a '/', as all before the last one is taken as the directory. The final name
    // matters most to the callers, since the kernel side chooses by it.
    std::string dir = path.substr(0, path.rfind('/'));
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    Copy(m_helper, path);
    return path;
  }

  // Takes events until `done` holds of what arrived, for at most 5 s.
  bool WaitFor(std::function<bool()> const& done) {
    // 500 rounds of 10 ms make the 5 s. `done` is asked after each Take, so events that are
    // already there cost no wait. The losses of each round are added up, and m_nLost is the total
    // since the test began.
    for (int i = 0; i < 500; ++i) {
      unsigned long long lost = 0;
      m_capture->Take(m_events, lost);
      m_nLost += lost;
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Copies the matches in the order they arrived, so a later WaitFor that grows m_events leaves a
  // caller's list valid.
  std::vector<Event> Of(pid_t pid, Event::eKind kind) const {
    std::vector<Event> found;
    for (auto const& e : m_events) {
      if (e.m_nPid == pid && e.m_eKind == kind) found.push_back(e);
    }
    return found;
  }
  bool Has(pid_t pid, Event::eKind kind) const { return !Of(pid, kind).empty(); }

  // Runs a metered program to its end and waits for its exit event: every
  // event sent before it has been taken too.
  void Fence() {
    // The fence's name is added to the metered ones rather than replacing them, and the jars are
    // passed again, so what the test metered stays in force. Once the fence's exit has arrived, an
    // event that is still absent was not sent. The helper sleeps 0 ms, so the cost is one short
    // run.
    std::string fence = Program(m_tmp.file("fence/rt-fence"));
    m_capture->SetSignatures(m_execs = Plus(m_execs, fence), m_jars);
    Spawned s = Spawn({fence, "sleep", "0"});
    Reap(s.pid);
    ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  }

  // Takes the list by value, so the caller's own list is left as it was until the result is
  // assigned.
  static std::vector<std::string> Plus(std::vector<std::string> list, std::string const& one) {
    list.push_back(one);
    return list;
  }

  // Replaces both lists: a call with programs alone clears the jars. They are kept in the fixture
  // because Fence has to hand them over again with its own name added.
  void Meter(std::vector<std::string> execs, std::vector<std::string> jars = {}) {
    m_execs = std::move(execs);
    m_jars = std::move(jars);
    ASSERT_TRUE(m_capture->SetSignatures(m_execs, m_jars));
  }

  testutil::TempDir m_tmp;
  std::string m_helper;
  std::unique_ptr<CUseKernelCapture> m_capture;
  std::vector<Event> m_events;
  unsigned long long m_nLost = 0;
  std::vector<std::string> m_execs, m_jars;
};

TEST_F(KernelCapture, AnExecAndItsExitCarryWhatARecordNeeds) {
  std::string tool = Program(m_tmp.file("bin/rt-tool"));
  Meter({tool});
  // These readings surround the whole run, so the exec and the exit must both fall between them.
  long long from = MonoNs();
  time_t wallFrom = time(nullptr);
  // An unprivileged uid, unlike the test's own, shows that the event has the process's user and
  // not the watcher's. Both run in one user namespace, so the uid seen inside is the same number.
  Spawned s = Spawn({tool, "sleep", "50"}, 65534);
  ASSERT_EQ(Reap(s.pid), 0);
  long long to = MonoNs();
  time_t wallTo = time(nullptr);
  // The exit is sent after the exec, so waiting for it is enough to have both.
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  auto execs = Of(s.pid, Event::eExec);
  ASSERT_EQ(execs.size(), 1u);
  Event const& e = execs[0];
  EXPECT_EQ(e.m_nProcess, s.process);
  EXPECT_EQ(e.m_strPath, tool);
  EXPECT_TRUE(e.m_bPathWhole);
  struct stat st {};
  ASSERT_EQ(stat(tool.c_str(), &st), 0);
  EXPECT_EQ(e.m_nSize, static_cast<unsigned long long>(st.st_size));
  EXPECT_EQ(e.m_nUid, 65534u);
  EXPECT_EQ(e.m_nNsUid, 65534);
  EXPECT_EQ(e.m_nPpid, getpid());
  // The parent is the test program, which is neither this file nor a JVM, and the child shares its
  // root; all three flags must be off.
  EXPECT_FALSE(e.m_bParentSameFile);
  EXPECT_FALSE(e.m_bParentJava);
  EXPECT_FALSE(e.m_bOwnRoot);
  EXPECT_EQ(e.m_nMntNs, InodeOf("/proc/self/ns/mnt"));
  EXPECT_EQ(e.m_nUserNs, InodeOf("/proc/self/ns/user"));
  EXPECT_GE(e.m_nNs, from);
  EXPECT_LE(e.m_nNs, to);
  EXPECT_GE(e.m_nWall, wallFrom);
  EXPECT_LE(e.m_nWall, wallTo);
  auto exits = Of(s.pid, Event::eExit);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].m_nProcess, s.process);
  // 50 ms are 50,000,000 ns: an exec at 1,000,000,000 allows no exit before 1,050,000,000.
  EXPECT_GE(exits[0].m_nNs, e.m_nNs + 50 * 1000000LL) << "it slept 50 ms";
  EXPECT_LE(exits[0].m_nNs, to);
  EXPECT_EQ(m_nLost, 0u);
}

// The kernel sends by the final name; the path tells which file ran.
TEST_F(KernelCapture, TheSameNameElsewhereIsSentWithItsOwnPath) {
  std::string tool = Program(m_tmp.file("a/rt-same"));
  std::string other = Program(m_tmp.file("b/rt-same"));
  std::string link = m_tmp.file("c/rt-same");
  std::filesystem::create_directories(m_tmp.file("c"));
  // A hard link shares the tool's inode, so only the path tells the two apart; the event must give
  // the name that was used for the exec.
  ASSERT_EQ(::link(tool.c_str(), link.c_str()), 0);
  std::string unmetered = Program(m_tmp.file("a/rt-other"));
  // Only the first path is metered, yet all three are expected below, as they end in the same
  // name. Telling them apart is left to whoever reads the path.
  Meter({tool});
  Spawned quiet = Spawn({unmetered, "sleep", "0"});
  // This run is over before the others start, so their exits, waited for in the loop, also prove
  // that nothing of it is still on the way.
  Reap(quiet.pid);
  for (std::string const& path : {tool, other, link}) {
    Spawned s = Spawn({path, "sleep", "0"});
    Reap(s.pid);
    ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); })) << path;
    auto execs = Of(s.pid, Event::eExec);
    ASSERT_EQ(execs.size(), 1u) << path;
    EXPECT_EQ(execs[0].m_strPath, path);
  }
  EXPECT_FALSE(Has(quiet.pid, Event::eExec));
}

TEST_F(KernelCapture, AChrootedProcessIsSentWithThePathInsideItsRoot) {
  std::string root = m_tmp.file("root");
  Program(root + "/bin/rt-jailed");
  Meter({"/bin/rt-jailed"});
  // The helper changes its root and then execs the jailed copy. Its own name is not metered, so
  // the first exec sends nothing and one event is expected for the pid.
  Spawned s = Spawn({m_helper, "chroot", root, "/bin/rt-jailed", "sleep", "0"});
  ASSERT_EQ(Reap(s.pid), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  auto execs = Of(s.pid, Event::eExec);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].m_strPath, "/bin/rt-jailed");
  EXPECT_TRUE(execs[0].m_bOwnRoot);
  // What the kernel shows of the root's mount: its device and where the
  // root lies within that file system.
  char real[PATH_MAX];
  // Mount points are listed without symbolic links, so the root's path must be resolved before the
  // two are compared.
  ASSERT_NE(realpath(root.c_str(), real), nullptr);
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line, bestPoint, bestRoot;
  unsigned bestDev = 0;
  while (std::getline(mountinfo, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, fsRoot, point;
    in >> id >> parent >> dev >> fsRoot >> point;
    std::string r = real;
    // The added '/' makes the comparison stop at a whole name: "/tmp" holds "/tmp/x" but not
    // "/tmpx". The mount at "/" holds every path and is taken apart, as "/" plus "/" would match
    // nothing.
    bool under = point == "/" || r == point || r.compare(0, point.size() + 1, point + "/") == 0;
    // The longest mount point is the one the path really lies on. On a tie the later line wins,
    // since a mount over the same point hides the earlier one.
    if (under && point.size() >= bestPoint.size()) {
      bestPoint = point;
      bestRoot = fsRoot;
      // stoul stops at the colon, so "254:1" gives 254 first and then 1 from the rest. They are
      // packed as major << 20 | minor, the form the event uses.
      unsigned major = std::stoul(dev), minor = std::stoul(dev.substr(dev.find(':') + 1));
      bestDev = major << 20 | minor;
    }
  }
  // For a root at /tmp/x/root on a mount at /tmp this leaves "/x/root". A mount at "/" takes
  // nothing off, as its only character is the slash the rest must keep.
  std::string within = std::string(real).substr(bestPoint == "/" ? 0 : bestPoint.size());
  // The mount may show just a part of its file system. If that part is "/srv", the example becomes
  // "/srv/x/root"; a plain "/" is dropped so that no double slash arises.
  EXPECT_EQ(execs[0].m_strRootPath, (bestRoot == "/" ? "" : bestRoot) + within);
  EXPECT_EQ(execs[0].m_nRootDev, bestDev);
}

// At the exec a script's process runs its interpreter, as /proc and so a
// snapshot show it: the interpreter is what is sent.
TEST_F(KernelCapture, AScriptIsSentAsItsInterpreter) {
  std::string interpreter = Program(m_tmp.file("bin/rt-interpreter"));
  std::string script = m_tmp.file("bin/rt-script");
  // The kernel starts the interpreter with "sleep" and the script's own path as arguments. The
  // helper reads that path as a number, gets 0 and ends at once with status 0.
  testutil::writeFile(script, "#!" + interpreter + " sleep\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  struct {
    std::string metered;
    bool sent;
  } const cases[] = {{script, false}, {interpreter, true}};
  for (auto const& c : cases) {
    Meter({c.metered});
    Spawned s = Spawn({script});
    ASSERT_EQ(Reap(s.pid), 0);
    // The first case expects no event, and a wait for the script's exit could not end then; the
    // fence serves both cases.
    Fence();
    auto execs = Of(s.pid, Event::eExec);
    ASSERT_EQ(execs.size(), c.sent ? 1u : 0u) << c.metered;
    if (c.sent) {
      EXPECT_EQ(execs[0].m_strPath, interpreter);
    }
  }
}

// A path deeper than the kernel walks cannot be matched: it comes marked,
// and counts as lost, so the watcher takes a snapshot.
TEST_F(KernelCapture, APathTooDeepToWalkIsMarkedAndCounted) {
  std::string deep = m_tmp.path();
  // Seventy levels, on top of the temporary directory's own, go beyond what the kernel side walks.
  for (int i = 0; i < 70; ++i) deep += "/d";
  std::string tool = Program(deep + "/rt-deep");
  Meter({tool});
  Spawned s = Spawn({tool, "sleep", "0"});
  ASSERT_EQ(Reap(s.pid), 0);
  // The exit still arrives: a process is followed by its identity, so a path cut short does not
  // end the tracking.
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  auto execs = Of(s.pid, Event::eExec);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_FALSE(execs[0].m_bPathWhole);
  EXPECT_GE(m_nLost, 1u);
}

// A metered process that execs another program ends its run there: one
// event says so, and its end is no longer reported.
TEST_F(KernelCapture, ATrackedProcessExecingAnotherProgramIsSentAndForgotten) {
  std::string tool = Program(m_tmp.file("bin/rt-first"));
  std::string next = Program(m_tmp.file("bin/rt-unmetered"));
  Meter({tool});
  // The same process runs both programs: exec keeps the pid and the start time, and so the
  // identity that both events must show.
  Spawned s = Spawn({tool, "exec", next, "sleep", "0"});
  ASSERT_EQ(Reap(s.pid), 0);
  // The second program's end must not appear, so there is no exit of this pid to wait for.
  Fence();
  auto execs = Of(s.pid, Event::eExec);
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].m_strPath, tool);
  // An empty path marks the event that closes the run: the new program is not metered, so its path
  // is not given.
  EXPECT_TRUE(execs[1].m_strPath.empty());
  EXPECT_EQ(execs[1].m_nProcess, s.process);
  EXPECT_FALSE(Has(s.pid, Event::eExit));
}

// The fork rule: a child whose parent runs the same file.
TEST_F(KernelCapture, AnExecOfTheParentsOwnFileIsFlagged) {
  std::string tool = Program(m_tmp.file("bin/rt-forker"));
  Meter({tool});
  // The first process is started by the test and its child by the tool itself, so one run shows
  // the flag both off and on.
  Spawned s = Spawn({tool, "fork-exec", tool, "sleep", "0"});
  ASSERT_EQ(Reap(s.pid), 0);
  // The parent waits for its child before it ends, so its exit comes after the child's exec and no
  // fence is needed.
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  std::vector<Event> children;
  for (auto const& e : m_events) {
    // The test does not know the child's pid, as the helper forked it; the parent's pid in the
    // event finds it.
    if (e.m_eKind == Event::eExec && e.m_nPpid == s.pid) children.push_back(e);
  }
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(children[0].m_bParentSameFile);
  EXPECT_EQ(children[0].m_strPath, tool);
  auto own = Of(s.pid, Event::eExec);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].m_bParentSameFile);
}

// An exec by a second thread makes it the group's leader: the event names
// the thread group; an end by a thread other than the leader is one exit.
TEST_F(KernelCapture, ThreadsAreReportedByTheirGroup) {
  std::string tool = Program(m_tmp.file("bin/rt-threads"));
  Meter({tool});
  Spawned viaThread = Spawn({m_helper, "thread-exec", tool, "sleep", "0"});
  // The first thread leaves at once and the process lives on for 30 ms in the second. An exit sent
  // at the leader's end would be too early, and one sent for each thread would be a second.
  Spawned lastNotLeader = Spawn({tool, "threads-exit", "30"});
  ASSERT_EQ(Reap(viaThread.pid), 0);
  ASSERT_EQ(Reap(lastNotLeader.pid), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return Has(viaThread.pid, Event::eExit) && Has(lastNotLeader.pid, Event::eExit); }));
  // The exits have come already; the fence gives a surplus one the time to show up before the
  // counts below are checked.
  Fence();
  auto execs = Of(viaThread.pid, Event::eExec);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].m_nProcess, viaThread.process);
  EXPECT_EQ(Of(viaThread.pid, Event::eExit).size(), 1u);
  auto exits = Of(lastNotLeader.pid, Event::eExit);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].m_nProcess, lastNotLeader.process);
}

// Track takes over processes that were running before their program was metered. Nothing is
// metered here until the fence, so an exit event for one of these pids can come from Track alone.
TEST_F(KernelCapture, AdoptedProcessesAreTrackedWhileTheyRun) {
  std::string sleeper = Program(m_tmp.file("bin/rt-adopted"));
  // Ten seconds is far longer than the test needs: the process must still run when it is tracked,
  // and is killed below.
  Spawned alive = Spawn({sleeper, "sleep", "10000"});
  Spawned zombie = Spawn({sleeper, "sleep", "0"});
  Spawned untracked = Spawn({sleeper, "sleep", "10000"});
  // A zombie has ended: waitid with WNOWAIT leaves it unreaped.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, zombie.pid, &info, WEXITED | WNOWAIT), 0);
  Spawned gone = Spawn({sleeper, "sleep", "0"});
  Reap(gone.pid);
  std::vector<bool> tracked = m_capture->Track({{alive.pid, alive.process},
                                                {untracked.pid, untracked.process},
                                                {alive.pid, alive.process + 1},
                                                {zombie.pid, zombie.process},
                                                {gone.pid, gone.process}});
  // The third names another process of the same pid: it is refused, and it
  // took the entry back, so the first is tracked again below.
  EXPECT_EQ(tracked, (std::vector<bool>{true, true, false, false, false}));
  // With the entry back in place, the exit waited for below can arrive.
  m_capture->Track({{alive.pid, alive.process}});
  m_capture->Untrack(untracked.pid, untracked.process + 1);  // another process: kept
  // Without an identity the pid is enough to drop the entry, so the kill below must give no exit
  // event.
  m_capture->Untrack(untracked.pid);
  kill(alive.pid, SIGKILL);
  kill(untracked.pid, SIGKILL);
  Reap(alive.pid);
  Reap(untracked.pid);
  Reap(zombie.pid);
  ASSERT_TRUE(WaitFor([&] { return Has(alive.pid, Event::eExit); }));
  // The absence of the other two exits can be trusted only after this.
  Fence();
  EXPECT_EQ(Of(alive.pid, Event::eExit)[0].m_nProcess, alive.process);
  EXPECT_FALSE(Has(untracked.pid, Event::eExit));
  EXPECT_FALSE(Has(zombie.pid, Event::eExit));
}

TEST_F(KernelCapture, NamesNoLongerMeteredAreNotSent) {
  std::string dropped = Program(m_tmp.file("bin/rt-dropped"));
  std::string kept = Program(m_tmp.file("bin/rt-kept"));
  Meter({dropped, kept});
  // The second call takes the place of the first and does not add to it, so the dropped name must
  // stop being sent at once.
  Meter({kept});
  Spawned s = Spawn({dropped, "sleep", "0"});
  Reap(s.pid);
  Spawned k = Spawn({kept, "sleep", "0"});
  Reap(k.pid);
  // The kept program ran last, so its exit also shows that no event of the dropped one is still
  // under way.
  ASSERT_TRUE(WaitFor([&] { return Has(k.pid, Event::eExit); }));
  EXPECT_FALSE(Has(s.pid, Event::eExec));
}

// A ring that nobody drains fills: what did not fit is counted, every run
// still ran, and what fitted arrives once the reader starts.
TEST_F(KernelCapture, AFullRingCountsWhatItDropped) {
  CUseKernelCapture::CLimits small;
  small.m_nRingBytes = 4096;  // a page: room for a few records with their paths
  // Not started: the ring must fill up while the programs run.
  OpenCapture(small, false);
  if (IsSkipped()) return;
  std::string tool = Program(m_tmp.file("bin/rt-many"));
  Meter({tool});
  int const runs = 60;
  for (int i = 0; i < runs; ++i) {
    Spawned s = Spawn({tool, "sleep", "0"});
    // Each run has to end normally though its records may no longer fit; a full ring must not hold
    // up or fail the process.
    ASSERT_EQ(Reap(s.pid), 0);
  }
  ASSERT_TRUE(m_capture->Start(nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 60 runs give 120 records, each of which must arrive or be counted as lost. The wait ends at
  // 120 or more, and the exact comparison after it catches a record counted twice.
  ASSERT_TRUE(WaitFor([&] { return m_events.size() + m_nLost >= 2 * runs; }));
  EXPECT_EQ(m_events.size() + m_nLost, 2u * runs) << "an exec and an exit each";
  // Without a loss the ring was never full, and without an event nothing had fitted; either would
  // make the sum above prove little.
  EXPECT_GT(m_nLost, 0u);
  EXPECT_GT(m_events.size(), 0u);
}

// The drain thread is the one the service manager's watchdog hears from.
TEST_F(KernelCapture, TheDrainThreadFeedsTheWatchdog) {
  std::string address = m_tmp.file("notify");
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  std::snprintf(bound.sun_path, sizeof bound.sun_path, "%s", address.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  // The object takes its settings from the environment while it is constructed. They are removed
  // right after, so the children and other tests in this process do not inherit them. 20000
  // microseconds are 20 ms.
  setenv("NOTIFY_SOCKET", address.c_str(), 1);
  setenv("WATCHDOG_USEC", "20000", 1);
  CUseNotify notify;
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  // SetUp started the drain thread without a notifier; it has to stop before it can be started
  // with one.
  m_capture->Stop();
  ASSERT_TRUE(m_capture->Start(&notify));
  // A missing message then makes recv fail after 2 s instead of blocking the test for good.
  timeval wait{2, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char text[64] = {};
  // A datagram socket hands over one message per recv, so the text can be compared whole. Two
  // messages show that the sign of life is repeated and not sent just once at the start.
  for (int beats = 0; beats < 2; ++beats) {
    ssize_t n = recv(listener, text, sizeof text - 1, 0);
    ASSERT_GT(n, 0) << "no sign of life";
    EXPECT_EQ(std::string(text, n), "WATCHDOG=1");
  }
  // `notify` is a local that the drain thread uses through a pointer, so the thread must end
  // before the object does.
  m_capture->Stop();
  close(listener);
}

// Meters a jar and no program, so a process is reported for what it opens. The two files are mere
// filler: the library counts by its name, and its 4096 bytes are the page the helper maps.
class KernelCaptureJars : public KernelCapture {
 protected:
  void SetUp() override {
    KernelCapture::SetUp();
    // A fatal failure in the base's SetUp returns from there alone, like a skip; going on would
    // use a capture that may not have started.
    if (IsSkipped() || HasFatalFailure()) return;
    m_jar = m_tmp.file("lib/rt-app.jar");
    m_libjava = m_tmp.file("jdk/lib/libjava.so");
    std::filesystem::create_directories(m_tmp.file("lib"));
    std::filesystem::create_directories(m_tmp.file("jdk/lib"));
    testutil::writeFile(m_jar, std::string(4096, 'j'));
    testutil::writeFile(m_libjava, std::string(4096, 'l'));
    Meter({}, {m_jar});
  }
  std::string m_jar, m_libjava;
};

TEST_F(KernelCaptureJars, AJavaProcessOpeningAMeteredJarIsSent) {
  Spawned java = Spawn({m_helper, "java", m_libjava, m_jar});
  // Opens the same jar without mapping the library first, so the two runs differ in just the
  // condition under test.
  Spawned reader = Spawn({m_helper, "open", m_jar});
  ASSERT_EQ(Reap(java.pid), 0);
  ASSERT_EQ(Reap(reader.pid), 0);
  // No exec of this process was metered, so its exit shows that the open itself began the
  // tracking.
  ASSERT_TRUE(WaitFor([&] { return Has(java.pid, Event::eExit); })) << m_capture->Describe();
  auto opens = Of(java.pid, Event::eOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].m_strPath, m_jar);
  EXPECT_TRUE(opens[0].m_bJava);
  EXPECT_EQ(opens[0].m_nProcess, java.process);
  EXPECT_EQ(opens[0].m_nSize, 4096u);
  // The reader must send nothing; the fence keeps the jar metered while it makes sure of that.
  Fence();
  EXPECT_FALSE(Has(reader.pid, Event::eOpen)) << "it never mapped libjava.so";
}

// A JVM that started before the watcher: the snapshot says it is Java.
TEST_F(KernelCaptureJars, AProcessMarkedJavaIsSentAtItsOpen) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The helper blocks on the pipe until a byte comes, which leaves time to mark the process before
  // it opens the jar.
  Spawned s = Spawn({m_helper, "wait-open", m_jar}, -1, pipeFds[0]);
  close(pipeFds[0]);
  // The pause lets the exec happen first, so that the mark is put on the program that will open
  // the jar.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // exec'd
  m_capture->MarkJava(s.pid);
  // The byte is the go-ahead: it must follow MarkJava, or the open could come before the mark.
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  close(pipeFds[1]);
  ASSERT_EQ(Reap(s.pid), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); }));
  EXPECT_EQ(Of(s.pid, Event::eOpen).size(), 1u);
}

// A real JVM on a real jar, however short it lives.
TEST_F(KernelCaptureJars, AShortJvmOnAMeteredJarIsSent) {
  std::string const noJdk = testutil::NoJdk();
  if (!noJdk.empty()) GTEST_SKIP() << noJdk;
  std::string jar = m_tmp.file("lib/rt-main.jar");
  ASSERT_EQ(
      testutil::BuildJar(m_tmp.file("java"),
                         "public class Main { public static void main(String[] a) {} }\n", jar),
      "");
  Meter({}, {jar});
  Spawned s = Spawn({testutil::JavaExecutable(), "-Xmx32m", "-cp", jar, "Main"});
  ASSERT_EQ(Reap(s.pid), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(s.pid, Event::eExit); })) << m_capture->Describe();
  auto opens = Of(s.pid, Event::eOpen);
  // A JVM may open its jar more than once, so the number is left open and the first event is
  // checked.
  ASSERT_GE(opens.size(), 1u);
  EXPECT_EQ(opens[0].m_strPath, jar);
  EXPECT_EQ(opens[0].m_nProcess, s.process);
}

// Where bpf() is denied (a seccomp filter, as a sandbox may have), Open
// fails at once and says what it needs.
TEST(KernelCaptureOpen, FailsWithItsLineWhereBpfIsDenied) {
  // The line expected at the end is that of a refused bpf() call; a kernel without BTF could fail
  // for another reason, so the test is skipped there.
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "this kernel has no BTF";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A seccomp filter cannot be taken off again, so it is put on a child and the test process keeps
  // its own system calls.
  pid_t child = fork();
  if (child == 0) {
    // Loads the system call's number and compares it with bpf's. On a match it falls through to
    // the line that returns EPERM; otherwise it jumps over that one line to the one that allows
    // the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN,
    // and this test does not ask for root.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    CUseKernelCapture capture;
    std::string error;
    // `error` is passed by reference and read in the last addition, which needs Open's result
    // first, so the text is filled in by then.
    std::string line = std::to_string(capture.Open(error)) + " " + error;
    ssize_t written = write(fds[1], line.data(), line.size());
    _exit(written > 0 ? 0 : 3);
  }
  // The reader must close its own copy of the write end, or the loop below would not see the end
  // of the data once the child is gone.
  close(fds[1]);
  std::string line;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) line.append(buffer, n);
  close(fds[0]);
  // Status 2 means the filter could not be installed and 3 that the line was not written, so a
  // failure here tells the setup from the result.
  ASSERT_EQ(Reap(child), 0);
  EXPECT_EQ(line, std::to_string(EPERM) +
                      " the kernel capture: bpf: Operation not permitted (needs CAP_BPF and "
                      "CAP_PERFMON, Linux 5.8 or later with BTF)");
}

}  // namespace
