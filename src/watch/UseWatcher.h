#ifndef RUNTALLY_USEWATCHER_H
#define RUNTALLY_USEWATCHER_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "UseKernelCapture.h"
#include "UseNotify.h"
#include "UseWatch.h"
#include "UseWatchMatch.h"
#include "UseWatchRuns.h"
#include "UseWatchStore.h"

class CUseScanner;

// runtally-watch: meters every run of the files signatures name, from the
// kernel's word at the exec (or a jar's open) to the process's end, into the
// same cache the snapshots keep. One exec's way to its record:
//   1. the kernel capture (UseKernelCapture.h) hears it in the kernel, with
//      what a record needs, and hands it over without making it wait;
//   2. the matcher (UseWatchMatch.h) finds its keys by the snapshot's rules;
//   3. the runs (UseWatchRuns.h) begin a run per key, and the store appends
//      its opening for snapshots to see (UseWatchStore.h, UseOpenings.h);
//   4. its end, heard by the capture, ends the run;
//   5. at the next flush the plan (UseWatchPlan.h) decides what to write,
//      against the cache and what other runs did (UseWatchLedger.h), and the
//      store writes it through the cache code.
// This class owns the start, the loop that waits for captures, signals and
// timers, and the snapshots of its own: a full one every `-every` seconds,
// at once when captures were lost or signatures.dat changed (a new setup),
// whose results become what is metered. The thread that runs it is the
// watcher's thread; the capture has a thread of its own that drains the
// kernel's ring and never waits for this one.
class CUseWatcher {
 public:
  explicit CUseWatcher(CUseWatchOptions options);
  ~CUseWatcher() = default;
  CUseWatcher(CUseWatcher const&) = delete;
  CUseWatcher& operator=(CUseWatcher const&) = delete;

  eUseResult Run(int signalFd);

 private:
  eUseResult Start();
  eUseResult Snapshot(char const* why);
  void Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed);
  void Track(std::vector<std::pair<int, std::string>> const& processes);
  void MarkJava(std::list<CUseProcInfo> const& listed);
  void Learn(std::list<CUseProcInfo> const& listed);
  void UpdateJarRoots();
  void SetSignatures(std::list<CUseSignature> signatures, eSigType type);
  bool SignaturesChanged() const;
  struct stat SignaturesFile() const;
  void TakeCaptures();
  void ReleaseProcesses();
  eUseResult Flush(CUseWatchStore::eFlush what);
  void Tick(long long nowNs);
  bool RewriteDue(long long nowNs) const;
  void Account(bool final);
  long long Timeout(long long nowNs) const;

  CUseWatchOptions m_options;
  CUseNotify m_notify;
  CUseKernelCapture m_capture;
  CUseWatchStore m_store;
  CUseWatchMatcher m_matcher;
  CUseWatchRuns m_runs;
  CUseWatchRuns::ExeOf m_exeOf;

  struct stat m_signaturesFile {};  // signatures.dat as the last snapshot loaded it
  bool m_bSignaturesKnown = false;
  std::vector<CUseKernelEvent> m_captured;

  // The timers, monotonic nanoseconds.
  long long m_nNextTickNs = 0;      // the next flush
  long long m_nNextTakeNs = 0;      // captures are taken no sooner
  long long m_nNextRewriteNs = 0;   // usage.dat's changes wait until then
  long long m_nNextLookNs = 0;      // the images of the metered processes are looked at then
  long long m_nNextSnapshotNs = 0;  // the periodic snapshot
  long long m_nNotBeforeNs = 0;     // no snapshot before this (after a failure, a loss)
  long long m_nSnapshotEndNs = 0;   // when the last snapshot of its own stored its results
  long long m_nNextAccountNs = 0;
  bool m_bResync = false;  // captures were lost: a snapshot as soon as may be

  // Counted for the account traced once a minute and at the end.
  unsigned long long m_nExecs = 0, m_nOpens = 0, m_nExits = 0, m_nLost = 0;
  unsigned long long m_nDroppedTraced = 0;
};

#endif
