#ifndef RUNTALLY_PLATFORM_VEXCFG_H
#define RUNTALLY_PLATFORM_VEXCFG_H

#include "String.h"

// The program's settings: one properties file, named by the environment
// variable RUNTALLY_CONFIG, else /etc/runtally/runtally.properties. A missing
// or unreadable file means no keys, never an error.
class VexCfg {
 public:
  static constexpr char const* kDefaultPath = "/etc/runtally/runtally.properties";

  static void initialize(char const* invocationName);
  // The value, or the empty text when the key is absent.
  static String getKey(String const& key);
  // The value, or `fallback` when the key is absent or empty.
  static String getKey(String const& key, wchar_t const* fallback);
  static void cleanup();
};

#endif
