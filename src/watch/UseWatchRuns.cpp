#include "UseWatchRuns.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "UseLogger.h"
#include "UseWatchPlan.h"

CUseWatchRuns::Range CUseWatchRuns::RunsOf(int pid) {
  CUseRunKey first, next;
  first.m_nPid = static_cast<unsigned long long>(pid);
  next.m_nPid = first.m_nPid + 1;
  return {m_running.lower_bound(first), m_running.lower_bound(next)};
}

void CUseWatchRuns::Began(int pid, unsigned long long process, unsigned long long start,
                          std::string const& exe, bool exec, std::vector<CUseRunKey> const& keys,
                          unsigned long long when, long long ns) {
  auto known = m_procs.find(pid);
  if (known != m_procs.end() && known->second.m_nProcess != 0 && process != 0 &&
      known->second.m_nProcess != process) {
    // An earlier process of this pid, whose end is still on its way.
    EndProcess(pid, when, false);
    known = m_procs.end();
  }
  if (keys.empty() && known == m_procs.end()) {
    if (process != 0) m_released.emplace_back(pid, process);
    return;
  }
  CProcess& proc = m_procs[pid];
  if (process != 0) proc.m_nProcess = process;
  if (start != 0) proc.m_nStart = start;
  if (!exe.empty()) proc.m_strExe = exe;
  if (exec) {
    std::set<CUseRunKey> const now(keys.begin(), keys.end());
    Range runs = RunsOf(pid);
    for (auto it = runs.first; it != runs.second;) {
      auto next = std::next(it);
      if (now.count(it->first) == 0) End(it, when);
      it = next;
    }
  }
  for (CUseRunKey const& key : keys) {
    CUseRun& run = m_running[key];
    if (run.m_nStart != 0) {
      run.m_nSeen = std::max(run.m_nSeen, when);
      continue;
    }
    run.m_key = key;
    run.m_nStart = run.m_nSeen = when;
    run.m_nKnownNs = ns;
    m_opened.push_back(key);
  }
  Range runs = RunsOf(pid);
  if (runs.first == runs.second) Forget(pid);
}

void CUseWatchRuns::End(Running::iterator running, unsigned long long when) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchRuns::End");
  CUseRun run = running->second;
  m_running.erase(running);
  run.m_nEnd = std::max(when, run.m_nStart);
  log.traceMAX(__LINE__, "Pid %lld: a run from %llu ended at %llu",
               static_cast<long long>(run.m_key.m_nPid), run.m_nStart, run.m_nEnd);
  if (!m_bWritable && m_ended.size() >= m_nMaxWaiting) {
    ++m_nDropped;
    return;
  }
  ++m_mapEndedKeys[run.m_key];
  m_ended.push_back(run);
}

void CUseWatchRuns::EndProcess(int pid, unsigned long long when, bool atLastSighting) {
  Range runs = RunsOf(pid);
  for (auto it = runs.first; it != runs.second;) {
    auto next = std::next(it);
    End(it, atLastSighting ? it->second.m_nSeen : when);
    it = next;
  }
  Forget(pid);
}

void CUseWatchRuns::Forget(int pid) {
  auto proc = m_procs.find(pid);
  if (proc == m_procs.end()) return;
  if (proc->second.m_nProcess != 0) m_released.emplace_back(pid, proc->second.m_nProcess);
  m_procs.erase(proc);
}

void CUseWatchRuns::Exited(int pid, unsigned long long process, unsigned long long when) {
  auto proc = m_procs.find(pid);
  if (proc == m_procs.end() || proc->second.m_nProcess != process) return;
  proc->second.m_nProcess = 0;  // the capture let it go
  EndProcess(pid, when, false);
}

bool CUseWatchRuns::RunsItsImage(int pid, ExeOf const& exeOf) const {
  auto proc = m_procs.find(pid);
  return proc != m_procs.end() && exeOf(pid) == proc->second.m_strExe;
}

