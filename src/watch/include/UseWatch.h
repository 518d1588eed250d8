#ifndef RUNTALLY_USEWATCH_H
#define RUNTALLY_USEWATCH_H

// watch: runtally-watch, the resident watcher: the events it hears, what it
// captures of them, the ledger of other runs' endings and its flushes into the
// cache. It may use the scanner and everything below it; its command line and
// main are cli's.

#include <sys/stat.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "String.h"
#include "UseProcEvents.h"
#include "UseProcessScaner.h"
#include "UseResult.h"
#include "UseScanner.h"
#include "UseSignatureIndex.h"
#include "UseUsage.h"
#include "UseWatchCapture.h"
#include "UseWatchLedger.h"

class CUseCache;
class CUseLogger;

// What one runtally-watch serves and how.
struct CUseWatchOptions {
  String m_strExploiter;
  String m_strCacheDir = String(L"/tmp/");
  String m_strCpuThreshold;         // the settings key, as runtally passes it on
  long long m_nEverySeconds = 300;  // a full snapshot this often; 0: never
  long long m_nFlushMs = 1000;      // the cache is written this often, when changed
  int m_nReceiveBuffer = CUseProcEvents::kDefaultReceiveBuffer;
  std::string m_strProcRoot = "/proc";
};

// runtally-watch: meters the processes that start and end between two
// snapshots, from the kernel's exec and exit events, into the same cache.
//
// At start it makes sure the events can be had (nothing is written without
// them), repairs and watches the cache directory (CUseWatchLedger),
// subscribes, and runs an ordinary snapshot. From then on:
//   - an exec's /proc/PID/exe, and for a name that signatures give its status
//     file, are read at once by the events thread (CUseWatchCapture); this
//     thread then matches it with the snapshot's rules and code (the path,
//     its size, the user of the real uid, fork suppression against the
//     parent); each match opens a record starting at the exec's time, and
//     the process is tracked;
//   - with jar or class signatures, a new process is looked at again a few
//     times while it starts (a JVM opens its jars only then) and a JVM every
//     ten seconds while it lives; a jar it holds opens a record, one it let
//     go ends at its last sighting;
//   - the exit of a tracked process ends its records at the exit's time;
//   - the changes are written every flush interval that has any, through
//     the snapshot's own cache code (locked, crash-safe); snapshots and
//     reports may run at any time between;
//   - a full snapshot runs every `-every` seconds, at once when events were
//     lost or signatures.dat changed (a new setup), and its results become
//     what is tracked.
// SIGTERM and SIGINT write what is pending and end the run.
class CUseWatcher {
 public:
  explicit CUseWatcher(CUseWatchOptions options);
  ~CUseWatcher();
  CUseWatcher(CUseWatcher const&) = delete;
  CUseWatcher& operator=(CUseWatcher const&) = delete;

  // Runs until SIGTERM or SIGINT (blocked by the caller, `signalFd` their
  // signalfd). eUseOk after the last flush; a start that fails returns at
  // once, with nothing written when the events cannot be had.
  eUseResult Run(int signalFd);

  // A change to write at the next flush. Queue and Flush are public so a
  // flush can be driven alone (bench/).
  struct COp {
    enum eKind { eOpen, eEnd };
    eKind m_eKind;
    CUseUsageKey m_key;
    unsigned long long m_nTime;  // seconds: the start (open) or the end
    long long m_nSinceNs;        // when the watcher learnt that the process holds the key
    bool m_bCancelled;           // an ending taken back
  };
  void Queue(COp::eKind kind, CUseUsageKey const& key, unsigned long long when, long long sinceNs);
  // Writes every pending change; the first failure's code (they stay pending).
  eUseResult Flush();

 private:
  // One process the watcher knows of: tracked for its records, or looked at
  // while it may still turn out a JVM.
  struct CProc {
    // The keys it holds, with the last second each was seen held.
    std::map<CUseUsageKey, unsigned long long> m_mapKeys;
    long long m_nSinceNs = 0;  // its exec, or the start of the snapshot that found it
    long long m_nNextLookNs = 0;
    int m_nLooks = 0;
    bool m_bJava = false;
    bool m_bLooking = false;
  };
  using Due = std::pair<long long, int>;  // a look: when, which pid

