#include "UseWatchCapture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace {

void Signal(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// The status file as /proc hands it out: reads of 4096 bytes until one
// comes back short. False when it cannot be opened (the process is gone).
bool ReadStatusFile(std::string const& root, int pid, std::string& text) {
  char path[64 + PATH_MAX];
  std::snprintf(path, sizeof path, "%s/%d/status", root.c_str(), pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  close(fd);
  return true;
}

}  // namespace

CUseWatchCapture::CUseWatchCapture(CUseProcEvents& events, std::string procRoot)
    : m_events(events), m_strProcRoot(std::move(procRoot)) {
  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_nStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CUseWatchCapture::~CUseWatchCapture() {
  Stop();
  if (m_nWake >= 0) close(m_nWake);
  if (m_nStop >= 0) close(m_nStop);
}

bool CUseWatchCapture::Start() {
  if (m_nWake < 0 || m_nStop < 0) return false;
  try {
    m_thread = std::thread(&CUseWatchCapture::Loop, this);
  } catch (std::system_error const& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

void CUseWatchCapture::Stop() {
  if (!m_thread.joinable()) return;
  Signal(m_nStop);
  m_thread.join();
}

void CUseWatchCapture::SetNames(std::shared_ptr<std::unordered_set<std::string> const> names) {
  std::atomic_store(&m_names, std::move(names));
}

void CUseWatchCapture::Take(std::vector<CUseCaptured>& out, bool& lost, std::string& error) {
  uint64_t count;
  while (read(m_nWake, &count, sizeof count) < 0 && errno == EINTR) {
  }
  out.clear();
  std::lock_guard<std::mutex> hold(m_mutex);
  out.swap(m_waiting);
  lost = m_bLost;
  error.swap(m_strError);
  m_bLost = false;
  m_strError.clear();
}

void CUseWatchCapture::Capture(CUseProcEvent const& event, std::vector<CUseCaptured>& out) {
  out.emplace_back();
  CUseCaptured& c = out.back();
  c.m_event = event;
  // Never ahead of time(), whose coarse clock every snapshot stamps with: an
  // event just past a second is not in the next one before time() says so.
  c.m_nWall =
      std::min(m_events.WallSeconds(event.m_nTimeNs), static_cast<long long>(::time(nullptr)));
  if (event.m_eKind != CUseProcEvent::eExec) return;
  char link[64 + PATH_MAX], target[PATH_MAX];
  std::snprintf(link, sizeof link, "%s/%d/exe", m_strProcRoot.c_str(), event.m_nTgid);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return;
  c.m_bExeRead = true;
  c.m_strExe.assign(target, static_cast<size_t>(n));
  auto names = std::atomic_load(&m_names);
  if (names != nullptr && names->count(c.m_strExe) != 0) {
    c.m_bNamed = ReadStatusFile(m_strProcRoot, event.m_nTgid, c.m_strStatus);
  }
}

void CUseWatchCapture::Loop() {
  std::vector<CUseProcEvent> batch;
  std::vector<CUseCaptured> captured;
  for (;;) {
    batch.clear();
    captured.clear();
    bool lost = false;
    std::string error;
    if (m_events.Fd() < 0 || m_events.Read(batch, lost) != 0) {
      // Subscribed again; what came meanwhile is lost.
      error = m_events.Error();
      m_events.Open();
      lost = true;
    }
    for (CUseProcEvent const& event : batch) Capture(event, captured);
    if (!captured.empty() || lost) {
      std::unique_lock<std::mutex> hold(m_mutex);
      size_t room = kMaxWaiting > m_waiting.size() ? kMaxWaiting - m_waiting.size() : 0;
      if (captured.size() > room) {
        captured.resize(room);
        lost = true;
      }
      // The watcher is woken once per batch it takes, not per event.
      bool wake = m_waiting.empty() && !m_bLost;
      if (m_waiting.empty()) {
        m_waiting.swap(captured);
      } else {
        for (CUseCaptured& c : captured) m_waiting.push_back(std::move(c));
      }
      m_bLost = m_bLost || lost;
      if (!error.empty()) m_strError = error;
      hold.unlock();
      if (wake) Signal(m_nWake);
    }
    pollfd fds[2] = {{m_events.Fd(), POLLIN, 0}, {m_nStop, POLLIN, 0}};
    // Without the socket (subscribing failed), tried again each second.
    int ready = poll(fds, 2, m_events.Fd() < 0 ? 1000 : -1);
    if (ready > 0 && fds[1].revents != 0) return;
  }
}
