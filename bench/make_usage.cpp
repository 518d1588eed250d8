// Writes a usage.dat of N open records for report benchmarks:
//   runtally_make_usage FILE N TIME USER GUID=PATH [GUID=PATH...]
// Record i has pid 1000 + i and the i-th pair (round robin), start and end
// TIME. Written by the program's own serializer, so the bytes are exactly
// what snapshots store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "UseScanner.h"
#include "UseSerializer.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: runtally_make_usage FILE N TIME USER GUID=PATH...\n");
    return 2;
  }
  unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  unsigned long long time = std::strtoull(argv[3], nullptr, 10);
  String user(argv[4]);
  std::vector<std::pair<String, String>> pairs;
  for (int i = 5; i < argc; ++i) {
    char const* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return 2;
    pairs.emplace_back(String(argv[i], static_cast<size_t>(eq - argv[i])), String(eq + 1));
  }
  CUseScanner scanner;
  for (unsigned long long i = 0; i < count; ++i) {
    CUseUsageKey key;
    key.m_nPid = 1000 + i;
    key.m_strGuid = pairs[i % pairs.size()].first;
    key.m_strUser = user;
    key.m_strPath = pairs[i % pairs.size()].second;
    CUseUsageTimestamps ts;
    ts.m_nStartTime = time;
    ts.m_nEndTime = time;
    scanner.m_mapUsage.emplace(std::move(key), ts);
  }
  CUseSerializer out;
  if (out.Open(argv[1], "wb") != eUseOk || scanner.SerializeUsage(out, true) != eUseOk ||
      out.Close() != eUseOk) {
    std::fprintf(stderr, "runtally_make_usage: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
