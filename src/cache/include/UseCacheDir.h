#ifndef RUNTALLY_USECACHEDIR_H
#define RUNTALLY_USECACHEDIR_H

#include <string>

// How a directory path could be opened.
enum eUseDirOpen {
  eDirOpened,     // fd is the directory
  eDirNotADir,    // the last component is something else (a plain file)
  eDirMissing,    // the last component does not exist
  eDirUnsafe,     // a component failed the ownership rules
  eDirFailed,     // a system call failed (errno)
  eDirNotCreated  // a missing level could not be made (errno)
};

// Opens the directory `path` one component at a time from the root, each
// through the descriptor of the one before it, so that a rename or a link
// planted along the way redirects nothing. With `check`:
//   - every ancestor, and every symbolic link followed on the way, is owned by
//     root or the effective user, and an ancestor writable by group or others
//     is also sticky and owned by root;
//   - the last component is no symbolic link, is owned by root or the
//     effective user, and is writable by neither group nor others.
// With `createMode` nonzero, missing levels are made with that mode (before
// the umask) and each new one's parent is synced, so a power cut cannot take
// a directory that was reported made. A relative path starts at the current
// directory's absolute path. `fd` is the caller's to close.
eUseDirOpen OpenDirectoryPath(std::string const& path, bool check, unsigned createMode, int& fd);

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

  // Waits at most timeoutSeconds for the lock on the directory `dirFd`
  // (which it takes over). True when held; false when the wait timed out
  // (TimedOut()) or the descriptor is no directory.
  bool Acquire(int dirFd, int timeoutSeconds = kDefaultTimeoutSeconds);
  // The same by path (tests): the directory is opened without following a
  // link at it.
  bool Acquire(char const* dirPath, int timeoutSeconds = kDefaultTimeoutSeconds);
  bool Held() const { return m_fd >= 0; }
  bool TimedOut() const { return m_bTimedOut; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  bool m_bTimedOut = false;
};

#endif
