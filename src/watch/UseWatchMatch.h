#ifndef RUNTALLY_USEWATCHMATCH_H
#define RUNTALLY_USEWATCHMATCH_H

#include <list>
#include <memory>
#include <vector>

#include "UseContainers.h"
#include "UseKernelRecord.h"
#include "UseProcessScaner.h"
#include "UseScanner.h"
#include "UseSignatureIndex.h"
#include "UseWatchKeys.h"

// The keys a capture is metered under, by the snapshot's rules and code:
// the exact path, its size when the signature gives one, the user of the
// real uid as a snapshot names it (UseContainers.h), no record for a fork (a process whose parent's
// entry names the same file). Used by the watcher's thread only.
class CUseWatchMatcher {
 public:
  CUseWatchMatcher();
  ~CUseWatchMatcher();
  CUseWatchMatcher(CUseWatchMatcher const&) = delete;
  CUseWatchMatcher& operator=(CUseWatchMatcher const&) = delete;

  void SetSignatures(std::list<CUseSignature> signatures, eSigType type);
  std::list<CUseSignature> const& Signatures() const { return m_scanner.m_lstSignatures; }
  // A jar or class signature: jars are listed, and their opens heard.
  bool JarsWanted() const { return m_scanner.m_eSigType > eSigExecutable; }
  // Users made since the last call get their names, and host files are
  // looked at again.
  void RenewUserNames();
  // The containers the captures and the watcher's snapshots made known.
  CUseContainers& Containers() { return m_containers; }
  // The keys of `c`, added to `keys`' tables, appended to `out`.
  void Match(CUseKernelEvent const& c, CUseWatchKeys& keys, std::vector<CUseRunKey>& out);

 private:
  bool IsFork(CUseKernelEvent const& c, CUseProcInfo const& e, CUseLogger& log);

  CUseScanner m_scanner;  // the signatures, with their index while matching
  std::unique_ptr<CUseSignatureIndex> m_pIndex;
  std::unique_ptr<CUseProcessScaner> m_pScaner;  // the user names
  CUseContainers m_containers;
};

#endif
