/*
 * Keeps inotify watches on a set of jar paths and on their directories, for the host and inside
 * each given container root. Set and SetRoots each replace one input and rebuild the watches from
 * both under m_mutex. A thread running Loop waits on the inotify queue and a stop eventfd;
 * ReadEvents turns a directory's news into a jar path and marks it again. Open must come before
 * Start, Set and SetRoots, as they use the descriptor it makes.
 */
#include "UseJarMarks.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "FileOps.h"
#include "UseProcessScaner.h"

namespace {

// "/opt/x/a.jar" gives "/opt/x", and "/a.jar" gives "/" rather than an empty string.
std::string DirOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CUseJarMarks::CUseJarMarks() { m_nStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CUseJarMarks::~CUseJarMarks() {
  // The thread is joined first, so it never polls a closed or reused descriptor.
  Stop();
  if (m_nInotify >= 0) closeFd(m_nInotify);
  if (m_nStop >= 0) closeFd(m_nStop);
}

int CUseJarMarks::Open() {
  // Non-blocking, so ReadEvents can drain the queue and get back to poll, where the stop is seen.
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
    // Nothing reads the eventfd, so it stays readable until the loop next polls.
    retryInterrupted([&] { return write(m_nStop, &one, sizeof one); });
    m_thread.join();
  }
}

void CUseJarMarks::Set(std::vector<std::string> const& paths) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Unmark();
  m_paths.clear();
  for (auto const& path : paths) {
    if (!path.empty() && path[0] == '/') m_paths.insert(path);
  }
  MarkAll();
}

void CUseJarMarks::SetRoots(std::vector<std::pair<int, unsigned long long>> const& roots) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // Entries in m_dirs hold indexes into m_roots, so they must go before the roots change.
  Unmark();
  m_roots.assign(roots.begin(),
                 roots.begin() + static_cast<long>(std::min(roots.size(), kMaxRoots)));
  MarkAll();
}

// With m_mutex held.
void CUseJarMarks::Unmark() {
  // News still queued for a removed watch finds no entry in m_dirs and is dropped.
  for (int watch : m_watches) inotify_rm_watch(m_nInotify, watch);
  m_watches.clear();
  m_dirs.clear();
}

// With m_mutex held.
void CUseJarMarks::MarkAll() {
  // Can run over existing marks: inotify returns the same watch for an inode already watched, and
  // Watch skips an entry it holds.
  for (auto const& path : m_paths) Mark(path);
  for (size_t root = 0; root < m_roots.size(); ++root) MarkRoot(root);
}

// With m_mutex held.
void CUseJarMarks::Watch(int watch, long root, std::string const& dir) {
  auto& dirs = m_dirs[watch];
  std::pair<long, std::string> entry(root, dir);
  if (std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(std::move(entry));
  m_watches.insert(watch);
}

// With m_mutex held. A jar that is missing now is marked when its
// directory tells of it, or at the next resolve.
void CUseJarMarks::Mark(std::string const& path) {
  std::string dir = DirOf(path);
  // The directory comes first: a jar created between the two calls is then still announced.
  int watch = inotify_add_watch(m_nInotify, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (watch >= 0) Watch(watch, -1, dir);
  watch = inotify_add_watch(m_nInotify, path.c_str(), IN_OPEN);
  if (watch >= 0) m_watches.insert(watch);
}

// The root of a root's process while the pid is still that process
// (checked after the open), or -1.
int CUseJarMarks::OpenRoot(size_t root) const {
  std::string link = "/proc/" + std::to_string(m_roots[root].first) + "/root";
  int fd = retryInterrupted([&] { return open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0 && ProcessStart("/proc", m_roots[root].first) != m_roots[root].second) {
    closeFd(fd);
    return -1;
  }
  return fd;
}

// With m_mutex held.
void CUseJarMarks::MarkRoot(size_t root) {
  int fd = OpenRoot(root);
  if (fd < 0) return;
  for (auto const& path : m_paths) MarkIn(root, fd, path);
  closeFd(fd);
}

// With m_mutex held: `path` inside the root open at rootFd.
void CUseJarMarks::MarkIn(size_t root, int rootFd, std::string const& path) {
  auto add = [&](std::string const& name, unsigned long long flags, uint32_t mask) {
    // With RESOLVE_IN_ROOT an absolute name starts at rootFd, so the host's paths serve unchanged.
    int fd = openResolved(rootFd, name.c_str(), flags | O_PATH | O_CLOEXEC,
                          RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return -1;
    // The inode open at fd: inotify follows our own descriptor's link.
    int watch =
        inotify_add_watch(m_nInotify, ("/proc/self/fd/" + std::to_string(fd)).c_str(), mask);
    closeFd(fd);
    return watch;
  };
  std::string dir = DirOf(path);
  int watch = add(dir, O_DIRECTORY, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (watch >= 0) Watch(watch, static_cast<long>(root), dir);
  watch = add(path, 0, IN_OPEN);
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
    // Zero is the timeout; a failed poll, such as an interrupted one, marks nothing and polls
    // again.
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
      // The queue was full and events were lost, so any jar may have been replaced.
      if (event->mask & IN_Q_OVERFLOW) {
        MarkAll();
        continue;
      }
      auto dirs = m_dirs.find(event->wd);
      // Opens of the jars themselves end here: their events carry no name.
      if (dirs == m_dirs.end() || event->len == 0 || !(event->mask & (IN_CREATE | IN_MOVED_TO)))
        continue;
      auto const places = dirs->second;  // Mark adds to m_dirs
      for (auto const& place : places) {
        // "/opt/x" and "a.jar" give "/opt/x/a.jar"; the root directory is left out to avoid
        // "//a.jar", which would match no path.
        std::string path = (place.second == "/" ? "" : place.second) + "/" + event->name;
        if (m_paths.count(path) == 0) continue;
        if (place.first < 0) {
          Mark(path);
          continue;
        }
        size_t root = static_cast<size_t>(place.first);
        // The index still fits m_roots, as the lock has been held since the lookup.
        int fd = OpenRoot(root);
        if (fd < 0) continue;
        MarkIn(root, fd, path);
        closeFd(fd);
      }
    }
  }
}
