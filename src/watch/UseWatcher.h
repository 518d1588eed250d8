#ifndef RUNTALLY_USEWATCHER_H
#define RUNTALLY_USEWATCHER_H

#include <sys/stat.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "UseCache.h"
#include "UseNotify.h"
#include "UseProcessScaner.h"
#include "UseScanner.h"
#include "UseSignatureIndex.h"
#include "UseUsage.h"
#include "UseWatch.h"
#include "UseWatchCapture.h"
#include "UseWatchKeys.h"
#include "UseWatchLedger.h"

class CUseLogger;

// runtally-watch: meters every run of the files signatures name, from the
// kernel's word at the exec (or a jar's open) to the process's end, into the
// same cache the snapshots keep.
//
// The capture thread (UseWatchCapture.h) hands over each metered exec with
// what a record needs, read while the exec waited, and each end of a
// process it watches. This thread matches them with the snapshot's rules and
// code (the path, its size, the user of the real uid, no record for a fork)
// and keeps the runs: a run starts at its exec and ends at its process's
// exit, at an exec of another image, or, when its process no longer runs
// the image (looked at every ten flush intervals), at its last sighting. Then:
//   - every flush interval, the runs that ended since are appended to
//     usageend.dat (the marker protects the appends) and usage.dat is left
//     alone, unless another run may have recorded them meanwhile;
//   - at most every rewrite interval, and before its own snapshots and at
//     its end, usage.dat is loaded and written with what changed in it: the
//     running processes' records, those that ended;
//   - what another run recorded meanwhile (CUseWatchLedger) keeps its
//     place; the watcher writes the parts of a run before and after it, so
//     every run is delivered from its exec to its exit, once;
//   - a full snapshot runs every `-every` seconds, at once when events were
//     lost or signatures.dat changed (a new setup), and its results become
//     what is watched.
class CUseWatcher {
 public:
  explicit CUseWatcher(CUseWatchOptions options);
  ~CUseWatcher();
  CUseWatcher(CUseWatcher const&) = delete;
  CUseWatcher& operator=(CUseWatcher const&) = delete;

  eUseResult Run(int signalFd);

 private:
  // One use of a signature by one process, as the watcher saw it.
  struct CRun {
    CUseRunKey m_key;
    unsigned long long m_nStart = 0;  // wall seconds: the exec or the jar's open
    unsigned long long m_nSeen = 0;   // last seen running the image
    unsigned long long m_nEnd = 0;    // once ended: the exit, or its last sighting
    long long m_nKnownNs = 0;         // from here on the ledger must know what others did
    bool m_bInCache = false;          // usage.dat holds it as the watcher last wrote it
    // Another run ended its record while its process still ran the image
    // (a replaced executable, a jar let go): their ending stands.
    bool m_bEndedAlive = false;
  };
  using Runs = std::map<CUseRunKey, CRun>;
  // A process the watcher meters; its runs are those of its pid in m_mapRunning.
  struct CProc {
    unsigned long long m_nProcess = 0;  // the capture's number; 0: its end is not watched
    std::string m_strExe;               // the image it runs, as /proc shows it
  };
  // What a session wrote, applied once it succeeded.
  struct CPlan {
    CUseEndedRecords m_ended;
    std::vector<bool> m_written;        // by m_ended's position: the run is in the cache now
    std::vector<CUseRunKey> m_cached;   // running, held by usage.dat now
    std::vector<CUseRunKey> m_dropped;  // running, but another run ended it: not metered further
    unsigned long long m_nNew = 0;      // runs the cache holds for the first time
  };

