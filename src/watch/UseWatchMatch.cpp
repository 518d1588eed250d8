#include "UseWatchMatch.h"

#include <string>
#include <utility>

#include "UseLogger.h"

CUseWatchMatcher::CUseWatchMatcher() { RenewUserNames(); }

CUseWatchMatcher::~CUseWatchMatcher() { m_scanner.m_pSignatureIndex = nullptr; }

void CUseWatchMatcher::SetSignatures(std::list<CUseSignature> signatures, eSigType type) {
  m_scanner.m_pSignatureIndex = nullptr;
  m_scanner.m_lstSignatures = std::move(signatures);
  m_scanner.m_eSigType = type;
  m_pIndex.reset(new CUseSignatureIndex(m_scanner.m_lstSignatures));
  m_scanner.m_pSignatureIndex = m_pIndex.get();
}

void CUseWatchMatcher::RenewUserNames() {
  m_pScaner.reset(new CUseProcessScaner(nullptr, nullptr));
}

// The entry that stands for the parent in a snapshot's pid index: its
// executable, or for a Java parent with jars listed, its last jar.
std::string CUseWatchMatcher::ParentEntry(CUseCaptured const& c, unsigned long long ppid,
                                          CUseLogger& log) {
  if (c.m_strParentExe.empty() || !JarsWanted() || !c.m_bParentJava) return c.m_strParentExe;
  std::list<CUseProcInfo> entries;
  if (m_pScaner->ListProcess(std::to_string(ppid).c_str(), entries, m_scanner.m_eSigType, log)) {
    return static_cast<char const*>(entries.back().m_strPath);
  }
  return c.m_strParentExe;
}

void CUseWatchMatcher::Match(CUseCaptured const& c, CUseWatchKeys& keys,
                             std::vector<CUseRunKey>& out) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchMatcher::Match", "pid %d", c.m_nPid);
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
  m_scanner.ForEachMatch(e, log, [&](CUseUsageKey const& key) { out.push_back(keys.Add(key)); });
}
