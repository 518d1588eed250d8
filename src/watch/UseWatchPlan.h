#ifndef RUNTALLY_USEWATCHPLAN_H
#define RUNTALLY_USEWATCHPLAN_H

#include <functional>
#include <string>
#include <vector>

#include "UseCache.h"
#include "UseUsage.h"
#include "UseWatchKeys.h"

class CUseWatchRuns;

// Snapshots stamp with time(), a coarse clock that lags the exact one by up
// to a tick: one that met a process just after its exec may stamp the
// second before the one the kernel's time of the exec is in. A record that
// ends no earlier than this before a run began may be the run's own.
constexpr unsigned long long kStampSlack = 1;

// What other runs (snapshots, reports) did to a key since the watcher
// learnt of its run, as far as the ledger (UseWatchLedger.h) knows.
struct CUseOthersView {
  bool m_bUnknown = false;               // cannot be known
  bool m_bStartsUnknown = false;         // others' first start may be missed
  bool m_bUsageReplaced = false;         // others replaced usage.dat: it may hold the key
  bool m_bEnded = false;                 // others ended a record of it
  unsigned long long m_nFirstStart = 0;  // the earliest start of their records; 0: none seen
  unsigned long long m_nLastEnd = 0;     // the latest end of those they ended
};
// The view of `key`'s records that reach `since` (the run's start, wall
// seconds; an earlier record is an earlier process's), from `sinceNs` on.
using CUseOthers = std::function<CUseOthersView(CUseUsageKey const& key, unsigned long long since,
                                                long long sinceNs)>;

// What a flush sees of the cache, under its lock.
struct CUseFlushView {
  // usage.dat as loaded (the plan changes it to what is to be stored), or
  // null: not loaded, so only runs that need nothing of it are appended.
  CUseUsageMap* m_pUsage = nullptr;
  // usageend.dat's entries as loaded, or null: not loaded.
  CUseEndedRecords const* m_pEnded = nullptr;
  bool m_bEverything = false;  // running runs that only just began are written too
  long long m_nNowNs = 0;
  long long m_nSettleNs = 0;       // younger running runs wait (CUseWatchRuns::Settled)
  long long m_nSnapshotEndNs = 0;  // when the watcher's own last snapshot stored its records
};

// What a flush writes, decided from the runs, the cache and what others
// did; the store (UseWatchStore.h) writes it and the runs take the outcome.
struct CUseFlushPlan {
  // The plan needs what the view lacks: load it and plan again.
  bool m_bNeedsUsage = false;
  bool m_bNeedsEnded = false;
  CUseEndedRecords m_ended;  // to append to usageend.dat
  // usageend.dat's entries (by position in the view's m_pEnded) whose end
  // moves on: another run ended the record early, and no report took it yet.
  std::vector<std::pair<size_t, unsigned long long>> m_extended;
  std::vector<bool> m_written;        // by position in the ended runs: done with
  std::vector<CUseRunKey> m_cached;   // running, held by usage.dat now
  std::vector<CUseRunKey> m_others;   // running, others hold or held a record of it
  std::vector<CUseRunKey> m_dropped;  // running, but another run ended it: not metered further
  unsigned long long m_nNew = 0;      // runs the cache holds for the first time
  unsigned long long m_nUnknown = 0;  // runs not recorded: what others did cannot be known
  std::vector<std::string> m_notes;   // to say at MID
};

// The rules of a flush. A run's records are delivered once per report at
// most, chained in the order of the reports, from its exec to its exit:
//   - runs that began and ended since the last flush, which no other run
//     can have recorded, are appended to usageend.dat as [exec, exit];
//     everything else needs usage.dat (m_bNeedsUsage) and is written when
//     it is loaded;
//   - a record of the key that ends before the run began is an earlier
//     process's: it ends as it is;
//   - a record of another run's (a snapshot that met the process first) is
//     the run's record: extended to the run's last sighting or end, never
//     given a part of its own before it. A snapshot opens it at the exec
//     (the openings, UseOpenings.h); where it opened later, the part before
//     is left out (MID: "recorded from"), since a report may have delivered
//     it already;
//   - when another run ended the record while the process was ending, the
//     record is extended to the exit while it is still in usageend.dat, and
//     otherwise (a report took it) the part after it goes as a record of
//     its own. An ending of theirs while the process still ran its image
//     stands, and the run is metered no further;
//   - a run that ended while what others did cannot be known is not
//     recorded (MID: "not recorded").
CUseFlushPlan PlanFlush(CUseWatchRuns const& runs, CUseOthers const& others,
                        CUseFlushView const& view);

#endif
