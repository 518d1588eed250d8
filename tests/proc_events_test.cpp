// The process events listener: its socket filter and decoding on crafted
// datagrams (any user), and the real connector with real processes (root).
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseProcEvents.h"

namespace {

// ---- Crafted datagrams through the filter ----

struct Datagram {
  unsigned idx = CN_IDX_PROC;
  unsigned val = CN_VAL_PROC;
  unsigned what = proc_event::PROC_EVENT_EXEC;
  int pid = 0;
  int tgid = 0;
  unsigned exitCode = 0;
  unsigned long long timeNs = 0;
  size_t cut = 0;  // bytes kept, 0 = whole

  // The bytes the kernel sends: nlmsghdr, cn_msg, proc_event, host order.
  std::string bytes() const {
    proc_event ev{};
    ev.what = static_cast<decltype(ev.what)>(what);
    ev.timestamp_ns = timeNs;
    // Every event kind keeps pid and tgid first; exit adds its code.
    ev.event_data.exit.process_pid = pid;
    ev.event_data.exit.process_tgid = tgid;
    ev.event_data.exit.exit_code = exitCode;
    cn_msg cn{};
    cn.id.idx = idx;
    cn.id.val = val;
    cn.len = sizeof ev;
    nlmsghdr nl{};
    nl.nlmsg_len = NLMSG_HDRLEN + sizeof cn + sizeof ev;
    nl.nlmsg_type = NLMSG_DONE;
    std::string out(nl.nlmsg_len, '\0');
    std::memcpy(&out[0], &nl, sizeof nl);
    std::memcpy(&out[NLMSG_HDRLEN], &cn, sizeof cn);
    std::memcpy(&out[NLMSG_HDRLEN + sizeof cn], &ev, sizeof ev);
    if (cut != 0) out.resize(cut);
    return out;
  }
};

TEST(ProcEventFilter, PassesExecsProcessExitsAndAcksOnly) {
  constexpr size_t kWhole = NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_event);
  struct Case {
    char const* name;
    Datagram d;
    bool passes;
    bool decodes;
  } const cases[] = {
      {"exec", {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 41, 41}, true, true},
      {"exec by a thread",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 42, 41},
       true,
       true},
      {"process exit",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXIT, 43, 43, 0x0900},
       true,
       true},
      {"thread exit",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXIT, 44, 43},
       false,
       false},
      {"acknowledgement", {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_NONE}, true, false},
      {"fork", {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_FORK, 45, 45}, false, false},
      {"uid", {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_UID, 46, 46}, false, false},
      {"comm", {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_COMM, 47, 47}, false, false},
      {"coredump",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_COREDUMP, 48, 48},
       false,
       false},
      {"other connector index",
       {CN_IDX_PROC + 1, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 49, 49},
       false,
       false},
      {"other connector value",
       {CN_IDX_PROC, CN_VAL_PROC + 1, proc_event::PROC_EVENT_EXEC, 50, 50},
       false,
       false},
      // The filter reads nothing past `what` for an exec; decoding wants it whole.
      {"exec cut after what",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 51, 51, 0, 0, kWhole - 24},
       true,
       false},
      {"exit cut before its tgid",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXIT, 52, 52, 0, 0, kWhole - 20},
       false,
       false},
      {"exit cut before its code",
       {CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXIT, 53, 53, 0, 0, kWhole - 16},
       true,
       false},
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(AttachProcEventFilter(fds[1]), 0);
  for (Case const& c : cases) {
    std::string sent = c.d.bytes();
    ASSERT_EQ(send(fds[0], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    char got[512];
    ssize_t n = recv(fds[1], got, sizeof got, MSG_DONTWAIT);
    EXPECT_EQ(n >= 0, c.passes) << c.name;
    if (n >= 0) {
      EXPECT_EQ(std::string(got, static_cast<size_t>(n)), sent) << c.name;
    }
    CUseProcEvent event;
    EXPECT_EQ(DecodeProcEvent(sent.data(), sent.size(), event), c.decodes) << c.name;
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(ProcEventFilter, DecodesTheFields) {
  Datagram exec;
  exec.pid = 7;
  exec.tgid = 7;
  exec.timeNs = 0x0123456789abcdefULL;  // a u64 that sits unaligned in the datagram
  std::string bytes = exec.bytes();
  CUseProcEvent event;
  ASSERT_TRUE(DecodeProcEvent(bytes.data(), bytes.size(), event));
  EXPECT_EQ(event.m_eKind, CUseProcEvent::eExec);
  EXPECT_EQ(event.m_nPid, 7);
  EXPECT_EQ(event.m_nTgid, 7);
  EXPECT_EQ(event.m_nTimeNs, 0x0123456789abcdefULL);

  Datagram exit = exec;
  exit.what = proc_event::PROC_EVENT_EXIT;
  exit.exitCode = 3 << 8;
  bytes = exit.bytes();
  ASSERT_TRUE(DecodeProcEvent(bytes.data(), bytes.size(), event));
  EXPECT_EQ(event.m_eKind, CUseProcEvent::eExit);
  EXPECT_EQ(event.m_nPid, 7);
  EXPECT_TRUE(WIFEXITED(event.m_nExitStatus));
  EXPECT_EQ(WEXITSTATUS(event.m_nExitStatus), 3);

  // A netlink length that claims more than was received.
  bytes = exec.bytes();
  bytes[0] = static_cast<char>(bytes.size() + 4);
  EXPECT_FALSE(DecodeProcEvent(bytes.data(), bytes.size(), event));
}

// ---- The real connector ----

long long MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

pid_t Spawn(std::vector<std::string> const& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A listener that keeps every event it has read, for any pid (other work
// on the host shows up too).
class ProcEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string const no = testutil::NoProcEvents();
    if (!no.empty()) GTEST_SKIP() << no;
    ASSERT_EQ(m_events.Open(), 0) << m_events.Error();
  }

  // Reads until the nth event of this kind and pid has arrived, at most 5 s.
  CUseProcEvent const* WaitFor(CUseProcEvent::eKind kind, int pid, int nth = 1) {
    size_t seen = 0;
    long long until = MonotonicNs() + 5000000000LL;
    for (;;) {
      for (; seen < m_read.size(); ++seen) {
        CUseProcEvent const& e = m_read[seen];
        if (e.m_eKind == kind && e.m_nPid == pid && --nth == 0) return &e;
      }
      long long left = until - MonotonicNs();
      if (left <= 0) return nullptr;
      pollfd p = {m_events.Fd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left / 1000000) + 1);
      bool lost = false;
      EXPECT_EQ(m_events.Read(m_read, lost), 0) << m_events.Error();
      m_bLost = m_bLost || lost;
    }
  }

  // Every event read so far for this pid, in order.
  std::vector<CUseProcEvent> Of(int pid) const {
    std::vector<CUseProcEvent> out;
    for (auto const& e : m_read) {
      if (e.m_nPid == pid || e.m_nTgid == pid) out.push_back(e);
    }
    return out;
  }

  testutil::TempDir m_tmp;
  CUseProcEvents m_events;
  std::vector<CUseProcEvent> m_read;
  bool m_bLost = false;
};

// The exec arrives while the process runs, so its exe link names our copy;
// the exit follows with the wait status; both stamped on CLOCK_MONOTONIC.
TEST_F(ProcEvents, ExecAndExitOfARealChild) {
  std::string sleeper = testutil::copyProgram("/bin/sleep", m_tmp.file("sleep-events"));
  long long before = MonotonicNs();
  pid_t pid = Spawn({sleeper, "0.5"});
  ASSERT_GT(pid, 0);
  CUseProcEvent const* exec = WaitFor(CUseProcEvent::eExec, pid);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->m_nTgid, pid);
  EXPECT_EQ(testutil::exeOf(pid), sleeper);
  CUseProcEvent execCopy = *exec;
  EXPECT_EQ(Reap(pid), 0);
  long long after = MonotonicNs();
  CUseProcEvent const* exit = WaitFor(CUseProcEvent::eExit, pid);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->m_nExitStatus, 0u);
  EXPECT_GE(static_cast<long long>(execCopy.m_nTimeNs), before);
  EXPECT_LE(execCopy.m_nTimeNs + 400000000ULL, exit->m_nTimeNs);  // slept 0.5 s
  EXPECT_LE(static_cast<long long>(exit->m_nTimeNs), after);
  long long wall = m_events.WallSeconds(exit->m_nTimeNs);
  EXPECT_LE(std::llabs(wall - static_cast<long long>(std::time(nullptr))), 2);
}

