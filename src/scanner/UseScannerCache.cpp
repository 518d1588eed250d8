// The scanner's own cache files, signatures.dat and threshold.dat (their
// layouts are in UseCache.h with the others').
#include <string>
#include <utility>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

eUseResult CUseScanner::SerializeSignatures(CUseSerializer& s, bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeSignatures", "save=%d", save ? 1 : 0);
  try {
    if (save) {
      WriteCountedHead(s, m_lstSignatures.size(), log);
      for (CUseSignature const& sig : m_lstSignatures) s << sig;
      return eUseOk;
    }
    unsigned int count = 0;
    eUseResult rc = ReadCountedHead(s, count, log);
    if (rc != eUseOk) return rc;
    for (unsigned int i = 0; i < count; ++i) {
      CUseSignature sig;
      s >> sig;
      if (static_cast<int>(sig.m_eType) > static_cast<int>(m_eSigType)) m_eSigType = sig.m_eType;
      m_lstSignatures.push_back(std::move(sig));
    }
    return eUseOk;
  } catch (CUseSerializerException const& e) {
    return TransferResult(e);
  }
}

eUseResult CUseScanner::SerializeUsage(CUseSerializer& s, bool save) {
  return SerializeUsageFile(s, m_mapUsage, save);
}

eUseResult CUseScanner::SerializeUsageEnd(CUseSerializer& s, CUseUsageKey& key,
                                          CUseUsageTimestamps& ts, bool save) {
  return SerializeUsageEndEntry(s, key, ts, save);
}

CUseCacheRun CUseScanner::CacheRun() { return {CacheGetDir(), &m_mapUsage, &m_cpuThreshold}; }

eUseResult CUseScanner::BeginRun(CUseCache& cache, CUseLogger& log) {
  eUseResult rc = cache.BeginRun(log);
  if (rc != eUseOk) return rc;
  if (LoadCpuThreshold(cache) != eUseOk) {
    log.traceMID(__LINE__, "Can't read cpu Threshold");
  } else {
    log.traceMAX(__LINE__, "Applying cpu threshold settings");
    ApplyCpuThreshold();
  }
  return eUseOk;
}

namespace {
// Opens a cache file that must exist for reading, with the traces
// "<title> file doesn't exist" and "Opening <noun> file failed".
eUseResult OpenToLoad(CUseCache& cache, char const* name, CUseSerializer& s, char const* title,
                      char const* noun, CUseLogger& log) {
  if (!cache.Exists(name)) {
    log.traceMID(__LINE__, "%s file doesn't exist", title);
    return eUseCacheFileSignaturesDontExist;
  }
  eUseResult rc = cache.Open(s, name, "rb");
  return rc == eUseOk
             ? rc
             : Failed(log, __LINE__, (std::string("Opening ") + noun + " file").c_str(), rc);
}

}  // namespace

eUseResult CUseScanner::LoadSignatures() {
  CUseCache cache(CUseCacheRun{CacheGetDir()});
  cache.OpenUnlocked();
  return LoadSignatures(cache);
}

eUseResult CUseScanner::LoadCpuThreshold() {
  CUseCache cache(CUseCacheRun{CacheGetDir()});
  cache.OpenUnlocked();
  return LoadCpuThreshold(cache);
}

eUseResult CUseScanner::LoadSignatures(CUseCache& cache) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::LoadSignatures");
  CacheGetFileSignatures();  // for its trace line: the file's whole path
  CUseSerializer s;
  eUseResult rc = OpenToLoad(cache, CUseCache::kSignatures, s, "Signatures", "signatures", log);
  if (rc != eUseOk) return rc;
  rc = SerializeSignatures(s, false);
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Loading signatures", rc);
}

eUseResult CUseScanner::LoadCpuThreshold(CUseCache& cache) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::LoadCpuThreshold");
  CacheGetFileThreshold();  // for its trace line: the file's whole path
  CUseSerializer s;
  eUseResult rc = OpenToLoad(cache, CUseCache::kThreshold, s, "Threshold", "threshold", log);
  if (rc != eUseOk) return rc;
  try {
    s >> m_strCpuThreshold;
  } catch (CUseSerializerException const&) {
    s.Close();
    return eUseErrOutputFileReading;
  }
  log.traceMID(__LINE__, "Retrieved CPU threshold settings %s",
               static_cast<char const*>(m_strCpuThreshold));
  s.Close();
  return eUseOk;
}
