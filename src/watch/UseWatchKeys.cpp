/*
 * Swaps a usage key's texts for table indexes and back; entries are only ever appended, so a
 * number once given out stays valid.
 */
#include "UseWatchKeys.h"

CUseRunKey CUseWatchKeys::Add(CUseUsageKey const& key) {
  CUseRunKey run;
  run.m_nPid = key.m_nPid;
  // A known pair keeps its number; a new one gets the vector's size before the push, its index
  // there: with two pairs held, 2.
  auto pair = m_pairNumbers.emplace(std::make_pair(key.m_strGuid, key.m_strPath),
                                    static_cast<unsigned>(m_pairs.size()));
  if (pair.second) m_pairs.push_back(pair.first->first);
  run.m_nPair = pair.first->second;
  auto user = m_userNumbers.emplace(key.m_strUser, static_cast<unsigned>(m_users.size()));
  if (user.second) m_users.push_back(key.m_strUser);
  run.m_nUser = user.first->second;
  return run;
}

bool CUseWatchKeys::Find(CUseUsageKey const& key, CUseRunKey& found) const {
  auto pair = m_pairNumbers.find(std::make_pair(key.m_strGuid, key.m_strPath));
  auto user = m_userNumbers.find(key.m_strUser);
  if (pair == m_pairNumbers.end() || user == m_userNumbers.end()) return false;
  found.m_nPid = key.m_nPid;
  found.m_nPair = pair->second;
  found.m_nUser = user->second;
  return true;
}

// Indexes unchecked, so `run` must come from this object's Add or a successful Find.
CUseUsageKey CUseWatchKeys::Key(CUseRunKey const& run) const {
  CUseUsageKey key;
  key.m_nPid = run.m_nPid;
  key.m_strGuid = m_pairs[run.m_nPair].first;
  key.m_strPath = m_pairs[run.m_nPair].second;
  key.m_strUser = m_users[run.m_nUser];
  return key;
}