  // Start and snapshots (UseWatch.cpp).
  eUseResult Start();
  eUseResult Baseline();
  eUseResult Snapshot(char const* why);
  void Adopt(CUseScanner& scanner, std::list<CUseProcInfo>& listed, long long startNs);
  void LoadSignatures(CUseScanner const& from);
  bool SignaturesChanged();
  void Configure(CUseScanner& scanner) const;
  void Tick(long long nowNs);
  long long Timeout(long long nowNs) const;
  void ReadEvents();

  // Events (UseWatchEvents.cpp).
  void OnExec(CUseCaptured const& event);
  void OnExit(CUseCaptured const& event);
  void Look(int pid, long long nowNs);
  void LookSoon(int pid, CProc& proc, long long nowNs);
  bool ListOne(int pid, std::list<CUseProcInfo>& entries, eSigType type, CUseLogger& log);
  void Match(int pid, std::list<CUseProcInfo>& entries, std::vector<CUseUsageKey>& keys,
             CUseLogger& log);
  void Hold(CProc& proc, std::vector<CUseUsageKey> const& keys, unsigned long long when,
            long long sinceNs, bool endAtWhen);
  CUseProcInfo const* Parent(int pid, unsigned long long ppid, CUseLogger& log);
  void Miss(int pid, CUseLogger& log);
  bool JarsWanted() const { return m_matcher.m_eSigType > eSigExecutable; }

  // Flushes (UseWatchFlush.cpp).
  eUseResult FlushOnce(size_t& applied);
  bool Apply(COp const& op, CUseScanner& scanner, std::list<CUseUsageKey>& ended,
             std::set<CUseUsageKey>& endedKeys, CUseLogger& log);
  bool StillRuns(COp const& op) const;

  CUseWatchOptions m_options;
  CUseProcEvents m_events;  // the capture's once it started
  CUseWatchCapture m_capture;
  int m_nReceiveBuffer = 0;
  CUseWatchLedger m_ledger;

  // The signatures events are matched with, indexed by name.
  CUseScanner m_matcher;
  std::unique_ptr<CUseSignatureIndex> m_pIndex;
  struct stat m_signaturesFile {};  // signatures.dat as the last snapshot loaded it
  bool m_bSignaturesKnown = false;
  std::unique_ptr<CUseProcessScaner> m_pScaner;  // its user names, renewed each tick

  std::unordered_map<int, CProc> m_mapProcs;
  // Parents' entries as listed, and whether they were (see Parent).
  std::unordered_map<int, std::pair<bool, CUseProcInfo>> m_mapParents;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_looks;

  std::deque<COp> m_pending;
  // The pending endings by key, so an exec that continues a process (a
  // thread's exec after the leader's exit) takes its ending back.
  std::map<CUseUsageKey, size_t> m_mapPendingEnd;
  size_t m_nPendingBase = 0;  // m_pending[0]'s number

  long long m_nNextTickNs = 0;
  long long m_nNextTakeNs = 0;      // captured events are taken no sooner
  long long m_nNextSnapshotNs = 0;  // the periodic one
  long long m_nNotBeforeNs = 0;     // no snapshot before this (after a failure, a loss)
  bool m_bResync = false;           // events were lost: a snapshot as soon as may be
  std::vector<CUseCaptured> m_captured;

  // Counted for the account traced at the end and once a minute.
  unsigned long long m_nExecs = 0, m_nExits = 0, m_nMisses = 0, m_nOverruns = 0;
  unsigned long long m_nUnknown = 0;
  unsigned long long m_nMissesTraced = 0;
  long long m_nNextAccountNs = 0;
};

// Monotonic nanoseconds, the clock of the process events.
long long WatchNowNs();

#endif
