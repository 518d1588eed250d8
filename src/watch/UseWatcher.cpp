// runtally-watch's run: the start, the loop that waits for captures, signals
// and timers, and the snapshots whose results the watcher takes over.
#include "UseWatcher.h"

#include <malloc.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "Clock.h"
#include "Process.h"
#include "UseLogger.h"
#include "UseProcLinks.h"
#include "UseScanner.h"
#include "UseWatchSignatures.h"

namespace {

constexpr long long kMsNs = 1000000LL;
constexpr long long kSecondNs = 1000 * kMsNs;
// A snapshot that failed is tried again after this.
constexpr long long kRetryNs = 10 * kSecondNs;
constexpr long long kAccountEveryNs = 60 * kSecondNs;
constexpr long long kTakeEveryNs = 20 * kMsNs;
// Each metered process's image is looked at every so many flush intervals:
// it may have execed a program no signature names, which no capture tells.
constexpr long long kLookEveryFlushes = 10;
// Adopted processes are handed to the capture a few at a time, so that no
// metered exec waits long for it.
constexpr size_t kTrackAtOnce = 256;

bool SameSignatures(struct stat const& a, struct stat const& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

unsigned long long WallNow() { return static_cast<unsigned long long>(::time(nullptr)); }

}  // namespace

eUseResult RunWatcher(CUseWatchOptions const& options, int signalFd) {
  CUseWatcher watcher(options);
  return watcher.Run(signalFd);
}

CUseWatcher::CUseWatcher(CUseWatchOptions options)
    : m_options(std::move(options)),
      m_store(m_options),
      m_runs(static_cast<size_t>(m_options.m_nMaxWaiting)),
      m_exeOf(ExeOf) {}

eUseResult CUseWatcher::Start() {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Start");
  // The kernel's part is tried first: without it nothing is written.
  std::string error;
  if (m_capture.Open(error) != 0) {
    log.traceMID(__LINE__, "%s", error.c_str());
    return eUsePrerequisiteFail;
  }
  log.traceMID(__LINE__, "%s", m_capture.Describe().c_str());
  // Loading parsed the kernel's type information, megabytes freed since:
  // they go back to the system rather than stay in the heap for years.
  malloc_trim(0);
  std::list<CUseSignature> signatures;
  eSigType type = eSigNone;
  eUseResult rc = m_store.Start(signatures, type);
  if (rc != eUseOk) return rc;
  m_matcher.SetSignatures(signatures, type);
  if (!m_capture.Start(&m_notify)) {
    log.traceMID(__LINE__, "Starting the capture thread failed errno=%d", errno);
    return eUseErrInternal;
  }
  // The capture's thread keeps the priority the program started with, so
  // the kernel's ring is drained on time on a busy host. The rest of the
  // work is the watcher's own.
  Process::setCurrentProcessPriorityByName(m_options.m_strPriority);
  SetSignatures(signatures, type);
  if ((rc = Snapshot("start")) != eUseOk) return rc;
  long long now = MonotonicNs();
  m_nNextTickNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextRewriteNs = now + m_options.m_nRewriteSeconds * kSecondNs;
  m_nNextAccountNs = now + kAccountEveryNs;
  m_notify.Send("READY=1\nSTATUS=Watching; no run recorded yet");
  return eUseOk;
}

// What captures are matched with, and what the capture hears: every
// executable and jar signature's name for its execs (either kind matches
// either kind of entry), and with jars listed, the names of jars for their
// opens.
void CUseWatcher::SetSignatures(std::list<CUseSignature> signatures, eSigType type) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::SetSignatures");
  m_matcher.SetSignatures(std::move(signatures), type);
  CUseWatchNames names = WatchNames(m_matcher.Signatures(), m_matcher.JarsWanted());
  if (!m_capture.SetSignatures(names.m_execs, names.m_jars)) {
    log.traceMID(__LINE__,
                 "Not every signature's name fits the kernel capture's table: "
                 "some runs are not seen");
  }
  if (m_matcher.JarsWanted()) m_capture.SetJarRoots(m_matcher.Containers().Roots());
  for (std::string const& warning : SignatureWarnings(m_matcher.Signatures())) {
    log.traceMIN(__LINE__, "%s", warning.c_str());
  }
}

