// Many snapshots, reports and setups for one exploiter at once, while metered
// processes start and stop: the runs take turns on the cache directory's
// lock, so the reports together cover every usage by consecutive intervals,
// with nothing missing and nothing twice.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"

namespace {

using cachecheck::Interval;
using cachecheck::Key;
using Clock = std::chrono::steady_clock;

long long Now() { return static_cast<long long>(std::time(nullptr)); }

// A moment as the program's time stamps see it (seconds) and finer.
struct Stamp {
  long long sec = 0, ms = 0;
};

// The steady milliseconds order events within this test, and the wall seconds are compared with
// delivered intervals. The two have different origins and must not be mixed.
Stamp Mark() {
  Stamp s;
  s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
             .count();
  s.sec = Now();
  return s;
}

// Marks around one process. spawned is taken before the start and reaped after the stop, so they
// enclose the real life, while running to killed lies wholly inside it. A reaped.ms of 0 means the
// process has not been stopped yet.
struct Life {
  int pid = 0;
  int slot = 0;
  Stamp spawned, running, killed, reaped;
};

struct Sample {
  Stamp from, to;  // around one successful snapshot
};

struct Delivery {
  std::string path;
  bool zip;
};

// Metered processes in a few slots, each started and stopped at random.
class Churn {
 public:
  Churn(std::vector<std::string> const& paths) : m_paths(paths), m_running(paths.size()) {}
  // Toggles a random slot: an occupied one is stopped, a free one started. A slot thus holds at
  // most one process, and several lives can follow each other under one path.
  void Step(std::mt19937& rnd) {
    size_t slot = rnd() % m_paths.size();
    if (m_running[slot]) {
      int pid = m_running[slot]->pid();
      Stamp killed = Mark();
      m_running[slot].reset();  // killed and reaped
      End(pid, killed);
      return;
    }
    Life life;
    life.slot = static_cast<int>(slot);
    life.spawned = Mark();
    m_running[slot].reset(new testutil::ChildProcess({m_paths[slot], "30"}));
    life.pid = m_running[slot]->pid();
    std::string const& path = m_paths[slot];
    // The running mark waits until the process shows the slot's path, since a snapshot before that
    // could not match it to the slot's signature.
    EXPECT_TRUE(testutil::waitFor([&] { return testutil::exeOf(life.pid) == path; }));
    life.running = Mark();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lives.push_back(life);
  }
  void StopAll() {
    for (auto& p : m_running) {
      if (!p) continue;
      int pid = p->pid();
      Stamp killed = Mark();
      p.reset();
      End(pid, killed);
    }
  }
  std::vector<Life> Lives() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lives;
  }

 private:
  // Copies the marks into the open life with this pid. Testing reaped.ms as well keeps a reused
  // pid from overwriting an earlier, finished life.
  void End(int pid, Stamp killed) {
    Stamp reaped = Mark();
    std::lock_guard<std::mutex> hold(m_mutex);
    for (Life& l : m_lives) {
      if (l.pid == pid && l.reaped.ms == 0) {
        l.killed = killed;
        l.reaped = reaped;
      }
    }
  }

  std::vector<std::string> m_paths;
  // Not covered by the mutex, which guards m_lives alone: Step and StopAll must stay on one
  // thread. A null entry is a free slot.
  std::vector<std::unique_ptr<testutil::ChildProcess>> m_running;
  std::mutex m_mutex;
  std::vector<Life> m_lives;
};

std::string Document(Delivery const& d) {
  if (!d.zip) return testutil::readFile(d.path);
  testutil::RunResult r = testutil::run({"/usr/bin/gzip", "-dc", d.path});
  EXPECT_EQ(r.status, 0) << d.path << r.err;
  return r.out;
}

