// runtally-watch's run: the start, the loop that waits for events, signals
// and timers, and the snapshots whose results the watcher takes over.
#include "UseWatch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "UseCache.h"
#include "UseLogger.h"

namespace {

constexpr long long kMsNs = 1000000LL;
constexpr long long kSecondNs = 1000 * kMsNs;
// A snapshot that failed is tried again after this.
constexpr long long kRetryNs = 10 * kSecondNs;
constexpr long long kAccountEveryNs = 60 * kSecondNs;
constexpr long long kTakeEveryNs = 20 * kMsNs;

bool SameSignatures(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

long long WatchNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * kSecondNs + t.tv_nsec;
}

CUseWatcher::CUseWatcher(CUseWatchOptions options)
    : m_options(std::move(options)),
      m_events(m_options.m_nReceiveBuffer),
      m_capture(m_events, m_options.m_strProcRoot) {
  Configure(m_matcher);
  m_pScaner.reset(new CUseProcessScaner(nullptr, nullptr, m_options.m_strProcRoot));
}

CUseWatcher::~CUseWatcher() { m_matcher.m_pSignatureIndex = nullptr; }

void CUseWatcher::Configure(CUseScanner& scanner) const {
  scanner.m_strExploiter = m_options.m_strExploiter;
  scanner.m_strCacheDir = m_options.m_strCacheDir;
  scanner.m_strCpuThreshold = m_options.m_strCpuThreshold;
  scanner.m_strProcRoot = m_options.m_strProcRoot;
}

eUseResult CUseWatcher::Start() {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Start");
  // The events are tried first: without them nothing is written. They are
  // heard for good only after the baseline, so that the ledger knows what
  // other runs did from the first event on.
  if (m_events.Open() != 0) {
    log.traceMID(__LINE__, "%s", m_events.Error().c_str());
    return eUsePrerequisiteFail;
  }
  m_events.Close();
  eUseResult rc = Baseline();
  if (rc != eUseOk) return rc;
  if (m_events.Open() != 0) {
    log.traceMID(__LINE__, "%s", m_events.Error().c_str());
    return eUsePrerequisiteFail;
  }
  m_nReceiveBuffer = m_events.ReceiveBuffer();
  if (!m_capture.Start()) {
    log.traceMID(__LINE__, "Starting the events thread failed errno=%d", errno);
    return eUseErrInternal;
  }
  if ((rc = Snapshot("start")) != eUseOk) return rc;
  long long now = WatchNowNs();
  m_nNextTickNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextAccountNs = now + kAccountEveryNs;
  return eUseOk;
}

// One session before anything is heard: the directory is checked, locked
// and repaired like any mode's, the ledger starts from it, and the
// signatures are known to the events thread from the first event on.
eUseResult CUseWatcher::Baseline() {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Baseline");
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) return rc;
  if ((rc = scanner.LoadSignatures()) != eUseOk) return rc;
  LoadSignatures(scanner);
  if (!m_ledger.Start(cache, WatchNowNs())) return eUsePrerequisiteFail;
  return eUseOk;
}

void CUseWatcher::LoadSignatures(CUseScanner const& from) {
  m_matcher.m_pSignatureIndex = nullptr;
  m_pIndex.reset();
  m_matcher.m_lstSignatures = from.m_lstSignatures;
  m_matcher.m_eSigType = from.m_eSigType;
  m_pIndex.reset(new CUseSignatureIndex(m_matcher.m_lstSignatures));
  m_matcher.m_pSignatureIndex = m_pIndex.get();
  auto names = std::make_shared<std::unordered_set<std::string>>();
  for (CUseSignature const& sig : m_matcher.m_lstSignatures) {
    if (sig.m_eType == eSigExecutable || sig.m_eType == eSigJarFile) {
      names->insert(static_cast<char const*>(sig.m_strName));
    }
  }
  m_capture.SetNames(std::move(names));
}

bool CUseWatcher::SignaturesChanged() {
  String path = m_matcher.CacheGetFileSignatures().getPath();
  struct stat now {};
  if (lstat(static_cast<char const*>(path), &now) != 0) now = {};
  if (m_bSignaturesKnown && SameSignatures(now, m_signaturesFile)) return false;
  return true;
}

