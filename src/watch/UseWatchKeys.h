#ifndef RUNTALLY_USEWATCHKEYS_H
#define RUNTALLY_USEWATCHKEYS_H

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "String.h"
#include "UseUsage.h"

// A usage key as the watcher keeps one per run: the pid, and the numbers of
// its guid and path (as a pair) and of its user in CUseWatchKeys' tables. A
// run costs a few bytes instead of three texts; the texts are kept once.
struct CUseRunKey {
  unsigned long long m_nPid = 0;
  unsigned m_nPair = 0;
  unsigned m_nUser = 0;
  // By pid first: a process's runs lie side by side.
  bool operator<(CUseRunKey const& other) const {
    return std::tie(m_nPid, m_nPair, m_nUser) <
           std::tie(other.m_nPid, other.m_nPair, other.m_nUser);
  }
};

// The texts of the watcher's keys, each kept once for the watcher's life (a
// host has few users, and signatures few pairs of guid and path).
class CUseWatchKeys {
 public:
  // The run key of `key`, its texts added to the tables.
  CUseRunKey Add(CUseUsageKey const& key);
  // The run key of `key`; false when a text of it is in no table (no run
  // of the watcher's has that key).
  bool Find(CUseUsageKey const& key, CUseRunKey& found) const;
  CUseUsageKey Key(CUseRunKey const& key) const;

 private:
  struct Less {
    bool operator()(std::pair<String, String> const& a, std::pair<String, String> const& b) const {
      int c = a.first.compareTo(b.first, 0);
      return c != 0 ? c < 0 : a.second.compareTo(b.second, 0) < 0;
    }
  };

  std::vector<std::pair<String, String>> m_pairs;
  std::map<std::pair<String, String>, unsigned, Less> m_pairNumbers;
  std::vector<String> m_users;
  std::map<String, unsigned, StringLess> m_userNumbers;
};

#endif
