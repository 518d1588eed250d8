#ifndef RUNTALLY_USECACHE_H
#define RUNTALLY_USECACHE_H

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "File.h"
#include "UseCacheDir.h"
#include "UseResult.h"
#include "UseUsage.h"

class CUseCache;
class CUseLogger;
class CUseSerializer;
class CpuThreshold;

// Records to append to usageend.dat as they are, not taken from a map.
using CUseEndedRecords = std::vector<std::pair<CUseUsageKey, CUseUsageTimestamps>>;

// What one run brings to its cache directory.
struct CUseCacheRun {
  File m_dir;  // the exploiter's cache directory
  // The open records: what LoadUsage fills, StoreUsage and StoreSnapshot
  // write, and StoreSnapshot's appends take from. Null for a run that
  // touches no usage.dat.
  CUseUsageMap* m_pUsage = nullptr;
  CpuThreshold* m_pPacing = nullptr;  // paces the loops over records; null: not paced
};

// One exploiter's cache directory, held by one run: the names of its files
// and their temporaries, the lock, and every change made to the files. Once
// locked, every file operation is made relative to the locked directory's
// descriptor, so a path swapped after the checks reaches nothing.
//
// The cache-file layer: every change made to an exploiter's cache directory,
// its way in (the checked walk, the lock, UseCacheDir.h), the repair of an
// interrupted run, the serializer (UseSerializer.h), the usage records and
// their files (UseUsage.h) and directory creation (UseDirectory.h). It may
// use the common results and logger and the platform layer, nothing above:
// what a run needs of it comes in CUseCacheRun.
//
// Names in the directory, with their layouts (big-endian, strings as in
// UseSerializer.h; readers read exactly the counted records and ignore what
// follows):
//   signatures.dat          1 version (1), 4 count N, N signature records
//                           (the record in UseSignature.h); setup writes it
//   threshold.dat           one string, nothing else; setup writes it
//   usage.dat               the open records (UseUsage.h)
//   usageend.dat            the ended records, appended (UseUsage.h)
//   usagestart.dat          runtally-watch's openings of runs it has not
//                           written yet (UseOpenings.h)
//   <file>.tmp.<random>     a whole-file write of <file> under way
//                           (UseSerializer.h); clean removes any.
//   usage.dat.tmp.<random>  while a snapshot appends to usageend.dat, its
//                           usage.dat temporary holds the marker
//                             1  0x00 (no usage.dat starts so)
//                             8  usageend.dat's length before the first
//                                append, big-endian
//                           and is rewritten with the new usage.dat only
//                           after the appends were synced (or, when
//                           usage.dat stays as it is, removed then). Left behind, it
//                           tells the next run to cut usageend.dat back to
//                           that length; one holding anything else tells it
//                           that the appends were complete but usage.dat
//                           still holds the ended records.
//   usageend.dat.tmp.<r>    a report's commit: usageend.dat under the name
//                           that pairs it with usage.dat.tmp.<r>, the new
//                           usage.dat, complete and synced. While that
//                           temporary exists the report has not committed
//                           and the next run undoes it; once it has replaced
//                           usage.dat this name is only left to remove.
class CUseCache {
 public:
  static char const kSignatures[];
  static char const kThreshold[];
  static char const kUsage[];
  static char const kUsageEnded[];
  static char const kUsageStarts[];  // runtally-watch's openings (UseOpenings.h)

  explicit CUseCache(CUseCacheRun run);
  ~CUseCache();
  CUseCache(CUseCache const&) = delete;
  CUseCache& operator=(CUseCache const&) = delete;

  // Snapshot and report (and the watcher): the directory exists, is safe
  // and locked, an interrupted run is repaired. (The run then applies the
  // stored threshold: CUseScanner::BeginRun.)
  eUseResult BeginRun(CUseLogger& log);
  // Setup: makes the directory when it is missing, then locks it.
  eUseResult BeginSetup(CUseLogger& log);
  // Clean: locks a directory that exists; `exists` false when it does not.
  eUseResult BeginClean(bool& exists, CUseLogger& log);
  // Opens the directory without the lock or the checks, for reading alone
  // (a scanner used outside a mode: tests, tools).
  void OpenUnlocked();

  // -1 where the cache path names no directory: then nothing exists in it
  // and every open fails.
  int Fd() const { return m_nDirFd; }
  // The directory's path, for traces.
  std::string const& Path() const { return m_strDir; }
  bool Exists(char const* name) const;
  // Deletes `name`; a missing file is success. eUseUnableToDeleteFile.
  eUseResult Remove(char const* name);
  // Every `<name>.tmp.*`; a listing that fails is eUseUnableToDeleteFile.
  eUseResult RemoveTemporaries(char const* name);
  eUseResult List(std::vector<std::string>& names) const;
  eUseResult Open(CUseSerializer& s, char const* name, char const* mode);

  // usage.dat into the run's records; `found` false when there is none.
  eUseResult LoadUsage(bool& found, CUseLogger& log);
  // The run's records as the new usage.dat.
  eUseResult StoreUsage(CUseLogger& log);
  // The snapshot's end: appends the `ended` records to usageend.dat (those
  // written leave the map), then stores the map as usage.dat. No record is
  // ever in both files: when usage.dat cannot be replaced, the appends are
  // cut back, and when that fails too the marker stays for the next run.
  eUseResult StoreSnapshot(std::list<CUseUsageKey> const& ended, CUseLogger& log);
  // The watcher's flush: appends `ended` to usageend.dat, all or none, then
  // with `rewrite` stores the run's records as usage.dat, which no longer
  // holds them. Without `rewrite` usage.dat is left as it is: after the
  // appends are synced the marker goes. Either way a run stopped part way
  // is undone by the next one (the marker), so none is ever in both files.
  eUseResult StoreEnded(CUseEndedRecords const& ended, bool rewrite, CUseLogger& log);
  // runtally-watch: usageend.dat's whole entries, in file order (none when
  // it is missing); then the end of some of them (by position) moved on,
  // the file replaced whole (as a "wb" write: the old one or the new).
  eUseResult LoadEnded(CUseEndedRecords& entries, CUseLogger& log);
  eUseResult ExtendEnded(std::vector<std::pair<size_t, unsigned long long>> const& ends,
                         CUseLogger& log);
  // The report's end, once its document is complete and durable: `usage`
  // (open "wb" on usage.dat, or null when there is no usage.dat) replaces
  // usage.dat and usageend.dat goes, as one step that a crash cannot split.
  eUseResult CommitReport(CUseSerializer* usage, bool ended, CUseLogger& log);

  // Repairs what an interrupted run left (see above). A repair that cannot
  // finish fails and keeps the evidence.
  eUseResult Recover(CUseLogger& log);

 private:
  eUseResult Lock(int createMode, CUseLogger& log);
  eUseResult CutBack(CUseSerializer& ended, long long length);
  // The marker, `append` on usageend.dat, its sync, then usage.dat stored
  // (`rewrite`) or the marker removed; what failed part way is cut back.
  eUseResult StoreAppended(std::function<eUseResult(CUseSerializer&)> const& append, bool rewrite,
                           CUseLogger& log);

  CUseCacheRun m_run;
  std::string m_strDir;  // m_run.m_dir's path
  CUseCacheLock m_lock;
  int m_nDirFd = -1;
};

#endif
