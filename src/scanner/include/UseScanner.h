#ifndef RUNTALLY_USESCANNER_H
#define RUNTALLY_USESCANNER_H

// scanner: the run's one object (this file) with its parameters, signatures,
// usage records and pacing, the dispatch on the mode and the four modes:
// setup and clean (UseScannerSetup.cpp), snapshot (UseScannerSnapshot.cpp,
// with the matching rules), report (UseScannerReport*.cpp), the XML
// configuration (UseScannerXml.cpp) and its own cache files
// (UseScannerCache.cpp). It may use report, processes, signatures, the cache
// layer, common and the platform layer.

#include <functional>
#include <list>
#include <map>
#include <string>

#include "CpuThreshold.h"
#include "File.h"
#include "String.h"
#include "UseCache.h"
#include "UseResult.h"
#include "UseSignature.h"
#include "UseUsage.h"

class CUseLogger;
class CUseSerializer;
class CUseProcInfo;
class CUseSignatureIndex;
class Node;

enum eUseMode : int {  // an unknown mode is a value too: Process traces it
  eUseModeNone = 0,
  eUseModeSetup = 1,
  eUseModeSnapshot = 2,
  eUseModeReport = 3,
  eUseModeClean = 4,
};

// The run's one object: its parameters, the exploiter's cache and the state
// of the mode. The cache directory is the exploiter id inside m_strCacheDir,
// holding signatures.dat, threshold.dat, usage.dat and usageend.dat.
class CUseScanner {
 public:
  CUseScanner();
  ~CUseScanner() = default;
  CUseScanner(CUseScanner const&) = delete;
  CUseScanner& operator=(CUseScanner const&) = delete;

  // Once-only parameters: false for a second value.
  bool SetMode(eUseMode mode);
  bool SetExploiter(String value);
  bool SetFilePath(String value);
  void SetCpuThreshold(String value);
  bool ParamsOk() const;
  eUseResult Process();

  File CacheGetDir() const;
  File CacheGetFileSignatures() const;
  File CacheGetFileThreshold() const;
  File CacheGetFileUsage() const;
  File CacheGetFileUsageEnded() const;
  // A file of the cache directory goes through `cache` (the mode's locked
  // directory) when given, any other file by its path.
  eUseResult CacheRemoveFile(File& file, CUseCache* cache = nullptr) const;
  long long GetTimeStamp() const;

  // The modes.
  eUseResult ProcessSetup();
  eUseResult ProcessClean();
  eUseResult ProcessSnapshot();
  eUseResult ProcessReport();

  void ApplyCpuThreshold();
  String FindSignature(CUseProcInfo& e, std::list<CUseSignature>::const_iterator& it);
  // The matching rules of one list entry, shared by the snapshot and the
  // watcher: an entry is a fork when the entry standing for its parent
  // (the parent's last one) names the same file; an entry that is no fork
  // is metered under one key per signature that FindSignature matches, in
  // list order, each traced and handed to `found`.
  static bool IsForkOf(CUseProcInfo const& parent, CUseProcInfo const& e);
  void ForEachMatch(CUseProcInfo& e, CUseLogger& log,
                    std::function<void(CUseUsageKey const&)> const& found);

  // Configuration input.
  eUseResult LoadXmlConfig();
  eUseResult ParseXmlSignature(Node const* element);

  // Cache files.
  eUseResult SerializeSignatures(CUseSerializer& s, bool save);
  eUseResult SerializeUsage(CUseSerializer& s, bool save);
  eUseResult SerializeUsageEnd(CUseSerializer& s, CUseUsageKey& key, CUseUsageTimestamps& ts,
                               bool save);
  // From the mode's locked cache directory; without one, the directory is
  // opened for this read alone (a scanner used outside a mode: tests, tools).
  eUseResult LoadSignatures(CUseCache& cache);
  eUseResult LoadCpuThreshold(CUseCache& cache);
  eUseResult LoadSignatures();
  eUseResult LoadCpuThreshold();
  // What this scanner brings to a run's cache directory: its exploiter's
  // directory, its records and its pacing.
  CUseCacheRun CacheRun();
  // A snapshot's or report's start: the cache's BeginRun, then the stored
  // threshold applied to the pacing.
  eUseResult BeginRun(CUseCache& cache, CUseLogger& log);

  bool m_bZip = false;
  eUseMode m_eMode = eUseModeNone;
  String m_strExploiter;
  String m_strFilePath;
  String m_strCacheDir;
  std::list<CUseSignature> m_lstSignatures;
  CUseUsageMap m_mapUsage;
  eSigType m_eSigType = eSigNone;
  String m_strCpuThreshold;
  CpuThreshold m_cpuThreshold;
  // While a snapshot matches: an index of m_lstSignatures for FindSignature.
  CUseSignatureIndex const* m_pSignatureIndex = nullptr;
  // Where processes are listed from, and the clock of the time stamps; tests
  // hand in a fake /proc tree and a fixed time.
  std::string m_strProcRoot = "/proc";
  long long (*m_pfnClock)() = nullptr;  // null: the system's time
  // A report streams usage.dat when it can; tests turn it off to compare
  // with the map, which must give the same bytes.
  bool m_bStreamReport = true;
  // When set, a snapshot that lists the processes leaves its list here (the
  // watcher learns from it which processes live and which are Java).
  std::list<CUseProcInfo>* m_pListed = nullptr;
};

#endif
