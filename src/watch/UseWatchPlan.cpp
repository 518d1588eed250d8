/*
 * Turns the watcher's runs, the loaded cache and what others did into one plan, and writes nothing
 * to disk itself. PlanFlush first tries without usage.dat; when that or usageend.dat turns out to
 * be needed, it returns with just the flag set, before the usage map is touched, so the caller can
 * load the file and plan again. With the data at hand, Reconcile settles each ended run and then
 * the running ones, changing the loaded map in place, and AfterOthers takes the runs whose record
 * others have ended.
 */
#include "UseWatchPlan.h"

#include <algorithm>
#include <string>

#include "UseLogger.h"
#include "UseWatchRuns.h"

namespace {

class CPlanner {
 public:
  CPlanner(CUseWatchRuns const& runs, CUseOthers const& others, CUseFlushView const& view,
           CUseFlushPlan& plan, CUseLogger& log)
      : m_runs(runs), m_others(others), m_view(view), m_plan(plan), m_log(log) {}

  CUseOthersView Others(CUseRun const& run) const {
    return m_others(m_runs.Keys().Key(run.m_key), run.m_nStart, run.m_nKnownNs);
  }

  // Whether an ended run can only be written against usage.dat: another
  // run may have recorded it.
  bool NeedsUsage(CUseRun const& run) const {
    // The last test covers the watcher's own snapshot: a run known no later than that snapshot's
    // end may already have a record from it.
    CUseOthersView v = Others(run);
    return run.m_bInCache || v.m_bUnknown || v.m_bUsageReplaced || v.m_bEnded ||
           v.m_nFirstStart != 0 || run.m_nKnownNs <= m_view.m_nSnapshotEndNs;
  }

  // Whether an ended run may extend another run's ending of it.
  bool NeedsEnded(CUseRun const& run) const {
    // The same test AfterOthers makes before it searches the entries. Keep the two in step: with
    // the entries not loaded, FindEnding finds nothing and the remainder would go as a separate
    // record.
    CUseOthersView v = Others(run);
    return v.m_bEnded && !run.m_bEndedAlive && v.m_nLastEnd < run.m_nEnd;
  }

  void Reconcile(CUseRun const& run, bool ended);

 private:
  void Note(CUseUsageKey const& key, std::string const& what) {
    m_plan.m_notes.push_back("Usage of pid " + std::to_string(key.m_nPid) + " under '" +
                             static_cast<char const*>(key.m_strGuid) + "' " + what);
  }
  void AfterOthers(CUseRun const& run, CUseUsageKey const& key, bool ended,
                   CUseOthersView const& v);
  // The entry of usageend.dat that holds others' ending of `key` at `from`,
  // or already moved on to no later than `to` (by a flush of the watcher's
  // whose appends then failed).
  bool FindEnding(CUseUsageKey const& key, unsigned long long since, unsigned long long from,
                  unsigned long long to, size_t& at) const;

