// runtally-watch's run: the start, the loop that waits for captures, signals
// and timers, and the snapshots whose results the watcher takes over.
#include "UseWatcher.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <utility>

#include "Process.h"
#include "UseLogger.h"

namespace {

constexpr long long kMsNs = 1000000LL;
constexpr long long kSecondNs = 1000 * kMsNs;
// A snapshot that failed is tried again after this.
constexpr long long kRetryNs = 10 * kSecondNs;
constexpr long long kAccountEveryNs = 60 * kSecondNs;
constexpr long long kTakeEveryNs = 20 * kMsNs;
// Each metered process's image is looked at every so many flush intervals:
// it may have execed a program no signature names, which no event tells.
constexpr long long kLookEveryFlushes = 10;

bool SameSignatures(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A pidfd for each process watched: as many as the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

long long WatchNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * kSecondNs + t.tv_nsec;
}

eUseResult RunWatcher(CUseWatchOptions const& options, int signalFd) {
  CUseWatcher watcher(options);
  return watcher.Run(signalFd);
}

CUseWatcher::CUseWatcher(CUseWatchOptions options) : m_options(std::move(options)) {
  Configure(m_matcher);
  m_pScaner.reset(new CUseProcessScaner(nullptr, nullptr));
}

CUseWatcher::~CUseWatcher() { m_matcher.m_pSignatureIndex = nullptr; }

void CUseWatcher::Configure(CUseScanner& scanner) const {
  scanner.m_strExploiter = m_options.m_strExploiter;
  scanner.m_strCacheDir = m_options.m_strCacheDir;
  scanner.m_strCpuThreshold = m_options.m_strCpuThreshold;
}

eUseResult CUseWatcher::Start() {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Start");
  // The kernel's part is tried first: without it nothing is written.
  std::string error;
  if (m_capture.Open(error) != 0) {
    log.traceMID(__LINE__, "%s", error.c_str());
    return eUsePrerequisiteFail;
  }
  RaiseDescriptorLimit();
  eUseResult rc = Baseline();
  if (rc != eUseOk) return rc;
  if (!m_capture.Start(&m_notify)) {
    log.traceMID(__LINE__, "Starting the capture thread failed errno=%d", errno);
    return eUseErrInternal;
  }
  // The capture thread keeps the priority the program started with: a
  // metered exec waits for it. The rest of the work is the watcher's own.
  Process::setCurrentProcessPriorityByName(m_options.m_strPriority);
  LoadSignatures(m_matcher);
  if ((rc = Snapshot("start")) != eUseOk) return rc;
  long long now = WatchNowNs();
  m_nNextTickNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextRewriteNs = now + m_options.m_nRewriteSeconds * kSecondNs;
  m_nNextAccountNs = now + kAccountEveryNs;
  m_notify.Send("READY=1\nSTATUS=Watching; no run recorded yet");
  return eUseOk;
}

// One session before anything is heard: the directory is checked, locked
// and repaired like any mode's, the ledger starts from it, and the
// signatures are read.
eUseResult CUseWatcher::Baseline() {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Baseline");
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) return rc;
  if ((rc = scanner.LoadSignatures()) != eUseOk) return rc;
  m_matcher.m_lstSignatures = scanner.m_lstSignatures;
  m_matcher.m_eSigType = scanner.m_eSigType;
  if (!m_ledger.Start(cache, WatchNowNs())) return eUsePrerequisiteFail;
  return eUseOk;
}

