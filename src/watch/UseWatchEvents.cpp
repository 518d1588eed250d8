// runtally-watch's events: an exec matched with the snapshot's rules, the
// exit of a tracked process, and the looks at processes that may be JVMs.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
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
  CUseProcInfo const* parent = Parent(pid, entries.front().m_nPpid, log);
  for (CUseProcInfo& e : entries) {
    if (parent != nullptr && CUseScanner::IsForkOf(*parent, e)) {
      e.m_bFork = true;
      log.traceMAX(__LINE__, "Process %lld marked as fork", static_cast<long long>(e.m_nPid));
    }
    m_matcher.ForEachMatch(e, log, [&keys](CUseUsageKey const& key) { keys.push_back(key); });
  }
}

// The entry that stands for a parent in a snapshot's pid index (its last
// one: for a JVM its last jar), or null when it would not be listed. Kept
// until the tick or the parent's next event: a storm's parent is one.
CUseProcInfo const* CUseWatcher::Parent(int pid, unsigned long long ppid, CUseLogger& log) {
  if (ppid == 0 || static_cast<int>(ppid) == pid) return nullptr;
  auto known = m_mapParents.find(static_cast<int>(ppid));
  if (known == m_mapParents.end()) {
    std::list<CUseProcInfo> entries;
    bool listed = ListOne(static_cast<int>(ppid), entries, m_matcher.m_eSigType, log);
    known =
        m_mapParents.emplace(static_cast<int>(ppid), std::make_pair(listed, CUseProcInfo())).first;
    if (listed) known->second.second = entries.back();
  }
  return known->second.first ? &known->second.second : nullptr;
}

void CUseWatcher::Miss(int pid, CUseLogger& log) {
  ++m_nMisses;
  log.traceMAX(__LINE__, "Process %d ended before its executable could be read", pid);
}

// The process now holds `keys`: new ones open at `when`, kept ones were
// seen then, and the ones it let go end at `when` (an exec replaced the
// image) or at their last sighting.
void CUseWatcher::Hold(CProc& proc, std::vector<CUseUsageKey> const& keys, unsigned long long when,
                       long long sinceNs, bool endAtWhen) {
  std::map<CUseUsageKey, unsigned long long> next;
  for (CUseUsageKey const& key : keys) {
    if (proc.m_mapKeys.count(key) == 0 && next.count(key) == 0) {
      Queue(COp::eOpen, key, when, sinceNs);
    }
    auto held = proc.m_mapKeys.find(key);
    next[key] = held != proc.m_mapKeys.end() ? std::max(held->second, when) : when;
  }
  for (auto const& held : proc.m_mapKeys) {
    if (next.count(held.first) == 0) {
      Queue(COp::eEnd, held.first, endAtWhen ? when : held.second, sinceNs);
    }
  }
  proc.m_mapKeys.swap(next);
}

// The events thread read the exe link (and for a name that signatures give,
// the status file) at once; the rest is read now.
void CUseWatcher::OnExec(CUseCaptured const& captured) {
  CUseProcEvent const& event = captured.m_event;
  ++m_nExecs;
  int pid = event.m_nTgid;
  m_mapParents.erase(pid);
  CUseLogger log(__LINE__, __FILE__, "CUseWatcher::OnExec", "pid %d", pid);
  auto found = m_mapProcs.find(pid);
  if (found != m_mapProcs.end() &&
      static_cast<long long>(event.m_nTimeNs) < found->second.m_nSinceNs) {
    return;  // a snapshot since saw the image this exec made
  }
  if (!captured.m_bExeRead) {
    Miss(pid, log);  // its exit ends what it held before
    return;
  }
  auto when = static_cast<unsigned long long>(captured.m_nWall);
  std::vector<CUseUsageKey> keys;
  String path(captured.m_strExe.c_str());
  // Most execs name no signature: they cost the link and one lookup.
  if (m_pIndex != nullptr && m_pIndex->Names(std::wstring_view(path.wide()))) {
    std::list<CUseProcInfo> entries;
    CUseProcInfo info;
    if (captured.m_bNamed) {
      if (GetProcessFrom(pid, captured.m_strExe.c_str(), captured.m_strStatus, info,
                         &m_pScaner->UserNames()) == 0) {
        entries.push_back(info);
      }
    } else if (!ListOne(pid, entries, eSigExecutable, log)) {
      // Not read by the thread (gone before, or the signatures changed
      // since), and now too late.
      char target[PATH_MAX];
      if (!ReadExe(m_options.m_strProcRoot, pid, target)) Miss(pid, log);
    }
    if (!entries.empty()) Match(pid, entries, keys, log);
  }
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
void CUseWatcher::OnExit(CUseCaptured const& captured) {
  CUseProcEvent const& event = captured.m_event;
  ++m_nExits;
  m_mapParents.erase(event.m_nPid);
  auto found = m_mapProcs.find(event.m_nPid);
  // An exit from before a snapshot saw the pid alive was another process's.
  if (found == m_mapProcs.end() ||
      static_cast<long long>(event.m_nTimeNs) < found->second.m_nSinceNs) {
    return;
  }
  auto when = static_cast<unsigned long long>(captured.m_nWall);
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
