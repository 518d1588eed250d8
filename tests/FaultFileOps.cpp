/*
 * Turns chosen file operations into failures and passes the others on to the real FileOps. Every
 * override first asks Fail, which counts and records the call under a lock and decides; on a
 * failure it has set errno and the override returns -1. Sync is the exception on success, where it
 * does nothing at all.
 */
#include "FaultFileOps.h"

#include <unistd.h>

#include <cerrno>

namespace testutil {

bool FaultFileOps::Fail(std::string what) {
  std::lock_guard<std::mutex> hold(m_mutex);
  ++m_nCalls;
  m_history.push_back(std::move(what));
  bool fail = m_nFailAt > 0 && (m_nCalls == m_nFailAt || (m_bSticky && m_nCalls > m_nFailAt));
  // With a kind set, the first matching call at or after m_nFailAt fails, and only if nothing
  // failed before. The kind must equal the whole record: "read" fits, but an open needs its file
  // name too.
  if (!m_kind.empty()) {
    fail = m_nFailAt > 0 && m_nCalls >= m_nFailAt && !m_bFailed && m_history.back() == m_kind;
  }
  if (fail) {
    m_bFailed = true;
    errno = m_nErr;
  }
  return fail;
}

int FaultFileOps::openAt(int dirFd, char const* name, int flags, mode_t mode) {
  return Fail(std::string("open ") + name) ? -1 : FileOps::openAt(dirFd, name, flags, mode);
}

ssize_t FaultFileOps::read(int fd, void* data, size_t size) {
  return Fail("read") ? -1 : FileOps::read(fd, data, size);
}

ssize_t FaultFileOps::write(int fd, void const* data, size_t size) {
  if (!Fail("write")) return FileOps::write(fd, data, size);
  // A full disk may take a first part before it refuses the rest.
  if (m_nErr == ENOSPC && size > 1 && FileOps::write(fd, data, size / 2) > 0) {
    // Of 100 bytes 50 now stand in the file though the caller gets -1.
    errno = ENOSPC;
  }
  return -1;
}

ssize_t FaultFileOps::pwrite(int fd, void const* data, size_t size, off_t offset) {
  return Fail("pwrite") ? -1 : FileOps::pwrite(fd, data, size, offset);
}

int FaultFileOps::fsync(int) { return Fail("fsync") ? -1 : 0; }

int FaultFileOps::ftruncate(int fd, off_t length) {
  return Fail("ftruncate") ? -1 : FileOps::ftruncate(fd, length);
}

int FaultFileOps::fstat(int fd, struct stat* st) {
  return Fail("fstat") ? -1 : FileOps::fstat(fd, st);
}

int FaultFileOps::statAt(int dirFd, char const* name, struct stat* st, int flags) {
  return Fail(std::string("stat ") + name) ? -1 : FileOps::statAt(dirFd, name, st, flags);
}

int FaultFileOps::renameAt(int dirFd, char const* from, char const* to) {
  return Fail(std::string("rename ") + from + " " + to) ? -1 : FileOps::renameAt(dirFd, from, to);
}

int FaultFileOps::unlinkAt(int dirFd, char const* name) {
  return Fail(std::string("unlink ") + name) ? -1 : FileOps::unlinkAt(dirFd, name);
}

// A close that fails has still closed the descriptor, as on Linux.
int FaultFileOps::close(int fd) {
  if (!Fail("close")) return FileOps::close(fd);
  // The real close may overwrite errno, so the injected value is put back after it.
  int err = errno;
  FileOps::close(fd);
  errno = err;
  return -1;
}

int FaultFileOps::listDir(int dirFd, std::vector<std::string>& names) {
  return Fail("list") ? -1 : FileOps::listDir(dirFd, names);
}

}  // namespace testutil
