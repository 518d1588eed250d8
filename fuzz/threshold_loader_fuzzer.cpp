// Any bytes as threshold.dat: loaded whole or refused with the old text kept.
#include "cache_fuzz.h"

using namespace cachefuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > kMaxInput) return 0;
  WriteCacheFile("threshold.dat", data, size);
  CUseScanner scanner;
  Point(scanner);
  scanner.m_strCpuThreshold = String("old");
  eUseResult rc = scanner.LoadCpuThreshold();
  Check(rc == eUseOk || rc == eUseErrOutputFileReading);
  if (rc != eUseOk) Check(scanner.m_strCpuThreshold.compareTo(L"old") == 0);
  for (int i = 0; i < scanner.m_strCpuThreshold.length(); ++i) {
    Check(scanner.m_strCpuThreshold.charAt(i) != 0);
  }
  scanner.ApplyCpuThreshold();  // whatever the text, pacing accepts it
  return 0;
}
