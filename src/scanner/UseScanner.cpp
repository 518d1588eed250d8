#include "UseScanner.h"

#include <ctime>
#include <string>

#include "UseCache.h"
#include "UseLogger.h"

CUseScanner::CUseScanner() : m_strCacheDir(L"/tmp/") {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::CUseScanner");
}

bool CUseScanner::SetMode(eUseMode mode) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SetMode", " val=%d", mode);
  // The first real mode stays: a second call returns false and changes nothing. Setting
  // eUseModeNone leaves the choice open.
  if (m_eMode != eUseModeNone) return false;
  m_eMode = mode;
  return true;
}

bool CUseScanner::SetExploiter(String value) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SetExploiter", "val='%s'",
                 static_cast<char const*>(value));
  // Set once, like the mode, but an empty value is accepted and still counts as not set.
  if (m_strExploiter.length() > 0) return false;
  m_strExploiter = value;
  return true;
}

bool CUseScanner::SetFilePath(String value) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SetFilePath", "val='%s'",
                 static_cast<char const*>(value));
  if (m_strFilePath.length() > 0) return false;
  m_strFilePath = value;
  return true;
}

void CUseScanner::SetCpuThreshold(String value) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SetCpuThreshold");
  log.traceMAX(__LINE__, "configuring cpuThreshold: %s", static_cast<char const*>(value));
  // Only stored here, and a later call replaces it; the text takes effect when ApplyCpuThreshold
  // hands it to m_cpuThreshold.
  m_strCpuThreshold = value;
}

namespace {
// The id names one directory inside the cache base, never a path.
bool IsSafeExploiterId(String const& id) {
  // "." would name the cache base itself and ".." its parent, so the cache files would land
  // outside a directory of their own. An id such as "a..b" passes, since only the whole name is
  // compared.
  if (id.length() == 0 || id.compareTo(L".") == 0 || id.compareTo(L"..") == 0) return false;
  for (int i = 0; i < id.length(); ++i) {
    if (id.charAt(i) == L'/') return false;
  }
  return true;
}
}  // namespace

bool CUseScanner::ParamsOk() const {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ParamsOk");
  char const* exploiter = m_strExploiter;
  if (m_eMode == eUseModeNone || !IsSafeExploiterId(m_strExploiter)) {
    log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s'", m_eMode, exploiter);
    return false;
  }
  // Setup cannot run without a file path; the other modes can, except for the compressed report
  // below.
  if (m_eMode == eUseModeSetup && m_strFilePath.length() == 0) {
    log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s'", m_eMode, exploiter);
    return false;
  }
  // Without a file path the report goes to standard output, which is written uncompressed, so zip
  // needs a named file.
  if (m_eMode == eUseModeReport && m_bZip && m_strFilePath.length() == 0) {
    log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s', m_bZip=%d", m_eMode,
                 exploiter, m_bZip ? 1 : 0);
    return false;
  }
  return true;
}

eUseResult CUseScanner::Process() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::Process");
  // Checked before any handler runs, so a handler can rely on a mode and a usable exploiter id
  // being set.
  if (!ParamsOk()) return eUseErrWrongParams;
  switch (m_eMode) {
    case eUseModeSetup:
      return ProcessSetup();
    case eUseModeSnapshot:
      return ProcessSnapshot();
    case eUseModeReport:
      return ProcessReport();
    case eUseModeClean:
      return ProcessClean();
    default:
      log.traceMID(__LINE__, "Unknown mode m_eMode=%d", m_eMode);
      return eUseOk;
  }
}

File CUseScanner::CacheGetDir() const {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::CacheGetDir");
  File dir(m_strCacheDir, m_strExploiter);
  log.traceMAX(__LINE__, "Cache directory='%s'", static_cast<char const*>(dir.getPath()));
  return dir;
}

namespace {
// Goes through CacheGetDir on each call, so the path follows the current base and id.
File CacheFile(CUseScanner const& scanner, char const* name) {
  String dir = scanner.CacheGetDir().getPath();
  return File(static_cast<char const*>(dir), name);
}
}  // namespace

// Defines one const getter per cache file. `op` becomes both the method name and, through #op, the
// name in the trace; `what` must hold exactly one %s, for the path.
#define USE_CACHE_FILE(op, name, what)                                      \
  File CUseScanner::op() const {                                            \
    CUseLogger log(__LINE__, __FILE__, "CUseScanner::" #op);                \
    File file = CacheFile(*this, name);                                     \
    log.traceMAX(__LINE__, what, static_cast<char const*>(file.getPath())); \
    return file;                                                            \
  }

USE_CACHE_FILE(CacheGetFileSignatures, "signatures.dat", "Signatures file='%s'")
USE_CACHE_FILE(CacheGetFileThreshold, "threshold.dat", "Threshold file='%s'")
USE_CACHE_FILE(CacheGetFileUsage, "usage.dat", "Usage file='%s'")
USE_CACHE_FILE(CacheGetFileUsageEnded, "usageend.dat", "Usage ended file='%s'")

eUseResult CUseScanner::CacheRemoveFile(File& file, CUseCache* cache) const {
  String path = file.getPath();
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::CacheRemoveFile", "%s",
                 static_cast<char const*>(path));
  std::string dir = static_cast<char const*>(CacheGetDir().getPath());
  std::string name = static_cast<char const*>(path);
  bool inCache = cache != nullptr && name.size() > dir.size() + 1 &&
                 name.compare(0, dir.size(), dir) == 0 && name[dir.size()] == '/' &&
                 name.find('/', dir.size() + 1) == std::string::npos;
  bool removed = inCache ? cache->Remove(name.c_str() + dir.size() + 1) == eUseOk
                         : !file.exists() || file.remove();
  if (removed) return eUseOk;
  log.traceMID(__LINE__, "unable to delete file");
  return eUseUnableToDeleteFile;
}

long long CUseScanner::GetTimeStamp() const {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::GetTimeStamp");
  // A set m_pfnClock replaces the system time, which otherwise gives whole seconds.
  long long now = m_pfnClock != nullptr ? m_pfnClock() : static_cast<long long>(::time(nullptr));
  log.traceMID(__LINE__, "time %lld", now);
  return now;
}

void CUseScanner::ApplyCpuThreshold() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ApplyCpuThreshold");
  char const* settings = m_strCpuThreshold;
  log.traceMAX(__LINE__, "applying cpuThreshold: %s", settings);
  m_cpuThreshold.initialize(settings);
}