// The signatures captures are matched with, and the files the capture
// marks: every executable and jar signature's name for its execs (either
// kind matches either kind of entry), and with jars listed, the names of
// jars for their opens.
void CUseWatcher::LoadSignatures(CUseScanner const& from) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::LoadSignatures");
  m_matcher.m_pSignatureIndex = nullptr;
  m_pIndex.reset();
  if (&from != &m_matcher) {
    m_matcher.m_lstSignatures = from.m_lstSignatures;
    m_matcher.m_eSigType = from.m_eSigType;
  }
  m_pIndex.reset(new CUseSignatureIndex(m_matcher.m_lstSignatures));
  m_matcher.m_pSignatureIndex = m_pIndex.get();
  static String const kJar(L".jar");
  std::map<std::string, unsigned> names;
  for (CUseSignature const& sig : m_matcher.m_lstSignatures) {
    if (sig.m_eType != eSigExecutable && sig.m_eType != eSigJarFile) continue;
    unsigned& want = names[static_cast<char const*>(sig.m_strName)];
    want |= CUseWatchMarks::eExec;
    if (JarsWanted() && sig.m_strName.endsWith(kJar)) want |= CUseWatchMarks::eOpen;
  }
  m_capture.SetSignatures(std::move(names), JarsWanted());
  for (auto const& failure : m_capture.TakeMarkFailures()) {
    log.traceMID(__LINE__, "Marking '%s' failed errno=%d: its runs are not seen",
                 failure.first.c_str(), failure.second);
  }
}

bool CUseWatcher::SignaturesChanged() {
  String path = m_matcher.CacheGetFileSignatures().getPath();
  struct stat now {};
  if (lstat(static_cast<char const*>(path), &now) != 0) now = {};
  return !m_bSignaturesKnown || !SameSignatures(now, m_signaturesFile);
}

// An ordinary snapshot, in a scanner of its own, after everything the
// watcher knows is written; what it found alive and matched is then what
// the watcher meters, with the signatures it loaded.
eUseResult CUseWatcher::Snapshot(char const* why) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Snapshot", "%s", why);
  m_nNotBeforeNs = WatchNowNs() + kRetryNs;  // unless it succeeds
  ReadEvents();
  // What the snapshot cannot know of is written first; it rewrites the rest.
  eUseResult rc = Unwritten() ? Flush(eEverything) : eUseOk;
  if (rc != eUseOk) return rc;
  String path = m_matcher.CacheGetFileSignatures().getPath();
  struct stat before {};
  if (lstat(static_cast<char const*>(path), &before) != 0) before = {};
  CUseScanner scanner;
  Configure(scanner);
  std::list<CUseProcInfo> listed;
  scanner.m_pListed = &listed;
  rc = scanner.ProcessSnapshot();
  m_nSnapshotEndNs = WatchNowNs();
  if (rc == eUseCacheFileSignaturesDontExist) {
    // Cleaned: nothing is metered until a setup stores signatures again.
    log.traceMID(__LINE__, "No signatures: nothing is metered until setup runs again");
    LoadSignatures(CUseScanner());
    for (auto const& proc : m_mapProcs) {
      if (proc.second.m_nProcess != 0) m_capture.Untrack(proc.second.m_nProcess);
    }
    m_mapProcs.clear();
    m_mapRunning.clear();
    m_signaturesFile = before;
    m_bSignaturesKnown = true;
    m_bResync = false;
    return rc;
  }
  if (rc != eUseOk) return Failed(log, __LINE__, "Snapshot", rc);
  LoadSignatures(scanner);
  m_signaturesFile = before;
  m_bSignaturesKnown = true;
  Adopt(scanner, listed);
  m_bResync = false;
  long long now = WatchNowNs();
  // Losses right after a resynchronisation wait for the next one.
  m_nNotBeforeNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextSnapshotNs =
      m_options.m_nEverySeconds > 0 ? now + m_options.m_nEverySeconds * kSecondNs : LLONG_MAX;
  return eUseOk;
}

