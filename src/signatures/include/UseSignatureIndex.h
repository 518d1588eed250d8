#ifndef RUNTALLY_USESIGNATUREINDEX_H
#define RUNTALLY_USESIGNATUREINDEX_H

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "UseSignature.h"

// The executable and jar signatures of one list by name, so that matching an
// entry costs a lookup instead of a walk over every signature. Find gives
// exactly what a walk of the list from `from` gives: the first signature at
// or after it, in list order, of type eSigExecutable or eSigJarFile, whose
// name equals the path and whose size is 0 or the entry's. The list must
// stay unchanged while the index lives.
class CUseSignatureIndex {
 public:
  using Iter = std::list<CUseSignature>::const_iterator;

  explicit CUseSignatureIndex(std::list<CUseSignature> const& signatures);
  CUseSignatureIndex(CUseSignatureIndex const&) = delete;
  CUseSignatureIndex& operator=(CUseSignatureIndex const&) = delete;

  // The list's end when nothing matches.
  Iter Find(String const& path, unsigned long long size, Iter from) const;
  // Whether any executable or jar signature names this path: false means
  // Find matches nothing whatever the size.
  bool Names(std::wstring_view path) const { return m_mapByName.count(path) != 0; }

 private:
  struct Entry {
    size_t m_nOrdinal;  // position in the list
    Iter m_it;
  };

  std::list<CUseSignature> const& m_lstSignatures;
  // Keyed by the names held in the list.
  std::unordered_map<std::wstring_view, std::vector<Entry>> m_mapByName;
  std::unordered_map<CUseSignature const*, size_t> m_mapOrdinal;
};

#endif
