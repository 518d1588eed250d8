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
  m_containers.Renew();
}

// The entry that stands for the parent in a snapshot's pid index is its
// executable, or for a Java parent with jars listed, its last jar. The
// kernel told whether the executable is the file that ran; a Java parent is
// listed as a snapshot lists it (it usually outlives the child).
bool CUseWatchMatcher::IsFork(CUseKernelEvent const& c, CUseProcInfo const& e, CUseLogger& log) {
  bool java =
      JarsWanted() && (c.m_bParentJava || CheckJavaProcess(m_pScaner->m_strProcRoot.c_str(),
                                                           std::to_string(c.m_nPpid).c_str()));
  if (!java) return c.m_eKind == CUseKernelEvent::eExec && c.m_bParentSameFile;
  std::list<CUseProcInfo> entries;
  if (!m_pScaner->ListProcess(std::to_string(c.m_nPpid).c_str(), entries, m_scanner.m_eSigType,
                              log)) {
    return false;
  }
  return CUseScanner::IsForkOf(entries.back(), e);
}

void CUseWatchMatcher::Match(CUseKernelEvent const& c, CUseWatchKeys& keys,
                             std::vector<CUseRunKey>& out) {
  CUseLogger log(__LINE__, __FILE__, "CUseWatchMatcher::Match", "pid %d", c.m_nPid);
  if (m_pIndex == nullptr || !c.m_bPathWhole || c.m_strPath.empty()) return;
  CUseProcInfo e;
  e.m_strPath = String(c.m_strPath.c_str());
  if (c.m_eKind == CUseKernelEvent::eOpen) e.m_strPath.trimTrailing();  // as a jar is listed
  if (!m_pIndex->Names(std::wstring_view(e.m_strPath.wide()))) return;
  String const* user = m_containers.User(c, m_pScaner->UserNames());
  if (user == nullptr) {
    log.traceMID(__LINE__, "unable to retrive user name");
    return;  // a uid without a user: left out, as a snapshot leaves it
  }
  e.m_strUser = *user;
  e.m_nPid = static_cast<unsigned long long>(c.m_nPid);
  e.m_nPpid = static_cast<unsigned long long>(c.m_nPpid);
  e.m_nSize = c.m_nSize;
  e.m_bJava = c.m_eKind == CUseKernelEvent::eOpen;
  if (IsFork(c, e, log)) {
    e.m_bFork = true;
    log.traceMAX(__LINE__, "Process %lld marked as fork", static_cast<long long>(e.m_nPid));
  }
  m_scanner.ForEachMatch(e, log, [&](CUseUsageKey const& key) { out.push_back(keys.Add(key)); });
}
