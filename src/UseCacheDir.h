#ifndef RUNTALLY_USECACHEDIR_H
#define RUNTALLY_USECACHEDIR_H

#include "UseResult.h"

// An exclusive advisory lock (flock) on an exploiter's cache directory
// itself, held for a whole run so two runs for one exploiter never overlap.
// Released when destroyed.
class CUseCacheLock {
 public:
  static constexpr int kDefaultTimeoutSeconds = 300;

  CUseCacheLock() = default;
  ~CUseCacheLock();
  CUseCacheLock(CUseCacheLock const&) = delete;
  CUseCacheLock& operator=(CUseCacheLock const&) = delete;

  // Waits at most timeoutSeconds for the lock. True when held; false when
  // the wait timed out (TimedOut()) or the directory could not be opened.
  bool Acquire(char const* dirPath, int timeoutSeconds = kDefaultTimeoutSeconds);
  bool Held() const { return m_fd >= 0; }
  bool TimedOut() const { return m_bTimedOut; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  bool m_bTimedOut = false;
};

// False for a cache directory another local user could have planted or
// redirected: a symbolic link, one owned by neither the effective user nor
// root, or one writable by group or others. A path that is no directory at
// all is not judged here (opening a file inside it fails later).
bool CacheDirIsSafe(char const* dirPath);

#endif