TEST(Concurrency, RunsAtOnceLoseNothingAndDeliverNothingTwice) {
  testutil::Runtally rt({}, "OFF");
  std::string const user = getpwuid(geteuid())->pw_name;
  std::vector<std::string> paths;
  std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
  for (int i = 0; i < 5; ++i) {
    // Each slot gets its own copy of the program, so a path belongs to exactly one guid and a
    // delivered usage can be traced back to its slot.
    paths.push_back(testutil::copyProgram("/bin/sleep", rt.dir() + "/slot-" + std::to_string(i)));
    xml += "<UseSignature guid=\"g" + std::to_string(i) + "\"><Executable name=\"" + paths.back() +
           "\"/></UseSignature>\n";
  }
  testutil::writeFile(rt.dir() + "/config.xml", xml + "</UseSignatures>\n");
  std::vector<std::string> const setup = {"setup", "-id", "x", "-i", rt.dir() + "/config.xml"};
  ASSERT_EQ(rt.run(setup).status, 0);

  Churn churn(paths);
  std::mutex mutex;
  std::vector<Sample> samples;
  std::vector<Delivery> reports;
  std::vector<std::string> failures;
  std::atomic<int> next{0};
  auto const until = Clock::now() + std::chrono::seconds(4);

  auto runner = [&](unsigned seed) {
    std::mt19937 rnd(seed);
    while (Clock::now() < until) {
      // Of the ten values, 0 repeats the setup, 1 and 2 write a plain report, 3 a zipped one, and
      // 4 to 9 take a snapshot.
      unsigned pick = rnd() % 10;
      std::vector<std::string> args = {"snapshot", "-id", "x"};
      Delivery d;
      if (pick == 0) {
        args = setup;
      } else if (pick <= 3) {
        d.zip = pick == 3;
        d.path = rt.dir() + "/report-" + std::to_string(next++) + (d.zip ? ".gz" : ".xml");
        args = {"report", "-id", "x", "-o", d.path};
        if (d.zip) args.push_back("-zip");
      }
      Stamp from = Mark();
      testutil::RunResult r = rt.run(args);
      Stamp to = Mark();
      // Locked only after the run has ended: the lock guards the shared vectors, and holding it
      // earlier would make the runs take turns here instead of in the program.
      std::lock_guard<std::mutex> hold(mutex);
      if (r.status != 0) failures.push_back(args[0] + ": " + r.err);
      if (args[0] == "snapshot" && r.status == 0) samples.push_back({from, to});
      if (args[0] == "report") reports.push_back(d);
    }
  };
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < 6; ++i) runners.emplace_back(runner, 1000 + i);
  std::mt19937 rnd(7);
  while (Clock::now() < until) {
    churn.Step(rnd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd() % 250));
  }
  for (auto& t : runners) t.join();
  churn.StopAll();

  // A last snapshot in a later second ends everything; a last report takes it.
  long long last = Now();
  while (Now() <= last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  reports.push_back({rt.dir() + "/report-last.xml", false});
  ASSERT_EQ(rt.run({"report", "-id", "x", "-o", reports.back().path}).status, 0);
  EXPECT_EQ(failures, std::vector<std::string>());

  cachecheck::Cache cache = cachecheck::Load(rt.cacheBase(), "x");
  EXPECT_EQ(cache.problems, "");
  EXPECT_TRUE(cache.usage.empty());
  EXPECT_TRUE(cache.ended.empty());
  EXPECT_EQ(cachecheck::Temporaries(rt.cacheDir("x")), std::vector<std::string>());

  std::map<Key, std::vector<Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    std::string doc = Document(reports[i]);
    EXPECT_EQ(fixtures::SchemaErrors(doc), "") << reports[i].path;
    cachecheck::Merge(delivered, cachecheck::Delivered(doc, static_cast<int>(i)));
  }

  // Each usage's intervals join end to start; an empty one may repeat at the
  // end of the last (two reports with no snapshot between them).
  for (auto& kv : delivered) {
    auto& list = kv.second;
    // Ordering by end within equal starts puts an empty interval first: [3,5], [5,5], [5,9] join,
    // whereas [5,9] before [5,5] would look like a break.
    std::sort(list.begin(), list.end(), [](Interval const& a, Interval const& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    for (size_t i = 1; i < list.size(); ++i) {
      // Equality catches both kinds of error: [3,5] then [7,9] is a gap, [3,5] then [4,9] counts a
      // second twice.
      EXPECT_EQ(list[i].start, list[i - 1].end)
          << "pid " << std::get<0>(kv.first) << ": [" << list[i - 1].start << "," << list[i - 1].end
          << "] then [" << list[i].start << "," << list[i].end << "]";
    }
  }

  // Each process is metered from no later than the first snapshot that ran
  // wholly within its life to no earlier than the last one, and never
  // outside its life.
  int metered = 0;
  for (Life const& life : churn.Lives()) {
    Key key(std::to_string(life.pid), "g" + std::to_string(life.slot), user, paths[life.slot]);
    long long firstSeen = -1, lastSeen = -1;
    for (Sample const& s : samples) {
      // Snapshots that touch the start or stop, even in the same millisecond, are left out, as
      // they may or may not have seen the process.
      if (s.from.ms <= life.running.ms || s.to.ms >= life.killed.ms) continue;
      // The snapshot's own time stamp lies somewhere between its marks, so the lenient end of each
      // is used. Snapshots lasting 10 to 12 and 15 to 16 give firstSeen 12 and lastSeen 15.
      if (firstSeen < 0 || s.to.sec < firstSeen) firstSeen = s.to.sec;
      if (s.from.sec > lastSeen) lastSeen = s.from.sec;
    }
    auto it = delivered.find(key);
    // These bounds hold also for a process that no snapshot wholly covered, since one overlapping
    // its start or stop may have caught it.
    if (it != delivered.end()) {
      EXPECT_GE(it->second.front().start, life.spawned.sec) << life.pid;
      EXPECT_LE(it->second.back().end, life.reaped.sec) << life.pid;
    }
    if (firstSeen < 0) continue;
    ++metered;
    ASSERT_NE(it, delivered.end()) << "pid " << life.pid << " never reported";
    EXPECT_LE(it->second.front().start, firstSeen) << life.pid;
    EXPECT_GE(it->second.back().end, lastSeen) << life.pid;
  }
  // Without these the checks above could pass on a run in which hardly anything happened.
  EXPECT_GT(metered, 0);
  EXPECT_GT(samples.size(), 10u);
  EXPECT_GT(reports.size(), 5u);
}

}  // namespace
