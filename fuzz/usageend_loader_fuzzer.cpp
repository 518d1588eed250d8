// Any bytes as usageend.dat, read as the report reads it: entry by entry
// until the end or the first failure; every entry read appends back to the
// same entry.
#include "cache_fuzz.h"

using namespace cachefuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > kMaxInput) return 0;
  CUseScanner scanner;
  Point(scanner);
  std::string path = CacheBase() + "f/usageend.dat";
  unlink(path.c_str());
  CUseSerializer in;
  AttachMemory(in, data, size);
  CUseSerializer out;
  Check(out.Open(path.c_str(), "ab") == eUseOk);
  size_t entries = 0;
  eUseResult rc = eUseOk;
  while (!in.Eof()) {
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    rc = scanner.SerializeUsageEnd(in, key, ts, false);
    if (rc != eUseOk) break;
    Check(scanner.SerializeUsageEnd(out, key, ts, true) == eUseOk);
    ++entries;
  }
  Check(rc == eUseOk || rc == eUseErrOutputFileReading || rc == eUseSerializeUnknownVersion);
  Check(out.Close() == eUseOk);

  CUseSerializer back;
  Check(back.Open(path.c_str(), "rb") == eUseOk);
  size_t again = 0;
  while (!back.Eof()) {
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    Check(scanner.SerializeUsageEnd(back, key, ts, false) == eUseOk);
    ++again;
  }
  Check(again == entries);
  return 0;
}
