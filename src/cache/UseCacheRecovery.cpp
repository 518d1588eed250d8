// Repair after a run that stopped part way: killed, crashed, cut off by a
// power failure, or failed in a way its own clean-up could not undo. The
// names it leaves are described in UseCache.h:
//   - usageend.dat.tmp.<r>: a report that stopped in its commit. Beside
//     usage.dat.tmp.<r> it had not committed: usageend.dat gets its name
//     back and the temporary goes. Alone it had: the name goes.
//   - usage.dat.tmp.* holding the marker: a snapshot may have appended to
//     usageend.dat. The old usage.dat still holds every record it appended,
//     so cutting usageend.dat back to the marker's length restores the state
//     before that run exactly.
//   - usage.dat.tmp.* holding anything else: the appends were complete and
//     synced, but usage.dat was not replaced and still holds the records
//     that usageend.dat now holds whole; they are dropped from it. An ended
//     record with the same key and times as an open one is the same usage
//     (a later record of that key starts later).
// Nothing else is cut: damage that no interrupted run made is the report's
// to show.
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FileOps.h"
#include "UseCache.h"
#include "UseLogger.h"
#include "UseSerializer.h"
#include "UseUsage.h"

namespace {

using Entries = std::multimap<CUseUsageKey, CUseUsageTimestamps>;

std::string const kUsageTemporary = std::string(CUseCache::kUsage) + ".tmp.";
std::string const kReportCommit = std::string(CUseCache::kUsageEnded) + ".tmp.";

bool StartsWith(std::string const& name, std::string const& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

// What a usage.dat temporary says: the marker's length, or -1 for any other
// content. False when it cannot be read.
bool ReadMarker(CUseCache& cache, std::string const& name, long long& length) {
  length = -1;
  CUseSerializer in;
  if (cache.Open(in, name.c_str(), "rb") != eUseOk) return false;
  try {
    unsigned char first = 1;
    unsigned long long value = 0;
    if (!in.Eof()) in >> first;
    if (first == 0) {
      length = LLONG_MAX;  // a marker cut short: nothing was appended yet
      in >> value;
      length = static_cast<long long>(value);
    }
  } catch (CUseSerializerException const&) {
    if (in.ReadFailed()) return false;
  }
  return !in.ReadFailed();
}

eUseResult CutEndedBack(CUseCache& cache, long long length, CUseLogger& log) {
  if (!cache.Exists(CUseCache::kUsageEnded)) return eUseOk;
  CUseSerializer ended;
  eUseResult rc = cache.Open(ended, CUseCache::kUsageEnded, "ab");
  if (rc != eUseOk) return rc;
  long long now = ended.Tell();
  if (now < 0) return eUseErrOutputFileWriting;
  if (now <= length) return eUseOk;
  log.traceMAX(__LINE__, "Cutting %s back from %lld to %lld bytes", CUseCache::kUsageEnded, now,
               length);
  if ((rc = ended.TruncateTo(length)) != eUseOk) return rc;
  if ((rc = ended.Sync()) != eUseOk) return rc;
  return ended.Close() == eUseOk ? eUseOk : eUseErrOutputFileWriting;
}

// The whole entries of usageend.dat; a damaged tail ends the list.
eUseResult ReadEnded(CUseCache& cache, Entries& entries) {
  CUseSerializer in;
  eUseResult rc = cache.Open(in, CUseCache::kUsageEnded, "rb");
  while (rc == eUseOk && !in.Eof()) {
    std::pair<CUseUsageKey, CUseUsageTimestamps> entry;
    if (SerializeUsageEndEntry(in, entry.first, entry.second, false) != eUseOk) break;
    entries.insert(std::move(entry));
  }
  if (rc == eUseOk && in.ReadFailed()) rc = eUseErrOutputFileReading;
  return rc;
}

bool IsEnded(Entries const& ended, CUseUsageKey const& key, CUseUsageTimestamps const& ts) {
  auto range = ended.equal_range(key);
  return std::any_of(range.first, range.second, [&](Entries::value_type const& e) {
    return e.second.m_nStartTime == ts.m_nStartTime && e.second.m_nEndTime == ts.m_nEndTime;
  });
}

// usage.dat without the records that usageend.dat holds already.
eUseResult DropEnded(CUseCache& cache, CUseLogger& log) {
  if (!cache.Exists(CUseCache::kUsageEnded) || !cache.Exists(CUseCache::kUsage)) return eUseOk;
  CUseUsageMap kept;
  Entries ended;
  eUseResult rc = ReadEnded(cache, ended);
  if (rc != eUseOk) return rc;
  CUseSerializer in;
  if ((rc = cache.Open(in, CUseCache::kUsage, "rb")) != eUseOk) return rc;
  rc = SerializeUsageFile(in, kept, false);
  if (rc == eUseErrOutputFileReading) return rc;
  if (rc != eUseOk) return eUseOk;  // not a usage.dat to repair: the mode reports it
  int dropped = 0;
  for (auto it = kept.begin(); it != kept.end();) {
    bool drop = IsEnded(ended, it->first, it->second);
    dropped += drop ? 1 : 0;
    it = drop ? kept.erase(it) : std::next(it);
  }
  log.traceMAX(__LINE__, "Dropped %d records that had ended already", dropped);
  if (dropped == 0) return eUseOk;
  // The temporaries that show the repair is needed stay until the new
  // usage.dat is renamed and the directory synced: a power cut may keep the
  // removal of a name without the creation or rename before it.
  CUseSerializer out;
  out.KeepOtherTemporaries();
  if ((rc = cache.Open(out, CUseCache::kUsage, "wb")) != eUseOk) return rc;
  if ((rc = SerializeUsageFile(out, kept, true)) != eUseOk) return rc;
  if (out.Close() != eUseOk) return eUseErrOutputFileWriting;
  // Close() synced the directory but cannot say it failed once the new
  // file is in place.
  return syncFd(cache.Fd()) ? eUseOk : eUseErrOutputFileWriting;
}

// A report that stopped in its commit: undone while its new usage.dat had
// not replaced the old one, else only its leftover name removed.
eUseResult FinishCommit(CUseCache& cache, std::string const& delivered,
                        std::vector<std::string>& temporaries) {
  std::string temp = kUsageTemporary + delivered.substr(kReportCommit.size());
  auto it = std::find(temporaries.begin(), temporaries.end(), temp);
  if (it == temporaries.end()) return cache.Remove(delivered.c_str());
  if (fileOps().renameAt(cache.Fd(), delivered.c_str(), CUseCache::kUsageEnded) != 0) {
    return eUseErrOutputFileWriting;
  }
  // The pair stays the evidence until the name is back on the disk.
  if (!syncFd(cache.Fd())) return eUseErrOutputFileWriting;
  temporaries.erase(it);
  return cache.Remove(temp.c_str());
}

}  // namespace

eUseResult CUseCache::Recover(CUseLogger& log) {
  std::vector<std::string> names, commits, temporaries;
  if (List(names) != eUseOk) return eUseErrOutputFileReading;
  for (std::string const& name : names) {
    if (StartsWith(name, kReportCommit)) commits.push_back(name);
    if (StartsWith(name, kUsageTemporary)) temporaries.push_back(name);
  }
  if (commits.empty() && temporaries.empty()) return eUseOk;
  log.traceMID(__LINE__, "Recovering from an interrupted run");
  eUseResult rc = eUseOk;
  for (std::string const& commit : commits) {
    if ((rc = FinishCommit(*this, commit, temporaries)) != eUseOk) return rc;
  }
  long long cut = -1;
  bool appended = false;
  for (std::string const& name : temporaries) {
    long long length = -1;
    if (!ReadMarker(*this, name, length)) return eUseErrOutputFileReading;
    if (length < 0) appended = true;
    if (length >= 0 && (cut < 0 || length < cut)) cut = length;
  }
  if (cut >= 0 && (rc = CutEndedBack(*this, cut, log)) != eUseOk) return rc;
  if (appended && (rc = DropEnded(*this, log)) != eUseOk) return rc;
  for (std::string const& name : temporaries) {
    if (Remove(name.c_str()) != eUseOk) return eUseUnableToDeleteFile;
  }
  return eUseOk;
}
