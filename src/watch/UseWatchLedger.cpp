#include "UseWatchLedger.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "FileOps.h"
#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

// Endings read more than this long ago are forgotten; what the watcher
// learnt before then is unknown (its flushes come within seconds).
constexpr long long kMemoryNs = 600LL * 1000000000LL;
constexpr long long kForgetEveryNs = 60LL * 1000000000LL;

bool SameFile(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OpenEnded(int dirFd) {
  return openat(dirFd, CUseCache::kUsageEnded, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

CUseWatchLedger::~CUseWatchLedger() { Release(); }

void CUseWatchLedger::Release() {
  for (CHeld& held : m_held) closeFd(held.m_fd);
  m_held.clear();
  if (m_nInotify >= 0) closeFd(m_nInotify);
  if (m_nDirFd >= 0) closeFd(m_nDirFd);
  m_nInotify = m_nDirFd = -1;
}

bool CUseWatchLedger::Start(CUseCache& cache, long long nowNs) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchLedger::Start");
  Release();
  Unknown(nowNs);
  m_nForgetAtNs = nowNs + kForgetEveryNs;
  // A new open of the directory, not a dup: the lock's flock belongs to the
  // descriptor it was taken on and would live on in a dup.
  m_nDirFd = openat(cache.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  m_nInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The directory itself, through the descriptor that was checked and
  // locked, not by its path again.
  std::string self = "/proc/self/fd/" + std::to_string(m_nDirFd);
  int err = 0;
  if (m_nDirFd < 0 || m_nInotify < 0 ||
      inotify_add_watch(m_nInotify, self.c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    err = errno;
    log.traceMID(__LINE__, "Watching the cache directory failed errno=%d", err);
    Release();
    errno = err;
    return false;
  }
  Settle(cache);
  return true;
}

void CUseWatchLedger::Unknown(long long nowNs) {
  m_nUnknownUntilNs = std::max(m_nUnknownUntilNs, nowNs);
}

bool CUseWatchLedger::IsHeld(struct stat const& st) const {
  for (CHeld const& held : m_held) {
    struct stat mine {};
    if (fileOps().fstat(held.m_fd, &mine) == 0 && SameFile(mine, st)) return true;
  }
  return false;
}

// A usageend.dat was just made. The file now under the name must be a new
// one; when it is gone already, or is one held before, the one made went
// unseen.
void CUseWatchLedger::Hold(long long nowNs) {
  int fd = OpenEnded(m_nDirFd);
  struct stat st {};
  if (fd < 0 || fileOps().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || IsHeld(st)) {
    if (fd >= 0) closeFd(fd);
    Unknown(nowNs);
    return;
  }
  m_held.push_back({fd, 0});
}

void CUseWatchLedger::Take(long long nowNs) {
  if (m_nInotify < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(m_nInotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto const* event = reinterpret_cast<inotify_event const*>(p);
      p += sizeof(inotify_event) + event->len;
      if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        Unknown(nowNs);
      } else if (event->len > 0 && std::strcmp(event->name, CUseCache::kUsageEnded) == 0) {
        Hold(nowNs);
      }
    }
  }
  CUseScanner reader;
  ReadRemoved(reader, nowNs);
  if (nowNs >= m_nForgetAtNs) Forget(nowNs);
}

// A usageend.dat that a report took away is never written again (writers
// open it by name under the lock): read it out and let it go.
void CUseWatchLedger::ReadRemoved(CUseScanner& reader, long long nowNs) {
  for (size_t i = 0; i < m_held.size();) {
    struct stat st {};
    if (fileOps().fstat(m_held[i].m_fd, &st) != 0 || st.st_nlink == 0) {
      ReadTail(m_held[i], reader, nowNs);
      closeFd(m_held[i].m_fd);
      m_held.erase(m_held.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void CUseWatchLedger::ReadTail(CHeld& held, CUseScanner& reader, long long nowNs) {
  struct stat st {};
  if (fileOps().fstat(held.m_fd, &st) != 0) {
    Unknown(nowNs);
    return;
  }
  long long size = static_cast<long long>(st.st_size);
  if (size < held.m_nOffset) Unknown(nowNs);  // cut back below what was read: not ours to judge
  if (size <= held.m_nOffset) {
    held.m_nOffset = size;
    return;
  }
  std::string bytes(static_cast<size_t>(size - held.m_nOffset), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(held.m_fd, &bytes[got], bytes.size() - got, held.m_nOffset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  held.m_nOffset = size;
  CUseSerializer s;
  if (got < bytes.size() || s.OpenMemory(bytes.data(), bytes.size()) != eUseOk) {
    Unknown(nowNs);
    return;
  }
  while (!s.Eof()) {
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    if (reader.SerializeUsageEnd(s, key, ts, false) != eUseOk) {
      Unknown(nowNs);  // the keys past the damage cannot be read
      return;
    }
    m_mapEnded[key] = nowNs;
  }
}

void CUseWatchLedger::Observe(CUseCache& cache, CUseScanner& reader, long long nowNs) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchLedger::Observe");
  if (m_nInotify < 0) {
    Start(cache, nowNs);
    return;
  }
  Take(nowNs);
  struct stat locked {
  }, watched{};
  if (fileOps().fstat(cache.Fd(), &locked) != 0 || fileOps().fstat(m_nDirFd, &watched) != 0 ||
      !SameFile(locked, watched)) {
    log.traceMAX(__LINE__, "The cache directory was replaced");
    Start(cache, nowNs);
    return;
  }
  for (CHeld& held : m_held) ReadTail(held, reader, nowNs);
  ReadRemoved(reader, nowNs);
  struct stat current {};
  if (fileOps().statAt(cache.Fd(), CUseCache::kUsageEnded, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      !IsHeld(current)) {
    // Made while no news came: others may have come and gone as well.
    Unknown(nowNs);
    Hold(nowNs);
    if (!m_held.empty()) ReadTail(m_held.back(), reader, nowNs);
  }
}

void CUseWatchLedger::Settle(CUseCache& cache) {
  if (m_nInotify < 0) return;
  alignas(inotify_event) char buffer[16384];
  while (read(m_nInotify, buffer, sizeof buffer) > 0 || errno == EINTR) {
  }
  struct stat current {};
  bool exists =
      fileOps().statAt(cache.Fd(), CUseCache::kUsageEnded, &current, AT_SYMLINK_NOFOLLOW) == 0;
  for (size_t i = 0; i < m_held.size();) {
    struct stat st {};
    if (exists && fileOps().fstat(m_held[i].m_fd, &st) == 0 && SameFile(st, current)) {
      m_held[i].m_nOffset = static_cast<long long>(st.st_size);
      ++i;
    } else {
      closeFd(m_held[i].m_fd);
      m_held.erase(m_held.begin() + static_cast<long>(i));
    }
  }
  if (exists && !IsHeld(current)) {
    int fd = OpenEnded(cache.Fd());
    struct stat st {};
    if (fd >= 0 && fileOps().fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      m_held.push_back({fd, static_cast<long long>(st.st_size)});
    } else if (fd >= 0) {
      closeFd(fd);
    }
  }
}

void CUseWatchLedger::Forget(long long nowNs) {
  long long horizon = nowNs - kMemoryNs;
  for (auto it = m_mapEnded.begin(); it != m_mapEnded.end();) {
    it = it->second < horizon ? m_mapEnded.erase(it) : std::next(it);
  }
  Unknown(horizon);
  m_nForgetAtNs = nowNs + kForgetEveryNs;
}

CUseWatchLedger::eVerdict CUseWatchLedger::Verdict(CUseUsageKey const& key,
                                                   long long sinceNs) const {
  auto ended = m_mapEnded.find(key);
  if (ended != m_mapEnded.end() && ended->second > sinceNs) return eEndedElsewhere;
  return sinceNs < m_nUnknownUntilNs ? eUnknown : eFresh;
}
