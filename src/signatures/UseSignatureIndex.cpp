/*
 * Groups the executable and jar signatures by name in list order, then answers a search by
 * bisecting one group for the starting position and testing sizes from there.
 */
#include "UseSignatureIndex.h"

#include <algorithm>

CUseSignatureIndex::CUseSignatureIndex(std::list<CUseSignature> const& signatures)
    : m_lstSignatures(signatures) {
  size_t ordinal = 0;
  m_mapOrdinal.reserve(signatures.size());
  for (Iter it = signatures.begin(); it != signatures.end(); ++it, ++ordinal) {
    // Class names get an ordinal too, since a search may start at one of them.
    m_mapOrdinal.emplace(&*it, ordinal);
    if (it->m_eType != eSigExecutable && it->m_eType != eSigJarFile) continue;
    m_mapByName[std::wstring_view(it->m_strName.wide())].push_back(Entry{ordinal, it});
  }
}

CUseSignatureIndex::Iter CUseSignatureIndex::Find(String const& path, unsigned long long size,
                                                  Iter from) const {
  Iter end = m_lstSignatures.end();
  auto named = m_mapByName.find(std::wstring_view(path.wide()));
  if (named == m_mapByName.end()) return end;
  // Past every ordinal, so a start at the list's end or at an unknown element finds nothing.
  size_t start = m_mapOrdinal.size();
  if (from != end) {
    auto known = m_mapOrdinal.find(&*from);
    if (known != m_mapOrdinal.end()) start = known->second;
  }
  std::vector<Entry> const& entries = named->second;
  // With entries at 2 and 7 and a start of 3, testing begins at 7.
  auto e = std::lower_bound(entries.begin(), entries.end(), start,
                            [](Entry const& a, size_t b) { return a.m_nOrdinal < b; });
  for (; e != entries.end(); ++e) {
    if (e->m_it->m_nSize == 0 || e->m_it->m_nSize == size) return e->m_it;
  }
  return end;
}
