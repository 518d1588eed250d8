#ifndef RUNTALLY_FUZZ_CACHE_FUZZ_H
#define RUNTALLY_FUZZ_CACHE_FUZZ_H

// Shared by the cache-file loader fuzzers: a scanner whose exploiter cache is
// a private directory, and a way to read bytes without the disk.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "UseScanner.h"
#include "UseSerializer.h"

namespace cachefuzz {

// Inputs above this are cut off: the loaders' work is linear in the size.
constexpr size_t kMaxInput = 64 * 1024;

inline void Check(bool ok) {
  if (!ok) abort();
}

// One cache base for the whole fuzzing run, on memory when there is one.
inline std::string const& CacheBase() {
  static std::string const base = [] {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/runtally-cache-fuzz-XXXXXX";
    Check(mkdtemp(&tmpl[0]) != nullptr);
    Check(mkdir((tmpl + "/f").c_str(), 0755) == 0);
    return tmpl + "/";
  }();
  return base;
}

inline void Point(CUseScanner& scanner) {
  scanner.m_strCacheDir = String(CacheBase().c_str());
  scanner.m_strExploiter = String("f");
}

inline void WriteCacheFile(char const* name, uint8_t const* data, size_t size) {
  std::string path = CacheBase() + "f/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  Check(f != nullptr);
  Check(fwrite(data, 1, size, f) == size);
  Check(fclose(f) == 0);
}

// A serializer reading `data` from memory (no size known, unlike a file).
inline void AttachMemory(CUseSerializer& s, uint8_t const* data, size_t size) {
  Check(s.OpenMemory(data, size) == eUseOk);
}

inline bool SameKey(CUseUsageKey const& a, CUseUsageKey const& b) { return !(a < b) && !(b < a); }

}  // namespace cachefuzz

#endif
