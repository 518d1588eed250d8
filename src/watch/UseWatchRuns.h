#ifndef RUNTALLY_USEWATCHRUNS_H
#define RUNTALLY_USEWATCHRUNS_H

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "UseOpenings.h"
#include "UseUsage.h"
#include "UseWatchKeys.h"

struct CUseFlushPlan;

// One use of a signature by one process, as the watcher saw it.
struct CUseRun {
  CUseRunKey m_key;
  unsigned long long m_nStart = 0;  // wall seconds: the exec or the jar's open
  unsigned long long m_nSeen = 0;   // last seen running the image
  unsigned long long m_nEnd = 0;    // once ended: the exit, or its last sighting
  long long m_nKnownNs = 0;         // from here on the ledger must know what others did
  bool m_bInCache = false;          // usage.dat holds it as the watcher last wrote it
  bool m_bOthers = false;           // another run holds or held a record of it
  // Another run ended its record while its process still ran the image (a
  // replaced executable, a jar let go): their ending stands.
  bool m_bEndedAlive = false;
};

// What the watcher meters: a run per key (pid, guid, user, path) of each
// metered process, from its exec (or a jar's open) to its end, and the ended
// runs that wait to be written. Plain values and no system call: the watcher
// hands it what the capture heard and what its looks at /proc found, the
// flush plan (UseWatchPlan.h) reads it, and the plan's outcome comes back
// through Apply. Used by the watcher's thread only.
class CUseWatchRuns {
 public:
  using Running = std::map<CUseRunKey, CUseRun>;
  // Which image a process runs, by pid, as /proc shows it (empty: gone).
  using ExeOf = std::function<std::string(int pid)>;

  // Ended runs wait at most `maxWaiting` while the cache cannot be written.
  explicit CUseWatchRuns(size_t maxWaiting) : m_nMaxWaiting(maxWaiting) {}

  CUseWatchKeys& Keys() { return m_keys; }
  CUseWatchKeys const& Keys() const { return m_keys; }
  Running const& RunningRuns() const { return m_running; }
  std::deque<CUseRun> const& Ended() const { return m_ended; }
  bool Empty() const { return m_running.empty() && m_ended.empty(); }

  // Process `pid` holds `keys` from `when` on: it execed a metered file
  // (`exec`) or opened a metered jar. `process` tells it from an earlier
  // process of the pid (0: unknown), `start` is its start for the openings
  // (UseOpenings.h; 0: unknown), `exe` the image it runs. An exec ends
  // whatever the process ran before; a process given out again ends the
  // runs of the one before.
  void Began(int pid, unsigned long long process, unsigned long long start, std::string const& exe,
             bool exec, std::vector<CUseRunKey> const& keys, unsigned long long when, long long ns);
  // The process `process` of `pid` ended at `when`.
  void Exited(int pid, unsigned long long process, unsigned long long when);
  // Each metered process still runs (seen now). One whose end the capture
  // does not hear ends, at its last sighting, when it is gone or runs
  // another image (it execed one no signature names, untold).
  void LookAtImages(unsigned long long now, ExeOf const& exeOf);
  // No process is metered any more (a clean took the signatures); ended
  // runs still wait to be written.
  void StopMetering();
  // A stopping watcher writes what it still sees as seen now.
  void SeenAtStop(unsigned long long now, ExeOf const& exeOf);
  bool RunsItsImage(int pid, ExeOf const& exeOf) const;

  // A snapshot of the watcher's own saw the processes of `records` alive
  // (each record as usage.dat holds it now), running the images of `exes`
  // (by pid): those are the running runs from now on, but for the runs of
  // processes that are ending, whose exit is on its way. The processes it
  // did not know yet, with their images, to have their ends heard.
  std::vector<std::pair<int, std::string>> Adopt(CUseUsageMap const& records,
                                                 std::unordered_map<int, std::string> const& exes,
                                                 long long nowNs, ExeOf const& exeOf);
  // What the capture answered for an adopted process (0: its end is not heard).
  void Tracked(int pid, unsigned long long process);
  // The processes metered no longer whose ends were heard: the capture
  // may let them go.
  std::vector<std::pair<int, unsigned long long>> TakeReleased();

  // Another run ended the record of `key` at `end`: it stands when the
  // process still runs its image.
  void OthersEnded(CUseUsageKey const& key, unsigned long long end, ExeOf const& exeOf);
  // Whether another run's record of `key` is worth the ledger's keeping:
  // their endings of the watcher's runs, their open records of runs the
  // watcher has not written yet.
  bool Interesting(CUseUsageKey const& key, bool open) const;
  // Whether a run waits to be written for the first time.
  bool Unwritten() const;
  // Whether an ended run waits for usage.dat (it held the run).
  bool EndedInCache() const;
  // A run that began less than `flushNs` ago is likely to end before the
  // next flush: it waits to be appended then.
  static bool Settled(CUseRun const& run, long long nowNs, long long flushNs) {
    return run.m_bInCache || nowNs - run.m_nKnownNs >= flushNs;
  }

  // The openings of runs that began since the last call (UseOpenings.h);
  // each with its process's start, read by `startOf` where the capture did
  // not give it (0: the process is gone, and needs none).
  CUseOpenings TakeOpenings(std::function<unsigned long long(int pid)> const& startOf);
  // The openings of the running runs no one wrote yet.
  CUseOpenings Openings() const;

  // The flush's outcome, once the cache took it (UseWatchPlan.h).
  void Apply(CUseFlushPlan const& plan, long long nowNs);
  // Whether the cache could be written at the last flush: while it cannot,
  // ended runs past the bound are dropped.
  void SetWritable(bool writable) { m_bWritable = writable; }

  // Counted for the watcher's account.
  unsigned long long m_nRecorded = 0;  // runs the cache holds
  unsigned long long m_nUnknown = 0;   // left unrecorded: what others did cannot be known
  unsigned long long m_nDropped = 0;   // ended while the cache could not be written, past the bound

 private:
  struct CProcess {
    unsigned long long m_nProcess = 0;  // the capture's number; 0: its end is not heard
    unsigned long long m_nStart = 0;    // for the openings; 0: not known yet
    std::string m_strExe;               // the image it runs, as /proc shows it
  };
  using Range = std::pair<Running::iterator, Running::iterator>;

  Range RunsOf(int pid);
  void End(Running::iterator running, unsigned long long when);
  void EndProcess(int pid, unsigned long long when, bool atLastSighting);
  void Forget(int pid);

  size_t m_nMaxWaiting;
  bool m_bWritable = true;
  CUseWatchKeys m_keys;
  std::unordered_map<int, CProcess> m_procs;
  Running m_running;
  std::deque<CUseRun> m_ended;               // ended, not yet written
  std::map<CUseRunKey, int> m_mapEndedKeys;  // m_ended's keys, counted
  std::vector<CUseRunKey> m_opened;          // began since TakeOpenings
  std::vector<std::pair<int, unsigned long long>> m_released;
};

#endif
