#ifndef RUNTALLY_TESTS_CACHECHECK_H
#define RUNTALLY_TESTS_CACHECHECK_H

// What the hardening tests check after concurrent, failed or killed runs:
// that an exploiter's cache still loads whole, and that the reports together
// deliver every usage once, as consecutive intervals.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "FakeProc.h"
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

// A moment as the program's time stamps see it (seconds) and finer.
struct Stamp {
  long long sec = 0, ms = 0;
};

inline Stamp Mark() {
  Stamp s;
  s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  s.sec = static_cast<long long>(std::time(nullptr));
  return s;
}

// The same with the exact clock's seconds, for a bound from above: time()
// may lag a few milliseconds, and runtally-watch stamps an exit with the
// kernel's exact time.
inline Stamp MarkExact() {
  Stamp s = Mark();
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  s.sec = static_cast<long long>(t.tv_sec);
  return s;
}

struct Life {
  int pid = 0;
  int slot = 0;
  Stamp spawned, running, killed, reaped;
};

// Around one snapshot that ran to its successful end.
struct Sample {
  Stamp from, to;
};

// Metered processes in a few slots (one program path each), each started
// and stopped at random; it remembers when each one lived.
class Churn {
 public:
  explicit Churn(std::vector<std::string> const& paths) : m_paths(paths), m_running(paths.size()) {}
  void Step(std::mt19937& rnd) {
    size_t slot = rnd() % m_paths.size();
    if (m_running[slot]) {
      Stop(slot);
      return;
    }
    Life life;
    life.slot = static_cast<int>(slot);
    life.spawned = Mark();
    m_running[slot].reset(new testutil::ChildProcess({m_paths[slot], "60"}));
    life.pid = m_running[slot]->pid();
    std::string const& path = m_paths[slot];
    EXPECT_TRUE(testutil::waitFor([&] { return testutil::exeOf(life.pid) == path; }));
    life.running = Mark();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lives.push_back(life);
  }
  void StopAll() {
    for (size_t slot = 0; slot < m_running.size(); ++slot) {
      if (m_running[slot]) Stop(slot);
    }
  }
  std::vector<Life> Lives() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lives;
  }

 private:
  void Stop(size_t slot) {
    int pid = m_running[slot]->pid();
    Stamp killed = Mark();
    m_running[slot].reset();  // killed and reaped
    Stamp reaped = MarkExact();
    std::lock_guard<std::mutex> hold(m_mutex);
    for (Life& l : m_lives) {
      if (l.pid == pid && l.reaped.ms == 0) {
        l.killed = killed;
        l.reaped = reaped;
      }
    }
  }

  std::vector<std::string> m_paths;
  std::vector<std::unique_ptr<testutil::ChildProcess>> m_running;
  std::mutex m_mutex;
  std::vector<Life> m_lives;
};

// One run of a metered program: the key its records carry and the seconds
// it lived in.
struct Run {
  Key key;
  long long from = 0, to = 0;
};

inline std::vector<Run> RunsOf(std::vector<Life> const& lives,
                               std::vector<std::string> const& paths, std::string const& user) {
  std::vector<Run> runs;
  for (Life const& life : lives) {
    Key key(std::to_string(life.pid), "g" + std::to_string(life.slot), user, paths[life.slot]);
    runs.push_back({key, life.spawned.sec, life.reaped.sec});
  }
  return runs;
}

// The keys of `runs` (in the order they started), told apart where a busy
// host gave a program's pid out again: "pid#2" for its second run.
inline std::vector<Key> RunKeys(std::vector<Run> const& runs) {
  std::map<Key, int> seen;
  std::vector<Key> keys;
  for (Run const& r : runs) {
    Key key = r.key;
    int n = ++seen[key];
    if (n > 1) std::get<0>(key) += "#" + std::to_string(n);
    keys.push_back(key);
  }
  return keys;
}

// Moves each interval of a pid given out again under the key of the run it
// fell in; one that fits no run stays where it was, for Coverage to find.
inline void SeparateRuns(std::map<Key, std::vector<Interval>>& delivered,
                         std::vector<Run> const& runs) {
  std::vector<Key> keys = RunKeys(runs);
  std::map<Key, std::vector<size_t>> of;
  for (size_t i = 0; i < runs.size(); ++i) of[runs[i].key].push_back(i);
  for (auto const& kv : of) {
    auto it = delivered.find(kv.first);
    if (kv.second.size() < 2 || it == delivered.end()) continue;
    std::vector<Interval> all;
    all.swap(it->second);
    for (Interval const& i : all) {
      Key to = kv.first;
      for (size_t r : kv.second) {
        if (runs[r].from <= i.start && i.end <= runs[r].to) {
          to = keys[r];
          break;
        }
      }
      delivered[to].push_back(i);
    }
    for (size_t r : kv.second) {
      auto left = delivered.find(keys[r]);
      if (left != delivered.end() && left->second.empty()) delivered.erase(left);
    }
  }
}