  CUseWatchRuns const& m_runs;
  CUseOthers const& m_others;
  CUseFlushView const& m_view;
  CUseFlushPlan& m_plan;
  CUseLogger& m_log;
};

bool CPlanner::FindEnding(CUseUsageKey const& key, unsigned long long since,
                          unsigned long long from, unsigned long long to, size_t& at) const {
  if (m_view.m_pEnded == nullptr) return false;
  CUseEndedRecords const& entries = *m_view.m_pEnded;
  // Searched from the back, so the entry appended last wins when several fit.
  for (size_t i = entries.size(); i-- > 0;) {
    auto const& e = entries[i];
    unsigned long long end = e.second.m_nEndTime;
    // For a run that began at 100, an entry ending at 99 can still be its own, one ending at 98
    // cannot. Keys are equal when neither sorts before the other.
    if (end >= from && end <= to && end + kStampSlack >= since && !(e.first < key) &&
        !(key < e.first)) {
      at = i;
      return true;
    }
  }
  return false;
}

void CPlanner::AfterOthers(CUseRun const& run, CUseUsageKey const& key, bool ended,
                           CUseOthersView const& v) {
  auto pid = static_cast<long long>(key.m_nPid);
  if (!ended) {
    // Without m_bEndedAlive the process was ending when their ending came:
    // its exit is on the way, and the part after their record with it.
    if (!run.m_bEndedAlive) return;
    m_log.traceMAX(__LINE__, "Pid %lld under '%s' was ended by another run while it ran", pid,
                   static_cast<char const*>(key.m_strGuid));
    m_plan.m_dropped.push_back(run.m_key);
    return;
  }
  // Nothing is left to add when their ending already reaches the run's end; PlanFlush still counts
  // the run as done.
  if (!v.m_bEnded || run.m_bEndedAlive || v.m_nLastEnd >= run.m_nEnd) return;
  size_t at = 0;
  if (FindEnding(key, run.m_nStart, v.m_nLastEnd, run.m_nEnd, at)) {
    m_log.traceMAX(__LINE__, "Pid %lld under '%s': another run's ending of it extended to %llu",
                   pid, static_cast<char const*>(key.m_strGuid), run.m_nEnd);
    // Their ending at 150 and an exit at 180 move the entry to 180. An entry already at 180 needs
    // no change, but must not fall through to the append below, which would count 150 to 180
    // twice.
    if ((*m_view.m_pEnded)[at].second.m_nEndTime < run.m_nEnd) {
      m_plan.m_extended.emplace_back(at, run.m_nEnd);
    }
    return;
  }
  // A report delivered their record: the rest is the next report's.
  m_plan.m_ended.push_back({key, {v.m_nLastEnd, run.m_nEnd}});
  m_log.traceMAX(__LINE__, "Pid %lld under '%s' ran on after another run's record of it", pid,
                 static_cast<char const*>(key.m_strGuid));
}

void CPlanner::Reconcile(CUseRun const& run, bool ended) {
  CUseUsageKey const key = m_runs.Keys().Key(run.m_key);
  CUseUsageMap& usage = *m_view.m_pUsage;
  unsigned long long last = ended ? run.m_nEnd : run.m_nSeen;
  auto record = usage.find(key);
  CUseOthersView v = Others(run);
  m_log.traceMAX(__LINE__,
                 "Pid %lld under '%s' from %llu to %llu%s%s; usage.dat %s; others: first %llu, "
                 "ended %d at %llu, unknown %d",
                 static_cast<long long>(key.m_nPid), static_cast<char const*>(key.m_strGuid),
                 run.m_nStart, last, ended ? ", ended" : "", run.m_bInCache ? ", written" : "",
                 record != usage.end() ? "holds it" : "does not hold it", v.m_nFirstStart,
                 v.m_bEnded ? 1 : 0, v.m_nLastEnd, v.m_bUnknown ? 1 : 0);
  // With a start of 100, a record ending at 98 is closed here, while one ending at 99 is within
  // the slack and stays the run's.
  if (record != usage.end() && record->second.m_nEndTime + kStampSlack < run.m_nStart) {
    m_plan.m_ended.push_back(*record);  // an earlier process's
    usage.erase(record);
    record = usage.end();
  }
  // Only this run's hold on the record is dropped; the entry stays in the map for the process it
  // belongs to.
  if (record != usage.end() && ended && record->second.m_nStartTime > run.m_nEnd) {
    record = usage.end();  // a later process's
  }
  if (!run.m_bInCache) {
    unsigned long long first = v.m_nFirstStart;
    // The earlier of the two starts counts, and 0 means none seen: others' 105 and a record from
    // 103 give 103.
    if (record != usage.end() && (first == 0 || record->second.m_nStartTime < first)) {
      first = record->second.m_nStartTime;
    }
    if (first == 0 && v.m_bUnknown && ended) {
      ++m_plan.m_nUnknown;
      Note(key, "not recorded: another run may have recorded it while it ran");
      return;
    }
    ++m_plan.m_nNew;
    if (first > run.m_nStart) {
      // Another run met it first and opened at its own time; a report may
      // have delivered their start already, so nothing goes before it.
      Note(key, "recorded from " + std::to_string(first) + ", not its exec at " +
                    std::to_string(run.m_nStart) +
                    ": what other runs recorded before cannot be known");
    }
    // The run may also land in m_cached or m_dropped further down; the lists do not exclude each
    // other.
    if (first != 0 && !ended) m_plan.m_others.push_back(run.m_key);
    // Others had a record and it has left usage.dat, so a new one from the exec would count their
    // part again.
    if (record == usage.end() && first != 0) {
      AfterOthers(run, key, ended, v);
      return;
    }
    if (record == usage.end()) {
      if (ended) {
        m_plan.m_ended.push_back({key, {run.m_nStart, run.m_nEnd}});
        return;
      }
      record = usage.emplace(key, CUseUsageTimestamps{run.m_nStart, run.m_nSeen}).first;
    }
  } else if (record == usage.end()) {
    // The watcher's record was stored earlier and is gone now, so another run must have taken it
    // out.
    AfterOthers(run, key, ended, v);
    return;
  }
  // Never moves an end back: a record [105, 140] stays so for a sighting at 130 and becomes [105,
  // 160] for one at 160.
  record->second.m_nEndTime = std::max(record->second.m_nEndTime, last);
  if (ended) {
    m_plan.m_ended.push_back(*record);
    usage.erase(record);
  } else {
    m_plan.m_cached.push_back(run.m_key);
  }
}

}  // namespace

