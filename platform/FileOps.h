#ifndef RUNTALLY_PLATFORM_FILEOPS_H
#define RUNTALLY_PLATFORM_FILEOPS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

// The system calls that the cache files and the report are read and written
// with, behind one seam so a test can fail any one of them (ScopedFileOps).
// Each operation is the bare call: -1 (or a negative count) with errno on
// failure, EINTR and short counts included. Code makes them through
// fileOps(), which retries EINTR; writeAll below finishes short writes.
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int openAt(int dirFd, char const* name, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, size_t size);
  virtual ssize_t pread(int fd, void* data, size_t size, off_t offset);
  virtual ssize_t write(int fd, void const* data, size_t size);
  virtual ssize_t pwrite(int fd, void const* data, size_t size, off_t offset);
  virtual int fsync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int fstat(int fd, struct stat* st);
  virtual int statAt(int dirFd, char const* name, struct stat* st, int flags);
  virtual int renameAt(int dirFd, char const* from, char const* to);
  virtual int unlinkAt(int dirFd, char const* name);
  virtual int close(int fd);
  // The names in the directory but "." and "..", in directory order.
  virtual int listDir(int dirFd, std::vector<std::string>& names);
};

// The installed operations, each made again while it fails with EINTR: on
// Linux a call that fails so was interrupted by a signal before it did
// anything, so making it again is the whole retry (an interrupted listing
// starts over). close is the exception: an interrupted close has closed the
// descriptor already, so it is never made again.
class RetryingFileOps {
 public:
  explicit RetryingFileOps(FileOps& ops) : m_ops(ops) {}

  int openAt(int dirFd, char const* name, int flags, mode_t mode);
  ssize_t read(int fd, void* data, size_t size);
  ssize_t pread(int fd, void* data, size_t size, off_t offset);
  ssize_t write(int fd, void const* data, size_t size);
  ssize_t pwrite(int fd, void const* data, size_t size, off_t offset);
  int fsync(int fd);
  int ftruncate(int fd, off_t length);
  int fstat(int fd, struct stat* st);
  int statAt(int dirFd, char const* name, struct stat* st, int flags);
  int renameAt(int dirFd, char const* from, char const* to);
  int unlinkAt(int dirFd, char const* name);
  int close(int fd) { return m_ops.close(fd); }
  int listDir(int dirFd, std::vector<std::string>& names);

 private:
  FileOps& m_ops;
};

// The operations in use: the system's, unless a test installed others.
RetryingFileOps fileOps();

// `call` made again while it fails with EINTR, as RetryingFileOps makes its
// operations, for the few calls made outside the seam.
template <typename Call>
auto retryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Installs `ops` for its lifetime (tests).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(ScopedFileOps const&) = delete;
  ScopedFileOps& operator=(ScopedFileOps const&) = delete;

 private:
  FileOps* m_pPrevious;
};

// One read: the count, 0 at the end, -1 with errno.
ssize_t readSome(int fd, void* data, size_t size);
// Writes every byte, a short write continued; false with errno.
bool writeAll(int fd, void const* data, size_t size);
// The same at `offset`, leaving the file position alone.
bool pwriteAll(int fd, void const* data, size_t size, off_t offset);
// fsync; false with errno.
bool syncFd(int fd);
// On Linux an EINTR from close has closed the descriptor: that is success.
bool closeFd(int fd);
// openat2(2) with `resolve` (RESOLVE_IN_ROOT, ...): the descriptor, or -1
// with errno. Outside the seam, for paths whose resolution matters.
int openResolved(int dirFd, char const* path, unsigned long long flags, unsigned long long resolve);

#endif