inline std::string Describe(Key const& key, Interval const& a, Interval const& b) {
  std::ostringstream out;
  out << "pid " << std::get<0>(key) << ": [" << a.start << "," << a.end << "] (report " << a.report
      << ") then [" << b.start << "," << b.end << "] (report " << b.report << ")";
  return out.str();
}

// Each usage's intervals must join end to start: no gap (something lost),
// no overlap (something delivered twice), and no usage twice in one report
// (unless `split`: runtally-watch delivers the parts of a run that other
// runs did not record beside theirs, as records of their own). An empty
// interval may repeat at the end of the last (two reports with no
// snapshot between them). A report
// in `killed` may have delivered one interval of a usage that a later
// report delivers again (it was killed before the cache moved on).
inline std::vector<std::string> Chains(std::map<Key, std::vector<Interval>>& delivered,
                                       std::set<int> const& killed = {}, bool split = false) {
  std::vector<std::string> problems;
  for (auto& kv : delivered) {
    auto& list = kv.second;
    std::sort(list.begin(), list.end(), [](Interval const& a, Interval const& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end != b.end ? a.end < b.end : a.report < b.report;
    });
    std::set<int> excused, reports;
    for (Interval const& i : list) {
      if (!reports.insert(i.report).second && !split) {
        problems.push_back("twice in report " + std::to_string(i.report) + ", pid " +
                           std::get<0>(kv.first));
      }
    }
    Interval cur = list.front();
    for (size_t i = 1; i < list.size(); ++i) {
      Interval const& n = list[i];
      if (n.start == cur.end) {
        cur = n;
        continue;
      }
      int culprit = killed.count(cur.report) ? cur.report : killed.count(n.report) ? n.report : -1;
      if (n.start > cur.end) {
        problems.push_back("gap, " + Describe(kv.first, cur, n));
      } else if (culprit < 0 || !excused.insert(culprit).second) {
        problems.push_back("twice, " + Describe(kv.first, cur, n));
      }
      if (n.end >= cur.end) cur = n;
    }
  }
  return problems;
}

// Each process is metered from no later than the first snapshot that ran
// wholly within its life to no earlier than the last one, and never outside
// its life. Returns how many processes a snapshot surely saw.
inline int Coverage(std::map<Key, std::vector<Interval>> const& delivered,
                    std::vector<Life> const& lives, std::vector<Sample> const& samples,
                    std::vector<std::string> const& paths, std::string const& user,
                    std::vector<std::string>& problems) {
  int metered = 0;
  std::vector<Key> keys = RunKeys(RunsOf(lives, paths, user));
  for (size_t n = 0; n < lives.size(); ++n) {
    Life const& life = lives[n];
    Key const& key = keys[n];
    long long firstSeen = -1, lastSeen = -1;
    for (Sample const& s : samples) {
      if (s.from.ms <= life.running.ms || s.to.ms >= life.killed.ms) continue;
      if (firstSeen < 0 || s.to.sec < firstSeen) firstSeen = s.to.sec;
      lastSeen = std::max(lastSeen, s.from.sec);
    }
    auto it = delivered.find(key);
    std::string const who = "pid " + std::to_string(life.pid);
    if (it != delivered.end()) {
      long long start = it->second.front().start, end = it->second.front().end;
      for (Interval const& i : it->second) end = std::max(end, i.end);
      if (start < life.spawned.sec) problems.push_back(who + " metered before it started");
      if (end > life.reaped.sec) problems.push_back(who + " metered after it ended");
      if (firstSeen >= 0 && start > firstSeen) problems.push_back(who + " metered too late");
      if (firstSeen >= 0 && end < lastSeen) problems.push_back(who + " ended too early");
    }
    if (firstSeen < 0) continue;
    ++metered;
    if (it == delivered.end()) problems.push_back(who + " never reported");
  }
  return metered;
}

}  // namespace cachecheck

#endif