  // Start, the loop and snapshots (UseWatcher.cpp).
  eUseResult Start();
  eUseResult Baseline();
  eUseResult Snapshot(char const* why);
  void Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed);
  void TrackAll(std::vector<std::pair<int, std::string>>& track);
  void LoadSignatures(CUseScanner const& from);
  bool SignaturesChanged();
  void Configure(CUseScanner& scanner) const;
  void Tick(long long nowNs);
  void Account(bool final);
  long long Timeout(long long nowNs) const;
  void ReadEvents();

  // Runs (UseWatchRuns.cpp).
  void OnCapture(CUseCaptured const& c);
  void OnExit(CUseCaptured const& c);
  void Begin(int pid, CUseCaptured const& c, std::vector<CUseRunKey> const& keys);
  void Match(CUseCaptured const& c, std::vector<CUseRunKey>& keys, CUseLogger& log);
  std::string ParentEntry(CUseCaptured const& c, unsigned long long ppid, CUseLogger& log);
  // The runs of a pid: a range of m_mapRunning.
  std::pair<Runs::iterator, Runs::iterator> RunsOf(int pid);
  void End(Runs::iterator running, unsigned long long when);
  void EndProcess(int pid, unsigned long long when, bool atLastSighting);
  void Forget(int pid);
  void LookAtImages();
  // Whether the process still runs the image it was seen running.
  bool RunsItsImage(int pid) const;
  bool JarsWanted() const { return m_matcher.m_eSigType > eSigExecutable; }

  // Flushes (UseWatchFlush.cpp).
  // What a flush writes: runs that ended alone (unless another run may
  // have recorded one), usage.dat's changes too, or those of runs that only
  // just began as well (before a snapshot, at the end).
  enum eFlush { eAppend, eRewrite, eEverything };
  bool Settled(CRun const& run, long long nowNs) const;
  bool RewriteDue(long long nowNs) const;
  eUseResult Flush(eFlush what);
  bool NeedsUsage(CRun const& run) const;
  void Reconcile(CRun const& run, bool ended, CUseUsageMap& usage, CPlan& plan, CUseLogger& log);
  void AfterOthers(CRun const& run, CUseUsageKey const& key, bool ended,
                   CUseWatchLedger::CView const& v, CPlan& plan, CUseLogger& log);
  void Applied(CPlan const& plan, long long nowNs);
  // Whether the ledger keeps others' record of `key`: their endings of the
  // watcher's runs, their open records of runs the watcher did not write yet.
  bool Interesting(CUseUsageKey const& key, bool open) const;
  // What the runs learn of the endings the ledger read just now.
  void TakeEndings();
  // Whether a run waits to be written for the first time.
  bool Unwritten() const;

  CUseWatchOptions m_options;
  CUseNotify m_notify;
  CUseWatchCapture m_capture;
  CUseWatchLedger m_ledger;

  // The signatures captures are matched with, indexed by name.
  CUseScanner m_matcher;
  std::unique_ptr<CUseSignatureIndex> m_pIndex;
  struct stat m_signaturesFile {};  // signatures.dat as the last snapshot loaded it
  bool m_bSignaturesKnown = false;
  std::unique_ptr<CUseProcessScaner> m_pScaner;  // its user names, renewed each tick

  CUseWatchKeys m_keys;
  std::unordered_map<int, CProc> m_mapProcs;
  Runs m_mapRunning;
  std::deque<CRun> m_ended;                  // ended, not yet written
  std::map<CUseRunKey, int> m_mapEndedKeys;  // m_ended's keys, counted

  long long m_nNextTickNs = 0;
  long long m_nNextTakeNs = 0;      // captures are taken no sooner
  long long m_nNextRewriteNs = 0;   // usage.dat's changes wait until then
  long long m_nNextLookNs = 0;      // the images of the metered processes are looked at then
  long long m_nNextSnapshotNs = 0;  // the periodic one
  long long m_nNotBeforeNs = 0;     // no snapshot before this (after a failure, a loss)
  long long m_nSnapshotEndNs = 0;   // when the last snapshot of its own stored its results
  bool m_bResync = false;           // events were lost: a snapshot as soon as may be
  std::vector<CUseCaptured> m_captured;

  // Counted for the account traced once a minute and at the end.
  unsigned long long m_nExecs = 0, m_nOpens = 0, m_nExits = 0, m_nRecorded = 0;
  unsigned long long m_nLost = 0, m_nDropped = 0, m_nUnknown = 0, m_nFailedFlushes = 0;
  unsigned long long m_nDroppedTraced = 0;
  long long m_nNextAccountNs = 0;
};

// Monotonic nanoseconds, the clock of the captures and the ledger.
long long WatchNowNs();

#endif
