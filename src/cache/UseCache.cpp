#include "UseCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "CpuThreshold.h"
#include "FileOps.h"
#include "UseLogger.h"
#include "UseSerializer.h"

char const CUseCache::kSignatures[] = "signatures.dat";
char const CUseCache::kThreshold[] = "threshold.dat";
char const CUseCache::kUsage[] = "usage.dat";
char const CUseCache::kUsageEnded[] = "usageend.dat";
char const CUseCache::kUsageStarts[] = "usagestart.dat";

namespace {

// Ended records go out in batches of one write each; a batch that fails is
// retried record by record, so only the records that cannot be written at
// all stay open.
constexpr size_t kEndedBatch = 4096;

bool SameDirectory(int a, int b) {
  struct stat sa {
  }, sb{};
  return fileOps().fstat(a, &sa) == 0 && fileOps().fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

char const* WhyNotOpened(eUseDirOpen opened) {
  switch (opened) {
    case eDirMissing:
      return "Cache directory doesn't exist";
    case eDirUnsafe:
      return "Cache directory is not safe";
    case eDirNotCreated:
      return "Unable to create cache directory";
    default:
      return "Unable to open cache directory";
  }
}

}  // namespace

CUseCache::CUseCache(CUseCacheRun run)
    : m_run(std::move(run)), m_strDir(static_cast<char const*>(m_run.m_dir.getPath())) {}

CUseCache::~CUseCache() {
  if (!m_lock.Held() && m_nDirFd >= 0) closeFd(m_nDirFd);
}

// Opens the cache directory through checked ancestors and locks it. A path
// naming a plain file goes on with no directory: opening a file inside it
// fails later, as it always did.
eUseResult CUseCache::Lock(int createMode, CUseLogger& log) {
  int fd = -1;
  eUseDirOpen opened = OpenDirectoryPath(m_strDir, true, static_cast<unsigned>(createMode), fd);
  if (opened == eDirNotADir) return eUseOk;
  if (opened != eDirOpened) {
    log.traceMID(__LINE__, "%s", WhyNotOpened(opened));
    return eUseCacheDirDontExist;
  }
  if (!m_lock.Acquire(fd)) {
    if (m_lock.TimedOut()) {
      log.traceMID(__LINE__, "Cache directory is locked by another run");
      return eUsePrerequisiteFail;
    }
    log.traceMID(__LINE__, "Unable to open cache directory");
    return eUseCacheDirDontExist;
  }
  // While this run waited, the path may have been turned elsewhere.
  int again = -1;
  bool same = OpenDirectoryPath(m_strDir, true, 0, again) == eDirOpened && SameDirectory(fd, again);
  if (again >= 0) closeFd(again);
  if (!same) {
    log.traceMID(__LINE__, "Cache directory is not safe");
    return eUseCacheDirDontExist;
  }
  m_nDirFd = m_lock.Fd();
  return eUseOk;
}

eUseResult CUseCache::BeginRun(CUseLogger& log) {
  if (!m_run.m_dir.exists()) {
    log.traceMID(__LINE__, "Cache directory doesn't exist");
    return eUseCacheDirDontExist;
  }
  eUseResult rc = Lock(0, log);
  if (rc != eUseOk) return rc;
  if ((rc = Recover(log)) != eUseOk) {
    return Failed(log, __LINE__, "Recovering from an interrupted run", rc);
  }
  return eUseOk;
}

eUseResult CUseCache::BeginSetup(CUseLogger& log) {
  bool exists = m_run.m_dir.exists();
  if (exists) log.traceMAX(__LINE__, "Cache directory already exist");
  return Lock(exists ? 0 : 0755, log);
}

eUseResult CUseCache::BeginClean(bool& exists, CUseLogger& log) {
  exists = m_run.m_dir.exists();
  if (!exists) return eUseOk;
  return Lock(0, log);
}

void CUseCache::OpenUnlocked() { OpenDirectoryPath(m_strDir, false, 0, m_nDirFd); }

bool CUseCache::Exists(char const* name) const {
  struct stat st {};
  // Only a name known to be absent is absent: a failing disk must not make
  // a run start over without its records.
  return fileOps().statAt(m_nDirFd, name, &st, 0) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

eUseResult CUseCache::Remove(char const* name) {
  if (fileOps().unlinkAt(m_nDirFd, name) == 0 || errno == ENOENT || errno == ENOTDIR) {
    return eUseOk;
  }
  return eUseUnableToDeleteFile;
}

eUseResult CUseCache::List(std::vector<std::string>& names) const {
  if (m_nDirFd < 0) {
    names.clear();
    return eUseOk;
  }
  return fileOps().listDir(m_nDirFd, names) == 0 ? eUseOk : eUseErrOutputFileReading;
}

eUseResult CUseCache::RemoveTemporaries(char const* name) {
  std::vector<std::string> names;
  if (List(names) != eUseOk) return eUseUnableToDeleteFile;
  std::string prefix = std::string(name) + ".tmp.";
  eUseResult result = eUseOk;
  for (std::string const& entry : names) {
    if (entry.compare(0, prefix.size(), prefix) == 0 && Remove(entry.c_str()) != eUseOk) {
      result = eUseUnableToDeleteFile;
    }
  }
  return result;
}

eUseResult CUseCache::Open(CUseSerializer& s, char const* name, char const* mode) {
  return s.OpenAt(m_nDirFd, name, mode, m_strDir.c_str());
}

eUseResult CUseCache::LoadUsage(bool& found, CUseLogger& log) {
  found = Exists(kUsage);
  if (!found) {
    log.traceMAX(__LINE__, "Usage file doesn't exist");
    return eUseOk;
  }
  CUseSerializer s;
  eUseResult rc = Open(s, kUsage, "rb");
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening usage file", rc);
  if ((rc = SerializeUsageFile(s, *m_run.m_pUsage, false)) != eUseOk) {
    return Failed(log, __LINE__, "Loading usage records", rc);
  }
  rc = s.Close();
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Closing usage file", rc);
}

eUseResult CUseCache::StoreUsage(CUseLogger& log) {
  CUseSerializer s;
  eUseResult rc = Open(s, kUsage, "wb");
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening usage file", rc);
  if ((rc = SerializeUsageFile(s, *m_run.m_pUsage, true)) == eUseOk && s.Close() != eUseOk) {
    rc = eUseErrOutputFileWriting;
  }
  return rc == eUseOk ? rc : Failed(log, __LINE__, "Storing usage records", rc);
}

eUseResult CUseCache::CutBack(CUseSerializer& ended, long long length) {
  eUseResult rc = ended.TruncateTo(length);
  return rc == eUseOk ? ended.Sync() : rc;
}

namespace {

// The marker that usage.dat's temporary holds while the appends are made
// (layout in UseCache.h), durable with its name before the first append.
eUseResult WriteMarker(CUseSerializer& usage, long long endedLength, int dirFd) {
  try {
    usage << static_cast<unsigned char>(0) << static_cast<unsigned long long>(endedLength);
  } catch (CUseSerializerException const&) {
    return eUseErrOutputFileWriting;
  }
  eUseResult rc = usage.Sync();
  if (rc == eUseOk && !syncFd(dirFd)) rc = eUseErrOutputFileWriting;
  return rc;
}

// Appends the ended records in batches. An entry counts as written once
// flushed; a failed one is cut away again and its record stays in the map.
// Fails only when a cut-back fails, which leaves a part entry behind.
eUseResult AppendEnded(CUseUsageMap& usage, CpuThreshold* pacing, CUseSerializer& out,
                       std::list<CUseUsageKey> const& ended) {
  auto next = ended.begin();
  std::vector<decltype(usage.begin())> batch;
  while (next != ended.end()) {
    batch.clear();
    long long start = out.Tell();
    if (start < 0) return eUseErrOutputFileWriting;
    bool ok = true;
    for (; next != ended.end() && batch.size() < kEndedBatch; ++next) {
      if (pacing != nullptr) pacing->iteration();
      auto record = usage.find(*next);
      if (record == usage.end()) continue;
      CUseUsageKey key = record->first;
      ok = ok && SerializeUsageEndEntry(out, key, record->second, true) == eUseOk;
      batch.push_back(record);
    }
    if (ok && out.Flush() == eUseOk) {
      for (auto record : batch) usage.erase(record);
      continue;
    }
    if (out.TruncateTo(start) != eUseOk) return eUseErrOutputFileWriting;
    for (auto record : batch) {
      long long before = out.Tell();
      if (before < 0) return eUseErrOutputFileWriting;
      CUseUsageKey key = record->first;
      if (SerializeUsageEndEntry(out, key, record->second, true) == eUseOk &&
          out.Flush() == eUseOk) {
        usage.erase(record);
      } else if (out.TruncateTo(before) != eUseOk) {
        return eUseErrOutputFileWriting;
      }
    }
  }
  return eUseOk;
}

}  // namespace

eUseResult CUseCache::StoreSnapshot(std::list<CUseUsageKey> const& ended, CUseLogger& log) {
  if (ended.empty()) return StoreUsage(log);
  return StoreAppended(
      [&](CUseSerializer& out) {
        return AppendEnded(*m_run.m_pUsage, m_run.m_pPacing, out, ended);
      },
      true, log);
}

eUseResult CUseCache::StoreEnded(CUseEndedRecords const& ended, bool rewrite, CUseLogger& log) {
  if (ended.empty()) return rewrite ? StoreUsage(log) : eUseOk;
  return StoreAppended(
      [&](CUseSerializer& out) {
        for (auto const& record : ended) {
          if (m_run.m_pPacing != nullptr) m_run.m_pPacing->iteration();
          CUseUsageKey key = record.first;
          CUseUsageTimestamps ts = record.second;
          eUseResult rc = SerializeUsageEndEntry(out, key, ts, true);
          if (rc != eUseOk) return rc;
        }
        return out.Flush();
      },
      rewrite, log);
}

eUseResult CUseCache::StoreAppended(std::function<eUseResult(CUseSerializer&)> const& append,
                                    bool rewrite, CUseLogger& log) {
  CUseSerializer endFile;
  eUseResult rc = Open(endFile, kUsageEnded, "ab");
  long long before = rc == eUseOk ? endFile.Tell() : -1;
  if (rc == eUseOk && before < 0) rc = eUseErrOutputFileWriting;
  if (rc != eUseOk) return Failed(log, __LINE__, "Opening ended usage file", rc);
  CUseSerializer usage;
  if ((rc = Open(usage, kUsage, "wb")) != eUseOk) {
    return Failed(log, __LINE__, "Opening usage file", rc);
  }
  if ((rc = WriteMarker(usage, before, m_nDirFd)) != eUseOk) {
    return Failed(log, __LINE__, "Storing ended usage records", rc);
  }
  std::string marker = usage.TemporaryName();
  rc = append(endFile);
  if (rc == eUseOk) rc = endFile.Sync();  // durable before usage.dat forgets them
  char const* step = "Storing ended usage records";
  if (rc == eUseOk && rewrite) {
    step = "Storing usage records";
    usage.KeepTemporaryOnFailure();
    rc = usage.Restart();
    if (rc == eUseOk) rc = SerializeUsageFile(usage, *m_run.m_pUsage, true);
    if (rc == eUseOk && usage.Close() != eUseOk) rc = eUseErrOutputFileWriting;
    if (rc == eUseOk) return eUseOk;
  } else if (rc == eUseOk) {
    // usage.dat stays: the appends stand once the marker is gone. A
    // directory that cannot be synced after that leaves them standing too.
    usage.CloseKeepingTemporary();
    if (Remove(marker.c_str()) == eUseOk) {
      if (!syncFd(m_nDirFd)) log.traceMID(__LINE__, "Syncing the cache directory failed");
      return eUseOk;
    }
    rc = eUseUnableToDeleteFile;
  }
  Failed(log, __LINE__, step, rc);
  if (CutBack(endFile, before) != eUseOk) {
    usage.CloseKeepingTemporary();  // the next run cuts back instead
    return rc;
  }
  Remove(marker.c_str());
  return rc;
}

eUseResult CUseCache::CommitReport(CUseSerializer* usage, bool ended, CUseLogger& log) {
  if (!ended || usage == nullptr) {
    if (ended && Remove(kUsageEnded) != eUseOk) {
      return Failed(log, __LINE__, "Removing end usage file", eUseUnableToDeleteFile);
    }
    if (usage != nullptr && usage->Close() != eUseOk) {
      return Failed(log, __LINE__, "Storing usage records", eUseErrOutputFileWriting);
    }
    return eUseOk;
  }
  // Both files change. usageend.dat first takes the name that pairs it
  // with the new usage.dat; replacing usage.dat is then the one step that
  // decides, and whatever the run leaves the next one completes or undoes.
  std::string temp = usage->TemporaryName();
  std::string delivered = kUsageEnded + temp.substr(std::strlen(kUsage));
  if (fileOps().renameAt(m_nDirFd, kUsageEnded, delivered.c_str()) != 0) {
    return Failed(log, __LINE__, "Removing end usage file", eUseUnableToDeleteFile);
  }
  // The new name must be on the disk before usage.dat changes; a report
  // that cannot be sure of it is taken back.
  usage->KeepTemporaryOnFailure();
  if (!syncFd(m_nDirFd) || usage->Close() != eUseOk) {
    if (fileOps().renameAt(m_nDirFd, delivered.c_str(), kUsageEnded) == 0) {
      syncFd(m_nDirFd);
      Remove(temp.c_str());
    }
    return Failed(log, __LINE__, "Storing usage records", eUseErrOutputFileWriting);
  }
  Remove(delivered.c_str());  // a leftover is removed by the next run
  return eUseOk;
}
