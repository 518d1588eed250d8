#include <string>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

// The old signatures and threshold go before the configuration is read.
eUseResult RemoveOldSetup(CUseScanner& scanner, CUseCache& cache, CUseLogger& log) {
  File signatures = scanner.CacheGetFileSignatures();
  eUseResult rc = scanner.CacheRemoveFile(signatures, &cache);
  if (rc != eUseOk) return FailedWith(log, __LINE__, "Removing signatures file", rc);
  File threshold = scanner.CacheGetFileThreshold();
  rc = scanner.CacheRemoveFile(threshold, &cache);
  return rc == eUseOk ? rc : FailedWith(log, __LINE__, "Removing cpu threshold file", rc);
}

// One whole cache file: `write` fills it, and it counts only once Close()
// has stored it under its name. Failures are traced as `opening` and, when
// given, `storing`.
template <typename Write>
eUseResult StoreFile(CUseCache& cache, char const* name, char const* opening, char const* storing,
                     Write write, CUseLogger& log) {
  CUseSerializer s;
  eUseResult rc = cache.Open(s, name, "wb");
  if (rc != eUseOk) return FailedWith(log, __LINE__, opening, rc);
  // Close() runs only after a successful write, and any failure it reports becomes
  // eUseErrOutputFileWriting.
  if ((rc = write(s)) == eUseOk && s.Close() != eUseOk) rc = eUseErrOutputFileWriting;
  if (rc != eUseOk && storing != nullptr) FailedWith(log, __LINE__, storing, rc);
  return rc;
}

eUseResult StoreSignatures(CUseScanner& scanner, CUseCache& cache, CUseLogger& log) {
  scanner.CacheGetFileSignatures();  // for its trace line: the file's whole path
  return StoreFile(
      cache, CUseCache::kSignatures, "Opening signatures file", "Storing signatures",
      [&](CUseSerializer& s) { return scanner.SerializeSignatures(s, true); }, log);
}

// threshold.dat is one bare string; its failures have no trace of their own.
eUseResult StoreThreshold(CUseScanner& scanner, CUseCache& cache, CUseLogger& log) {
  scanner.CacheGetFileThreshold();  // for its trace line: the file's whole path
  return StoreFile(
      cache, CUseCache::kThreshold, "Opening threshold file", nullptr,
      [&](CUseSerializer& s) {
        try {
          s << scanner.m_strCpuThreshold;
        } catch (CUseSerializerException const&) {
          return eUseErrOutputFileWriting;
        }
        return eUseOk;
      },
      log);
}

}  // namespace

eUseResult CUseScanner::ProcessSetup() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessSetup");
  CUseCache cache(CacheRun());
  eUseResult rc = cache.BeginSetup(log);
  if (rc != eUseOk) return rc;
  if ((rc = RemoveOldSetup(*this, cache, log)) != eUseOk) return rc;
  if ((rc = LoadXmlConfig()) != eUseOk) {
    return FailedWith(log, __LINE__, "Loading xml input file", rc);
  }
  if ((rc = StoreSignatures(*this, cache, log)) != eUseOk) return rc;
  return StoreThreshold(*this, cache, log);
}

eUseResult CUseScanner::ProcessClean() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessClean");
  CUseCache cache(CacheRun());
  bool exists = false;
  eUseResult rc = cache.BeginClean(exists, log);
  if (rc != eUseOk || !exists) return rc;

  struct {
    File (CUseScanner::*file)() const;
    char const* name;
    char const* removing;
  } const kFiles[] = {
      {&CUseScanner::CacheGetFileSignatures, CUseCache::kSignatures, "Removing signatures file"},
      {&CUseScanner::CacheGetFileUsage, CUseCache::kUsage, "Removing usage file"},
      {&CUseScanner::CacheGetFileUsageEnded, CUseCache::kUsageEnded, "Removing usage ended file"},
      {&CUseScanner::CacheGetFileThreshold, CUseCache::kThreshold, "Removing cpu threshold file"},
  };
  eUseResult result = eUseOk;
  for (auto const& entry : kFiles) {
    File file = (this->*entry.file)();
    rc = CacheRemoveFile(file, &cache);
    eUseResult temporaries = cache.RemoveTemporaries(entry.name);
    if (rc == eUseOk) rc = temporaries;
    if (rc != eUseOk) result = FailedWith(log, __LINE__, entry.removing, rc);
  }
  // runtally-watch's openings go too: they name runs of this cache.
  if (cache.Exists(CUseCache::kUsageStarts) && cache.Remove(CUseCache::kUsageStarts) != eUseOk) {
    result = FailedWith(log, __LINE__, "Removing usage start file", eUseUnableToDeleteFile);
  }
  return result;
}