CUseFlushPlan PlanFlush(CUseWatchRuns const& runs, CUseOthers const& others,
                        CUseFlushView const& view) {
  CUseLogger log(__LINE__, __FILE__, "PlanFlush");
  CUseFlushPlan plan;
  CPlanner planner(runs, others, view, plan, log);
  auto const& ended = runs.Ended();
  // All false at first, so a plan that returns early leaves every ended run waiting.
  plan.m_written.assign(ended.size(), false);
  if (view.m_pUsage == nullptr) {
    // Checked for all runs before any is added, so a plan that asks for usage.dat carries no
    // records.
    for (CUseRun const& run : ended) {
      if (!run.m_bInCache && planner.NeedsUsage(run)) {
        plan.m_bNeedsUsage = true;
        return plan;
      }
    }
    for (size_t i = 0; i < ended.size(); ++i) {
      CUseRun const& run = ended[i];
      if (run.m_bInCache) continue;  // waits for the rewrite
      plan.m_ended.push_back({runs.Keys().Key(run.m_key), {run.m_nStart, run.m_nEnd}});
      plan.m_written[i] = true;
      ++plan.m_nNew;
    }
    return plan;
  }
  // Must come before Reconcile: it erases records from the caller's map, and those moved into a
  // discarded plan would be lost.
  if (view.m_pEnded == nullptr && std::any_of(ended.begin(), ended.end(), [&](CUseRun const& run) {
        return planner.NeedsEnded(run);
      })) {
    plan.m_bNeedsEnded = true;
    return plan;
  }
  // Ended runs go first because the map holds one record per key. If a running run from 200 came
  // first, it would close an older run's record at its stored end, say 150, before that run's exit
  // at 180 was applied.
  for (size_t i = 0; i < ended.size(); ++i) {
    planner.Reconcile(ended[i], true);
    plan.m_written[i] = true;
  }
  for (auto const& running : runs.RunningRuns()) {
    if (view.m_bEverything ||
        CUseWatchRuns::Settled(running.second, view.m_nNowNs, view.m_nSettleNs)) {
      planner.Reconcile(running.second, false);
    }
  }
  return plan;
}
