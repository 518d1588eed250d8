/*
 * Passes file system calls through a replaceable object: FileOps makes the bare calls,
 * RetryingFileOps repeats them after EINTR, and the free functions further down build complete
 * writes on top. fileOps() wraps whatever object g_pCurrent points to at that moment, so
 * ScopedFileOps redirects later calls by swapping one pointer. That pointer is a plain global
 * without a lock, so swap it only while no other thread makes calls. openResolved goes straight to
 * the kernel and shares just the retry loop.
 */
#include "FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
FileOps g_system;
// Borrowed, not owned: an installed object must stay alive until the pointer is put back.
FileOps* g_pCurrent = &g_system;

// A directory descriptor of -1 stands for "no directory": the cache path
// named a plain file, so nothing exists or can be made inside it.
bool NoDirectory(int dirFd, char const* name) {
  // With -1, "a" fails with ENOTDIR but "/a" passes, because an absolute name ignores the
  // descriptor. The test is for exactly -1, since AT_FDCWD is negative too and must pass. A null
  // name, as listDir gives, counts as relative.
  if (dirFd != -1 || (name != nullptr && name[0] == '/')) return false;
  errno = ENOTDIR;
  return true;
}
}  // namespace

int FileOps::openAt(int dirFd, char const* name, int flags, mode_t mode) {
  return NoDirectory(dirFd, name) ? -1 : ::openat(dirFd, name, flags, mode);
}

ssize_t FileOps::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

ssize_t FileOps::pread(int fd, void* data, size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}

ssize_t FileOps::write(int fd, void const* data, size_t size) { return ::write(fd, data, size); }

ssize_t FileOps::pwrite(int fd, void const* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int FileOps::fsync(int fd) { return ::fsync(fd); }

int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FileOps::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int FileOps::statAt(int dirFd, char const* name, struct stat* st, int flags) {
  return NoDirectory(dirFd, name) ? -1 : ::fstatat(dirFd, name, st, flags);
}

int FileOps::renameAt(int dirFd, char const* from, char const* to) {
  return NoDirectory(dirFd, from) ? -1 : ::renameat(dirFd, from, dirFd, to);
}

int FileOps::unlinkAt(int dirFd, char const* name) {
  return NoDirectory(dirFd, name) ? -1 : ::unlinkat(dirFd, name, 0);
}

int FileOps::close(int fd) { return ::close(fd); }

int FileOps::listDir(int dirFd, std::vector<std::string>& names) {
  // A descriptor of its own: closedir closes it, and the listing must not
  // move the caller's offset.
  int fd =
      NoDirectory(dirFd, nullptr) ? -1 : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // Cleared only once the directory is open, so a failed open leaves the caller's list as it was.
  // Clearing also keeps a repeated listing from holding names twice. If reading fails later, the
  // names found so far stay in the list.
  names.clear();
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to start at 0.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  // Taken before closedir, which may overwrite it.
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0 ? 0 : -1;
}

int RetryingFileOps::openAt(int dirFd, char const* name, int flags, mode_t mode) {
  return retryInterrupted([&] { return m_ops.openAt(dirFd, name, flags, mode); });
}

ssize_t RetryingFileOps::read(int fd, void* data, size_t size) {
  return retryInterrupted([&] { return m_ops.read(fd, data, size); });
}

ssize_t RetryingFileOps::pread(int fd, void* data, size_t size, off_t offset) {
  return retryInterrupted([&] { return m_ops.pread(fd, data, size, offset); });
}

ssize_t RetryingFileOps::write(int fd, void const* data, size_t size) {
  return retryInterrupted([&] { return m_ops.write(fd, data, size); });
}

ssize_t RetryingFileOps::pwrite(int fd, void const* data, size_t size, off_t offset) {
  return retryInterrupted([&] { return m_ops.pwrite(fd, data, size, offset); });
}

int RetryingFileOps::fsync(int fd) {
  return retryInterrupted([&] { return m_ops.fsync(fd); });
}

int RetryingFileOps::ftruncate(int fd, off_t length) {
  return retryInterrupted([&] { return m_ops.ftruncate(fd, length); });
}

int RetryingFileOps::fstat(int fd, struct stat* st) {
  return retryInterrupted([&] { return m_ops.fstat(fd, st); });
}

int RetryingFileOps::statAt(int dirFd, char const* name, struct stat* st, int flags) {
  return retryInterrupted([&] { return m_ops.statAt(dirFd, name, st, flags); });
}

int RetryingFileOps::renameAt(int dirFd, char const* from, char const* to) {
  return retryInterrupted([&] { return m_ops.renameAt(dirFd, from, to); });
}

int RetryingFileOps::unlinkAt(int dirFd, char const* name) {
  return retryInterrupted([&] { return m_ops.unlinkAt(dirFd, name); });
}

int RetryingFileOps::listDir(int dirFd, std::vector<std::string>& names) {
  return retryInterrupted([&] { return m_ops.listDir(dirFd, names); });
}

// The result refers to the object installed now; a copy kept across a ScopedFileOps boundary would
// go on using the earlier one.
RetryingFileOps fileOps() { return RetryingFileOps(*g_pCurrent); }

// Scopes may nest but must end in reverse order, as each puts back the pointer it found.
ScopedFileOps::ScopedFileOps(FileOps& ops) : m_pPrevious(g_pCurrent) { g_pCurrent = &ops; }

ScopedFileOps::~ScopedFileOps() { g_pCurrent = m_pPrevious; }

ssize_t readSome(int fd, void* data, size_t size) { return fileOps().read(fd, data, size); }

namespace {
// Every byte, at the file position (offset < 0) or from `offset` on.
bool WriteEvery(int fd, void const* data, size_t size, off_t offset) {
  auto const* bytes = static_cast<char const*>(data);
  while (size > 0) {
    ssize_t n =
        offset < 0 ? fileOps().write(fd, bytes, size) : fileOps().pwrite(fd, bytes, size, offset);
    if (n <= 0) {
      // A count of 0 makes no progress and sets no errno, so it is reported as EIO instead of
      // looping forever.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    // If 10 bytes at offset 100 get a first count of 4, the next call writes 6 bytes at 104. A
    // negative offset stays unchanged, because write moves the file position itself.
    if (offset >= 0) offset += n;
  }
  return true;
}
}  // namespace

bool writeAll(int fd, void const* data, size_t size) { return WriteEvery(fd, data, size, -1); }

// The offset must not be negative, as that would select writing at the file position.
bool pwriteAll(int fd, void const* data, size_t size, off_t offset) {
  return WriteEvery(fd, data, size, offset);
}

bool syncFd(int fd) { return fileOps().fsync(fd) == 0; }

bool closeFd(int fd) { return fileOps().close(fd) == 0 || errno == EINTR; }

int openResolved(int dirFd, char const* path, unsigned long long flags,
                 unsigned long long resolve) {
  // The mode stays 0, which openat2 demands unless the flags create a file.
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(
      retryInterrupted([&] { return syscall(SYS_openat2, dirFd, path, &how, sizeof how); }));
}
