/*
 * Opens a directory by walking its path one component at a time through directory descriptors,
 * optionally making missing levels and checking owners and modes, and takes an exclusive flock on
 * a directory. OpenDirectoryPath holds a stack of components still to visit and a CWalk of
 * descriptors already open; a symlink's target is pushed on the stack, so links are resolved here
 * and not by the kernel. Lookups are relative to the walk's deepest descriptor. The descriptor
 * handed out belongs to the caller, while CUseCacheLock takes over the one it is given, even when
 * locking fails.
 */
#include "UseCacheDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "Clock.h"
#include "FileOps.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

bool OwnedByUs(struct stat const& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool IsSafeLast(struct stat const& st) {
  return OwnedByUs(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A directory that others can write to passes only when it is sticky and owned by root, as /tmp
// with mode 1777 is. The last directory gets no such exception.
bool IsSafeAncestor(struct stat const& st) {
  if (!OwnedByUs(st)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

long long MonotonicMillis() { return MonotonicNs() / 1000000; }

std::vector<std::string> Components(std::string const& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // Empty pieces are skipped, so "/a//b/" gives a and b.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

std::string Absolute(std::string const& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(&cwd[0], cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd + "/" + path;
}

// The walk's state: one open descriptor per directory from the root down
// to the current one, so ".." goes back to where the walk came from.
class CWalk {
 public:
  ~CWalk() {
    for (int fd : m_fds) closeFd(fd);
  }
  bool Start() {
    int root = fileOps().openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (root < 0) return false;
    Reset(root);
    return true;
  }
  void Reset(int root) {
    for (int fd : m_fds) closeFd(fd);
    m_fds.assign(1, root);
  }
  int Current() const { return m_fds.back(); }
  void Up() {
    // The root's descriptor is kept, so ".." at the root stays there.
    if (m_fds.size() > 1) {
      closeFd(m_fds.back());
      m_fds.pop_back();
    }
  }
  void Down(int fd) { m_fds.push_back(fd); }
  int Release() {
    int fd = m_fds.back();
    m_fds.pop_back();
    return fd;
  }

 private:
  std::vector<int> m_fds;
};

}  // namespace

// On eDirOpened the caller must close fd; on other results it is -1. A createMode of 0 makes
// nothing, and only then is a missing last component reported as eDirMissing.
eUseDirOpen OpenDirectoryPath(std::string const& path, bool check, unsigned createMode, int& fd) {
  fd = -1;
  CWalk walk;
  if (!walk.Start()) return eDirFailed;
  std::vector<std::string> todo = Components(Absolute(path));
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    bool last = todo.empty();
    if (name == ".") continue;
    if (name == "..") {
      walk.Up();
      continue;
    }
    struct stat st {};
    if (fileOps().statAt(walk.Current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return eDirFailed;
      if (createMode == 0) return last ? eDirMissing : eDirFailed;
      // EEXIST means another process made the name meanwhile; the second statAt judges what is
      // there now.
      if (::mkdirat(walk.Current(), name.c_str(), static_cast<mode_t>(createMode)) != 0 &&
          errno != EEXIST) {
        return eDirNotCreated;
      }
      syncFd(walk.Current());
      if (fileOps().statAt(walk.Current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return eDirNotCreated;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (check && (last || !OwnedByUs(st))) return eDirUnsafe;
      // Nothing is made where a link points: a dangling one stops the walk.
      struct stat pointed {};
      if (createMode != 0 && fileOps().statAt(walk.Current(), name.c_str(), &pointed, 0) != 0) {
        return eDirNotCreated;
      }
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return eDirFailed;
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(walk.Current(), name.c_str(), &target[0], target.size());
      // readlinkat does not report a cut, so a result that fills the buffer counts as too long.
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return eDirFailed;
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        int root = fileOps().openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (root < 0) return eDirFailed;
        walk.Reset(root);
      }
      std::vector<std::string> more = Components(target);
      // Reversed, so the target's first part is visited next: with c left, a link to x/y makes the
      // stack c, y, x.
      todo.insert(todo.end(), more.rbegin(), more.rend());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (last) return eDirNotADir;
      errno = ENOTDIR;
      return createMode != 0 ? eDirNotCreated : eDirFailed;
    }
    int next = fileOps().openAt(walk.Current(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return eDirFailed;
    // From here the walk owns the descriptor, so the early returns below need not close it.
    walk.Down(next);
    // Judge what was opened, not what the name showed a moment before.
    if (fileOps().fstat(next, &st) != 0) return eDirFailed;
    if (check && !(last ? IsSafeLast(st) : IsSafeAncestor(st))) return eDirUnsafe;
  }
  fd = walk.Release();
  return eDirOpened;
}

CUseCacheLock::~CUseCacheLock() {
  if (m_fd >= 0) closeFd(m_fd);  // closing releases the flock
}

bool CUseCacheLock::Acquire(char const* dirPath, int timeoutSeconds) {
  int fd = fileOps().openAt(AT_FDCWD, dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    m_bTimedOut = false;
    return false;
  }
  return Acquire(fd, timeoutSeconds);
}

// Tries every 20 ms until the deadline; a timeout of 0 still makes one try. m_bTimedOut tells a
// lock that stayed busy from a flock that failed for another reason.
bool CUseCacheLock::Acquire(int dirFd, int timeoutSeconds) {
  m_bTimedOut = false;
  long long deadline = MonotonicMillis() + timeoutSeconds * 1000LL;
  while (flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
    bool busy = errno == EWOULDBLOCK || errno == EINTR;
    if (!busy || MonotonicMillis() >= deadline) {
      m_bTimedOut = busy;
      closeFd(dirFd);
      return false;
    }
    usleep(20000);
  }
  m_fd = dirFd;
  return true;
}
