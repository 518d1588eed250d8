#ifndef RUNTALLY_USEWATCHSTORE_H
#define RUNTALLY_USEWATCHSTORE_H

#include <functional>
#include <list>
#include <string>

#include "UseResult.h"
#include "UseSignature.h"
#include "UseWatch.h"
#include "UseWatchLedger.h"
#include "UseWatchRuns.h"

class CUseScanner;

// runtally-watch's way into the cache. Each flush is one session of the
// cache code under the directory's lock, crash-safe like a snapshot's: the
// ledger learns what other runs did since the last one, the flush plan
// (UseWatchPlan.h) decides what to write, the cache writes it, and the runs
// take the outcome. Between sessions the lock is free; the store then reads
// other runs' news and appends the openings of runs that began
// (UseOpenings.h). Used by the watcher's thread only.
class CUseWatchStore {
 public:
  // What a flush writes: runs that ended alone (unless another run may have
  // recorded one), usage.dat's changes too, or those of runs that only just
  // began as well (before a snapshot, at the end).
  enum eFlush { eAppend, eRewrite, eEverything };

  explicit CUseWatchStore(CUseWatchOptions const& options) : m_options(options) {}

  // A scanner for one session of this exploiter's cache.
  void Configure(CUseScanner& scanner) const;
  // The first session: the directory checked, locked and repaired like any
  // mode's, the ledger started, old openings gone, the signatures read.
  eUseResult Start(std::list<CUseSignature>& signatures, eSigType& type);
  // Readable when other runs' news waits (TakeNews).
  int Fd() const { return m_ledger.Fd(); }
  // Outside the lock: what other runs did; their endings of running runs.
  void TakeNews(CUseWatchRuns& runs, CUseWatchRuns::ExeOf const& exeOf);
  // Outside the lock: the openings of runs that began since the last call.
  void JournalOpenings(CUseWatchRuns& runs);
  // One flush. `heard` runs once the lock is held: ends heard meanwhile
  // count in this session. `snapshotEndNs`: when the watcher's own last
  // snapshot stored its records.
  eUseResult Flush(eFlush what, CUseWatchRuns& runs, long long snapshotEndNs,
                   std::function<void()> const& heard);

  unsigned long long m_nFailed = 0;  // flushes that failed
  // Why the last flush that failed failed: the result and the system's
  // error ("eUseErrOutputFileWriting: No space left on device").
  std::string m_strFailure;

 private:
  // `err`: the errno of the call that failed (0: none).
  eUseResult Failed(CUseLogger& log, int line, eUseResult rc, int err);

  CUseWatchOptions const& m_options;
  CUseWatchLedger m_ledger;
  size_t m_nOpenings = 0;  // entries in usagestart.dat, as far as known
};

#endif
