#ifndef RUNTALLY_TESTS_CACHECHECK_H
#define RUNTALLY_TESTS_CACHECHECK_H

// What the hardening tests check after concurrent, failed or killed runs:
// that an exploiter's cache still loads whole, and that the reports together
// deliver every usage once, as consecutive intervals.

#include <dirent.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace cachecheck {

// Names in a directory that look like an unfinished whole-file write.
inline std::vector<std::string> Temporaries(std::string const& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).find(".tmp.") != std::string::npos) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

struct Cache {
  std::string problems;  // empty: every file present loads whole
  std::vector<fixtures::Record> usage, ended;
};

// Loads every cache file of exploiter `id` the way the program does, but
// strictly: a usage.dat the program would discard as damaged is a problem.
inline Cache Load(std::string const& base, std::string const& id) {
  Cache c;
  std::string const dir = base + "/" + id + "/";
  CUseScanner scanner;
  scanner.m_strCacheDir = String((base + "/").c_str());
  scanner.m_strExploiter = String(id.c_str());
  if (testutil::exists(dir + "signatures.dat") && scanner.LoadSignatures() != eUseOk) {
    c.problems += "signatures.dat does not load; ";
  }
  if (testutil::exists(dir + "threshold.dat") && scanner.LoadCpuThreshold() != eUseOk) {
    c.problems += "threshold.dat does not load; ";
  }
  if (testutil::exists(dir + "usage.dat")) {
    bool whole = false;
    c.usage = fixtures::ReadUsageFile(testutil::readFile(dir + "usage.dat"), &whole);
    if (!whole) c.problems += "usage.dat is damaged; ";
  }
  if (testutil::exists(dir + "usageend.dat")) {
    CUseSerializer s;
    if (s.Open((dir + "usageend.dat").c_str(), "rb") != eUseOk) c.problems += "no usageend.dat; ";
    while (!s.Eof()) {
      CUseUsageKey k;
      CUseUsageTimestamps ts;
      if (scanner.SerializeUsageEnd(s, k, ts, false) != eUseOk) {
        c.problems += "usageend.dat ends in a damaged entry; ";
        break;
      }
      c.ended.push_back({k.m_nPid, k.m_strGuid.wide(), k.m_strUser.wide(), k.m_strPath.wide(),
                         ts.m_nStartTime, ts.m_nEndTime});
    }
  }
  return c;
}

// One usage as the report names it: pid, guid, user, path (escaped text).
using Key = std::tuple<std::string, std::string, std::string, std::string>;

struct Interval {
  long long start, end;
  int report;  // which report delivered it
};

// The complete UseRecord elements of a report, even of one cut short by a
// kill: a record counts once its element is closed.
inline std::map<Key, std::vector<Interval>> Delivered(std::string const& doc, int report) {
  std::map<Key, std::vector<Interval>> out;
  std::string::size_type pos = 0;
  while ((pos = doc.find("<UseRecord ", pos)) != std::string::npos) {
    std::string::size_type close = doc.find("/>", pos);
    if (close == std::string::npos) break;
    auto fields = fixtures::ReportRecords(doc.substr(pos, close + 2 - pos));
    pos = close;
    if (fields.size() != 1 || fields[0].size() != 6) continue;
    auto const& f = fields[0];
    out[Key(f[4], f[0], f[5], f[3])].push_back({std::stoll(f[1]), std::stoll(f[2]), report});
  }
  return out;
}

inline void Merge(std::map<Key, std::vector<Interval>>& all,
                  std::map<Key, std::vector<Interval>> const& more) {
  for (auto const& kv : more)
    all[kv.first].insert(all[kv.first].end(), kv.second.begin(), kv.second.end());
}

}  // namespace cachecheck

#endif