// The snapshot's open records belong to processes it saw alive: those are
// metered now, each record in usage.dat as the snapshot left it; a run it
// no longer saw, it ended, unless the process was ending (its exit then
// ends the run). A process the watcher did not know of yet is watched from
// now on, if it still runs what the snapshot listed.
void CUseWatcher::Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed) {
  long long now = WatchNowNs();
  // The executables of the metered processes the watcher does not know yet
  // (a process's first entry is its executable).
  std::unordered_map<int, std::string> exes;
  for (auto const& record : scanner.m_mapUsage) {
    auto pid = static_cast<int>(record.first.m_nPid);
    if (m_mapProcs.count(pid) == 0) exes.emplace(pid, std::string());
  }
  for (CUseProcInfo const& e : listed) {
    auto wanted = exes.find(static_cast<int>(e.m_nPid));
    if (wanted != exes.end() && wanted->second.empty()) {
      wanted->second = static_cast<char const*>(e.m_strPath);
    }
  }
  listed.clear();
  Runs runs;
  for (auto const& record : scanner.m_mapUsage) {
    CUseRunKey key = m_keys.Add(record.first);
    CRun& run = runs[key];
    auto known = m_mapRunning.find(key);
    run = known != m_mapRunning.end() ? known->second : CRun{key, record.second.m_nStartTime};
    run.m_nSeen = std::max(run.m_nSeen, record.second.m_nEndTime);
    run.m_bInCache = true;
    run.m_nKnownNs = now;
  }
  // A run the snapshot did not see, whose process is ending: its exit is on
  // the way, and the part after the snapshot's last sighting with it.
  for (auto const& running : m_mapRunning) {
    if (runs.count(running.first) == 0 && !RunsItsImage(static_cast<int>(running.first.m_nPid))) {
      runs.insert(running);
    }
  }
  m_mapRunning.swap(runs);
  scanner.m_mapUsage.clear();
  // Processes whose runs all ended in the snapshot are metered no longer.
  std::vector<int> gone;
  for (auto const& proc : m_mapProcs) {
    auto left = RunsOf(proc.first);
    if (left.first == left.second) gone.push_back(proc.first);
  }
  for (int pid : gone) Forget(pid);
  // The new ones, a few at a time, so no metered exec waits long for them.
  constexpr size_t kTrackAtOnce = 256;
  std::vector<std::pair<int, std::string>> track;
  for (auto const& running : m_mapRunning) {
    int pid = static_cast<int>(running.first.m_nPid);
    if (m_mapProcs.count(pid) != 0 || exes.count(pid) == 0) continue;
    m_mapProcs[pid].m_strExe = exes[pid];
    track.emplace_back(pid, exes[pid]);
    if (track.size() == kTrackAtOnce) TrackAll(track);
  }
  TrackAll(track);
}

void CUseWatcher::TrackAll(std::vector<std::pair<int, std::string>>& track) {
  std::vector<unsigned long long> numbers = m_capture.Track(track);
  for (size_t i = 0; i < track.size() && i < numbers.size(); ++i) {
    // 0: gone or another already, found so by the next look at the images.
    m_mapProcs[track[i].first].m_nProcess = numbers[i];
  }
  track.clear();
}

void CUseWatcher::ReadEvents() {
  unsigned long long lost = 0;
  m_capture.Take(m_captured, lost);
  for (CUseCaptured const& c : m_captured) {
    switch (c.m_eKind) {
      case CUseCaptured::eExec:
      case CUseCaptured::eOpen:
        OnCapture(c);
        break;
      case CUseCaptured::eExit:
        OnExit(c);
        break;
    }
  }
  if (lost != 0) {
    m_nLost += lost;
    if (!m_bResync) {
      CUseLogger log(__LINE__, __FILE__, "CUseWatcher::ReadEvents");
      log.traceMID(__LINE__, "Events were lost: resynchronising with a snapshot");
    }
    m_bResync = true;
  }
}

