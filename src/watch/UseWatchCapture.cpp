/*
 * Hears execs, jar opens and process ends on one thread, keeps the marks current on a second, and
 * hands captures to the watcher's thread. An event runs from Loop through ReadEvents, OnPermission
 * and Capture into m_batch, which Flush moves to m_waiting for Take to swap out. Open has to
 * succeed before Start, since it makes the group, the marks and the epoll set both threads rely
 * on. Track and Untrack travel as commands to the answering thread, so its process maps need no
 * lock. The wanted names reach it as a snapshot swapped atomically, so an answer does not wait for
 * m_marksMutex.
 */
#include "UseWatchCapture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "FileOps.h"
#include "UseNotify.h"
#include "UseProcLinks.h"
#include "UseProcessScaner.h"

namespace {

// Tags of the descriptors in the epoll set; a pidfd's tag is its process
// number, which starts above them.
enum : uint64_t { kFanotify = 1, kCommand, kStop, kFirstProcess = 16 };
// Every directory name is resolved again this often, in case news was missed.
constexpr long long kResolveEveryNs = 60LL * 1000000000LL;

long long MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Adds one to an eventfd's counter; signals sent before the next read merge into one wake-up.
void Signal(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read resets the counter however many signals it holds. The eventfds are non-blocking, so an
// empty one ends the loop too.
void Drain(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

std::string ProcPath(int pid, char const* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The status file as /proc hands it out: reads of 4096 bytes until one
// comes back short. False when it cannot be opened (the process is gone).
bool ReadStatusFile(int pid, std::string& text) {
  int fd = open(ProcPath(pid, "status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  closeFd(fd);
  return true;
}

// The leading newline ties the match to the start of a line, and 7 is the length of the searched
// text: "\nPPid:\t812" gives 812. 0 means no parent to read.
int ParentOf(std::string const& status) {
  size_t at = status.find("\nPPid:\t");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 7);
}

// A process whose maps cannot be opened counts as not Java.
bool IsJava(int pid) {
  int maps = open(ProcPath(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  bool java = MapsJavaLibrary(maps);
  closeFd(maps);
  return java;
}

}  // namespace

// A descriptor that cannot be made stays negative here and is reported by Open.
CUseWatchCapture::CUseWatchCapture() {
  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_nCommand = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_nStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Stop joins both threads first, so the maps and descriptors below have no other user when they
// are closed.
CUseWatchCapture::~CUseWatchCapture() {
  Stop();
  for (auto const& p : m_mapProcesses) closeFd(p.second.m_nPidFd);
  for (int fd : {m_nEpoll, m_nWake, m_nCommand, m_nStop}) {
    if (fd >= 0) closeFd(fd);
  }
}

int CUseWatchCapture::Open(std::string& error) {
  // Permission events, so the process waits while it is read; no queue
  // limit, so none is ever dropped. The descriptors events carry are the
  // watcher's to read only.
  m_nFanotify = fanotify_init(
      FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (m_nFanotify < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    error = std::string("fanotify: ") + std::strerror(err) +
            (err == EPERM                     ? " (needs root: CAP_SYS_ADMIN)"
             : err == ENOSYS || err == EINVAL ? " (needs Linux 5.3 or later)"
                                              : "");
    return err;
  }
  m_pMarks.reset(new CUseWatchMarks(m_nFanotify));
  // Capture dereferences m_names without a null check, so a first snapshot has to exist before the
  // answering thread runs.
  Publish(false);
  m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_pMarks->Fd() < 0 || m_nEpoll < 0 || m_nWake < 0 || m_nCommand < 0 || m_nStop < 0) {
    int err = errno;
    error = std::string("watching the signature files' directories: ") + std::strerror(err);
    return err;
  }
  std::pair<int, uint64_t> const fds[] = {
      {m_nFanotify, kFanotify}, {m_nCommand, kCommand}, {m_nStop, kStop}};
  // The registrations are level-triggered: whatever one pass leaves unread makes the next
  // epoll_wait return again.
  for (auto const& fd : fds) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = fd.second;
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd.first, &event) != 0) {
      int err = errno;
      error = std::string("epoll: ") + std::strerror(err);
      return err;
    }
  }
  return 0;
}

bool CUseWatchCapture::Start(CUseNotify const* notify) {
  // Set before the thread exists, since Loop reads it without a lock.
  m_pNotify = notify;
  try {
    m_thread = std::thread(&CUseWatchCapture::Loop, this);
    m_marksThread = std::thread(&CUseWatchCapture::MarksLoop, this);
  } catch (std::system_error const& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

// Can run twice, as the destructor calls it again: joined threads and a closed group are skipped.
// m_marksMutex is taken only after the joins, because the marks thread needs it to finish its
// round.
void CUseWatchCapture::Stop() {
  Signal(m_nStop);  // never read: both threads see it
  if (m_thread.joinable()) m_thread.join();
  if (m_marksThread.joinable()) m_marksThread.join();
  // Closing the group lets every exec still waiting for an answer go.
  std::lock_guard<std::mutex> hold(m_marksMutex);
  // Makes a later SetSignatures return before it touches the marks released below.
  m_bStopped = true;
  m_pMarks.reset();
  if (m_nFanotify >= 0) closeFd(m_nFanotify);
  m_nFanotify = -1;
}

// Hands the answering thread what the marks are now.
void CUseWatchCapture::Publish(bool jars) {
  // Built aside and swapped in whole; a reader still using the previous snapshot keeps it alive
  // through its own pointer.
  auto names = std::make_shared<CNames>();
  names->m_wanted = m_pMarks->Wanted();
  names->m_bJars = jars;
  std::atomic_store(&m_names, std::shared_ptr<CNames const>(std::move(names)));
  auto failures = m_pMarks->TakeFailures();
  if (!failures.empty()) {
    // Once the threads run, callers already hold m_marksMutex here. The order is m_marksMutex,
    // then m_mutex; taking them the other way round could deadlock.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_markFailures.insert(m_markFailures.end(), failures.begin(), failures.end());
  }
}

void CUseWatchCapture::MarksLoop() {
  long long nextResolve = MonotonicNs() + kResolveEveryNs;
  for (;;) {
    pollfd fds[2] = {{m_pMarks->Fd(), POLLIN, 0}, {m_nStop, POLLIN, 0}};
    // The extra millisecond rounds up, so poll does not wake just short of the deadline and spin:
    // 2500000 ns left gives 3 ms.
    long long wait = (nextResolve - MonotonicNs()) / 1000000 + 1;
    int ready = poll(fds, 2, static_cast<int>(std::max(0LL, wait)));
    if (ready > 0 && fds[1].revents != 0) return;
    // Not held during poll, so SetSignatures can get in while this thread sleeps.
    std::lock_guard<std::mutex> hold(m_marksMutex);
    bool lost = false;
    if (ready > 0 && fds[0].revents != 0) {
      m_pMarks->Take();
      lost = m_pMarks->Lost();
    }
    // Checked whether or not news came, so a steady stream of it cannot put the resolving off.
    if (MonotonicNs() >= nextResolve) {
      m_pMarks->ResolveAll();
      nextResolve = MonotonicNs() + kResolveEveryNs;
    }
    Publish(m_bJars);
    if (lost) {
      std::lock_guard<std::mutex> waiting(m_mutex);
      // Same rule as in Flush: if something already waits, its signal is still to be taken and a
      // second is needless.
      bool wake = m_waiting.empty() && m_nLost == 0;
      ++m_nLost;
      if (wake) Signal(m_nWake);
    }
  }
}

void CUseWatchCapture::Take(std::vector<CUseCaptured>& out, unsigned long long& lost) {
  // Drained before the swap: a batch queued in between leaves its signal standing. Draining
  // afterwards could erase the wake-up for captures not yet taken.
  Drain(m_nWake);
  out.clear();
  std::lock_guard<std::mutex> hold(m_mutex);
  out.swap(m_waiting);
  lost = m_nLost;
  m_nLost = 0;
}

void CUseWatchCapture::Ask(CCommand command) {
  // With no thread running, nobody would answer the wait below, and the caller may use the maps
  // itself.
  if (!m_thread.joinable()) {
    Run(command);
    return;
  }
  std::unique_lock<std::mutex> hold(m_mutex);
  m_commands.push_back(std::move(command));
  // A ticket: if 5 is mine and m_nRun goes from 3 to 5 after a batch of two commands, both callers
  // wake.
  unsigned long long mine = ++m_nAsked;
  Signal(m_nCommand);
  m_done.wait(hold, [&] { return m_nRun >= mine; });
}

// Works on the caller's thread rather than as a command, so the disk work does not hold up the
// answering thread.
void CUseWatchCapture::SetSignatures(std::map<std::string, unsigned> names, bool jars) {
  std::lock_guard<std::mutex> hold(m_marksMutex);
  if (m_bStopped) return;
  m_bJars = jars;
  m_pMarks->Set(names);
  Publish(jars);
}

std::vector<unsigned long long> CUseWatchCapture::Track(
    std::vector<std::pair<int, std::string>> const& processes) {
  std::vector<unsigned long long> tracked;
  CCommand c{CCommand::eTrack};
  // Pointers to the caller's data are enough, because Ask returns only after the command has run.
  c.m_pTrack = &processes;
  c.m_pTracked = &tracked;
  Ask(std::move(c));
  return tracked;
}

// No exit is emitted for a process dropped this way, though one noticed earlier may still wait to
// be taken.
void CUseWatchCapture::Untrack(unsigned long long process) {
  CCommand c{CCommand::eUntrack};
  c.m_nProcess = process;
  Ask(std::move(c));
}

std::vector<std::pair<std::string, int>> CUseWatchCapture::TakeMarkFailures() {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::vector<std::pair<std::string, int>> failures;
  failures.swap(m_markFailures);
  return failures;
}

// The thread's side of a command.
void CUseWatchCapture::Run(CCommand const& command) {
  switch (command.m_eKind) {
    case CCommand::eTrack:
      for (auto const& process : *command.m_pTrack) {
        int pid = process.first;
        auto known = m_mapByPid.find(pid);
        unsigned long long number = known != m_mapByPid.end() ? known->second : Watch(pid);
        // Still the process the snapshot listed: the pidfd came first, so a
        // pid reused after it is not this one.
        if (number != 0 && ExeOf(pid) != process.second) {
          // Only a watch opened for this check is undone; one that an earlier capture set up
          // stays.
          if (known == m_mapByPid.end()) Forget(number);
          number = 0;
        }
        // Pushed for failures too, so each result sits at the position of its process in the
        // input.
        command.m_pTracked->push_back(number);
      }
      break;
    case CCommand::eUntrack:
      Forget(command.m_nProcess);
      break;
  }
}

// A pidfd for `pid`, readable at its end; its process number, or 0.
unsigned long long CUseWatchCapture::Watch(int pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return 0;
  // Numbers start at 16, above the fixed tags, and are not handed out again, even when the pid or
  // the descriptor is.
  unsigned long long process = kFirstProcess + m_nNextProcess++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = process;
  if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    closeFd(fd);
    return 0;
  }
  m_mapProcesses[process] = {pid, fd};
  m_mapByPid[pid] = process;
  return process;
}

void CUseWatchCapture::Ended(unsigned long long process) {
  auto found = m_mapProcesses.find(process);
  // A command handled earlier in the same epoll round may have forgotten the process; its end is
  // then dropped.
  if (found == m_mapProcesses.end()) return;
  CUseCaptured c;
  c.m_eKind = CUseCaptured::eExit;
  c.m_nPid = found->second.m_nPid;
  c.m_nProcess = process;
  c.m_nWall = static_cast<long long>(::time(nullptr));
  c.m_nNs = MonotonicNs();
  // Comes after the fields are copied, since it erases the entry `found` points to.
  Forget(process);
  Emit(std::move(c));
}

void CUseWatchCapture::Forget(unsigned long long process) {
  auto found = m_mapProcesses.find(process);
  if (found == m_mapProcesses.end()) return;
  epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, found->second.m_nPidFd, nullptr);
  closeFd(found->second.m_nPidFd);
  auto byPid = m_mapByPid.find(found->second.m_nPid);
  if (byPid != m_mapByPid.end() && byPid->second == process) m_mapByPid.erase(byPid);
  m_mapProcesses.erase(found);
}

// What a record needs of the process that opens `fd`, read while it waits.
// False when the event is none the watcher wants.
bool CUseWatchCapture::Capture(CUseCaptured& c, int pid, int fd, unsigned want) {
  c.m_strPath = FileOf(fd);
  // Loaded once, so the names and m_bJars used for one event belong together even if new ones are
  // published meanwhile.
  std::shared_ptr<CNames const> names = std::atomic_load(&m_names);
  auto wanted = names->m_wanted.find(c.m_strPath);
  if (wanted == names->m_wanted.end() || (wanted->second & want) == 0) {
    return false;  // a hard link, another mount
  }
  if (c.m_eKind == CUseCaptured::eOpen) {
    // Tested after the name lookup, so maps are read only for opens of a wanted file.
    if (!IsJava(pid)) return false;
    c.m_strExe = ExeOf(pid);
  } else {
    c.m_strExe = c.m_strPath;  // what /proc shows once the exec is done
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !ReadStatusFile(pid, c.m_strStatus)) return false;
  c.m_nSize = static_cast<unsigned long long>(st.st_size);
  int parent = ParentOf(c.m_strStatus);
  if (parent > 0) {
    c.m_strParentExe = ExeOf(parent);
    c.m_bParentJava = names->m_bJars && IsJava(parent);
  }
  auto known = m_mapByPid.find(pid);
  // A process that execs again keeps its number, so a single exit ends all its captures. If no
  // pidfd can be had the number is 0 and the capture still counts.
  c.m_nProcess = known != m_mapByPid.end() ? known->second : Watch(pid);
  return true;
}

void CUseWatchCapture::OnPermission(int pid, int fd, unsigned long long mask) {
  CUseCaptured c;
  // Both times are taken before the /proc reads, so they mark the event and not the end of the
  // reading.
  c.m_nWall = static_cast<long long>(::time(nullptr));
  c.m_nNs = MonotonicNs();
  c.m_nPid = pid;
  bool exec = (mask & FAN_OPEN_EXEC_PERM) != 0;
  c.m_eKind = exec ? CUseCaptured::eExec : CUseCaptured::eOpen;
  bool wanted =
      fd >= 0 && Capture(c, pid, fd, exec ? CUseWatchMarks::eExec : CUseWatchMarks::eOpen);
  // Always allowed: the watcher meters, it never refuses.
  fanotify_response response{fd, FAN_ALLOW};
  // Capture has to come before this write: once answered, the process runs on and may change or
  // end. The answer names the event by its descriptor, which ReadEvents therefore closes only
  // afterwards.
  while (write(m_nFanotify, &response, sizeof response) < 0 && errno == EINTR) {
  }
  if (wanted) Emit(std::move(c));
}

void CUseWatchCapture::ReadEvents() {
  // Aligned because the records are read in place through the cast below.
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    ssize_t n = read(m_nFanotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The group is non-blocking, so an empty queue ends the loop here.
    if (n <= 0) return;
    auto const* m = reinterpret_cast<fanotify_event_metadata const*>(buffer);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) continue;
      if ((m->mask & (FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM)) != 0) {
        OnPermission(m->pid, m->fd, m->mask);
      }
      if (m->fd >= 0) closeFd(m->fd);
    }
  }
}

// Takes no lock; Flush takes m_mutex once for the whole batch.
void CUseWatchCapture::Emit(CUseCaptured c) { m_batch.push_back(std::move(c)); }

// Hands the batch over; the watcher is woken once per batch it takes.
void CUseWatchCapture::Flush() {
  if (m_batch.empty() && m_nBatchLost == 0) return;
  std::unique_lock<std::mutex> hold(m_mutex);
  // Guards the unsigned subtraction. With 65530 waiting and a batch of 10 there is room for 6: the
  // first six are kept in order, and four count as lost.
  size_t room = kMaxWaiting > m_waiting.size() ? kMaxWaiting - m_waiting.size() : 0;
  if (m_batch.size() > room) {
    m_nBatchLost += m_batch.size() - room;
    m_batch.resize(room);
  }
  // Worked out before the queue changes, as it asks whether an earlier signal is still
  // outstanding.
  bool wake = m_waiting.empty() && m_nLost == 0;
  if (m_waiting.empty()) {
    m_waiting.swap(m_batch);
  } else {
    for (CUseCaptured& c : m_batch) m_waiting.push_back(std::move(c));
  }
  m_nLost += m_nBatchLost;
  hold.unlock();
  m_batch.clear();
  m_nBatchLost = 0;
  // Sent after unlocking, so the watcher does not wake into a held mutex. If it took the batch
  // just before, it only finds an empty queue once.
  if (wake) Signal(m_nWake);
}

void CUseWatchCapture::Loop() {
  // Pings at half the interval: 30 s gives one every 15 s. With 0 there are no pings and
  // epoll_wait sleeps without limit.
  long long watchdog = m_pNotify != nullptr ? m_pNotify->WatchdogNs() / 2 : 0;
  long long nextPing = 0;
  epoll_event events[64];
  for (;;) {
    long long now = MonotonicNs();
    if (watchdog > 0 && now >= nextPing) {
      m_pNotify->Send("WATCHDOG=1");
      nextPing = now + watchdog;
    }
    int timeout = watchdog > 0 ? static_cast<int>((nextPing - now) / 1000000 + 1) : -1;
    int ready = epoll_wait(m_nEpoll, events, 64, timeout);
    // An interrupted wait returns -1, so the loop is skipped and the next round starts.
    for (int i = 0; i < ready; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kStop) {
        // Captures from earlier in this round still reach the queue for a last Take.
        Flush();
        return;
      }
      if (tag == kFanotify) {
        ReadEvents();
      } else if (tag == kCommand) {
        // Drained before the commands are taken, so one queued in between still wakes the next
        // round.
        Drain(m_nCommand);
        std::vector<CCommand> commands;
        {
          std::lock_guard<std::mutex> hold(m_mutex);
          commands.swap(m_commands);
        }
        for (CCommand const& command : commands) Run(command);
        // Ahead of the notification, so what was captured before the command can be taken once Ask
        // returns.
        Flush();
        std::lock_guard<std::mutex> hold(m_mutex);
        // Raised under m_mutex, which the waiting caller's check also holds; otherwise the wake-up
        // could fall between its check and its sleep.
        m_nRun += commands.size();
        m_done.notify_all();
      } else {
        Ended(tag);
      }
    }
    Flush();
  }
}