struct stat CUseWatcher::SignaturesFile() const {
  CUseScanner scanner;
  m_store.Configure(scanner);
  String path = scanner.CacheGetFileSignatures().getPath();
  struct stat now {};
  if (lstat(static_cast<char const*>(path), &now) != 0) now = {};
  return now;
}

bool CUseWatcher::SignaturesChanged() const {
  return !m_bSignaturesKnown || !SameSignatures(SignaturesFile(), m_signaturesFile);
}

eUseResult CUseWatcher::Flush(CUseWatchStore::eFlush what) {
  return m_store.Flush(what, m_runs, m_nSnapshotEndNs, [this] { TakeCaptures(); });
}

// An ordinary snapshot, in a scanner of its own, after everything the
// watcher knows is written; what it found alive and matched is then what
// the watcher meters, with the signatures it loaded.
eUseResult CUseWatcher::Snapshot(char const* why) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Snapshot", "%s", why);
  m_nNotBeforeNs = MonotonicNs() + kRetryNs;  // unless it succeeds
  TakeCaptures();
  // What the snapshot cannot know of is written first; it rewrites the rest.
  eUseResult rc = m_runs.Unwritten() ? Flush(CUseWatchStore::eEverything) : eUseOk;
  if (rc != eUseOk) return rc;
  struct stat before = SignaturesFile();
  CUseScanner scanner;
  m_store.Configure(scanner);
  std::list<CUseProcInfo> listed;
  scanner.m_pListed = &listed;
  rc = scanner.ProcessSnapshot();
  m_nSnapshotEndNs = MonotonicNs();
  m_signaturesFile = before;
  m_bSignaturesKnown = true;
  if (rc == eUseCacheFileSignaturesDontExist) {
    // Cleaned: nothing is metered until a setup stores signatures again.
    log.traceMID(__LINE__, "No signatures: nothing is metered until setup runs again");
    SetSignatures({}, eSigNone);
    m_runs.StopMetering();
    ReleaseProcesses();
    m_bResync = false;
    return rc;
  }
  if (rc != eUseOk) return Failed(log, __LINE__, "Snapshot", rc);
  SetSignatures(scanner.m_lstSignatures, scanner.m_eSigType);
  Adopt(scanner, listed);
  m_bResync = false;
  long long now = MonotonicNs();
  // Losses right after a resynchronisation wait for the next one.
  m_nNotBeforeNs = now + m_options.m_nFlushMs * kMsNs;
  m_nNextSnapshotNs =
      m_options.m_nEverySeconds > 0 ? now + m_options.m_nEverySeconds * kSecondNs : LLONG_MAX;
  return eUseOk;
}

// The snapshot's open records belong to processes it saw alive: those are
// metered now, each record in usage.dat as the snapshot left it. A process
// the watcher did not know of yet is watched from now on, if it still runs
// what the snapshot listed (a process's first entry is its executable).
void CUseWatcher::Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed) {
  std::unordered_map<int, std::string> exes;
  for (auto const& record : scanner.m_mapUsage) {
    exes.emplace(static_cast<int>(record.first.m_nPid), std::string());
  }
  for (CUseProcInfo const& e : listed) {
    auto wanted = exes.find(static_cast<int>(e.m_nPid));
    if (wanted != exes.end() && wanted->second.empty()) {
      wanted->second = static_cast<char const*>(e.m_strPath);
    }
  }
  if (m_matcher.JarsWanted()) MarkJava(listed);
  Learn(listed);
  listed.clear();
  std::vector<std::pair<int, std::string>> fresh =
      m_runs.Adopt(scanner.m_mapUsage, exes, MonotonicNs(), m_exeOf);
  scanner.m_mapUsage.clear();
  ReleaseProcesses();
  for (size_t at = 0; at < fresh.size(); at += kTrackAtOnce) {
    auto end = fresh.begin() + static_cast<long>(std::min(fresh.size(), at + kTrackAtOnce));
    Track({fresh.begin() + static_cast<long>(at), end});
  }
}

