#ifndef RUNTALLY_USEWATCHLEDGER_H
#define RUNTALLY_USEWATCHLEDGER_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "UseCache.h"
#include "UseOpenings.h"
#include "UseUsage.h"
#include "UseWatchPlan.h"

// What other runs (snapshots, reports) did to an exploiter's usage records
// while the watcher did not hold the cache directory's lock, as far as it
// matters to the watcher.
//
// The watcher learns of a run at its exec and writes it at a later flush.
// Meanwhile a snapshot may see the process and open a record for it, a
// second snapshot end that record (append it to usageend.dat), and a report
// deliver it. The watcher then takes their record for the run's and writes
// only what they did not (UseWatchPlan.h). So the ledger keeps, per key, the
// earliest start of the records others held and the latest end of those
// they ended:
//   - every usageend.dat it has seen is held open (an inotify watch on the
//     directory tells it of each new one, and of each close after appends)
//     and what others appended is read, also from a file a report took;
//   - each usage.dat another run put in place is read for the keys the
//     watcher asks about;
//   - the openings a snapshot took (UseOpenings.h) are records of theirs.
// A usageend.dat that came and went before it could be held, damage, lost
// inotify events or a replaced directory make what others did unknown for
// what the watcher learnt before that moment; a usage.dat replaced twice
// before it was read makes others' first starts unknown.
//
// Times are CLOCK_MONOTONIC nanoseconds, like the watcher's.
class CUseWatchLedger {
 public:
  // Whether a record of others' is worth keeping: an open one (from a
  // usage.dat they put in place) or an ended one. Null: all.
  using Interest = std::function<bool(CUseUsageKey const&, bool open)>;

  CUseWatchLedger() = default;
  ~CUseWatchLedger();
  CUseWatchLedger(CUseWatchLedger const&) = delete;
  CUseWatchLedger& operator=(CUseWatchLedger const&) = delete;

  // In one of the watcher's sessions (the cache locked): watches the locked
  // directory from now on. False when the watch cannot be set (errno).
  bool Start(CUseCache& cache, long long nowNs);
  // The inotify descriptor, readable when TakeNews has news; -1 before Start.
  int Fd() const { return m_nInotify; }
  // The watched directory (the one locked at Start), for the watcher's own
  // writes outside the lock.
  int DirFd() const { return m_nDirFd; }
  // Outside the lock: takes the directory's news, holds each new
  // usageend.dat at once, reads what others appended and the usage.dat
  // they put in place.
  // `openWanted` false: no open record of others is worth keeping now, so a
  // usage.dat they put in place is noted but not read.
  void TakeNews(long long nowNs, Interest const& interest, bool openWanted = true);
  // At the start of a session, under the lock: reads what other runs did
  // since the last session.
  void Observe(CUseCache& cache, long long nowNs, Interest const& interest, bool openWanted = true);
  // Under the lock: the openings a snapshot took are records of theirs.
  void NoteTaken(CUseOpenings const& openings, long long nowNs, Interest const& interest);
  // At the end of a session, still under the lock: what the session wrote
  // itself is not another run's.
  void EndSession(CUseCache& cache);

  // What others did to `key` in records that reach `since` (wall seconds:
  // the run's start; an earlier record is an earlier process's), as far as
  // it can be known from `sinceNs` on (when the watcher last knew the
  // cache's state of the key).
  CUseOthersView Others(CUseUsageKey const& key, unsigned long long since, long long sinceNs) const;
  // The endings read since the last call (kept ones only).
  CUseEndedRecords TakeNewEndings();

 private:
  struct CHeld {
    int m_fd;
    long long m_nOffset;  // read up to here
  };
  // One record of another run, as the ledger read it.
  struct CSighting {
    CUseUsageTimestamps m_ts;
    bool m_bEnded;
    long long m_nLearntNs;
  };

  void Unknown(long long nowNs);
  void Hold(long long nowNs);
  bool IsHeld(struct stat const& st) const;
  void ReadTail(CHeld& held, long long nowNs, Interest const& interest);
  void ReadTails(long long nowNs, Interest const& interest);
  void ReadRemoved(long long nowNs, Interest const& interest);
  void ReadUsage(long long nowNs, Interest const& interest);
  void Note(CUseUsageKey const& key, CUseUsageTimestamps const& ts, bool ended, long long nowNs);
  void ForgetOld(long long nowNs);
  void Release();
  void DiscardNews();

  int m_nInotify = -1;
  int m_nDirFd = -1;     // the watched directory, for opening its files
  std::string m_strDir;  // its path, for traces
  std::vector<CHeld> m_held;
  std::map<CUseUsageKey, std::vector<CSighting>> m_mapOthers;
  CUseEndedRecords m_newEndings;
  long long m_nUnknownUntilNs = 0;        // nothing is known of what came before
  long long m_nStartsUnknownUntilNs = 0;  // others' first starts are not known before
  long long m_nUsageReplacedNs = 0;       // the last usage.dat others put in place
  long long m_nForgetAtNs = 0;
};

#endif
