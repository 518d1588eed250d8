// runtally-watch's flushes: the changes it learnt, written the way a
// snapshot writes its own, in one locked session of the cache code.
//
// In order, each change applies to usage.dat as loaded:
//   open  a key already there only has its end moved forward; a new key
//         starts and ends at the time given, unless another run ended that
//         key since the watcher learnt of it (it is recorded already), or
//         that cannot be known and the process no longer runs (CUseWatchLedger);
//   end   the record's end moves forward to the exit's time and the record
//         goes to usageend.dat; a key no longer open (another run ended it)
//         is left alone.
// A key that opens again after ending in the same flush (a pid reused)
// waits for a second session, so usageend.dat gets the ended record.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <set>
#include <string>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseWatch.h"

void CUseWatcher::Queue(COp::eKind kind, CUseUsageKey const& key, unsigned long long when,
                        long long sinceNs) {
  if (kind == COp::eOpen) {
    auto ending = m_mapPendingEnd.find(key);
    if (ending != m_mapPendingEnd.end()) {
      // The leader's exit was followed by an exec of the same pid: a thread
      // exec'd, the process lives on, and so does its record.
      m_pending[ending->second - m_nPendingBase].m_bCancelled = true;
      m_mapPendingEnd.erase(ending);
      return;
    }
  }
  m_pending.push_back({kind, key, when, sinceNs, false});
  if (kind == COp::eEnd) m_mapPendingEnd[key] = m_nPendingBase + m_pending.size() - 1;
}

eUseResult CUseWatcher::Flush() {
  while (!m_pending.empty()) {
    size_t applied = 0;
    eUseResult rc = FlushOnce(applied);
    if (rc != eUseOk) return rc;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(applied));
    m_nPendingBase += applied;
    for (auto it = m_mapPendingEnd.begin(); it != m_mapPendingEnd.end();) {
      it = it->second < m_nPendingBase ? m_mapPendingEnd.erase(it) : std::next(it);
    }
  }
  return eUseOk;
}

eUseResult CUseWatcher::FlushOnce(size_t& applied) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Flush");
  CUseScanner scanner;
  Configure(scanner);
  CUseCache cache(scanner.CacheRun());
  eUseResult rc = scanner.BeginRun(cache, log);
  if (rc != eUseOk) return Failed(log, __LINE__, "Flushing", rc);
  scanner.m_cpuThreshold.startLoop();
  m_ledger.Observe(cache, scanner, WatchNowNs());
  bool found = false;
  scanner.CacheGetFileUsage();
  if ((rc = cache.LoadUsage(found, log)) != eUseOk) return Failed(log, __LINE__, "Flushing", rc);
  std::list<CUseUsageKey> ended;
  std::set<CUseUsageKey> endedKeys;
  size_t done = 0;
  for (; done < m_pending.size(); ++done) {
    COp const& op = m_pending[done];
    if (!op.m_bCancelled && !Apply(op, scanner, ended, endedKeys, log)) break;
  }
  log.traceMAX(__LINE__, "%u changes, %u records ended", static_cast<unsigned>(done),
               static_cast<unsigned>(ended.size()));
  rc = cache.StoreSnapshot(ended, log);
  m_ledger.Settle(cache);
  if (rc != eUseOk) return Failed(log, __LINE__, "Flushing", rc);
  scanner.m_cpuThreshold.endLoop();
  applied = done;
  return eUseOk;
}

// The process still runs with the key's executable: no snapshot can have
// ended its record, whatever else others did.
bool CUseWatcher::StillRuns(COp const& op) const {
  int pid = static_cast<int>(op.m_key.m_nPid);
  auto found = m_mapProcs.find(pid);
  if (found == m_mapProcs.end() || found->second.m_mapKeys.count(op.m_key) == 0) return false;
  char link[64 + PATH_MAX], target[PATH_MAX];
  std::snprintf(link, sizeof link, "%s/%d/exe", m_options.m_strProcRoot.c_str(), pid);
  return readlink(link, target, sizeof target) >= 0;
}

bool CUseWatcher::Apply(COp const& op, CUseScanner& scanner, std::list<CUseUsageKey>& ended,
                        std::set<CUseUsageKey>& endedKeys, CUseLogger& log) {
  auto& usage = scanner.m_mapUsage;
  char const* guid = op.m_key.m_strGuid;
  auto pid = static_cast<long long>(op.m_key.m_nPid);
  if (op.m_eKind == COp::eEnd) {
    auto record = usage.find(op.m_key);
    if (record == usage.end()) {
      log.traceMAX(__LINE__, "Pid %lld under '%s' has no open record to end", pid, guid);
      return true;
    }
    record->second.m_nEndTime = std::max(record->second.m_nEndTime, op.m_nTime);
    if (endedKeys.insert(op.m_key).second) ended.push_back(op.m_key);  // appended once
    return true;
  }
  if (endedKeys.count(op.m_key) != 0) return false;
  auto record = usage.find(op.m_key);
  if (record != usage.end()) {
    record->second.m_nEndTime = std::max(record->second.m_nEndTime, op.m_nTime);
    return true;
  }
  switch (m_ledger.Verdict(op.m_key, op.m_nSinceNs)) {
    case CUseWatchLedger::eEndedElsewhere:
      log.traceMAX(__LINE__, "Pid %lld under '%s' was recorded and ended by another run", pid,
                   guid);
      return true;
    case CUseWatchLedger::eUnknown:
      if (StillRuns(op)) break;
      ++m_nUnknown;
      log.traceMID(__LINE__,
                   "Usage of pid %lld under '%s' not recorded: another run may have recorded it "
                   "while it ran",
                   pid, guid);
      return true;
    case CUseWatchLedger::eFresh:
      break;
  }
  CUseUsageTimestamps opened;
  opened.m_nStartTime = opened.m_nEndTime = op.m_nTime;
  usage.emplace(op.m_key, opened);
  return true;
}