TEST_F(ProcEvents, ExitStatusIsTheWaitStatus) {
  std::string falseCopy = testutil::copyProgram("/bin/false", m_tmp.file("false-events"));
  std::string sleeper = testutil::copyProgram("/bin/sleep", m_tmp.file("killed-events"));
  pid_t failed = Spawn({falseCopy});
  int failedStatus = Reap(failed);
  pid_t killed = Spawn({sleeper, "30"});
  ASSERT_NE(WaitFor(CUseProcEvent::eExec, killed), nullptr);
  kill(killed, SIGKILL);
  int killedStatus = Reap(killed);
  for (auto [pid, status] : {std::pair{failed, failedStatus}, std::pair{killed, killedStatus}}) {
    CUseProcEvent const* exit = WaitFor(CUseProcEvent::eExit, pid);
    ASSERT_NE(exit, nullptr) << pid;
    EXPECT_EQ(static_cast<int>(exit->m_nExitStatus), status) << pid;
  }
  EXPECT_TRUE(WIFSIGNALED(killedStatus));
}

// A forked child that never execs, with a thread that ends before it does:
// only the process's own exit comes through.
TEST_F(ProcEvents, ForkWithoutExecAndThreadExitGiveOnlyTheProcessExit) {
  int tids[2];
  ASSERT_EQ(pipe(tids), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t thread;
    auto body = [](void* fd) -> void* {
      pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
      if (write(*static_cast<int*>(fd), &tid, sizeof tid) != sizeof tid) _exit(2);
      return nullptr;
    };
    if (pthread_create(&thread, nullptr, body, &tids[1]) != 0) _exit(1);
    pthread_join(thread, nullptr);
    usleep(50000);  // the thread's exit is well before the process's
    _exit(0);
  }
  close(tids[1]);
  pid_t tid = 0;
  ASSERT_EQ(read(tids[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  close(tids[0]);
  ASSERT_EQ(Reap(child), 0);
  ASSERT_NE(WaitFor(CUseProcEvent::eExit, child), nullptr);
  ASSERT_NE(tid, child);
  EXPECT_EQ(Of(tid).size(), 0u) << "the thread's exit came through";
  std::vector<CUseProcEvent> ofChild = Of(child);
  ASSERT_EQ(ofChild.size(), 1u) << "the fork without exec gave an exec event";
  EXPECT_EQ(ofChild[0].m_eKind, CUseProcEvent::eExit);
}

// An exec from a second thread ends the old group leader first: the pid's
// exit comes before its exec, and the process lives on under the new image.
TEST_F(ProcEvents, ExecFromASecondThreadExitsThenExecsThePid) {
  std::string sleeper = testutil::copyProgram("/bin/sleep", m_tmp.file("thread-exec"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::string const* path = &sleeper;
    pthread_t thread;
    auto body = [](void*) -> void* {
      execl(path->c_str(), path->c_str(), "0.2", static_cast<char*>(nullptr));
      _exit(127);
    };
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) _exit(1);
    pause();
    _exit(1);
  }
  ASSERT_NE(WaitFor(CUseProcEvent::eExec, child), nullptr);
  EXPECT_EQ(Reap(child), 0);
  ASSERT_NE(WaitFor(CUseProcEvent::eExit, child, 2), nullptr);
  std::vector<CUseProcEvent> ofChild = Of(child);
  ASSERT_EQ(ofChild.size(), 3u);
  EXPECT_EQ(ofChild[0].m_eKind, CUseProcEvent::eExit);
  EXPECT_EQ(ofChild[1].m_eKind, CUseProcEvent::eExec);
  EXPECT_EQ(ofChild[2].m_eKind, CUseProcEvent::eExit);
}

// A queue that overruns says so, and the listener goes on working.
TEST_F(ProcEvents, OverrunIsReportedAndReadingGoesOn) {
  CUseProcEvents tiny(1);
  ASSERT_EQ(tiny.Open(), 0) << tiny.Error();
  EXPECT_LT(tiny.ReceiveBuffer(), 16384);
  std::string trueCopy = testutil::copyProgram("/bin/true", m_tmp.file("true-burst"));
  std::vector<CUseProcEvent> read;
  bool lost = false;
  // The few datagrams that fit may all be of kinds not handed out (a busy
  // host renames threads): burst again until some are.
  for (int attempt = 0; attempt < 5 && !(lost && !read.empty()); ++attempt) {
    for (int i = 0; i < 200; ++i) Reap(Spawn({trueCopy}));
    read.clear();
    ASSERT_EQ(tiny.Read(read, lost), 0) << tiny.Error();
  }
  EXPECT_TRUE(lost);
  EXPECT_GE(tiny.LostCount(), 1u);
  EXPECT_GT(read.size(), 0u) << "the events around the gap are handed out";

  // Other work on the host may overrun the tiny queue again: an exec of
  // ours, read while it runs, shows up within a few tries.
  std::string sleeper = testutil::copyProgram("/bin/sleep", m_tmp.file("sleep-after"));
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    pid_t pid = Spawn({sleeper, "0.2"});
    long long until = MonotonicNs() + 200000000LL;
    while (!seen && MonotonicNs() < until) {
      pollfd p = {tiny.Fd(), POLLIN, 0};
      poll(&p, 1, 10);
      read.clear();
      ASSERT_EQ(tiny.Read(read, lost), 0) << tiny.Error();
      for (auto const& e : read) {
        seen = seen || (e.m_eKind == CUseProcEvent::eExec && e.m_nPid == pid);
      }
    }
    Reap(pid);
  }
  EXPECT_TRUE(seen);
}

// Without root the bind is refused, with a line that says why. As root the
// test runs itself as nobody.
TEST(ProcEventsUnprivileged, OpenIsRefusedWithTheReason) {
  if (geteuid() == 0) {
    auto r = testutil::run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups", testutil::exeOf(getpid()),
                            "--gtest_filter=ProcEventsUnprivileged.OpenIsRefusedWithTheReason"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  CUseProcEvents events;
  EXPECT_EQ(events.Open(), EPERM);
  EXPECT_EQ(events.Error(), "process events connector: bind: Operation not permitted (needs root)");
  EXPECT_EQ(events.Fd(), -1);
}

// The kernel ignores a subscription from outside the initial pid namespace
// (its pids would mean nothing there): no answer comes, and Open says so.
// As root the test runs itself as pid 1 of a new pid namespace.
TEST(ProcEventsElsewhere, NoAnswerOutsideTheInitialPidNamespace) {
  if (getpid() == 1) {
    CUseProcEvents events;
    EXPECT_EQ(events.Open(), ETIMEDOUT);
    EXPECT_NE(events.Error().find("subscribe"), std::string::npos) << events.Error();
    EXPECT_NE(events.Error().find("not in the initial namespaces"), std::string::npos);
    EXPECT_EQ(events.Fd(), -1);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "making a pid namespace needs root";
  auto r =
      testutil::run({"/usr/bin/unshare", "--pid", "--fork", testutil::exeOf(getpid()),
                     "--gtest_filter=ProcEventsElsewhere.NoAnswerOutsideTheInitialPidNamespace"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