// An ordinary snapshot, in a scanner of its own; what it found alive and
// matched is then what the watcher tracks, with the signatures it loaded.
eUseResult CUseWatcher::Snapshot(char const* why) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Snapshot", "%s", why);
  m_nNotBeforeNs = WatchNowNs() + kRetryNs;  // unless it succeeds
  ReadEvents();
  eUseResult rc = Flush();  // so the snapshot sees what the watcher knows
  if (rc != eUseOk) return rc;
  String path = m_matcher.CacheGetFileSignatures().getPath();
  struct stat before {};
  if (lstat(static_cast<char const*>(path), &before) != 0) before = {};
  CUseScanner scanner;
  Configure(scanner);
  std::list<CUseProcInfo> listed;
  scanner.m_pListed = &listed;
  long long startNs = WatchNowNs();
  rc = scanner.ProcessSnapshot();
  if (rc == eUseCacheFileSignaturesDontExist) {
    // Cleaned: nothing is metered until a setup stores signatures again.
    log.traceMID(__LINE__, "No signatures: nothing is metered until setup runs again");
    LoadSignatures(CUseScanner());
    m_mapProcs.clear();
    m_signaturesFile = before;
    m_bSignaturesKnown = true;
    m_bResync = false;
    return rc;
  }
  if (rc != eUseOk) return Failed(log, __LINE__, "Snapshot", rc);
  LoadSignatures(scanner);
  m_signaturesFile = before;
  m_bSignaturesKnown = true;
  Adopt(scanner, listed, startNs);
  m_bResync = false;
  long long now = WatchNowNs();
  // Losses right after a resynchronisation wait for the next one.
  m_nNotBeforeNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextSnapshotNs =
      m_options.m_nEverySeconds > 0 ? now + m_options.m_nEverySeconds * kSecondNs : LLONG_MAX;
  return eUseOk;
}

// The snapshot's open records belong to processes it saw alive: those are
// tracked now, each record's end its last sighting. Processes still young
// enough to turn out JVMs keep being looked at; JVMs it found are looked at
// again in a while. Events from before `startNs` are older than what the
// snapshot saw of these processes.
void CUseWatcher::Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed, long long startNs) {
  long long now = WatchNowNs();
  std::unordered_map<int, CProc> procs;
  for (auto const& record : scanner.m_mapUsage) {
    CProc& proc = procs[static_cast<int>(record.first.m_nPid)];
    proc.m_mapKeys[record.first] = record.second.m_nEndTime;
    proc.m_nSinceNs = startNs;
  }
  std::set<int> alive;
  for (CUseProcInfo const& e : listed) {
    int pid = static_cast<int>(e.m_nPid);
    alive.insert(pid);
    if (!JarsWanted() || !e.m_bJava || procs[pid].m_bLooking) continue;
    CProc& proc = procs[pid];
    proc.m_bJava = proc.m_bLooking = true;
    proc.m_nSinceNs = startNs;
    LookSoon(pid, proc, now);
  }
  if (JarsWanted()) {
    for (auto& known : m_mapProcs) {
      CProc const& old = known.second;
      if (!old.m_bLooking || old.m_bJava || alive.count(known.first) == 0) continue;
      CProc& proc = procs[known.first];
      if (proc.m_bJava) continue;
      proc.m_bLooking = true;
      proc.m_nLooks = old.m_nLooks;
      proc.m_nNextLookNs = old.m_nNextLookNs;
      proc.m_nSinceNs = old.m_nSinceNs;
    }
  }
  m_mapProcs.swap(procs);
  m_looks = {};
  for (auto const& known : m_mapProcs) {
    if (known.second.m_bLooking) m_looks.push({known.second.m_nNextLookNs, known.first});
  }
}

void CUseWatcher::ReadEvents() {
  bool lost = false;
  std::string error;
  m_capture.Take(m_captured, lost, error);
  if (!error.empty()) {
    CUseLogger log(__LINE__, __FILE__, "CUseWatcher::ReadEvents");
    log.traceMID(__LINE__, "%s: subscribing again", error.c_str());
  }
  for (CUseCaptured const& event : m_captured) {
    if (event.m_event.m_eKind == CUseProcEvent::eExec) {
      OnExec(event);
    } else {
      OnExit(event);
    }
  }
  if (lost) {
    ++m_nOverruns;
    if (!m_bResync) {
      CUseLogger log(__LINE__, __FILE__, "CUseWatcher::ReadEvents");
      log.traceMID(__LINE__, "Process events were lost: resynchronising with a snapshot");
    }
    m_bResync = true;
  }
}

