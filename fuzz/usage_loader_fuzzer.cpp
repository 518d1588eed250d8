// Any bytes as usage.dat: all records or none join the map (a wrong file
// version leaves it alone), and what loads stores and loads back the same.
#include "cache_fuzz.h"

using namespace cachefuzz;

namespace {
bool SameMap(std::map<CUseUsageKey, CUseUsageTimestamps> const& a,
             std::map<CUseUsageKey, CUseUsageTimestamps> const& b) {
  // With equal sizes, testing i alone against its end keeps j in range too.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!SameKey(i->first, j->first) || i->second.m_nStartTime != j->second.m_nStartTime ||
        i->second.m_nEndTime != j->second.m_nEndTime) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > kMaxInput) return 0;
  CUseScanner scanner;
  Point(scanner);
  CUseUsageKey sentinel;
  sentinel.m_nPid = ~0ull;
  sentinel.m_strGuid = String("sentinel");
  // Puts a record in the map before the load, which must still be there afterwards whether the
  // bytes were accepted or refused.
  scanner.m_mapUsage[sentinel].m_nEndTime = 7;
  CUseSerializer in;
  AttachMemory(in, data, size);
  eUseResult rc = scanner.SerializeUsage(in, false);
  Check(rc == eUseOk || rc == eUseSerializeUnknownVersion);
  Check(scanner.m_mapUsage.count(sentinel) == 1);
  // Only the sentinel remains when the load was refused or brought no new key, so nothing is left
  // to store. Two new keys make the size 3, and after the erase both maps must hold 2.
  if (scanner.m_mapUsage.size() == 1) return 0;
  scanner.m_mapUsage.erase(sentinel);

  CUseSerializer out;
  String path = scanner.CacheGetFileUsage().getPath();
  Check(out.Open(path, "wb") == eUseOk);
  Check(scanner.SerializeUsage(out, true) == eUseOk);
  Check(out.Close() == eUseOk);
  CUseScanner again;
  CUseSerializer back;
  // The file is opened by its path, so `again` needs no Point; its map starts empty and must end
  // with just the stored records.
  Check(back.Open(path, "rb") == eUseOk);
  Check(again.SerializeUsage(back, false) == eUseOk);
  Check(SameMap(again.m_mapUsage, scanner.m_mapUsage));
  return 0;
}
