// runtally-watch's flushes: its runs written into the cache in one locked
// session of the cache code, crash-safe like a snapshot's.
//
// Most flushes only append: a run that began and ended since the last one,
// and that no other run can have recorded (no snapshot put a usage.dat in
// place since it began), goes to usageend.dat as [exec, exit]; usage.dat is
// not touched. The rest waits for a rewrite (usage.dat loaded, changed,
// stored), due every rewrite interval when usage.dat's records change
// (a run still going, a run that usage.dat holds ended) and at once when
// another run may have recorded one of the runs:
//   - a record of the key that ends before the run began is an earlier
//     process's: it ends as it is;
//   - when others hold or held the key since the run began, their records
//     keep their place: the run's part before their first start goes as a
//     record of its own, their open record is extended to the run's last
//     sighting or end, and when they ended it after the run's exit, the part
//     after their last end goes as a record of its own. An ending of theirs
//     while the process still ran its image (TakeEndings) stands, and the
//     run is metered no further;
//   - a run ended while what others did cannot be known is not recorded
//     (MID: "Usage of pid ... not recorded"), nor the part before their first
//     record when the usage.dat they put in place was replaced again before it
//     was read (MID: "Usage of pid ... recorded from ...").
// So each run's delivered records chain from its exec to its exit, and none
// overlaps another's.
#include <algorithm>
#include <string>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseWatcher.h"

// Another run ended the record of a run whose process still runs its
// image: a snapshot that no longer matched it (a replaced executable, a jar
// let go) ended it, and that stands. One whose process was ending had seen
// it end: its exit is still the run's end.
void CUseWatcher::TakeEndings() {
  for (auto const& ending : m_ledger.TakeNewEndings()) {
    CUseRunKey key;
    if (!m_keys.Find(ending.first, key)) continue;
    auto running = m_mapRunning.find(key);
    if (running != m_mapRunning.end() && ending.second.m_nEndTime >= running->second.m_nStart &&
        RunsItsImage(static_cast<int>(key.m_nPid))) {
      CUseLogger log(__LINE__, __FILE__, "CUseWatcher::TakeEndings");
      log.traceMAX(__LINE__, "Pid %lld: another run ended its record while it ran",
                   static_cast<long long>(key.m_nPid));
      running->second.m_bEndedAlive = true;
    }
  }
}

bool CUseWatcher::Interesting(CUseUsageKey const& key, bool open) const {
  CUseRunKey run;
  if (!m_keys.Find(key, run)) return false;
  auto running = m_mapRunning.find(run);
  if (running != m_mapRunning.end()) return !open || !running->second.m_bInCache;
  if (m_mapEndedKeys.count(run) == 0) return false;
  return !open || std::any_of(m_ended.begin(), m_ended.end(), [&](CRun const& r) {
    return !r.m_bInCache && !(r.m_key < run) && !(run < r.m_key);
  });
}

// A run that began less than a flush interval ago is likely to end before
// the next one: it waits to be appended then.
bool CUseWatcher::Settled(CRun const& run, long long nowNs) const {
  return run.m_bInCache || nowNs - run.m_nKnownNs >= m_options.m_nFlushMs * 1000000LL;
}

bool CUseWatcher::Unwritten() const {
  auto unwritten = [](CRun const& run) { return !run.m_bInCache; };
  return std::any_of(m_ended.begin(), m_ended.end(), unwritten) ||
         std::any_of(m_mapRunning.begin(), m_mapRunning.end(),
                     [&](Runs::value_type const& r) { return unwritten(r.second); });
}

bool CUseWatcher::RewriteDue(long long nowNs) const {
  if (nowNs < m_nNextRewriteNs) return false;
  for (auto const& running : m_mapRunning) {
    if (!running.second.m_bInCache && Settled(running.second, nowNs)) return true;
  }
  return std::any_of(m_ended.begin(), m_ended.end(), [](CRun const& r) { return r.m_bInCache; });
}