void CUseWatcher::Account(bool final) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Account");
  if (m_nDropped != m_nDroppedTraced) {
    log.traceMIN(__LINE__,
                 "Warning! %llu ended runs dropped: the cache could not be written and %zu wait",
                 m_nDropped - m_nDroppedTraced, m_ended.size());
    m_nDroppedTraced = m_nDropped;
  }
  std::string status = "STATUS=" + std::to_string(m_nRecorded) + " runs recorded, " +
                       std::to_string(m_nDropped + m_nUnknown) + " missed, " +
                       std::to_string(m_nLost) + " events lost, " +
                       std::to_string(m_nFailedFlushes) + " flushes failed";
  m_notify.Send(status);
  if (final) {
    log.traceMID(__LINE__,
                 "%llu execs, %llu jar opens and %llu exits seen; %llu runs recorded, %llu "
                 "dropped, %llu left unrecorded, %llu events lost, %llu flushes failed",
                 m_nExecs, m_nOpens, m_nExits, m_nRecorded, m_nDropped, m_nUnknown, m_nLost,
                 m_nFailedFlushes);
  }
}

void CUseWatcher::Tick(long long nowNs) {
  m_nNextTickNs = nowNs + m_options.m_nFlushMs * kMsNs;
  // A user made since the last tick gets a name.
  m_pScaner.reset(new CUseProcessScaner(nullptr, nullptr));
  if (nowNs >= m_nNotBeforeNs && SignaturesChanged()) {
    CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Tick");
    log.traceMID(__LINE__, "The signatures changed: running a snapshot");
    Snapshot("new signatures");
  } else if (nowNs >= m_nNotBeforeNs && nowNs >= m_nNextSnapshotNs) {
    Snapshot("periodic");
  }
  ReadEvents();
  if (nowNs >= m_nNextLookNs) {
    LookAtImages();
    m_nNextLookNs = nowNs + kLookEveryFlushes * m_options.m_nFlushMs * kMsNs;
  }
  if (RewriteDue(nowNs)) {
    if (Flush(eRewrite) == eUseOk) {
      m_nNextRewriteNs = nowNs + m_options.m_nRewriteSeconds * kSecondNs;
    }
  } else if (std::any_of(m_ended.begin(), m_ended.end(),
                         [](CRun const& run) { return !run.m_bInCache; })) {
    Flush(eAppend);
  }
  if (nowNs >= m_nNextAccountNs) {
    m_nNextAccountNs = nowNs + kAccountEveryNs;
    Account(false);
  }
}

long long CUseWatcher::Timeout(long long nowNs) const {
  long long until = m_nNextTickNs;
  if (m_bResync) until = std::min(until, m_nNotBeforeNs);
  if (until <= nowNs) return 0;
  return (until - nowNs + kMsNs - 1) / kMsNs;
}

eUseResult CUseWatcher::Run(int signalFd) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Run");
  eUseResult rc = Start();
  if (rc != eUseOk) return rc;
  log.traceMID(__LINE__, "Watching the execs of %zu signatures for '%s'",
               m_matcher.m_lstSignatures.size(),
               static_cast<char const*>(m_options.m_strExploiter));
  for (;;) {
    long long now = WatchNowNs();
    // The capture thread has read what cannot wait; the rest is taken in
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
    if (ready > 0 && fds[1].revents != 0) {
      ReadEvents();  // the runs the news may be about
      m_ledger.Take(
          now, [this](CUseUsageKey const& key, bool open) { return Interesting(key, open); },
          Unwritten());
      TakeEndings();
    }
    if (now >= m_nNextTakeNs && (batching || (ready > 0 && fds[0].revents != 0))) {
      ReadEvents();
      m_nNextTakeNs = m_captured.empty() ? 0 : now + kTakeEveryNs;
    }
    if (m_bResync && now >= m_nNotBeforeNs) Snapshot("events were lost");
    if (now >= m_nNextTickNs) Tick(now);
  }
  m_notify.Send("STOPPING=1");
  // Metered execs wait for the capture thread: it goes first, its group
  // with it, so none waits for the last flush.
  m_capture.Stop();
  ReadEvents();
  rc = Flush(eEverything);
  Account(true);
  return rc;
}