void CUseWatchRuns::LookAtImages(unsigned long long now, ExeOf const& exeOf) {
  std::vector<int> changed;
  for (auto& entry : m_procs) {
    std::string exe = exeOf(entry.first);
    // The capture tells of each exec of a process whose end it hears, so
    // another image there is the same one replaced on the disk (an upgrade):
    // it still runs.
    bool tracked = entry.second.m_nProcess != 0;
    if (!exe.empty() && (exe == entry.second.m_strExe || tracked)) {
      Range runs = RunsOf(entry.first);
      for (auto it = runs.first; it != runs.second; ++it) it->second.m_nSeen = now;
    } else if (!exe.empty() || entry.second.m_nProcess == 0) {
      changed.push_back(entry.first);
    }
  }
  for (int pid : changed) EndProcess(pid, 0, true);
}

void CUseWatchRuns::StopMetering() {
  for (auto const& proc : m_procs) {
    if (proc.second.m_nProcess != 0) m_released.emplace_back(proc.first, proc.second.m_nProcess);
  }
  m_procs.clear();
  m_running.clear();
  m_opened.clear();
}

void CUseWatchRuns::SeenAtStop(unsigned long long now, ExeOf const& exeOf) {
  LookAtImages(now, exeOf);
}

std::vector<std::pair<int, std::string>> CUseWatchRuns::Adopt(
    CUseUsageMap const& records, std::unordered_map<int, std::string> const& exes, long long nowNs,
    ExeOf const& exeOf) {
  Running runs;
  for (auto const& record : records) {
    CUseRunKey key = m_keys.Add(record.first);
    CUseRun& run = runs[key];
    auto known = m_running.find(key);
    run = known != m_running.end() ? known->second : CUseRun{key, record.second.m_nStartTime};
    run.m_nSeen = std::max(run.m_nSeen, record.second.m_nEndTime);
    run.m_bInCache = true;
    run.m_nKnownNs = nowNs;
  }
  // A run the snapshot did not see, whose process is ending: its exit is on
  // the way, and the part after the snapshot's last sighting with it.
  for (auto const& running : m_running) {
    if (runs.count(running.first) == 0 &&
        !RunsItsImage(static_cast<int>(running.first.m_nPid), exeOf)) {
      runs.insert(running);
    }
  }
  m_running.swap(runs);
  // Processes whose runs all ended in the snapshot are metered no longer.
  std::vector<int> gone;
  for (auto const& proc : m_procs) {
    Range left = RunsOf(proc.first);
    if (left.first == left.second) gone.push_back(proc.first);
  }
  for (int pid : gone) Forget(pid);
  std::vector<std::pair<int, std::string>> fresh;
  for (auto const& running : m_running) {
    int pid = static_cast<int>(running.first.m_nPid);
    auto exe = exes.find(pid);
    if (m_procs.count(pid) != 0 || exe == exes.end()) continue;
    m_procs[pid].m_strExe = exe->second;
    fresh.emplace_back(pid, exe->second);
  }
  return fresh;
}

void CUseWatchRuns::Tracked(int pid, unsigned long long process) {
  auto proc = m_procs.find(pid);
  if (proc != m_procs.end()) proc->second.m_nProcess = process;
}

std::vector<std::pair<int, unsigned long long>> CUseWatchRuns::TakeReleased() {
  std::vector<std::pair<int, unsigned long long>> released;
  released.swap(m_released);
  return released;
}

void CUseWatchRuns::OthersEnded(CUseUsageKey const& key, unsigned long long end,
                                ExeOf const& exeOf) {
  CUseRunKey run;
  if (!m_keys.Find(key, run)) return;
  auto running = m_running.find(run);
  if (running == m_running.end() || end + kStampSlack < running->second.m_nStart ||
      !RunsItsImage(static_cast<int>(run.m_nPid), exeOf)) {
    return;
  }
  CUseLogger log(__LINE__, __FILE__, "CUseWatchRuns::OthersEnded");
  log.traceMAX(__LINE__, "Pid %lld: another run ended its record while it ran",
               static_cast<long long>(run.m_nPid));
  running->second.m_bEndedAlive = true;
}

