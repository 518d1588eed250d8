// runtally-watch's runs: a capture matched with the snapshot's rules, the
// end of a process, and the look at each metered process's image.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <set>
#include <string>

#include "UseLogger.h"
#include "UseProcLinks.h"
#include "UseWatcher.h"

namespace {

unsigned long long WallNow() { return static_cast<unsigned long long>(::time(nullptr)); }

}  // namespace

// The entry that stands for the parent in a snapshot's pid index: its
// executable, or for a Java parent with jars listed, its last jar.
std::string CUseWatcher::ParentEntry(CUseCaptured const& c, unsigned long long ppid,
                                     CUseLogger& log) {
  if (c.m_strParentExe.empty() || !JarsWanted() || !c.m_bParentJava) return c.m_strParentExe;
  std::list<CUseProcInfo> entries;
  if (m_pScaner->ListProcess(std::to_string(ppid).c_str(), entries, m_matcher.m_eSigType, log)) {
    return static_cast<char const*>(entries.back().m_strPath);
  }
  return c.m_strParentExe;
}

// The keys the captured entry is metered under, as a snapshot would find
// them: the path and size, the user of the real uid, no record for a fork.
void CUseWatcher::Match(CUseCaptured const& c, std::vector<CUseRunKey>& keys, CUseLogger& log) {
  if (m_pIndex == nullptr) return;
  CUseProcInfo e;
  if (GetProcessFrom(c.m_nPid, c.m_strPath.c_str(), c.m_nSize, c.m_strStatus, e,
                     &m_pScaner->UserNames()) != 0) {
    return;  // a uid without a user: left out, as a snapshot leaves it
  }
  if (c.m_eKind == CUseCaptured::eOpen) {
    e.m_strPath.trimTrailing();
    e.m_bJava = true;
  }
  if (!m_pIndex->Names(std::wstring_view(e.m_strPath.wide()))) return;
  CUseProcInfo parent;
  parent.m_strPath = String(ParentEntry(c, e.m_nPpid, log).c_str());
  if (parent.m_strPath.length() > 0 && CUseScanner::IsForkOf(parent, e)) {
    e.m_bFork = true;
    log.traceMAX(__LINE__, "Process %lld marked as fork", static_cast<long long>(e.m_nPid));
  }
  m_matcher.ForEachMatch(e, log, [&](CUseUsageKey const& key) { keys.push_back(m_keys.Add(key)); });
}

void CUseWatcher::OnCapture(CUseCaptured const& c) {
  ++(c.m_eKind == CUseCaptured::eExec ? m_nExecs : m_nOpens);
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::OnCapture", "pid %d", c.m_nPid);
  auto known = m_mapProcs.find(c.m_nPid);
  if (known != m_mapProcs.end() && known->second.m_nProcess != 0 && c.m_nProcess != 0 &&
      known->second.m_nProcess != c.m_nProcess) {
    // An earlier process of this pid, whose end is still on its way.
    EndProcess(c.m_nPid, static_cast<unsigned long long>(c.m_nWall), false);
  }
  std::vector<CUseRunKey> keys;
  Match(c, keys, log);
  Begin(c.m_nPid, c, keys);
}

std::pair<CUseWatcher::Runs::iterator, CUseWatcher::Runs::iterator> CUseWatcher::RunsOf(int pid) {
  CUseRunKey first, next;
  first.m_nPid = static_cast<unsigned long long>(pid);
  next.m_nPid = first.m_nPid + 1;
  return {m_mapRunning.lower_bound(first), m_mapRunning.lower_bound(next)};
}

