// The snapshot mode: one sample of which metered software runs. A record
// opens at the first snapshot that matches its key, is extended by every
// later one, and ends (moves to usageend.dat) at the first one that does not
// see it, keeping the time of the last one that did. A record of a process
// whose exec runtally-watch heard opens at that exec (UseOpenings.h).
#include <functional>
#include <list>
#include <map>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseOpenings.h"
#include "UseProcessScaner.h"
#include "UseScanner.h"
#include "UseSignatureIndex.h"

namespace {

using ProcList = std::list<CUseProcInfo>;
using Timestamp = unsigned long long;

// Installs an index of the signatures for FindSignature while it lives.
class CIndexScope {
 public:
  explicit CIndexScope(CUseScanner& scanner)
      : m_scanner(scanner), m_index(scanner.m_lstSignatures) {
    m_scanner.m_pSignatureIndex = &m_index;
  }
  ~CIndexScope() { m_scanner.m_pSignatureIndex = nullptr; }
  CIndexScope(CIndexScope const&) = delete;
  CIndexScope& operator=(CIndexScope const&) = delete;

 private:
  CUseScanner& m_scanner;
  CUseSignatureIndex m_index;
};

// A process whose listed parent runs the same executable is a fork. The
// index holds the last entry of each pid (for a Java process its last jar),
// and is complete before any entry is marked.
void MarkForks(ProcList& list, CpuThreshold& pacing, CUseLogger& log) {
  std::map<unsigned long long, CUseProcInfo*> byPid;
  for (CUseProcInfo& e : list) {
    pacing.iteration();
    byPid[e.m_nPid] = &e;
  }
  for (CUseProcInfo& e : list) {
    pacing.iteration();
    auto parent = byPid.find(e.m_nPpid);
    if (parent == byPid.end() || !CUseScanner::IsForkOf(*parent->second, e)) continue;
    e.m_bFork = true;
    log.traceMAX(__LINE__, "Process %lld marked as fork", static_cast<long long>(e.m_nPid));
  }
}

// runtally-watch's openings of runs it has not written yet, read when the
// first record opens: a record of such a run (the same process, by its
// start) opens at the exec. The openings taken are noted once the records
// are stored, so that no later snapshot takes one again.
class COpenings {
 public:
  COpenings(CUseCache& cache, std::string const& procRoot) : m_cache(cache), m_root(procRoot) {}

  Timestamp StartOf(CUseUsageKey const& key, Timestamp now, CUseLogger& log) {
    if (!m_bRead) {
      m_bRead = true;
      CUseOpenings all;
      if (ReadOpenings(m_cache.Fd(), all) == eUseOk) m_untaken = UntakenOpenings(all);
    }
    auto it = m_untaken.find(key);
    if (it == m_untaken.end() || it->second.m_nStart > now || it->second.m_nProcess == 0 ||
        it->second.m_nProcess != ProcessStart(m_root.c_str(), static_cast<int>(key.m_nPid))) {
      return now;
    }
    log.traceMAX(__LINE__, "Opened at the exec %llu that runtally-watch heard",
                 it->second.m_nStart);
    CUseOpening taken = it->second;
    taken.m_bTaken = true;
    m_taken.push_back(taken);
    m_untaken.erase(it);
    return taken.m_nStart;
  }
  void NoteTaken() {
    if (!m_taken.empty()) AppendOpenings(m_cache.Fd(), m_taken);
  }

 private:
  CUseCache& m_cache;
  std::string const& m_root;
  bool m_bRead = false;
  std::map<CUseUsageKey, CUseOpening> m_untaken;
  CUseOpenings m_taken;
};

// Every signature is tested against every entry that is no fork; each match
// opens or extends its own record.
void MatchProcesses(CUseScanner& scanner, ProcList& list, Timestamp now, COpenings& openings,
                    CUseLogger& log) {
  CIndexScope index(scanner);
  std::function<void(CUseUsageKey const&)> const seen = [&](CUseUsageKey const& key) {
    auto record = scanner.m_mapUsage.find(key);
    if (record == scanner.m_mapUsage.end()) {
      log.traceMAX(__LINE__, "Don't find in usage records list");
      CUseUsageTimestamps opened;
      opened.m_nStartTime = openings.StartOf(key, now, log);
      record = scanner.m_mapUsage.emplace(key, opened).first;
    }
    record->second.m_nEndTime = now;
  };
  for (CUseProcInfo& e : list) {
    scanner.m_cpuThreshold.iteration();
    scanner.ForEachMatch(e, log, seen);
  }
}

// Keys of the records this run did not see, in key order.
std::list<CUseUsageKey> FindEnded(CUseScanner& scanner, Timestamp now, CUseLogger& log) {
  log.traceMAX(__LINE__, "Searching ended processes");
  std::list<CUseUsageKey> ended;
  for (auto const& record : scanner.m_mapUsage) {
    scanner.m_cpuThreshold.iteration();
    if (record.second.m_nEndTime != now) ended.push_back(record.first);
  }
  log.traceMAX(__LINE__, "Count of ended processes=%d", static_cast<int>(ended.size()));
  return ended;
}

}  // namespace