bool CUseWatchRuns::Interesting(CUseUsageKey const& key, bool open) const {
  CUseRunKey run;
  if (!m_keys.Find(key, run)) return false;
  auto running = m_running.find(run);
  if (running != m_running.end()) return !open || !running->second.m_bInCache;
  if (m_mapEndedKeys.count(run) == 0) return false;
  return !open || std::any_of(m_ended.begin(), m_ended.end(), [&](CUseRun const& r) {
    return !r.m_bInCache && !(r.m_key < run) && !(run < r.m_key);
  });
}

bool CUseWatchRuns::Unwritten() const {
  auto unwritten = [](CUseRun const& run) { return !run.m_bInCache; };
  return std::any_of(m_ended.begin(), m_ended.end(), unwritten) ||
         std::any_of(m_running.begin(), m_running.end(),
                     [&](Running::value_type const& r) { return unwritten(r.second); });
}

bool CUseWatchRuns::EndedInCache() const {
  return std::any_of(m_ended.begin(), m_ended.end(), [](CUseRun const& r) { return r.m_bInCache; });
}

CUseOpenings CUseWatchRuns::TakeOpenings(std::function<unsigned long long(int)> const& startOf) {
  CUseOpenings openings;
  for (CUseRunKey const& key : m_opened) {
    auto running = m_running.find(key);
    if (running == m_running.end() || running->second.m_bInCache) continue;
    auto proc = m_procs.find(static_cast<int>(key.m_nPid));
    if (proc == m_procs.end()) continue;
    if (proc->second.m_nStart == 0) proc->second.m_nStart = startOf(proc->first);
    if (proc->second.m_nStart == 0) continue;
    openings.push_back({m_keys.Key(key), running->second.m_nStart, proc->second.m_nStart, false});
  }
  m_opened.clear();
  return openings;
}

CUseOpenings CUseWatchRuns::Openings() const {
  CUseOpenings openings;
  for (auto const& running : m_running) {
    CUseRun const& run = running.second;
    if (run.m_bInCache || run.m_bOthers) continue;
    auto proc = m_procs.find(static_cast<int>(run.m_key.m_nPid));
    if (proc == m_procs.end() || proc->second.m_nStart == 0) continue;
    openings.push_back({m_keys.Key(run.m_key), run.m_nStart, proc->second.m_nStart, false});
  }
  return openings;
}

void CUseWatchRuns::Apply(CUseFlushPlan const& plan, long long nowNs) {
  m_nRecorded += plan.m_nNew;
  m_nUnknown += plan.m_nUnknown;
  std::deque<CUseRun> waiting;
  for (size_t i = 0; i < m_ended.size(); ++i) {
    if (i < plan.m_written.size() && plan.m_written[i]) {
      auto count = m_mapEndedKeys.find(m_ended[i].m_key);
      if (count != m_mapEndedKeys.end() && --count->second == 0) m_mapEndedKeys.erase(count);
    } else {
      waiting.push_back(std::move(m_ended[i]));
    }
  }
  m_ended.swap(waiting);
  for (CUseRunKey const& key : plan.m_cached) {
    auto running = m_running.find(key);
    if (running == m_running.end()) continue;
    running->second.m_bInCache = true;
    running->second.m_nKnownNs = nowNs;
  }
  for (CUseRunKey const& key : plan.m_others) {
    auto running = m_running.find(key);
    if (running != m_running.end()) running->second.m_bOthers = true;
  }
  for (CUseRunKey const& key : plan.m_dropped) {
    m_running.erase(key);
    auto pid = static_cast<int>(key.m_nPid);
    Range runs = RunsOf(pid);
    if (runs.first == runs.second) Forget(pid);
  }
}