// Whether an ended run can only be written against usage.dat: another run
// may have recorded it.
bool CUseWatcher::NeedsUsage(CRun const& run) const {
  CUseWatchLedger::CView v = m_ledger.Others(m_keys.Key(run.m_key), run.m_nStart, run.m_nKnownNs);
  return run.m_bInCache || v.m_bUnknown || v.m_bUsageReplaced || v.m_bEnded ||
         v.m_nFirstStart != 0 || run.m_nKnownNs <= m_nSnapshotEndNs;
}

void CUseWatcher::AfterOthers(CRun const& run, CUseUsageKey const& key, bool ended,
                              CUseWatchLedger::CView const& v, CPlan& plan, CUseLogger& log) {
  auto pid = static_cast<long long>(key.m_nPid);
  if (!ended) {
    // Without m_bEndedAlive the process was ending when their ending came:
    // its exit is on the way, and the part after their record with it.
    if (!run.m_bEndedAlive) return;
    log.traceMAX(__LINE__, "Pid %lld under '%s' was ended by another run while it ran", pid,
                 static_cast<char const*>(key.m_strGuid));
    plan.m_dropped.push_back(run.m_key);
    return;
  }
  if (v.m_bEnded && !run.m_bEndedAlive && v.m_nLastEnd < run.m_nEnd) {
    plan.m_ended.push_back({key, {v.m_nLastEnd, run.m_nEnd}});
    log.traceMAX(__LINE__, "Pid %lld under '%s' ran on after another run's record of it", pid,
                 static_cast<char const*>(key.m_strGuid));
  }
}

void CUseWatcher::Reconcile(CRun const& run, bool ended, CUseUsageMap& usage, CPlan& plan,
                            CUseLogger& log) {
  CUseUsageKey const key = m_keys.Key(run.m_key);
  unsigned long long last = ended ? run.m_nEnd : run.m_nSeen;
  auto record = usage.find(key);
  CUseWatchLedger::CView v = m_ledger.Others(key, run.m_nStart, run.m_nKnownNs);
  log.traceMAX(__LINE__,
               "Pid %lld under '%s' from %llu to %llu%s%s; usage.dat %s; others: first %llu, "
               "ended %d at %llu, unknown %d",
               static_cast<long long>(key.m_nPid), static_cast<char const*>(key.m_strGuid),
               run.m_nStart, last, ended ? ", ended" : "", run.m_bInCache ? ", written" : "",
               record != usage.end() ? "holds it" : "does not hold it", v.m_nFirstStart,
               v.m_bEnded ? 1 : 0, v.m_nLastEnd, v.m_bUnknown ? 1 : 0);
  if (record != usage.end() && record->second.m_nEndTime < run.m_nStart) {
    plan.m_ended.push_back(*record);  // an earlier process's
    usage.erase(record);
    record = usage.end();
  }
  if (record != usage.end() && ended && record->second.m_nStartTime > run.m_nEnd) {
    record = usage.end();  // a later process's
  }
  if (!run.m_bInCache) {
    unsigned long long first = v.m_nFirstStart;
    if (record != usage.end() && (first == 0 || record->second.m_nStartTime < first)) {
      first = record->second.m_nStartTime;
    }
    if (first == 0 && v.m_bUnknown && ended) {
      ++m_nUnknown;
      log.traceMID(__LINE__,
                   "Usage of pid %lld under '%s' not recorded: another run may have recorded it "
                   "while it ran",
                   static_cast<long long>(key.m_nPid), static_cast<char const*>(key.m_strGuid));
      return;
    }
    ++plan.m_nNew;
    if (first != 0 && run.m_nStart < first && v.m_bStartsUnknown) {
      // A report may have delivered an earlier part of theirs unseen.
      log.traceMID(__LINE__,
                   "Usage of pid %lld under '%s' recorded from %llu, not its exec at %llu: "
                   "what other runs recorded before cannot be known",
                   static_cast<long long>(key.m_nPid), static_cast<char const*>(key.m_strGuid),
                   first, run.m_nStart);
    } else if (first != 0 && run.m_nStart < first) {
      plan.m_ended.push_back({key, {run.m_nStart, first}});
    }
    if (record == usage.end() && first != 0) {
      AfterOthers(run, key, ended, v, plan, log);
      return;
    }
    if (record == usage.end()) {
      if (ended) {
        plan.m_ended.push_back({key, {run.m_nStart, run.m_nEnd}});
        return;
      }
      record = usage.emplace(key, CUseUsageTimestamps{run.m_nStart, run.m_nSeen}).first;
    }
  } else if (record == usage.end()) {
    AfterOthers(run, key, ended, v, plan, log);
    return;
  }
  record->second.m_nEndTime = std::max(record->second.m_nEndTime, last);
  if (ended) {
    plan.m_ended.push_back(*record);
    usage.erase(record);
  } else {
    plan.m_cached.push_back(run.m_key);
  }
}

