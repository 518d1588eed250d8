#ifndef RUNTALLY_PLATFORM_STRINGMAP_H
#define RUNTALLY_PLATFORM_STRINGMAP_H

#include <map>

#include "String.h"

// Attribute name -> value.
class StringMap {
 public:
  void put(String const& key, String const& value) { m_map[key] = value; }
  // 0 when the key is present (its value stored into `value`); 1 otherwise,
  // leaving `value` alone.
  int getEntry(String const& key, String& value) const {
    auto it = m_map.find(key);
    if (it == m_map.end()) return 1;
    value = it->second;
    return 0;
  }
  size_t size() const { return m_map.size(); }

 private:
  std::map<String, String, StringLess> m_map;
};

#endif
