// The scanner's cache files. Layouts (big-endian, strings as in
// UseSerializer.h, records as in UseSignature.h and UseUsage.h):
//   signatures.dat  1 version (1), 4 count N, N signature records
//   threshold.dat   one string, nothing else
//   usage.dat       1 version (1), 4 count N, N pairs of key record and
//                   timestamps record in key order
//   usageend.dat    entries up to the end of the file, each 1 entry version
//                   (1), a key record and a timestamps record
// Readers read exactly the counted records and ignore what follows.
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

eUseResult ResultOf(CUseSerializerException const& e) {
  return e.m_eCode == CUseSerializerException::eSerializeWriteFailed ? eUseErrOutputFileWriting
                                                                     : eUseErrOutputFileReading;
}

// The head of signatures.dat and usage.dat: the file version and the count.
// Transfer failures throw.
void WriteHead(CUseSerializer& s, size_t records, CUseLogger& log) {
  auto count = static_cast<unsigned int>(records);
  s << kUseCacheVersion;
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
  s << count;
}

eUseResult ReadHead(CUseSerializer& s, unsigned int& count, CUseLogger& log) {
  unsigned char version = 0;
  s >> version;
  log.traceMAX(__LINE__, "Version=%d", version);
  if (version != kUseCacheVersion) return eUseSerializeUnknownVersion;
  s >> count;
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
  return eUseOk;
}

}  // namespace

eUseResult CUseScanner::SerializeSignatures(CUseSerializer& s, bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeSignatures", "save=%d", save ? 1 : 0);
  try {
    if (save) {
      WriteHead(s, m_lstSignatures.size(), log);
      for (CUseSignature const& sig : m_lstSignatures) s << sig;
      return eUseOk;
    }
    unsigned int count = 0;
    eUseResult rc = ReadHead(s, count, log);
    if (rc != eUseOk) return rc;
    for (unsigned int i = 0; i < count; ++i) {
      CUseSignature sig;
      s >> sig;
      if (static_cast<int>(sig.m_eType) > static_cast<int>(m_eSigType)) m_eSigType = sig.m_eType;
      m_lstSignatures.push_back(std::move(sig));
    }
    return eUseOk;
  } catch (CUseSerializerException const& e) {
    return ResultOf(e);
  }
}

eUseResult CUseScanner::SerializeUsage(CUseSerializer& s, bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeUsage", "save=%d", save ? 1 : 0);
  if (save) {
    try {
      WriteHead(s, m_mapUsage.size(), log);
      for (auto const& record : m_mapUsage) s << record.first << record.second;
      return eUseOk;
    } catch (CUseSerializerException const& e) {
      return ResultOf(e);
    }
  }
  // All or nothing: a damaged file adds none of its records.
  std::map<CUseUsageKey, CUseUsageTimestamps> loaded;
  try {
    unsigned int count = 0;
    eUseResult rc = ReadHead(s, count, log);
    if (rc != eUseOk) return rc;
    for (unsigned int i = 0; i < count; ++i) {
      CUseUsageKey key;
      CUseUsageTimestamps ts;
      s >> key >> ts;
      // Stored in key order, so each key usually goes last: no search.
      if (loaded.empty() || std::prev(loaded.end())->first < key) {
        loaded.emplace_hint(loaded.end(), std::move(key), ts);
      } else {
        loaded[std::move(key)] = ts;
      }
    }
  } catch (CUseSerializerException const&) {
    // A disk that fails is no damage: the records are still there.
    if (s.ReadFailed()) return eUseErrOutputFileReading;
    log.traceMIN(__LINE__, "Warning! Corrupted %s file, discarding all use records", "usage.dat");
    return eUseOk;
  }
  if (m_mapUsage.empty()) {
    m_mapUsage.swap(loaded);
  } else {
    for (auto const& record : loaded) m_mapUsage[record.first] = record.second;
  }
  return eUseOk;
}

eUseResult CUseScanner::SerializeUsageEnd(CUseSerializer& s, CUseUsageKey& key,
                                          CUseUsageTimestamps& ts, bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeUsageEnd", "save=%d", save ? 1 : 0);
  try {
    if (save) {
      s << kUseCacheVersion << key << ts;
      return eUseOk;
    }
    unsigned char version = 0;
    s >> version;
    log.traceMAX(__LINE__, "Version=%d", version);
    if (version != kUseCacheVersion) return eUseSerializeUnknownVersion;
    s >> key >> ts;
    return eUseOk;
  } catch (CUseSerializerException const& e) {
    return ResultOf(e);
  }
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

// The mode's cache, or the directory opened just for this read.
class CCacheFor {
 public:
  explicit CCacheFor(CUseScanner& scanner) : m_local(scanner) {
    if (scanner.m_pCache == nullptr) m_local.OpenUnlocked();
    m_pCache = scanner.m_pCache != nullptr ? scanner.m_pCache : &m_local;
  }
  CUseCache& operator*() { return *m_pCache; }

 private:
  CUseCache m_local;
  CUseCache* m_pCache;
};
}  // namespace

eUseResult CUseScanner::LoadSignatures() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::LoadSignatures");
  CacheGetFileSignatures();
  CCacheFor cache(*this);
  CUseSerializer s;
  eUseResult rc = OpenToLoad(*cache, CUseCache::kSignatures, s, "Signatures", "signatures", log);
  if (rc != eUseOk) return rc;
  rc = SerializeSignatures(s, false);
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Loading signatures", rc);
}

eUseResult CUseScanner::LoadCpuThreshold() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::LoadCpuThreshold");
  CacheGetFileThreshold();
  CCacheFor cache(*this);
  CUseSerializer s;
  eUseResult rc = OpenToLoad(*cache, CUseCache::kThreshold, s, "Threshold", "threshold", log);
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