void CUseWatcher::Tick(long long nowNs) {
  m_nNextTickNs = nowNs + m_options.m_nFlushMs * kMsNs;
  // A user made since the last tick gets a name; parents are read again.
  m_pScaner.reset(new CUseProcessScaner(nullptr, nullptr, m_options.m_strProcRoot));
  m_mapParents.clear();
  if (nowNs >= m_nNotBeforeNs && SignaturesChanged()) {
    CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Tick");
    log.traceMID(__LINE__, "The signatures changed: running a snapshot");
    Snapshot("new signatures");
  } else if (nowNs >= m_nNotBeforeNs && nowNs >= m_nNextSnapshotNs) {
    Snapshot("periodic");
  }
  ReadEvents();
  if (!m_pending.empty()) Flush();
  if (nowNs >= m_nNextAccountNs) {
    m_nNextAccountNs = nowNs + kAccountEveryNs;
    if (m_nMisses != m_nMissesTraced) {
      CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Tick");
      log.traceMID(__LINE__, "%llu processes ended before their executable could be read",
                   m_nMisses - m_nMissesTraced);
      m_nMissesTraced = m_nMisses;
    }
  }
}

long long CUseWatcher::Timeout(long long nowNs) const {
  long long until = m_nNextTickNs;
  if (!m_looks.empty()) until = std::min(until, m_looks.top().first);
  if (m_bResync) until = std::min(until, m_nNotBeforeNs);
  if (until <= nowNs) return 0;
  return (until - nowNs + kMsNs - 1) / kMsNs;
}

eUseResult CUseWatcher::Run(int signalFd) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Run");
  eUseResult rc = Start();
  if (rc != eUseOk) return rc;
  log.traceMID(__LINE__, "Watching process events for '%s' (receive buffer %d bytes)",
               static_cast<char const*>(m_options.m_strExploiter), m_nReceiveBuffer);
  for (;;) {
    long long now = WatchNowNs();
    // The events thread has read what cannot wait; the rest is taken in
    // batches, so a storm costs this thread few wake-ups.
    bool batching = now < m_nNextTakeNs;
    pollfd fds[3] = {{batching ? -1 : m_capture.Fd(), POLLIN, 0},
                     {m_ledger.Fd(), POLLIN, 0},
                     {signalFd, POLLIN, 0}};
    long long timeout = Timeout(now);
    if (batching) timeout = std::min(timeout, (m_nNextTakeNs - now + kMsNs - 1) / kMsNs);
    int ready = poll(fds, 3, static_cast<int>(std::min<long long>(timeout, 60000)));
    if (ready < 0 && errno != EINTR) {
      log.traceMID(__LINE__, "poll failed errno=%d", errno);
      break;
    }
    if (ready > 0 && fds[2].revents != 0) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == sizeof info) {
        log.traceMID(__LINE__, "Signal %u: writing what is pending and ending",
                     static_cast<unsigned>(info.ssi_signo));
      }
      break;
    }
    now = WatchNowNs();
    if (ready > 0 && fds[1].revents != 0) m_ledger.Take(now);
    if (now >= m_nNextTakeNs && (batching || (ready > 0 && fds[0].revents != 0))) {
      ReadEvents();
      m_nNextTakeNs = m_captured.empty() ? 0 : now + kTakeEveryNs;
    }
    if (m_bResync && now >= m_nNotBeforeNs) Snapshot("events were lost");
    while (!m_looks.empty() && m_looks.top().first <= now) {
      Due due = m_looks.top();
      m_looks.pop();
      auto found = m_mapProcs.find(due.second);
      if (found == m_mapProcs.end() || !found->second.m_bLooking ||
          found->second.m_nNextLookNs != due.first) {
        continue;  // ended, or looked at again since
      }
      Look(due.second, now);
    }
    if (now >= m_nNextTickNs) Tick(now);
  }
  m_capture.Stop();
  ReadEvents();
  rc = Flush();
  log.traceMID(__LINE__,
               "%llu execs and %llu exits seen; %llu executables unread, %llu overruns, %llu "
               "usages left unrecorded",
               m_nExecs, m_nExits, m_nMisses, m_nOverruns, m_nUnknown);
  return rc;
}