// The processes a snapshot of its own adopted, by their start: their ends
// (and next execs) are told from now on, if each is still the process the
// snapshot listed.
void CUseWatcher::Track(std::vector<std::pair<int, std::string>> const& processes) {
  std::vector<std::pair<int, unsigned long long>> starts;
  for (auto const& process : processes) {
    starts.emplace_back(process.first, ProcessStart("/proc", process.first));
  }
  std::vector<bool> tracked = m_capture.Track(starts);
  for (size_t i = 0; i < starts.size() && i < tracked.size(); ++i) {
    // 0: gone or another already, found so by the next look at the images.
    m_runs.Tracked(starts[i].first, tracked[i] ? starts[i].second : 0);
  }
}

// The containers the snapshot's processes are in (their first entry is the
// process): their users are read through their roots, and their copies of
// the jars are heard.
void CUseWatcher::Learn(std::list<CUseProcInfo> const& listed) {
  CUseContainers& containers = m_matcher.Containers();
  unsigned long long last = 0;
  for (CUseProcInfo const& e : listed) {
    if (e.m_nPid == last) continue;
    last = e.m_nPid;
    containers.Learn(static_cast<int>(e.m_nPid));
  }
  UpdateJarRoots();
}

// The capture hears the jars' opens in the containers known now.
void CUseWatcher::UpdateJarRoots() {
  CUseContainers& containers = m_matcher.Containers();
  if (!containers.TakeChanged() || !m_matcher.JarsWanted()) return;
  m_capture.SetJarRoots(containers.Roots());
}

// JVMs that started before the watcher opened libjava.so unseen.
void CUseWatcher::MarkJava(std::list<CUseProcInfo> const& listed) {
  for (CUseProcInfo const& e : listed) {
    if (e.m_bJava) m_capture.MarkJava(static_cast<int>(e.m_nPid));
  }
}

void CUseWatcher::ReleaseProcesses() {
  for (auto const& released : m_runs.TakeReleased()) {
    m_capture.Untrack(released.first, released.second);
  }
}

// What the capture heard since the last call, into the runs; the openings
// of the runs that began, for snapshots to see.
void CUseWatcher::TakeCaptures() {
  unsigned long long lost = 0;
  m_captured.clear();
  m_capture.Take(m_captured, lost);
  std::vector<CUseRunKey> keys;
  for (CUseKernelEvent const& c : m_captured) {
    if (c.m_eKind == CUseKernelEvent::eExit) {
      ++m_nExits;
      m_runs.Exited(c.m_nPid, c.m_nProcess, static_cast<unsigned long long>(c.m_nWall));
      continue;
    }
    bool exec = c.m_eKind == CUseKernelEvent::eExec;
    ++(exec ? m_nExecs : m_nOpens);
    keys.clear();
    m_matcher.Match(c, m_runs.Keys(), keys);
    // The image as /proc shows it, for the looks that tell whether the
    // process still runs it (gone already: its exit comes).
    std::string exe = keys.empty() ? std::string() : ExeOf(c.m_nPid);
    m_runs.Began(c.m_nPid, c.m_nProcess, c.m_nProcess, exe, exec, keys,
                 static_cast<unsigned long long>(c.m_nWall), c.m_nNs);
  }
  ReleaseProcesses();
  UpdateJarRoots();
  m_store.JournalOpenings(m_runs);
  if (lost != 0) {
    m_nLost += lost;
    CUseLogger log(__LINE__, __FILE__, "CUseWatcher::TakeCaptures");
    log.traceMID(__LINE__, "%llu events were lost: resynchronising with a snapshot", lost);
    m_bResync = true;
  }
}

