// Any bytes as signatures.dat: a result of the loader's table; what loads
// stores and loads back the same.
#include <iterator>

#include "cache_fuzz.h"

using namespace cachefuzz;

namespace {
bool Same(CUseSignature const& a, CUseSignature const& b) {
  return a.m_eType == b.m_eType && a.m_nSize == b.m_nSize &&
         a.m_strName.compareTo(b.m_strName, 0) == 0 && a.m_strGuid.compareTo(b.m_strGuid, 0) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > kMaxInput) return 0;
  // LoadSignatures takes its input from disk, so the bytes must be in place first; Point gives the
  // scanner the same cache base.
  WriteCacheFile("signatures.dat", data, size);
  CUseScanner scanner;
  Point(scanner);
  eUseResult rc = scanner.LoadSignatures();
  Check(rc == eUseOk || rc == eUseErrOutputFileReading || rc == eUseSerializeUnknownVersion);
  // Runs before rc is tested, so the bound on the type also holds for entries a failed load leaves
  // in the list.
  for (CUseSignature const& sig : scanner.m_lstSignatures) {
    Check(static_cast<int>(sig.m_eType) <= static_cast<int>(scanner.m_eSigType));
  }
  if (rc != eUseOk) return 0;

  CUseSerializer out;
  String path = scanner.CacheGetFileSignatures().getPath();
  // "wb" truncates the file, so the second scanner reads only what is stored here, and Close must
  // succeed before it loads.
  Check(out.Open(path, "wb") == eUseOk);
  Check(scanner.SerializeSignatures(out, true) == eUseOk);
  Check(out.Close() == eUseOk);
  CUseScanner again;
  Point(again);
  Check(again.LoadSignatures() == eUseOk);
  Check(again.m_eSigType == scanner.m_eSigType);
  // Equal sizes must be proved first, since the loop below advances `it` without testing for the
  // end.
  Check(again.m_lstSignatures.size() == scanner.m_lstSignatures.size());
  auto it = again.m_lstSignatures.begin();
  for (CUseSignature const& sig : scanner.m_lstSignatures) Check(Same(sig, *it++));
  return 0;
}
