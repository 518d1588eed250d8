#ifndef RUNTALLY_TESTS_FAULTFILEOPS_H
#define RUNTALLY_TESTS_FAULTFILEOPS_H

#include <mutex>
#include <string>
#include <vector>

#include "FileOps.h"

namespace testutil {

// File operations that fail on demand, as LevelDB's fault-injection env:
// the Nth call (counting every operation from 1) fails with `err`, once or,
// for a disk that fills or dies, from then on. Installed for its lifetime.
// Syncs succeed without touching the disk: nothing here simulates a power
// cut, and the sweeps stay fast. Calls may come from several threads (a
// report syncs its new usage.dat on one of its own); they are counted in
// the order they arrive.
class FaultFileOps : public FileOps {
 public:
  FaultFileOps() : m_scope(*this) {}

  void FailAt(long long call, int err, bool fromThenOn = false) {
    m_nFailAt = call;
    m_nErr = err;
    m_bSticky = fromThenOn;
    m_kind.clear();
  }
  // Fails, once, the first call of `kind` ("read", "write"...) from the Nth
  // on: a report's sync thread may move that call a few places.
  void FailFirstAt(long long call, std::string kind, int err) {
    FailAt(call, err);
    m_kind = std::move(kind);
  }
  void Clear() { m_nFailAt = 0; }
  long long Calls() const { return m_nCalls; }
  // What each call was, "open usage.dat" and so on, in order.
  std::vector<std::string> const& History() const { return m_history; }
  bool Failed() const { return m_bFailed; }

  int openAt(int dirFd, char const* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* data, size_t size) override;
  ssize_t write(int fd, void const* data, size_t size) override;
  ssize_t pwrite(int fd, void const* data, size_t size, off_t offset) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fstat(int fd, struct stat* st) override;
  int statAt(int dirFd, char const* name, struct stat* st, int flags) override;
  int renameAt(int dirFd, char const* from, char const* to) override;
  int unlinkAt(int dirFd, char const* name) override;
  int close(int fd) override;
  int listDir(int dirFd, std::vector<std::string>& names) override;

 private:
  // Counts the call; true (with errno set) when it is to fail.
  bool Fail(std::string what);

  ScopedFileOps m_scope;
  std::mutex m_mutex;
  long long m_nCalls = 0;
  long long m_nFailAt = 0;
  int m_nErr = 0;
  bool m_bSticky = false;
  bool m_bFailed = false;
  std::string m_kind;
  std::vector<std::string> m_history;
};

}  // namespace testutil

#endif