// The process holds `keys` from now on. An exec replaced its image: what
// it ran before ends here.
void CUseWatcher::Begin(int pid, CUseCaptured const& c, std::vector<CUseRunKey> const& keys) {
  auto when = static_cast<unsigned long long>(c.m_nWall);
  auto found = m_mapProcs.find(pid);
  if (keys.empty() && found == m_mapProcs.end()) {
    if (c.m_nProcess != 0) m_capture.Untrack(c.m_nProcess);
    return;
  }
  CProc& proc = m_mapProcs[pid];
  if (c.m_nProcess != 0) proc.m_nProcess = c.m_nProcess;
  if (!c.m_strExe.empty()) proc.m_strExe = c.m_strExe;
  if (c.m_eKind == CUseCaptured::eExec) {
    std::set<CUseRunKey> const now(keys.begin(), keys.end());
    auto runs = RunsOf(pid);
    for (auto it = runs.first; it != runs.second;) {
      auto next = std::next(it);
      if (now.count(it->first) == 0) End(it, when);
      it = next;
    }
  }
  for (CUseRunKey const& key : keys) {
    CRun& run = m_mapRunning[key];
    if (run.m_nStart != 0) {
      run.m_nSeen = std::max(run.m_nSeen, when);
      continue;
    }
    run.m_key = key;
    run.m_nStart = run.m_nSeen = when;
    run.m_nKnownNs = c.m_nNs;
  }
  auto runs = RunsOf(pid);
  if (runs.first == runs.second) Forget(pid);
}

void CUseWatcher::End(Runs::iterator running, unsigned long long when) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::End");
  CRun run = running->second;
  m_mapRunning.erase(running);
  log.traceMAX(__LINE__, "Pid %lld: a run from %llu ended at %llu",
               static_cast<long long>(run.m_key.m_nPid), run.m_nStart,
               std::max(when, run.m_nStart));
  if (m_ended.size() >= static_cast<size_t>(m_options.m_nMaxWaiting)) {
    ++m_nDropped;
    return;
  }
  run.m_nEnd = std::max(when, run.m_nStart);
  ++m_mapEndedKeys[run.m_key];
  m_ended.push_back(run);
}

// Every run of the process ends: at `when`, or each at its last sighting.
void CUseWatcher::EndProcess(int pid, unsigned long long when, bool atLastSighting) {
  auto runs = RunsOf(pid);
  for (auto it = runs.first; it != runs.second;) {
    auto next = std::next(it);
    End(it, atLastSighting ? it->second.m_nSeen : when);
    it = next;
  }
  Forget(pid);
}

void CUseWatcher::Forget(int pid) {
  auto proc = m_mapProcs.find(pid);
  if (proc == m_mapProcs.end()) return;
  if (proc->second.m_nProcess != 0) m_capture.Untrack(proc->second.m_nProcess);
  m_mapProcs.erase(proc);
}

void CUseWatcher::OnExit(CUseCaptured const& c) {
  ++m_nExits;
  auto proc = m_mapProcs.find(c.m_nPid);
  if (proc == m_mapProcs.end() || proc->second.m_nProcess != c.m_nProcess) return;
  proc->second.m_nProcess = 0;  // the capture let its pidfd go
  EndProcess(c.m_nPid, static_cast<unsigned long long>(c.m_nWall), false);
}

bool CUseWatcher::RunsItsImage(int pid) const {
  auto proc = m_mapProcs.find(pid);
  return proc != m_mapProcs.end() && ExeOf(pid) == proc->second.m_strExe;
}

// A metered process still runs the image it was seen with, or it execed
// another one no signature names (which no event tells): its runs end at
// their last sighting, as a snapshot's would. An end that a pidfd watches
// is the capture's to tell; one no pidfd watches ends when the process is
// gone.
void CUseWatcher::LookAtImages() {
  unsigned long long now = WallNow();
  std::vector<int> changed;
  for (auto& entry : m_mapProcs) {
    CProc& proc = entry.second;
    std::string exe = ExeOf(entry.first);
    if (!exe.empty() && exe == proc.m_strExe) {
      auto runs = RunsOf(entry.first);
      for (auto it = runs.first; it != runs.second; ++it) it->second.m_nSeen = now;
    } else if (!exe.empty() || proc.m_nProcess == 0) {
      changed.push_back(entry.first);
    }
  }
  for (int pid : changed) EndProcess(pid, 0, true);
}
