#ifndef RUNTALLY_USEWATCHLEDGER_H
#define RUNTALLY_USEWATCHLEDGER_H

#include <map>
#include <vector>

#include "UseUsage.h"

class CUseCache;
class CUseScanner;

// What other runs (snapshots, reports) did to an exploiter's usage records
// while the watcher did not hold the cache directory's lock, as far as it
// matters to the watcher: which keys they ended.
//
// The watcher learns of a process at its exec and writes its record at the
// next flush. Meanwhile a snapshot may see the process and open a record
// for it, a second snapshot end that record (append it to usageend.dat),
// and a report deliver it. A flush that then found the key absent from
// usage.dat and opened it again would deliver the same usage twice. So the
// ledger keeps every usageend.dat it has seen open (an inotify watch on the
// directory tells it of each new one within moments), reads what others
// appended to them, and answers, for a key absent from usage.dat, whether
// another run ended it after the watcher learnt of it. A usageend.dat that
// came and went before it could be held, or lost inotify events, make the
// answer unknown for what the watcher learnt before that moment.
//
// Times are CLOCK_MONOTONIC nanoseconds, like the process events'.
class CUseWatchLedger {
 public:
  enum eVerdict {
    eFresh,           // no other run ended the key since then
    eEndedElsewhere,  // another run ended it since then: it is recorded
    eUnknown,         // what other runs did since then cannot be known
  };

  CUseWatchLedger() = default;
  ~CUseWatchLedger();
  CUseWatchLedger(CUseWatchLedger const&) = delete;
  CUseWatchLedger& operator=(CUseWatchLedger const&) = delete;

  // In one of the watcher's sessions (the cache locked): watches the locked
  // directory from now on. False when the watch cannot be set (errno).
  bool Start(CUseCache& cache, long long nowNs);
  // The inotify descriptor, readable when Take has news; -1 before Start.
  int Fd() const { return m_nInotify; }
  // Outside the lock: takes the directory's news, holds each new
  // usageend.dat at once, and reads out the ones that reports removed.
  void Take(long long nowNs);
  // At the start of a session, under the lock: reads what other runs
  // appended since the last session.
  void Observe(CUseCache& cache, CUseScanner& reader, long long nowNs);
  // At the end of a session, still under the lock: what the session wrote
  // itself is not another run's.
  void Settle(CUseCache& cache);

  // Whether another run ended `key` after `sinceNs`.
  eVerdict Verdict(CUseUsageKey const& key, long long sinceNs) const;

 private:
  struct CHeld {
    int m_fd;
    long long m_nOffset;  // read up to here
  };

  void Unknown(long long nowNs);
  void Hold(long long nowNs);
  bool IsHeld(struct stat const& st) const;
  void ReadTail(CHeld& held, CUseScanner& reader, long long nowNs);
  void ReadRemoved(CUseScanner& reader, long long nowNs);
  void Forget(long long nowNs);
  void Release();

  int m_nInotify = -1;
  int m_nDirFd = -1;  // the watched directory, for opening new files
  std::vector<CHeld> m_held;
  // Keys other runs ended, with when the ledger read them (no earlier than
  // the ending itself).
  std::map<CUseUsageKey, long long> m_mapEnded;
  long long m_nUnknownUntilNs = 0;  // nothing is known of what came before
  long long m_nForgetAtNs = 0;
};

#endif
