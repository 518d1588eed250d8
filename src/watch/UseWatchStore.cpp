#include "UseWatchStore.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "Clock.h"
#include "UseCache.h"
#include "UseLogger.h"
#include "UseOpenings.h"
#include "UseProcessScaner.h"
#include "UseScanner.h"
#include "UseWatchPlan.h"

void CUseWatchStore::Configure(CUseScanner& scanner) const {
  scanner.m_strExploiter = m_options.m_strExploiter;
  scanner.m_strCacheDir = m_options.m_strCacheDir;
  scanner.m_strCpuThreshold = m_options.m_strCpuThreshold;
}

eUseResult CUseWatchStore::Start(std::list<CUseSignature>& signatures, eSigType& type) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchStore::Start");
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) return rc;
  if ((rc = scanner.LoadSignatures(cache)) != eUseOk) return rc;
  signatures = scanner.m_lstSignatures;
  type = scanner.m_eSigType;
  if (!m_ledger.Start(cache, MonotonicNs())) return eUsePrerequisiteFail;
  // A watcher before this one left the openings of runs it never wrote.
  cache.Remove(CUseCache::kUsageStarts);
  m_nOpenings = 0;
  return eUseOk;
}

void CUseWatchStore::TakeNews(CUseWatchRuns& runs, CUseWatchRuns::ExeOf const& exeOf) {
  m_ledger.TakeNews(
      MonotonicNs(),
      [&](CUseUsageKey const& key, bool open) { return runs.Interesting(key, open); },
      runs.Unwritten());
  for (auto const& ending : m_ledger.TakeNewEndings()) {
    runs.OthersEnded(ending.first, ending.second.m_nEndTime, exeOf);
  }
}

void CUseWatchStore::JournalOpenings(CUseWatchRuns& runs) {
  CUseOpenings openings = runs.TakeOpenings([](int pid) { return ProcessStart("/proc", pid); });
  if (openings.empty() || m_ledger.DirFd() < 0) return;
  if (AppendOpenings(m_ledger.DirFd(), openings)) m_nOpenings += openings.size();
}

eUseResult CUseWatchStore::Failed(CUseLogger& log, int line, eUseResult rc, int err) {
  ++m_nFailed;
  m_strFailure = GetResultTextCode(rc);
  if (err != 0) m_strFailure += std::string(": ") + std::strerror(err);
  return ::Failed(log, line, "Flushing", rc);
}

eUseResult CUseWatchStore::Flush(eFlush what, CUseWatchRuns& runs, long long snapshotEndNs,
                                 std::function<void()> const& heard) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchStore::Flush");
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  errno = 0;
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) {
    runs.SetWritable(false);
    return Failed(log, __LINE__, rc, errno);
  }
  scanner.m_cpuThreshold.startLoop();
  heard();
  long long const now = MonotonicNs();
  auto interest = [&](CUseUsageKey const& key, bool open) { return runs.Interesting(key, open); };
  m_ledger.Observe(cache, now, interest);
  CUseOpenings openings;
  if (ReadOpenings(cache.Fd(), openings) == eUseOk) m_ledger.NoteTaken(openings, now, interest);

  CUseFlushView view;
  view.m_bEverything = what == eEverything;
  view.m_nNowNs = now;
  view.m_nSettleNs = m_options.m_nFlushMs * 1000000LL;
  view.m_nSnapshotEndNs = snapshotEndNs;
  CUseOthers others = [&](CUseUsageKey const& key, unsigned long long since, long long sinceNs) {
    scanner.m_cpuThreshold.iteration();
    return m_ledger.Others(key, since, sinceNs);
  };
  auto loadUsage = [&] {
    bool found = false;
    view.m_pUsage = &scanner.m_mapUsage;
    scanner.CacheGetFileUsage();  // for its trace line: the file's whole path
    return cache.LoadUsage(found, log);
  };
  CUseEndedRecords ended;
  if (what != eAppend && (rc = loadUsage()) != eUseOk) return Failed(log, __LINE__, rc, errno);
  CUseFlushPlan plan = PlanFlush(runs, others, view);
  if (plan.m_bNeedsUsage) {
    if ((rc = loadUsage()) != eUseOk) return Failed(log, __LINE__, rc, errno);
    plan = PlanFlush(runs, others, view);
  }
  if (plan.m_bNeedsEnded) {
    if ((rc = cache.LoadEnded(ended, log)) != eUseOk) return Failed(log, __LINE__, rc, errno);
    view.m_pEnded = &ended;
    plan = PlanFlush(runs, others, view);
  }
  bool rewrite = view.m_pUsage != nullptr;
  log.traceMAX(__LINE__, "%s: %zu records ended, %zu open, %zu endings extended",
               rewrite ? "Rewrite" : "Append", plan.m_ended.size(), plan.m_cached.size(),
               plan.m_extended.size());
  errno = 0;
  rc = cache.ExtendEnded(plan.m_extended, log);
  if (rc == eUseOk) rc = cache.StoreEnded(plan.m_ended, rewrite, log);
  int err = errno;  // the failed call's, before the ledger's reads
  m_ledger.EndSession(cache);
  if (rc != eUseOk) {
    runs.SetWritable(false);
    return Failed(log, __LINE__, rc, err);
  }
  scanner.m_cpuThreshold.endLoop();
  runs.Apply(plan, now);
  runs.SetWritable(true);
  for (std::string const& note : plan.m_notes) log.traceMID(__LINE__, "%s", note.c_str());
  // The openings of what was written go; those of what began meanwhile stay.
  CUseOpenings pending = runs.Openings();
  if ((m_nOpenings != 0 || !pending.empty()) && RewriteOpenings(cache.Fd(), pending)) {
    m_nOpenings = pending.size();
  }
  return eUseOk;
}