eUseResult CUseScanner::ProcessSnapshot() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessSnapshot");
  CUseCache cache(CacheRun());
  eUseResult rc = BeginRun(cache, log);
  if (rc != eUseOk) return rc;
  if ((rc = LoadSignatures(cache)) != eUseOk) return rc;
  m_cpuThreshold.startLoop();
  bool found = false;
  CacheGetFileUsage();  // for its trace line: the file's whole path
  if ((rc = cache.LoadUsage(found, log)) != eUseOk) return rc;
  auto now = static_cast<Timestamp>(GetTimeStamp());
  log.traceMAX(__LINE__, "Signatures count=%d", static_cast<int>(m_lstSignatures.size()));
  if (m_lstSignatures.empty()) {
    m_cpuThreshold.endLoop();
    return eUseOk;
  }
  ProcList list;
  // Only a process a signature may name is asked where it stands.
  CUseMeteredPaths metered(m_lstSignatures);
  CUseProcessScaner scaner(this, &m_cpuThreshold, m_strProcRoot);
  scaner.SetMetered(&metered);
  int listed = scaner.GetProcesses(list, m_eSigType);
  if (listed != 0) {
    log.traceMID(__LINE__, "Getting process failed code=%s", GetResultTextCode(listed));
    return eUseErrInternal;
  }
  log.traceMAX(__LINE__, "There are %u processes on the list", static_cast<unsigned>(list.size()));
  MarkForks(list, m_cpuThreshold, log);
  COpenings openings(cache, m_strProcRoot);
  MatchProcesses(*this, list, now, openings, log);
  std::list<CUseUsageKey> ended = FindEnded(*this, now, log);
  if ((rc = cache.StoreSnapshot(ended, log)) != eUseOk) return rc;
  openings.NoteTaken();
  m_cpuThreshold.endLoop();
  if (m_pListed != nullptr) m_pListed->swap(list);
  return eUseOk;
}

bool CUseScanner::IsForkOf(CUseProcInfo const& parent, CUseProcInfo const& e) {
  return parent.m_strPath.compareTo(e.m_strPath, 0) == 0;
}

void CUseScanner::ForEachMatch(CUseProcInfo& e, CUseLogger& log,
                               std::function<void(CUseUsageKey const&)> const& found) {
  if (e.m_bFork) return;
  auto const end = m_lstSignatures.cend();
  for (auto it = m_lstSignatures.cbegin(); it != end; ++it) {
    String guid = FindSignature(e, it);
    if (guid.length() == 0) break;
    CUseUsageKey key;
    key.m_nPid = e.m_nPid;
    key.m_strGuid = guid;
    key.m_strUser = e.m_strUser;
    key.m_strPath = it->m_strName;
    log.traceMAX(__LINE__, "Signature='%s' User='%s' Path='%s' Pid='%lld'",
                 static_cast<char const*>(guid), static_cast<char const*>(e.m_strUser),
                 static_cast<char const*>(e.m_strPath), static_cast<long long>(e.m_nPid));
    found(key);
  }
}

String CUseScanner::FindSignature(CUseProcInfo& e, std::list<CUseSignature>::const_iterator& it) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::FindSignature", "path=%s",
                 static_cast<char const*>(e.m_strPath));
  auto const end = m_lstSignatures.cend();
  if (m_pSignatureIndex != nullptr) {
    it = m_pSignatureIndex->Find(e.m_strPath, e.m_nSize, it);
    return it != end ? it->m_strGuid : String();
  }
  for (; it != end; ++it) {
    if (it->m_eType != eSigExecutable && it->m_eType != eSigJarFile) continue;
    if (it->m_strName.compareTo(e.m_strPath, 0) != 0) continue;
    if (it->m_nSize == 0 || it->m_nSize == e.m_nSize) return it->m_strGuid;
  }
  return String();
}
