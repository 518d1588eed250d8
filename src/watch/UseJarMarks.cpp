#include "UseJarMarks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "FileOps.h"

namespace {

std::string DirOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CUseJarMarks::CUseJarMarks() { m_nStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CUseJarMarks::~CUseJarMarks() {
  Stop();
  if (m_nInotify >= 0) closeFd(m_nInotify);
  if (m_nStop >= 0) closeFd(m_nStop);
}

int CUseJarMarks::Open() {
  m_nInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_nInotify < 0 || m_nStop < 0) return errno;
  return 0;
}

bool CUseJarMarks::Start() {
  try {
    m_thread = std::thread(&CUseJarMarks::Loop, this);
  } catch (std::system_error const& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

void CUseJarMarks::Stop() {
  uint64_t one = 1;
  if (m_thread.joinable()) {
    retryInterrupted([&] { return write(m_nStop, &one, sizeof one); });
    m_thread.join();
  }
}

void CUseJarMarks::Set(std::vector<std::string> const& paths) {
  std::lock_guard<std::mutex> hold(m_mutex);
  for (int watch : m_watches) inotify_rm_watch(m_nInotify, watch);
  m_watches.clear();
  m_dirs.clear();
  m_paths.clear();
  for (auto const& path : paths) {
    if (!path.empty() && path[0] == '/') m_paths.insert(path);
  }
  MarkAll();
}

// With m_mutex held.
void CUseJarMarks::MarkAll() {
  for (auto const& path : m_paths) Mark(path);
}

// With m_mutex held. A jar that is missing now is marked when its
// directory tells of it, or at the next resolve.
void CUseJarMarks::Mark(std::string const& path) {
  std::string dir = DirOf(path);
  int watch = inotify_add_watch(m_nInotify, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (watch >= 0) {
    m_dirs[watch] = dir;
    m_watches.insert(watch);
  }
  watch = inotify_add_watch(m_nInotify, path.c_str(), IN_OPEN);
  if (watch >= 0) m_watches.insert(watch);
}

void CUseJarMarks::Loop() {
  for (;;) {
    pollfd fds[2] = {{m_nInotify, POLLIN, 0}, {m_nStop, POLLIN, 0}};
    int ready = poll(fds, 2, kResolveMs);
    if (ready > 0 && fds[1].revents != 0) return;
    if (ready > 0 && fds[0].revents != 0) {
      ReadEvents();
      continue;
    }
    if (ready == 0) {
      std::lock_guard<std::mutex> hold(m_mutex);
      MarkAll();
    }
  }
}

void CUseJarMarks::ReadEvents() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(m_nInotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(m_mutex);
    for (char* at = buffer; at < buffer + n;) {
      auto const* event = reinterpret_cast<inotify_event const*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        MarkAll();
        continue;
      }
      auto dir = m_dirs.find(event->wd);
      if (dir == m_dirs.end() || event->len == 0 || !(event->mask & (IN_CREATE | IN_MOVED_TO)))
        continue;
      std::string path = (dir->second == "/" ? "" : dir->second) + "/" + event->name;
      if (m_paths.count(path) != 0) Mark(path);
    }
  }
}
