#ifndef RUNTALLY_PLATFORM_FILEOPS_H
#define RUNTALLY_PLATFORM_FILEOPS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The system calls that the cache files and the report are read and written
// with, behind one seam so a test can fail any one of them (ScopedFileOps).
// Each operation is the bare call: -1 (or a negative count) with errno on
// failure, EINTR and short counts included. Retrying is the caller's job;
// readSome, writeAll, syncFd and closeFd below do it once for everyone.
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int openAt(int dirFd, char const* name, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, size_t size);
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

// The operations in use: the system's, unless a test installed others.
FileOps& fileOps();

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

// One read, retried on EINTR: the count, 0 at the end, -1 with errno.
ssize_t readSome(int fd, void* data, size_t size);
// Writes every byte, retrying EINTR and short writes; false with errno.
bool writeAll(int fd, void const* data, size_t size);
// The same at `offset`, leaving the file position alone.
bool pwriteAll(int fd, void const* data, size_t size, off_t offset);
// fsync retried on EINTR; false with errno.
bool syncFd(int fd);
// On Linux an EINTR from close has closed the descriptor: that is success.
bool closeFd(int fd);

#endif
