#include "UseCacheDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "UseLogger.h"
#include "UseScanner.h"

namespace {
bool IsSafeDirectory(struct stat const& st) {
  if (!S_ISDIR(st.st_mode)) return true;  // not judged here
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

long long MonotonicMillis() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}
}  // namespace

bool CacheDirIsSafe(char const* dirPath) {
  struct stat st;
  if (lstat(dirPath, &st) != 0) return true;  // missing: the mode reports that itself
  if (S_ISLNK(st.st_mode)) return false;
  return IsSafeDirectory(st);
}

CUseCacheLock::~CUseCacheLock() {
  if (m_fd >= 0) close(m_fd);  // closing releases the flock
}

bool CUseCacheLock::Acquire(char const* dirPath, int timeoutSeconds) {
  m_bTimedOut = false;
  int fd = open(dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  long long deadline = MonotonicMillis() + timeoutSeconds * 1000LL;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool busy = errno == EWOULDBLOCK || errno == EINTR;
    if (!busy || MonotonicMillis() >= deadline) {
      m_bTimedOut = busy;
      close(fd);
      return false;
    }
    usleep(20000);
  }
  m_fd = fd;
  return true;
}

eUseResult CUseScanner::CacheLock(CUseCacheLock& lock) const {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::CacheLock");
  String path = CacheGetDir().getPath();
  struct stat st;
  if (lstat(path, &st) != 0) {
    log.traceMID(__LINE__, "Cache directory doesn't exist");
    return eUseCacheDirDontExist;
  }
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return eUseOk;  // no directory: opening a file inside it fails later, as it always did
  }
  if (!CacheDirIsSafe(path)) {
    log.traceMID(__LINE__, "Cache directory is not safe");
    return eUseCacheDirDontExist;
  }
  if (!lock.Acquire(path)) {
    if (lock.TimedOut()) {
      log.traceMID(__LINE__, "Cache directory is locked by another run");
      return eUsePrerequisiteFail;
    }
    // Gone, replaced by a link, or not ours to open since the check above.
    log.traceMID(__LINE__, "Unable to open cache directory");
    return eUseCacheDirDontExist;
  }
  // The check above looked at the path; this one at what was really opened.
  struct stat held;
  if (fstat(lock.Fd(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev ||
      !IsSafeDirectory(held)) {
    log.traceMID(__LINE__, "Cache directory is not safe");
    return eUseCacheDirDontExist;
  }
  return eUseOk;
}
