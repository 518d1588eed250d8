#include <iterator>
#include <list>
#include <string>
#include <unordered_set>

#include "UseCacheDir.h"
#include "UseLogger.h"
#include "UseReport.h"
#include "UseScanner.h"
#include "UseSerializer.h"

// Report mode. The report is written completely before the cache changes,
// and each change waits until what it gives up is safe with the reader:
// usageend.dat is deleted only after the report was synced, usage.dat is
// advanced only after the document was finished and closed.

namespace {

eUseResult Failed(CUseLogger& log, int line, char const* what, eUseResult rc) {
  log.traceMID(line, "%s failed code=%s", what, GetResultTextCode(rc));
  return rc;
}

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

// Guid and path as one text into `key`: the guid's length first, as one
// character, so no two pairs meet.
std::wstring const& ConfiguredKey(String const& guid, String const& path, std::wstring& key) {
  key.assign(1, static_cast<wchar_t>(guid.length()));
  key += guid.wide();
  key += path.wide();
  return key;
}

// A record stays while a signature with its guid names its path. The pairs
// are hashed once, so a report of many records against many signatures
// does not compare every record with every signature.
void DropUnconfigured(CUseScanner& scanner) {
  std::unordered_set<std::wstring> configured;
  std::wstring key;
  for (CUseSignature const& sig : scanner.m_lstSignatures) {
    configured.insert(ConfiguredKey(sig.m_strGuid, sig.m_strName, key));
  }
  auto& usage = scanner.m_mapUsage;
  for (auto it = usage.begin(); it != usage.end();) {
    bool keep = configured.count(ConfiguredKey(it->first.m_strGuid, it->first.m_strPath, key)) != 0;
    it = keep ? std::next(it) : usage.erase(it);
  }
}

eUseResult LoadUsage(CUseScanner& scanner, String const& path, CUseLogger& log) {
  CUseSerializer in;
  eUseResult rc = in.Open(path, "rb");
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening usage file", rc);
  if ((rc = scanner.SerializeUsage(in, false)) != eUseOk) {
    return Failed(log, __LINE__, "Loading usage records", rc);
  }
  rc = in.Close();
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Closing usage file", rc);
}

// The new usage.dat replaces the old one only once completely written.
eUseResult StoreUsage(CUseScanner& scanner, String const& path, CUseLogger& log) {
  CUseSerializer out;
  eUseResult rc = out.Open(path, "wb");
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening usage file", rc);
  if ((rc = scanner.SerializeUsage(out, true)) == eUseOk && out.Close() != eUseOk) {
    rc = eUseErrOutputFileWriting;
  }
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Storing usage records", rc);
}

eUseResult CloseReport(CUseReport& report, CUseLogger& log) {
  eUseResult rc = report.CloseReport();
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Closing report", rc);
}

}  // namespace

eUseResult CUseScanner::ProcessReport() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessReport");
  if (!CacheGetDir().exists()) {
    log.traceMID(__LINE__, "Cache directory doesn't exist");
    return eUseCacheDirDontExist;
  }
  CUseCacheLock lock;
  eUseResult rc = CacheLock(lock);
  if (rc != eUseOk) return rc;
  if ((rc = CacheRecoverInterruptedRun()) != eUseOk) {
    return Failed(log, __LINE__, "Recovering from an interrupted run", rc);
  }

  if (LoadCpuThreshold() != eUseOk) {
    log.traceMID(__LINE__, "Can't read cpu Threshold");
  } else {
    log.traceMAX(__LINE__, "Applying cpu threshold settings");
    ApplyCpuThreshold();
  }
  m_cpuThreshold.startLoop();
  if ((rc = LoadSignatures()) != eUseOk) return rc;

  File endedFile = CacheGetFileUsageEnded();
  CUseSerializer ended;
  if (endedFile.exists()) {
    if ((rc = ended.Open(endedFile.getPath(), "rb")) != eUseOk) {
      return Failed(log, __LINE__, "Opening usage ended file", rc);
    }
  } else {
    log.traceMAX(__LINE__, "Usage ended file doesn't exist");
  }

  CUseReport report;
  if ((rc = report.OpenReport(m_strFilePath, m_bZip)) != eUseOk) {
    return Failed(log, __LINE__, "Opening report", rc);
  }
  if ((rc = ReportEnded(*this, ended, report, log)) != eUseOk) return rc;
  if ((rc = report.SyncReport()) != eUseOk) return Failed(log, __LINE__, "Flushing report", rc);
  if ((rc = CacheRemoveFile(endedFile)) != eUseOk) {
    return Failed(log, __LINE__, "Removing end usage file", rc);
  }

  m_cpuThreshold.iteration();
  File usageFile = CacheGetFileUsage();
  if (!usageFile.exists()) {
    log.traceMAX(__LINE__, "Usage file doesn't exist");
    if ((rc = CloseReport(report, log)) != eUseOk) return rc;
    m_cpuThreshold.endLoop();
    return eUseOk;
  }
  String usagePath = usageFile.getPath();
  if ((rc = LoadUsage(*this, usagePath, log)) != eUseOk) return rc;
  if ((rc = ReportOpen(*this, report, log)) != eUseOk) return rc;
  if ((rc = CloseReport(report, log)) != eUseOk) return rc;
  DropUnconfigured(*this);
  if ((rc = StoreUsage(*this, usagePath, log)) != eUseOk) return rc;
  m_cpuThreshold.endLoop();
  return eUseOk;
}
