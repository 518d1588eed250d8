/*
 * Carries out the setup and clean modes on the cache directory, each under the directory's lock.
 * Setup creates the directory if needed, removes the old signatures and threshold, loads the XML
 * configuration and stores both files anew, stopping at the first failure. Clean removes the four
 * cache files with their leftover temporaries and carries on past failures, so one stubborn file
 * doesn't keep the others.
 */
#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "UseCacheDir.h"
#include "UseDirectory.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

// Makes sure the cache directory exists, then takes the run's lock on it.
eUseResult PrepareCacheDir(CUseScanner& scanner, CUseCacheLock& lock, CUseLogger& log) {
  File dir = scanner.CacheGetDir();
  if (dir.exists()) {
    log.traceMAX(__LINE__, "Cache directory already exist");
  } else {
    String path = dir.getAbsolutePath();
    // Mode 0755 gives group and others no write permission, which the check in CacheLock demands.
    // A level that another run creates at the same moment counts as success.
    if (createDirectoryPath(std::string(static_cast<char const*>(path)), 0755) != 0) {
      log.traceMID(__LINE__, "Unable to create cache directory");
      return eUseCacheDirDontExist;
    }
  }
  return scanner.CacheLock(lock);
}

// The old signatures and threshold go before the configuration is read.
eUseResult RemoveOldSetup(CUseScanner& scanner, CUseLogger& log) {
  // From here until the new files are stored there are no signatures: if setup fails in between, a
  // report run stops with eUseCacheFileSignaturesDontExist instead of using outdated ones.
  File signatures = scanner.CacheGetFileSignatures();
  eUseResult rc = scanner.CacheRemoveFile(signatures);
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Removing signatures file failed with code='%s'", GetResultTextCode(rc));
    return rc;
  }
  File threshold = scanner.CacheGetFileThreshold();
  rc = scanner.CacheRemoveFile(threshold);
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Removing cpu threshold file failed with code='%s'",
                 GetResultTextCode(rc));
  }
  return rc;
}

// A write counts only once Close() has stored the file under its name.
eUseResult StoreSignatures(CUseScanner& scanner, CUseLogger& log) {
  String path = scanner.CacheGetFileSignatures().getPath();
  CUseSerializer s;
  eUseResult rc = s.Open(path, "wb");
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Opening signatures file failed with code='%s'", GetResultTextCode(rc));
    return rc;
  }
  rc = scanner.SerializeSignatures(s, true);
  if (rc == eUseOk && s.Close() != eUseOk) rc = eUseErrOutputFileWriting;
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Storing signatures failed with code='%s'", GetResultTextCode(rc));
  }
  return rc;
}

// threshold.dat is one bare string.
eUseResult StoreThreshold(CUseScanner& scanner, CUseLogger& log) {
  String path = scanner.CacheGetFileThreshold().getPath();
  CUseSerializer s;
  eUseResult rc = s.Open(path, "wb");
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Opening threshold file failed with code='%s'", GetResultTextCode(rc));
    return rc;
  }
  // The stream operator reports a failed write by throwing, while SerializeSignatures turns it
  // into a code itself, so this direct use has to catch.
  try {
    s << scanner.m_strCpuThreshold;
  } catch (CUseSerializerException const&) {
    return eUseErrOutputFileWriting;
  }
  return s.Close() == eUseOk ? eUseOk : eUseErrOutputFileWriting;
}

// Removes the temporaries "<name>.tmp.*" that a killed write of `file` left.
eUseResult RemoveTemporaries(CUseScanner const& scanner, File const& file) {
  std::string path(static_cast<char const*>(file.getPath()));
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // For "/c/usage.dat" the directory is "/c/" and the prefix "usage.dat.tmp.", which doesn't match
  // temporaries of usageend.dat. A path without a slash is looked up in ".".
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
  // Names are collected first and removed after closedir, so the directory doesn't change while it
  // is being read. One that can't be opened yields no names and counts as success.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  eUseResult result = eUseOk;
  for (std::string const& name : names) {
    File tmp(dir.c_str(), name.c_str());
    if (scanner.CacheRemoveFile(tmp) != eUseOk) result = eUseUnableToDeleteFile;
  }
  return result;
}

}  // namespace

eUseResult CUseScanner::ProcessSetup() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessSetup");
  // Declared here, not in PrepareCacheDir, so that the lock lasts until the threshold is stored.
  CUseCacheLock lock;
  eUseResult rc = PrepareCacheDir(*this, lock, log);
  if (rc != eUseOk) return rc;
  rc = RemoveOldSetup(*this, log);
  if (rc != eUseOk) return rc;
  rc = LoadXmlConfig();
  if (rc != eUseOk) {
    log.traceMID(__LINE__, "Loading xml input file failed with code='%s'", GetResultTextCode(rc));
    return rc;
  }
  rc = StoreSignatures(*this, log);
  if (rc != eUseOk) return rc;
  // Comes last because a report can do without it: a missing threshold is just traced there, while
  // missing signatures end the run.
  return StoreThreshold(*this, log);
}

eUseResult CUseScanner::ProcessClean() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessClean");
  // Nothing to clean is a success; CacheLock would report the missing directory as
  // eUseCacheDirDontExist.
  if (!CacheGetDir().exists()) return eUseOk;
  CUseCacheLock lock;
  eUseResult rc = CacheLock(lock);
  if (rc != eUseOk) return rc;

  // Pairs each file's getter with its failure message, which must hold exactly one %s for the
  // result code.
  struct {
    File (CUseScanner::*name)() const;
    char const* failure;
  } const kFiles[] = {
      {&CUseScanner::CacheGetFileSignatures, "Removing signatures file failed with code='%s'"},
      {&CUseScanner::CacheGetFileUsage, "Removing usage file failed with code='%s'"},
      {&CUseScanner::CacheGetFileUsageEnded, "Removing usage ended file failed with code='%s'"},
      {&CUseScanner::CacheGetFileThreshold, "Removing cpu threshold file failed with code='%s'"},
  };
  eUseResult result = eUseOk;
  for (auto const& entry : kFiles) {
    File file = (this->*entry.name)();
    rc = CacheRemoveFile(file);
    eUseResult tmp = RemoveTemporaries(*this, file);
    // The temporaries are tried even when the file itself could not be removed, but the file's own
    // code takes precedence.
    if (rc == eUseOk) rc = tmp;
    if (rc != eUseOk) {
      log.traceMID(__LINE__, entry.failure, GetResultTextCode(rc));
      // A later failure replaces an earlier one, and a later success leaves it: if just the first
      // file fails, its code is still returned.
      result = rc;
    }
  }
  return result;
}
