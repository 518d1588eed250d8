#include "UseScannerReport.h"

#include <iterator>
#include <list>
#include <string>

#include "UseCache.h"
#include "UseLogger.h"
#include "UseReport.h"
#include "UseScanner.h"
#include "UseSerializer.h"

// Report mode. The whole document is written, finished and made durable
// before the cache changes at all; then usage.dat is advanced and
// usageend.dat deleted in one commit (CUseCache::CommitReport). A report that
// fails before that leaves both files as they were, so the next one delivers
// the same records again.

namespace {

eUseResult AddToReport(CUseReport& report, CUseUsageKey const& key, CUseUsageTimestamps const& ts,
                       CUseLogger& log) {
  eUseResult rc = report.AddRecord(key.m_strGuid, key.m_strUser, key.m_strPath, ts.m_nStartTime,
                                   ts.m_nEndTime, key.m_nPid);
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Adding to report", rc);
}

// Every ended record, in file order, then the file closed.
eUseResult ReportEnded(CUseScanner& scanner, CUseSerializer& ended, CUseReport& report,
                       CUseLogger& log) {
  CUseUsageKey key;
  CUseUsageTimestamps ts;
  while (!ended.Eof()) {
    scanner.m_cpuThreshold.iteration();
    eUseResult rc = scanner.SerializeUsageEnd(ended, key, ts, false);
    if (rc != eUseOk) return Failed(log, __LINE__, "Loading end usage record", rc);
    if ((rc = AddToReport(report, key, ts, log)) != eUseOk) return rc;
  }
  eUseResult rc = ended.Close();
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Loading end usage file", rc);
}

// Every open record in key order; each interval then restarts at its end.
eUseResult ReportOpen(CUseScanner& scanner, CUseReport& report, CUseLogger& log) {
  for (auto& entry : scanner.m_mapUsage) {
    scanner.m_cpuThreshold.iteration();
    eUseResult rc = AddToReport(report, entry.first, entry.second, log);
    if (rc != eUseOk) return rc;
    entry.second.m_nStartTime = entry.second.m_nEndTime;
  }
  return eUseOk;
}

// A record stays while a signature with its guid names its path.
void DropUnconfigured(CUseScanner& scanner) {
  CUseConfigured configured(scanner.m_lstSignatures);
  auto& usage = scanner.m_mapUsage;
  for (auto it = usage.begin(); it != usage.end();) {
    bool keep = configured.Has(it->first.m_strGuid, it->first.m_strPath);
    it = keep ? std::next(it) : usage.erase(it);
  }
}

eUseResult CloseReport(CUseReport& report, CUseLogger& log) {
  eUseResult rc = report.CloseReport();
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Closing report", rc);
}

// The open records through the map: loaded, reported in key order, advanced,
// cut down to what is still configured and written to `out`.
eUseResult ReportThroughMap(CUseScanner& scanner, CUseCache& cache, CUseReport& report,
                            CUseSerializer& out, CUseLogger& log) {
  bool found = false;
  scanner.CacheGetFileUsage();  // for its trace line: the file's whole path
  eUseResult rc = cache.LoadUsage(found, log);
  if (rc != eUseOk) return rc;
  if ((rc = ReportOpen(scanner, report, log)) != eUseOk) return rc;
  DropUnconfigured(scanner);
  if ((rc = cache.Open(out, CUseCache::kUsage, "wb")) != eUseOk) {
    return Failed(log, __LINE__, "Opening usage file", rc);
  }
  rc = scanner.SerializeUsage(out, true);
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Storing usage records", rc);
}

// The document from its first line again, with the ended records, for the
// map to write the open ones.
eUseResult StartOver(CUseScanner& scanner, CUseCache& cache, CUseReport& report, bool hasEnded,
                     CUseLogger& log) {
  eUseResult rc = report.StartOver();
  if (rc != eUseOk) return Failed(log, __LINE__, "Adding to report", rc);
  CUseSerializer ended;
  if (hasEnded && (rc = cache.Open(ended, CUseCache::kUsageEnded, "rb")) != eUseOk) {
    return Failed(log, __LINE__, "Opening usage ended file", rc);
  }
  if ((rc = ReportEnded(scanner, ended, report, log)) != eUseOk) return rc;
  scanner.m_cpuThreshold.iteration();
  return eUseOk;
}

// The document finished and durable while the new usage.dat is made
// durable too, with its name, before the commit refers to it.
eUseResult CloseBoth(CUseReport& report, CUseCache& cache, CUseSerializer* usage, CUseLogger& log) {
  eUseResult rc = usage != nullptr ? usage->BeginSync(cache.Fd()) : eUseOk;
  if (rc != eUseOk) return Failed(log, __LINE__, "Storing usage records", rc);
  rc = CloseReport(report, log);
  eUseResult synced = usage != nullptr ? usage->EndSync() : eUseOk;
  if (rc != eUseOk) return rc;
  return synced == eUseOk ? synced : Failed(log, __LINE__, "Storing usage records", synced);
}

}  // namespace

eUseResult CUseScanner::ProcessReport() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessReport");
  CUseCache cache(CacheRun());
  eUseResult rc = BeginRun(cache, log);
  if (rc != eUseOk) return rc;
  m_cpuThreshold.startLoop();
  if ((rc = LoadSignatures(cache)) != eUseOk) return rc;

  CacheGetFileUsageEnded();  // for its trace line: the file's whole path
  bool hasEnded = cache.Exists(CUseCache::kUsageEnded);
  CUseSerializer ended;
  if (!hasEnded) {
    log.traceMAX(__LINE__, "Usage ended file doesn't exist");
  } else if ((rc = cache.Open(ended, CUseCache::kUsageEnded, "rb")) != eUseOk) {
    return Failed(log, __LINE__, "Opening usage ended file", rc);
  }
  CUseReport report;
  if ((rc = report.OpenReport(m_strFilePath, m_bZip)) != eUseOk) {
    return Failed(log, __LINE__, "Opening report", rc);
  }
  if ((rc = ReportEnded(*this, ended, report, log)) != eUseOk) return rc;
  m_cpuThreshold.iteration();
  CacheGetFileUsage();  // for its trace line: the file's whole path
  bool hasUsage = cache.Exists(CUseCache::kUsage);
  CUseSerializer usage;  // the new usage.dat, replacing the old one at the commit
  eUseStreamed how = eNotStreamed;
  if (!hasUsage) {
    log.traceMAX(__LINE__, "Usage file doesn't exist");
  } else if (m_bStreamReport &&
             (rc = ReportStreamed(*this, cache, report, usage, how, log)) != eUseOk) {
    return rc;
  }
  if (how == eStartOver && (rc = StartOver(*this, cache, report, hasEnded, log)) != eUseOk) {
    return rc;
  }
  if (hasUsage && how != eStreamed &&
      (rc = ReportThroughMap(*this, cache, report, usage, log)) != eUseOk) {
    return rc;
  }
  // Nothing in the cache changes before the document is complete and durable.
  if ((rc = CloseBoth(report, cache, hasUsage ? &usage : nullptr, log)) != eUseOk) return rc;
  if ((rc = cache.CommitReport(hasUsage ? &usage : nullptr, hasEnded, log)) != eUseOk) return rc;
  m_cpuThreshold.endLoop();
  return eUseOk;
}