void CUseWatcher::Account(bool final) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Account");
  unsigned long long const dropped = m_runs.m_nDropped;
  if (dropped != m_nDroppedTraced) {
    log.traceMIN(__LINE__,
                 "Warning! %llu ended runs dropped: the cache could not be written (%s) and "
                 "%zu wait",
                 dropped - m_nDroppedTraced, m_store.m_strFailure.c_str(), m_runs.Ended().size());
    m_nDroppedTraced = dropped;
  }
  std::string status = "STATUS=" + std::to_string(m_runs.m_nRecorded) + " runs recorded, " +
                       std::to_string(dropped + m_runs.m_nUnknown) + " missed, " +
                       std::to_string(m_nLost) + " events lost, " +
                       std::to_string(m_store.m_nFailed) + " flushes failed";
  m_notify.Send(status);
  if (final) {
    log.traceMID(__LINE__,
                 "%llu execs, %llu jar opens and %llu exits seen; %llu runs recorded, %llu "
                 "dropped, %llu left unrecorded, %llu events lost, %llu flushes failed",
                 m_nExecs, m_nOpens, m_nExits, m_runs.m_nRecorded, dropped, m_runs.m_nUnknown,
                 m_nLost, m_store.m_nFailed);
  }
}

bool CUseWatcher::RewriteDue(long long nowNs) const {
  if (nowNs < m_nNextRewriteNs) return false;
  long long settle = m_options.m_nFlushMs * kMsNs;
  for (auto const& running : m_runs.RunningRuns()) {
    if (!running.second.m_bInCache && CUseWatchRuns::Settled(running.second, nowNs, settle)) {
      return true;
    }
  }
  return m_runs.EndedInCache();
}

void CUseWatcher::Tick(long long nowNs) {
  m_nNextTickNs = nowNs + m_options.m_nFlushMs * kMsNs;
  m_matcher.RenewUserNames();  // a user made since the last tick gets a name
  if (nowNs >= m_nNotBeforeNs && SignaturesChanged()) {
    CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Tick");
    log.traceMID(__LINE__, "The signatures changed: running a snapshot");
    if (Snapshot("new signatures") == eUseOk) {
      log.traceMID(__LINE__, "Watching the execs of %zu signatures for '%s'",
                   m_matcher.Signatures().size(),
                   static_cast<char const*>(m_options.m_strExploiter));
    }
  } else if (nowNs >= m_nNotBeforeNs && nowNs >= m_nNextSnapshotNs) {
    Snapshot("periodic");
  }
  TakeCaptures();
  if (nowNs >= m_nNextLookNs) {
    m_runs.LookAtImages(WallNow(), m_exeOf);
    ReleaseProcesses();
    m_matcher.Containers().Prune();
    UpdateJarRoots();
    m_nNextLookNs = nowNs + kLookEveryFlushes * m_options.m_nFlushMs * kMsNs;
  }
  if (RewriteDue(nowNs)) {
    if (Flush(CUseWatchStore::eRewrite) == eUseOk) {
      m_nNextRewriteNs = nowNs + m_options.m_nRewriteSeconds * kSecondNs;
    }
  } else if (std::any_of(m_runs.Ended().begin(), m_runs.Ended().end(),
                         [](CUseRun const& run) { return !run.m_bInCache; })) {
    Flush(CUseWatchStore::eAppend);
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
               m_matcher.Signatures().size(), static_cast<char const*>(m_options.m_strExploiter));
  for (;;) {
    long long now = MonotonicNs();
    // The capture thread has read what cannot wait; the rest is taken in
    // batches, so a storm costs this thread few wake-ups.
    bool batching = now < m_nNextTakeNs;
    pollfd fds[3] = {{batching ? -1 : m_capture.Fd(), POLLIN, 0},
                     {m_store.Fd(), POLLIN, 0},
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
    now = MonotonicNs();
    if (ready > 0 && fds[1].revents != 0) {
      TakeCaptures();  // the runs the news may be about
      m_store.TakeNews(m_runs, m_exeOf);
    }
    if (now >= m_nNextTakeNs && (batching || (ready > 0 && fds[0].revents != 0))) {
      TakeCaptures();
      m_nNextTakeNs = m_captured.empty() ? 0 : now + kTakeEveryNs;
    }
    if (m_bResync && now >= m_nNotBeforeNs) Snapshot("events were lost");
    if (now >= m_nNextTickNs) Tick(now);
  }
  m_notify.Send("STOPPING=1");
  m_capture.Stop();
  TakeCaptures();
  // What still runs is written as seen now: a run that ends while no
  // watcher runs keeps at least that.
  m_runs.SeenAtStop(WallNow(), m_exeOf);
  rc = Flush(CUseWatchStore::eEverything);
  Account(true);
  return rc;
}