void CUseWatcher::Applied(CPlan const& plan, long long nowNs) {
  m_nRecorded += plan.m_nNew;
  std::deque<CRun> waiting;
  for (size_t i = 0; i < m_ended.size(); ++i) {
    if (i < plan.m_written.size() && plan.m_written[i]) {
      auto count = m_mapEndedKeys.find(m_ended[i].m_key);
      if (count != m_mapEndedKeys.end() && --count->second == 0) m_mapEndedKeys.erase(count);
    } else {
      waiting.push_back(std::move(m_ended[i]));
    }
  }
  m_ended.swap(waiting);
  for (CUseRunKey const& key : plan.m_cached) {
    auto running = m_mapRunning.find(key);
    if (running == m_mapRunning.end()) continue;
    running->second.m_bInCache = true;
    running->second.m_nKnownNs = nowNs;
  }
  for (CUseRunKey const& key : plan.m_dropped) {
    m_mapRunning.erase(key);
    auto pid = static_cast<int>(key.m_nPid);
    auto runs = RunsOf(pid);
    if (runs.first == runs.second) Forget(pid);
  }
}

eUseResult CUseWatcher::Flush(eFlush what) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Flush");
  bool rewrite = what != eAppend;
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) {
    ++m_nFailedFlushes;
    return Failed(log, __LINE__, "Flushing", rc);
  }
  scanner.m_cpuThreshold.startLoop();
  ReadEvents();  // ends heard meanwhile count in this session
  long long now = WatchNowNs();
  m_ledger.Observe(cache, now,
                   [this](CUseUsageKey const& key, bool open) { return Interesting(key, open); });
  for (size_t i = 0; !rewrite && i < m_ended.size(); ++i) {
    rewrite = !m_ended[i].m_bInCache && NeedsUsage(m_ended[i]);
  }
  CPlan plan;
  plan.m_written.assign(m_ended.size(), false);
  if (rewrite) {
    scanner.CacheGetFileUsage();
    bool found = false;
    if ((rc = cache.LoadUsage(found, log)) != eUseOk) {
      ++m_nFailedFlushes;
      return Failed(log, __LINE__, "Flushing", rc);
    }
    for (size_t i = 0; i < m_ended.size(); ++i) {
      scanner.m_cpuThreshold.iteration();
      Reconcile(m_ended[i], true, scanner.m_mapUsage, plan, log);
      plan.m_written[i] = true;
    }
    for (auto const& running : m_mapRunning) {
      scanner.m_cpuThreshold.iteration();
      if (what == eEverything || Settled(running.second, now)) {
        Reconcile(running.second, false, scanner.m_mapUsage, plan, log);
      }
    }
  } else {
    for (size_t i = 0; i < m_ended.size(); ++i) {
      CRun const& run = m_ended[i];
      if (run.m_bInCache) continue;  // waits for the rewrite
      plan.m_ended.push_back({m_keys.Key(run.m_key), {run.m_nStart, run.m_nEnd}});
      plan.m_written[i] = true;
      ++plan.m_nNew;
    }
  }
  log.traceMAX(__LINE__, "%s: %zu records ended, %zu open", rewrite ? "Rewrite" : "Append",
               plan.m_ended.size(), plan.m_cached.size());
  rc = cache.StoreEnded(plan.m_ended, rewrite, log);
  m_ledger.Settle(cache);
  if (rc != eUseOk) {
    ++m_nFailedFlushes;
    return Failed(log, __LINE__, "Flushing", rc);
  }
  scanner.m_cpuThreshold.endLoop();
  Applied(plan, now);
  return eUseOk;
}
