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
#include "UseInotify.h"
#include "UseLogger.h"
#include "UseSerializer.h"

namespace {

// Sightings read more than this long ago are forgotten; what the watcher
// learnt before then is unknown (its sessions come within seconds).
constexpr long long kMemoryNs = 600LL * 1000000000LL;
constexpr long long kForgetEveryNs = 60LL * 1000000000LL;

bool SameFile(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OpenEnded(int dirFd) {
  return fileOps().openAt(dirFd, CUseCache::kUsageEnded,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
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
  m_nDirFd = fileOps().openAt(cache.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  m_strDir = cache.Path();
  m_nInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The directory itself, through the descriptor that was checked and
  // locked, not by its path again.
  std::string self = "/proc/self/fd/" + std::to_string(m_nDirFd);
  int err = 0;
  if (m_nDirFd < 0 || m_nInotify < 0 ||
      inotify_add_watch(m_nInotify, self.c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                            IN_ONLYDIR) < 0) {
    err = errno;
    log.traceMID(__LINE__, "Watching the cache directory failed errno=%d", err);
    Release();
    errno = err;
    return false;
  }
  EndSession(cache);
  return true;
}

void CUseWatchLedger::Unknown(long long nowNs) {
  m_nUnknownUntilNs = std::max(m_nUnknownUntilNs, nowNs);
  m_nStartsUnknownUntilNs = std::max(m_nStartsUnknownUntilNs, nowNs);
  m_nUsageReplacedNs = std::max(m_nUsageReplacedNs, nowNs);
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

void CUseWatchLedger::TakeNews(long long nowNs, Interest const& interest, bool openWanted) {
  if (m_nInotify < 0) return;
  bool appended = false;
  int replaced = 0;
  ReadInotify(m_nInotify, [&](inotify_event const& event) {
    if ((event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      Unknown(nowNs);
    } else if (event.len == 0) {
    } else if (std::strcmp(event.name, CUseCache::kUsageEnded) == 0) {
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) Hold(nowNs);
      appended = true;
    } else if (std::strcmp(event.name, CUseCache::kUsage) == 0 && (event.mask & IN_MOVED_TO) != 0) {
      ++replaced;
    }
  });
  if (appended) ReadTails(nowNs, interest);
  ReadRemoved(nowNs, interest);
  if (replaced > 0) {
    m_nUsageReplacedNs = nowNs;
    // Only the last of them can still be read.
    if (replaced > 1) m_nStartsUnknownUntilNs = nowNs;
    if (openWanted) ReadUsage(nowNs, interest);
  }
  if (nowNs >= m_nForgetAtNs) ForgetOld(nowNs);
}

CUseEndedRecords CUseWatchLedger::TakeNewEndings() {
  CUseEndedRecords endings;
  endings.swap(m_newEndings);
  return endings;
}

void CUseWatchLedger::Note(CUseUsageKey const& key, CUseUsageTimestamps const& ts, bool ended,
                           long long nowNs) {
  if (ended) m_newEndings.emplace_back(key, ts);
  std::vector<CSighting>& sightings = m_mapOthers[key];
  for (CSighting& s : sightings) {
    // The same record read again (usage.dat replaced, the record extended or
    // ended): one sighting of it, as it is now.
    if (!s.m_bEnded && s.m_ts.m_nStartTime == ts.m_nStartTime) {
      s = {ts, ended, nowNs};
      return;
    }
  }
  sightings.push_back({ts, ended, nowNs});
}

// usage.dat as another run left it, for the keys worth knowing about.
void CUseWatchLedger::ReadUsage(long long nowNs, Interest const& interest) {
  CUseUsageMap usage;
  CUseSerializer s;
  if (s.OpenAt(m_nDirFd, CUseCache::kUsage, "rb", m_strDir.c_str()) != eUseOk ||
      SerializeUsageFile(s, usage, false) != eUseOk) {
    m_nStartsUnknownUntilNs = nowNs;
    return;
  }
  for (auto const& record : usage) {
    if (!interest || interest(record.first, true)) Note(record.first, record.second, false, nowNs);
  }
}

// A usageend.dat that a report took away is never written again (writers
// open it by name under the lock): read it out and let it go.
void CUseWatchLedger::ReadRemoved(long long nowNs, Interest const& interest) {
  for (size_t i = 0; i < m_held.size();) {
    struct stat st {};
    if (fileOps().fstat(m_held[i].m_fd, &st) != 0 || st.st_nlink == 0) {
      ReadTail(m_held[i], nowNs, interest);
      closeFd(m_held[i].m_fd);
      m_held.erase(m_held.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void CUseWatchLedger::ReadTails(long long nowNs, Interest const& interest) {
  for (CHeld& held : m_held) ReadTail(held, nowNs, interest);
}

void CUseWatchLedger::ReadTail(CHeld& held, long long nowNs, Interest const& interest) {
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
    ssize_t n = fileOps().pread(held.m_fd, &bytes[got], bytes.size() - got,
                                static_cast<off_t>(held.m_nOffset + static_cast<long long>(got)));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  CUseSerializer s;
  if (got < bytes.size() || s.OpenMemory(bytes.data(), bytes.size()) != eUseOk) {
    held.m_nOffset = size;
    Unknown(nowNs);
    return;
  }
  // Whole entries only: one a snapshot is still appending is read later.
  long long whole = 0;
  while (!s.Eof()) {
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    if (SerializeUsageEndEntry(s, key, ts, false) != eUseOk) break;
    whole = s.Tell();
    if (!interest || interest(key, false)) Note(key, ts, true, nowNs);
  }
  if (whole < static_cast<long long>(bytes.size()) && st.st_nlink == 0) {
    Unknown(nowNs);  // the keys past the damage cannot be read
    whole = static_cast<long long>(bytes.size());
  }
  held.m_nOffset += whole;
}

void CUseWatchLedger::Observe(CUseCache& cache, long long nowNs, Interest const& interest,
                              bool openWanted) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchLedger::Observe");
  if (m_nInotify < 0) {
    Start(cache, nowNs);
    return;
  }
  TakeNews(nowNs, interest, openWanted);
  struct stat locked {
  }, watched{};
  if (fileOps().fstat(cache.Fd(), &locked) != 0 || fileOps().fstat(m_nDirFd, &watched) != 0 ||
      !SameFile(locked, watched)) {
    log.traceMAX(__LINE__, "The cache directory was replaced");
    Start(cache, nowNs);
    return;
  }
  // Under the lock nothing is appended half: a part entry now is damage.
  ReadTails(nowNs, interest);
  for (CHeld& held : m_held) {
    struct stat st {};
    if (fileOps().fstat(held.m_fd, &st) == 0 && held.m_nOffset < st.st_size) {
      held.m_nOffset = st.st_size;
      Unknown(nowNs);
    }
  }
  ReadRemoved(nowNs, interest);
  struct stat current {};
  if (fileOps().statAt(cache.Fd(), CUseCache::kUsageEnded, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      !IsHeld(current)) {
    // Made while no news came: others may have come and gone as well.
    Unknown(nowNs);
    Hold(nowNs);
    if (!m_held.empty()) ReadTail(m_held.back(), nowNs, interest);
  }
}

void CUseWatchLedger::NoteTaken(CUseOpenings const& openings, long long nowNs,
                                Interest const& interest) {
  for (CUseOpening const& o : openings) {
    if (!o.m_bTaken || (interest && !interest(o.m_key, true))) continue;
    Note(o.m_key, {o.m_nStart, o.m_nStart}, false, nowNs);
  }
}

void CUseWatchLedger::DiscardNews() {
  ReadInotify(m_nInotify, [](inotify_event const&) {});
}

void CUseWatchLedger::EndSession(CUseCache& cache) {
  if (m_nInotify < 0) return;
  DiscardNews();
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

void CUseWatchLedger::ForgetOld(long long nowNs) {
  long long horizon = nowNs - kMemoryNs;
  for (auto it = m_mapOthers.begin(); it != m_mapOthers.end();) {
    auto& sightings = it->second;
    sightings.erase(std::remove_if(sightings.begin(), sightings.end(),
                                   [&](CSighting const& s) { return s.m_nLearntNs < horizon; }),
                    sightings.end());
    it = sightings.empty() ? m_mapOthers.erase(it) : std::next(it);
  }
  m_nUnknownUntilNs = std::max(m_nUnknownUntilNs, horizon);
  m_nStartsUnknownUntilNs = std::max(m_nStartsUnknownUntilNs, horizon);
  m_nForgetAtNs = nowNs + kForgetEveryNs;
}

CUseOthersView CUseWatchLedger::Others(CUseUsageKey const& key, unsigned long long since,
                                       long long sinceNs) const {
  CUseOthersView v;
  v.m_bUnknown = sinceNs < m_nUnknownUntilNs;
  v.m_bStartsUnknown = sinceNs < m_nStartsUnknownUntilNs;
  v.m_bUsageReplaced = m_nUsageReplacedNs >= sinceNs;
  auto found = m_mapOthers.find(key);
  if (found == m_mapOthers.end()) return v;
  for (CSighting const& s : found->second) {
    if (s.m_ts.m_nEndTime + kStampSlack < since) continue;  // an earlier process's
    if (v.m_nFirstStart == 0 || s.m_ts.m_nStartTime < v.m_nFirstStart) {
      v.m_nFirstStart = s.m_ts.m_nStartTime;
    }
    if (s.m_bEnded) {
      v.m_bEnded = true;
      v.m_nLastEnd = std::max(v.m_nLastEnd, s.m_ts.m_nEndTime);
    }
  }
  return v;
}
