// Any bytes as usage.dat: a file that the report's stream takes is one the
// map loads whole, to the same records in the same order, so that streaming
// it gives the map's document and usage.dat.
#include <vector>

#include "UseUsageStream.h"
#include "cache_fuzz.h"

using namespace cachefuzz;

namespace {
String Text(CUseStoredText const& t) {
  std::wstring text;
  for (size_t i = 0; i < t.m_nCount; ++i) {
    unsigned char const* u = t.m_pUnits + 4 * i;
    text.push_back(static_cast<wchar_t>(uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 |
                                        uint32_t{u[2]} << 8 | u[3]));
  }
  return String(std::move(text));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > kMaxInput) return 0;
  CUseUsageStream stream(true);
  Check(stream.OpenMemory(data, size) == eUseOk);
  unsigned int count = 0;
  if (!stream.ReadHead(count)) return 0;
  std::vector<std::pair<CUseUsageKey, CUseUsageTimestamps>> streamed;
  CUseStoredRecord r;
  for (unsigned int i = 0; i < count; ++i) {
    if (!stream.Next(r)) return 0;  // not taken: the map does the work
    CUseUsageKey key;
    key.m_nPid = r.m_nPid;
    key.m_strGuid = Text(r.m_guid);
    key.m_strUser = Text(r.m_user);
    key.m_strPath = Text(r.m_path);
    CUseUsageTimestamps ts;
    ts.m_nStartTime = r.m_nStartTime;
    ts.m_nEndTime = r.m_nEndTime;
    streamed.emplace_back(key, ts);
  }
  CUseScanner scanner;
  CUseSerializer in;
  AttachMemory(in, data, size);
  Check(scanner.SerializeUsage(in, false) == eUseOk);
  Check(scanner.m_mapUsage.size() == streamed.size());
  size_t i = 0;
  for (auto const& record : scanner.m_mapUsage) {
    Check(SameKey(record.first, streamed[i].first));
    Check(record.second.m_nStartTime == streamed[i].second.m_nStartTime);
    Check(record.second.m_nEndTime == streamed[i].second.m_nEndTime);
    ++i;
  }
  return 0;
}
