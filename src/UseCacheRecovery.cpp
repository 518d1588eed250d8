// Repair after a snapshot that was killed (or crashed) between appending
// ended records to usageend.dat and replacing usage.dat. Such a run leaves
// its usage.dat temporary behind, and possibly
//   - entries at the end of usageend.dat whose records usage.dat still holds
//     unchanged (the next snapshot would end them again: reported twice);
//   - a last entry cut short (every entry behind it would be unreadable).
// Both belong to the unfinished run only, so dropping them loses nothing: an
// ended record with the same key and times as an open one is the same usage
// (a later record of that key starts later), and a cut entry's record is
// still in usage.dat.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "UseLogger.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

using Entry = std::pair<CUseUsageKey, CUseUsageTimestamps>;
using Entries = std::multimap<CUseUsageKey, CUseUsageTimestamps>;

std::vector<std::string> StaleTemporaries(std::string const& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "usage.dat.tmp.", 14) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

std::string ReadFrom(char const* path, long long offset) {
  std::string bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    }
    std::fclose(f);
  }
  return bytes;
}

// True when `rest` is the beginning of a usageend.dat entry (layout in
// UseScannerCache.cpp) that the file ends inside: its version bytes and
// string counts are what a writer puts there, and bytes run out.
bool IsCutShort(std::string const& rest) {
  size_t pos = 0;
  auto have = [&](unsigned long long n) { return rest.size() - pos >= n; };
  auto version = [&] { return rest[pos++] == 1; };
  for (int i = 0; i < 2; ++i) {  // entry and key record versions
    if (!have(1)) return true;
    if (!version()) return false;
  }
  for (int i = 0; i < 3; ++i) {  // guid, user, path
    if (!have(8)) return true;
    unsigned long long count = 0;
    for (int b = 0; b < 8; ++b) count = count << 8 | static_cast<unsigned char>(rest[pos++]);
    if ((count >> 32) != 0) return false;
    if (!have(count * 4)) return true;
    pos += count * 4;
  }
  if (!have(8 + 1)) return true;  // pid, timestamps record version
  pos += 8;
  if (!version()) return false;
  return !have(16);
}

// The whole entries of usageend.dat; a last entry cut short is cut away.
eUseResult ReadEnded(CUseScanner& scanner, Entries& entries, CUseLogger& log) {
  File file = scanner.CacheGetFileUsageEnded();
  if (!file.exists()) return eUseOk;
  String path = file.getPath();
  CUseSerializer in;
  eUseResult rc = in.Open(path, "rb");
  long long offset = 0;
  while (rc == eUseOk && !in.Eof()) {
    offset = in.Tell();
    Entry entry;
    rc = scanner.SerializeUsageEnd(in, entry.first, entry.second, false);
    if (rc == eUseOk) entries.insert(std::move(entry));
  }
  if (rc == eUseOk || offset < 0) return rc;
  in.Close();
  if (!IsCutShort(ReadFrom(path, offset))) return eUseOk;  // damage is the report's to show
  log.traceMAX(__LINE__, "Cutting %s back to %lld bytes", static_cast<char const*>(path), offset);
  CUseSerializer out;
  rc = out.Open(path, "ab");
  if (rc == eUseOk) rc = out.TruncateTo(offset);
  if (rc == eUseOk) rc = out.Sync();
  return rc;
}

bool IsEnded(Entries const& ended, Entry const& record) {
  auto range = ended.equal_range(record.first);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.m_nStartTime == record.second.m_nStartTime &&
        it->second.m_nEndTime == record.second.m_nEndTime) {
      return true;
    }
  }
  return false;
}

// usage.dat without the records that usageend.dat holds already; false when
// there is nothing to store (no usage.dat, or one that does not load).
bool WithoutEnded(CUseScanner& scanner, Entries const& ended, CUseScanner& kept, CUseLogger& log) {
  File file = scanner.CacheGetFileUsage();
  CUseSerializer in;
  if (!file.exists() || in.Open(file.getPath(), "rb") != eUseOk ||
      kept.SerializeUsage(in, false) != eUseOk || kept.m_mapUsage.empty()) {
    return false;
  }
  int dropped = 0;
  for (auto it = kept.m_mapUsage.begin(); it != kept.m_mapUsage.end();) {
    bool drop = IsEnded(ended, *it);
    dropped += drop ? 1 : 0;
    it = drop ? kept.m_mapUsage.erase(it) : std::next(it);
  }
  log.traceMAX(__LINE__, "Dropped %d records that had ended already", dropped);
  return true;
}

}  // namespace

eUseResult CUseScanner::CacheRecoverInterruptedRun() {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::CacheRecoverInterruptedRun");
  std::string dir(static_cast<char const*>(CacheGetDir().getPath()));
  std::vector<std::string> temporaries = StaleTemporaries(dir);
  if (temporaries.empty()) return eUseOk;
  log.traceMID(__LINE__, "Recovering from an interrupted run");
  Entries ended;
  eUseResult rc = ReadEnded(*this, ended, log);
  if (rc != eUseOk) return rc;
  CUseScanner kept;
  if (WithoutEnded(*this, ended, kept, log)) {
    // Replacing usage.dat also removes the temporaries.
    CUseSerializer out;
    rc = out.Open(CacheGetFileUsage().getPath(), "wb");
    if (rc == eUseOk) rc = kept.SerializeUsage(out, true);
    if (rc == eUseOk && out.Close() != eUseOk) rc = eUseErrOutputFileWriting;
    return rc;
  }
  for (std::string const& name : temporaries) {
    File tmp(dir.c_str(), name.c_str());
    if ((rc = CacheRemoveFile(tmp)) != eUseOk) return rc;
  }
  return eUseOk;
}
