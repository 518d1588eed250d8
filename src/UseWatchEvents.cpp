// runtally-watch's events: an exec matched with the snapshot's rules, the
// exit of a tracked process, and the looks at processes that may be JVMs.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "UseLogger.h"
#include "UseWatch.h"

namespace {

constexpr long long kMsNs = 1000000LL;
// A JVM maps its runtime and opens its jars only while it starts: a new
// process is looked at this long after its exec, then taken for no JVM.
constexpr long long kStartLooksMs[] = {200, 500, 1000, 2000, 4000, 8000};
constexpr int kStartLooks = sizeof kStartLooksMs / sizeof kStartLooksMs[0];
// A JVM is looked at this often while it lives, for jars opened or let go.
constexpr long long kJvmLookMs = 10000;

bool ReadExe(std::string const& root, int pid, char (&target)[PATH_MAX]) {
  char link[64 + PATH_MAX];
  std::snprintf(link, sizeof link, "%s/%d/exe", root.c_str(), pid);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return true;
}

unsigned long long WallNow() { return static_cast<unsigned long long>(::time(nullptr)); }

}  // namespace

bool CUseWatcher::ListOne(int pid, std::list<CUseProcInfo>& entries, eSigType type,
                          CUseLogger& log) {
  return m_pScaner->ListProcess(std::to_string(pid).c_str(), entries, type, log);
}

// The keys of one process's entries, with fork suppression against the
// entry standing for its parent, as a snapshot would find them now.
void CUseWatcher::Match(int pid, std::list<CUseProcInfo>& entries, std::vector<CUseUsageKey>& keys,
                        CUseLogger& log) {
  std::list<CUseProcInfo> parent;
  unsigned long long ppid = entries.front().m_nPpid;
  if (ppid != 0 && static_cast<int>(ppid) != pid) {
    ListOne(static_cast<int>(ppid), parent, m_matcher.m_eSigType, log);
  }
  for (CUseProcInfo& e : entries) {
    if (!parent.empty() && CUseScanner::IsForkOf(parent.back(), e)) {
      e.m_bFork = true;
      log.traceMAX(__LINE__, "Process %lld marked as fork", static_cast<long long>(e.m_nPid));
    }
    m_matcher.ForEachMatch(e, log, [&keys](CUseUsageKey const& key) { keys.push_back(key); });
  }
}

void CUseWatcher::Miss(int pid, CUseLogger& log) {
  ++m_nMisses;
  log.traceMAX(__LINE__, "Process %d ended before its executable could be read", pid);
}

// The process now holds `keys`: new ones open at `when`, kept ones were
// seen then, and the ones it let go end at `when` (an exec replaced the
// image) or at their last sighting.
void CUseWatcher::Hold(CProc& proc, std::vector<CUseUsageKey> const& keys,
                       unsigned long long when, long long sinceNs, bool endAtWhen) {
  std::map<CUseUsageKey, unsigned long long> next;
  for (CUseUsageKey const& key : keys) {
    if (proc.m_mapKeys.count(key) == 0 && next.count(key) == 0) {
      Queue(COp::eOpen, key, when, sinceNs);
    }
    next[key] = when;
  }
  for (auto const& held : proc.m_mapKeys) {
    if (next.count(held.first) == 0) {
      Queue(COp::eEnd, held.first, endAtWhen ? when : held.second, sinceNs);
    }
  }
  proc.m_mapKeys.swap(next);
}

void CUseWatcher::OnExec(CUseProcEvent const& event) {
  ++m_nExecs;
  int pid = event.m_nTgid;
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::OnExec", "pid %d", pid);
  char target[PATH_MAX];
  if (!ReadExe(m_options.m_strProcRoot, pid, target)) {
    Miss(pid, log);  // its exit ends what it held before
    return;
  }
  auto when = static_cast<unsigned long long>(m_events.WallSeconds(event.m_nTimeNs));
  std::vector<CUseUsageKey> keys;
  String path(target);
  // Most execs name no signature: they cost the link and one lookup.
  if (m_pIndex != nullptr && m_pIndex->Names(std::wstring_view(path.wide()))) {
    std::list<CUseProcInfo> entries;
    if (ListOne(pid, entries, eSigExecutable, log)) {
      Match(pid, entries, keys, log);
    } else if (!ReadExe(m_options.m_strProcRoot, pid, target)) {
      Miss(pid, log);
    }
  }
  auto found = m_mapProcs.find(pid);
  if (keys.empty() && !JarsWanted() && found == m_mapProcs.end()) return;
  CProc& proc = found != m_mapProcs.end() ? found->second : m_mapProcs[pid];
  Hold(proc, keys, when, static_cast<long long>(event.m_nTimeNs), true);
  proc.m_nSinceNs = static_cast<long long>(event.m_nTimeNs);
  proc.m_bJava = false;
  proc.m_nLooks = 0;
  proc.m_bLooking = JarsWanted();
  if (proc.m_bLooking) LookSoon(pid, proc, WatchNowNs());
  if (proc.m_mapKeys.empty() && !proc.m_bLooking) m_mapProcs.erase(pid);
}

// The connector passes only a thread group leader's exit. A leader that
// ends while other threads run (pthread_exit in main) ends the process for
// the metering too: its executable cannot be read any more, so no snapshot
// would see it either.
void CUseWatcher::OnExit(CUseProcEvent const& event) {
  ++m_nExits;
  auto found = m_mapProcs.find(event.m_nPid);
  if (found == m_mapProcs.end()) return;
  auto when = static_cast<unsigned long long>(m_events.WallSeconds(event.m_nTimeNs));
  for (auto const& held : found->second.m_mapKeys) {
    Queue(COp::eEnd, held.first, when, found->second.m_nSinceNs);
  }
  m_mapProcs.erase(found);
}

void CUseWatcher::LookSoon(int pid, CProc& proc, long long nowNs) {
  if (proc.m_bJava) {
    proc.m_nNextLookNs = nowNs + kJvmLookMs * kMsNs;
  } else if (proc.m_nLooks < kStartLooks) {
    proc.m_nNextLookNs = proc.m_nSinceNs + kStartLooksMs[proc.m_nLooks] * kMsNs;
    if (proc.m_nNextLookNs < nowNs) proc.m_nNextLookNs = nowNs;
  } else {
    proc.m_bLooking = false;
    return;
  }
  m_looks.push({proc.m_nNextLookNs, pid});
}

// Lists the process as a snapshot would (its jars when it is a JVM) and
// takes what it holds now.
void CUseWatcher::Look(int pid, long long nowNs) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::Look", "pid %d", pid);
  CProc& proc = m_mapProcs[pid];
  ++proc.m_nLooks;
  std::list<CUseProcInfo> entries;
  if (!ListOne(pid, entries, m_matcher.m_eSigType, log)) {
    // Gone (its exit is on the way) or left out by the rules.
    proc.m_bLooking = false;
    if (proc.m_mapKeys.empty()) m_mapProcs.erase(pid);
    return;
  }
  if (!entries.front().m_bJava && !proc.m_bJava) {
    LookSoon(pid, proc, nowNs);
    if (!proc.m_bLooking && proc.m_mapKeys.empty()) m_mapProcs.erase(pid);
    return;
  }
  proc.m_bJava = true;
  std::vector<CUseUsageKey> keys;
  Match(pid, entries, keys, log);
  Hold(proc, keys, WallNow(), nowNs, false);
  LookSoon(pid, proc, nowNs);
}
