// A power cut at any moment of a snapshot, a report or a setup loses no
// record and delivers none twice, also while the run repairs what an
// interrupted one left.
//
// Each scenario's run is recorded with strace and replayed on two models of
// the disk (PowerCut.h). Strict: a file's data is durable up to its last
// fsync or fdatasync and its later writes persist as any prefix, torn at a
// 4096-byte boundary too; a name (create, mkdir, rename, unlink) is durable
// only once its directory was fsynced, and of the names not yet durable any
// subset persists that keeps each name's own order. Ext4-ordered: the same
// data, but the names persist in the order they were made. After every call
// that changed a model, each distinct state a power cut could leave is
// materialised in a directory of its own (the cache directory, and the
// report's directory), and a snapshot, a report and a report run on it with
// one settings file pointing there, MID tracing into a file. A state that
// holds what an interrupted run leaves (a usage.dat or usageend.dat
// temporary) is repaired by that next snapshot: it is recorded and replayed
// the same way, and its states are checked too, so power is also cut inside
// every repair. Every state ext4-ordered allows the strict model allows too:
// the checks are made once and counted for each model. The rules, per state:
//
// - clean: each run exits 0 with nothing on standard error, or fails with its
//   exit code and its one line there; no run dies of a signal.
// - recovery: a state that holds a usage.dat.tmp.* marker (a snapshot or a
//   report interrupted) makes the first run trace "Recovering from an
//   interrupted run".
// - invented: no document, not even one of a failed report, holds a record
//   that never existed: its pid, guid, user and path are those of a usage
//   that existed before the run (after a setup: of a metered process), and
//   its interval is that usage's, or, while its process runs, one that
//   starts where an earlier one ended and ends at a later sighting.
// - lost: every usage that existed before the run is delivered from its own
//   start: an ended one, and one whose process is gone, up to its own end; a
//   running one up to a sighting no earlier than the recorded run. So what
//   the recorded snapshot ended and what it kept are both checked. After a
//   setup, each metered process is delivered once the next snapshot
//   succeeded (where the setup had not finished it may fail cleanly).
//   Delivered is what a later report that exited 0 holds and, in the report
//   scenario, what the recorded report's document holds as the power cut
//   left it (its complete records, as for a killed report): that run never
//   told its result, but it may have given up the cache's copy already, so a
//   consumer keeps what it finds.
// - twice: each usage's delivered intervals join end to start. Only an
//   interval in the recorded report's document may come once more (its run
//   never told its result), and an empty interval may repeat (two reports
//   with no snapshot between them).
// - loads: after each run that succeeded, every cache file loads whole.
//
// Once per scenario and model: a run that exited 0 is durable. A power cut
// right after it can leave nothing but what the run left (temporaries aside:
// a stale one costs a recovery, never a record).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "PowerCut.h"
#include "ReportFixtures.h"
#include "String.h"
#include "TestUtil.h"

namespace {

using cachecheck::Interval;
using cachecheck::Key;
using Delivered = std::map<Key, std::vector<Interval>>;
using powercut::Tree;

enum class Mode { kSnapshot, kReport, kSetup };

struct Scenario {
  char const* name;
  Mode mode;
  bool endedBefore;  // usageend.dat holds records before the run
  // A snapshot stopped with its appends complete and usage.dat not yet
  // replaced: the run repairs that first.
  bool stoppedStoring;
};

void PrintTo(Scenario const& s, std::ostream* os) { *os << s.name; }

// The snapshots end 16 records and keep 4; the report's document holds 16
// ended and 6 open records. Long program paths make each usageend.dat entry
// some 450 bytes, so appends and documents cross 4096-byte boundaries.

Scenario const kScenarios[] = {
    {"SnapshotAppendingToEnded", Mode::kSnapshot, true, false},
    {"SnapshotCreatingEnded", Mode::kSnapshot, false, false},
    {"ReportToFile", Mode::kReport, true, false},
    {"SetupIntoNewDirectories", Mode::kSetup, false, false},
    {"ReportRepairingStoredAppends", Mode::kReport, true, true},
};

// A usage the reports after the power cut account for.
struct Usage {
  long long start = 0, end = 0;
  bool live = false;   // its process runs on: later snapshots extend it
  bool ended = false;  // in usageend.dat before the run
  bool fresh = false;  // no record of it before the run (a setup's)
};

struct Outcome {
  int checks = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> failed;  // rule, problems
  void Check(char const* rule, std::vector<std::string> const& problems) {
    ++checks;
    if (!problems.empty()) failed.emplace_back(rule, problems);
  }
};

std::string Clean(testutil::RunResult const& r, std::string const& mode) {
  std::string const status = std::to_string(r.status);
  if (r.status == 0) return r.err.empty() ? "" : mode + " exited 0 but wrote: " + r.err;
  if (r.status >= 128) {
    return mode + " died of signal " + std::to_string(r.status - 128) + ": " + r.err;
  }
  std::string const head = "runtally: " + mode + " failed: ";
  bool oneLine = !r.err.empty() && r.err.find('\n') == r.err.size() - 1;
  if (!oneLine || r.err.compare(0, head.size(), head) != 0 ||
      r.err.find("(exit " + status + ")") == std::string::npos) {
    return mode + " exited " + status + " without its one line: " + r.err;
  }
  return "";
}

Tree WithoutTemporaries(Tree tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    it = it->first.find(".tmp.") != std::string::npos ? tree.erase(it) : std::next(it);
  }
  return tree;
}

powercut::Ordering const kOrderings[] = {powercut::Ordering::kStrict,
                                         powercut::Ordering::kExt4Ordered};

char const* Name(powercut::Ordering o) {
  return o == powercut::Ordering::kStrict ? "strict" : "ext4-ordered";
}

unsigned Threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max(2u, std::min(6u, n));
}

class PowerCut : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    std::vector<std::string> probe = powercut::StraceCommand(m_rec.dir() + "/probe.log");
    probe.push_back("/bin/true");
    testutil::RunResult r = testutil::run(probe);
    if (r.status != 0) GTEST_SKIP() << "needs strace and the right to trace: " << r.err;
    m_user = getpwuid(geteuid())->pw_name;
  }

  struct Metered {
    std::string path, guid;
    int pid = 0;
    std::unique_ptr<testutil::ChildProcess> proc;
  };

  // Metered processes, each its own copy of sleep and its own signature.
  void Start(int count) {
    std::string const dir = m_rec.dir() + "/metered-programs-with-names-long-enough-to-cross-pages";
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "%02d", i);
      Metered m;
      m.path = testutil::copyProgram("/bin/sleep", dir + "/program-" + n);
      m.guid = std::string("guid-") + n;
      m.proc.reset(new testutil::ChildProcess({m.path, "600"}));
      m.pid = m.proc->pid();
      m_metered.push_back(std::move(m));
    }
    for (Metered const& m : m_metered) {
      ASSERT_TRUE(testutil::waitFor([&] { return testutil::exeOf(m.pid) == m.path; }));
    }
  }

  std::string WriteConfig() const {
    std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
    for (Metered const& m : m_metered) {
      xml += "<UseSignature guid=\"" + m.guid + "\"><Executable name=\"" + m.path +
             "\"/></UseSignature>\n";
    }
    testutil::writeFile(m_rec.dir() + "/config.xml", xml + "</UseSignatures>\n");
    return m_rec.dir() + "/config.xml";
  }

  fixtures::Record Rec(long long pid, std::string const& guid, std::string const& path,
                       long long start, long long end) const {
    return {static_cast<unsigned long long>(pid),   String(guid.c_str()).wide(),
            String(m_user.c_str()).wide(),          String(path.c_str()).wide(),
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(end)};
  }

  Key KeyOf(long long pid, std::string const& guid, std::string const& path) const {
    return Key(std::to_string(pid), guid, m_user, path);
  }

  // A path for the i-th of `ended` ended records. Where it can, its length
  // puts the first 4096-byte boundary behind them among the time stamps of
  // an entry a snapshot appends: an entry torn there is read on into the
  // next one's bytes as an interval, the worst tear.
  std::string EndedPath(int i, int ended) const {
    size_t entry = fixtures::EndedFile({Rec(1, m_metered[0].guid, m_metered[0].path, 1, 1)}).size();
    for (size_t pad = 1; pad <= entry; ++pad) {
      std::string path = "/gone/" + std::string(pad, 'p') + "-";
      size_t mine = fixtures::EndedFile({Rec(1, "guid-ended", path + "0", 1, 1)}).size() * ended;
      if (mine >= 4096) break;
      if ((4096 - mine) % entry >= entry - 16) return path + std::to_string(i);
    }
    return "/gone/p-" + std::to_string(i);
  }

  // usage.dat with a record of each metered process, the first `live` of
  // them left running; usageend.dat with `ended` records of other usage,
  // and those of the gone processes too where a snapshot stopped storing.
  void WriteCache(size_t live, int ended, bool stoppedStoring) {
    std::vector<fixtures::Record> open, gone;
    for (size_t i = 0; i < m_metered.size(); ++i) {
      Metered const& m = m_metered[i];
      long long start = 1000 + static_cast<long long>(i), end = start + 1000;
      open.push_back(Rec(m.pid, m.guid, m.path, start, end));
      m_known[KeyOf(m.pid, m.guid, m.path)] = Usage{start, end, i < live, false, false};
    }
    for (int i = 0; i < ended; ++i) {
      std::string path = EndedPath(i, ended);
      gone.push_back(Rec(90001 + i, "guid-ended", path, 500 + i, 600 + i));
      m_known[KeyOf(90001 + i, "guid-ended", path)] = Usage{500 + i, 600 + i, false, true, false};
    }
    std::string const dir = m_rec.cacheDir("x");
    std::string endedBytes = fixtures::EndedFile(gone);
    if (stoppedStoring) {  // the gone processes' records appended, the new usage.dat begun
      std::vector<fixtures::Record> const kept(open.begin(), open.begin() + live);
      testutil::writeFile(dir + "/usage.dat.tmp.0badf00d", fixtures::UsageFile(kept).substr(0, 9));
      endedBytes += fixtures::EndedFile({open.begin() + live, open.end()});
      for (size_t i = live; i < m_metered.size(); ++i) {
        m_known[KeyOf(m_metered[i].pid, m_metered[i].guid, m_metered[i].path)].ended = true;
      }
    }
    testutil::writeFile(dir + "/usage.dat", fixtures::UsageFile(open));
    if (!endedBytes.empty()) testutil::writeFile(dir + "/usageend.dat", endedBytes);
    for (size_t i = live; i < m_metered.size(); ++i) m_metered[i].proc->stop();
  }

  void Prepare(Scenario const& s) {
    m_mode = s.mode;
    std::string const dir = m_rec.dir();
    if (s.mode == Mode::kSetup) {
      Start(4);
      mkdir((dir + "/setup").c_str(), 0755);
      m_rec.setKeys({{"runtally.cache_dir", dir + "/setup/a/b/c/"}});
      m_roots = {{dir + "/setup", "setup"}};
      m_cacheBase = "setup/a/b/c";
      m_args = {"setup", "-id", "x", "-i", WriteConfig()};
      for (Metered const& m : m_metered) {
        m_known[KeyOf(m.pid, m.guid, m.path)] = Usage{0, 0, true, false, true};
      }
      return;
    }
    bool snapshot = s.mode == Mode::kSnapshot;
    Start(snapshot ? 20 : 6);
    if (HasFatalFailure()) return;
    testutil::RunResult r = m_rec.run({"setup", "-id", "x", "-i", WriteConfig()});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteCache(4, s.endedBefore ? (snapshot ? 3 : 16) : 0, s.stoppedStoring);
    m_roots = {{m_rec.cacheDir("x"), "cache/x"}};
    m_cacheBase = "cache";
    m_args = {"snapshot", "-id", "x"};
    if (!snapshot) {
      mkdir((dir + "/out").c_str(), 0755);
      m_roots.push_back({dir + "/out", "out"});
      m_doc = "out/report.xml";
      m_args = {"report", "-id", "x", "-o", dir + "/" + m_doc};
    }
  }

  // A run recorded with strace and replayed on each model.
  struct Recording {
    testutil::RunResult result;
    Tree after;
    std::map<powercut::Ordering, std::unique_ptr<powercut::Disk>> disks;
  };

  // Runs runtally with `args` and the settings `config` under strace, and
  // replays what it did to the `roots` on each model.
  void Trace(std::vector<std::string> const& args, std::string const& config,
             std::vector<powercut::Root> const& roots, Recording& rec) const {
    std::string const log = testutil::TempDir().path() + ".strace";
    std::vector<std::string> argv = powercut::StraceCommand(log);
    argv.push_back(testutil::runtallyBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (powercut::Ordering o : kOrderings) rec.disks[o].reset(new powercut::Disk(roots, cwd, o));
    // The leak check at exit traces the process itself, which a traced one cannot allow.
    char const* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env = {
        {"RUNTALLY_CONFIG", config},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    rec.result = testutil::run(argv, env);
    rec.after = powercut::ReadTree(roots);
    std::vector<powercut::Call> const calls = powercut::ReadLog(testutil::readFile(log));
    unlink(log.c_str());
    for (auto& kv : rec.disks) {
      kv.second->Replay(calls);
      ASSERT_EQ(kv.second->Problems(), std::vector<std::string>());
    }
  }

  // Runs the scenario's command under strace and replays what it did.
  void Record() {
    m_before = powercut::ReadTree(m_roots);
    m_begin = static_cast<long long>(std::time(nullptr));
    Trace(m_args, m_rec.configPath(), m_roots, m_run);
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_run.result.status, 0) << m_run.result.err;
    m_after = m_run.after;
    for (auto const& kv : m_run.disks) ASSERT_GT(kv.second->States().size(), 1u);
  }

  // Whether a state holds what an interrupted run leaves for the next to repair.
  bool Interrupted(Tree const& state) const {
    std::string const dir = m_cacheBase + "/x/";
    return std::any_of(state.begin(), state.end(), [&](auto const& kv) {
      return kv.first.compare(0, dir.size(), dir) == 0 &&
             kv.first.find(".tmp.") != std::string::npos;
    });
  }

  // The next snapshot on `state` repairs it; recorded and replayed like the
  // scenario's run, so that a power cut can strike inside the repair.
  void RecordRepair(Tree const& state, Recording& rec) const {
    testutil::Runtally next({}, "OFF");
    powercut::Materialise(state, next.dir());
    std::vector<powercut::Root> roots;
    for (powercut::Root const& r : m_roots) roots.push_back({next.dir() + "/" + r.name, r.name});
    Trace({"snapshot", "-id", "x"}, next.configPath(), roots, rec);
  }

  // Which files of a state differ from what the run found or left.
  std::string Describe(Tree const& state) const {
    std::set<std::string> names;
    for (Tree const* t : {&m_before, &m_after, &state}) {
      for (auto const& kv : *t) names.insert(kv.first);
    }
    auto find = [](Tree const& t, std::string const& n) {
      auto it = t.find(n);
      return it == t.end() ? nullptr : &it->second;
    };
    std::string out;
    for (std::string const& n : names) {
      powercut::Entry const *s = find(state, n), *b = find(m_before, n), *a = find(m_after, n);
      if (s != nullptr && a != nullptr && *s == *a && (b == nullptr || *b == *a)) continue;
      std::string what = s == nullptr                         ? "absent"
                         : s->dir                             ? "present"
                         : a != nullptr && s->data == a->data ? "as left"
                         : b != nullptr && s->data == b->data
                             ? "as found"
                             : std::to_string(s->data.size()) + " bytes";
      out += (out.empty() ? "" : ", ") + n + " " + what;
    }
    return out;
  }

  std::string Invented(Key const& key, Interval const& iv) const {
    auto it = m_known.find(key);
    std::string const who = "pid " + std::get<0>(key) + " [" + std::to_string(iv.start) + "," +
                            std::to_string(iv.end) + "] in document " + std::to_string(iv.report);
    if (it == m_known.end()) return who + ": no such usage";
    Usage const& u = it->second;
    long long const now = static_cast<long long>(std::time(nullptr)) + 1;
    auto later = [&](long long t) { return t >= m_begin && t <= now; };
    bool ok = iv.start <= iv.end;
    if (u.fresh) {
      ok = ok && later(iv.start) && later(iv.end);
    } else {
      bool start =
          iv.start == u.start || (!u.ended && (iv.start == u.end || (u.live && later(iv.start))));
      ok = ok && start && (iv.end == u.end || (u.live && later(iv.end)));
    }
    return ok ? "" : who + ": an interval it never had";
  }

  std::vector<std::string> Lost(Delivered const& delivered, bool snapshotRan) const {
    std::vector<std::string> lost;
    for (auto const& kv : m_known) {
      Usage const& u = kv.second;
      if (u.fresh && !snapshotRan) continue;  // no record of it was ever made
      std::string const who = "pid " + std::get<0>(kv.first);
      auto it = delivered.find(kv.first);
      if (it == delivered.end()) {
        lost.push_back(who + " never delivered");
        continue;
      }
      long long first = it->second.front().start, last = it->second.front().end;
      for (Interval const& iv : it->second) {
        first = std::min(first, iv.start);
        last = std::max(last, iv.end);
      }
      if (u.fresh) continue;
      if (first != u.start) {
        lost.push_back(who + " delivered from " + std::to_string(first) + ", not from " +
                       std::to_string(u.start));
      }
      if (!u.live && last != u.end) {
        lost.push_back(who + " delivered up to " + std::to_string(last) + ", not to " +
                       std::to_string(u.end));
      }
      if (u.live && last < m_begin) lost.push_back(who + ": the next snapshot's sighting is lost");
    }
    return lost;
  }

  // The next runs on one state, and the rules.
  Outcome Check(Tree const& state) const {
    static std::mutex loading;  // the cache loader runs the program's code in this process
    Outcome o;
    testutil::Runtally rt({}, "MID");
    std::string const base = rt.dir() + "/" + m_cacheBase;
    if (m_mode == Mode::kSetup) rt.setKeys({{"runtally.cache_dir", base + "/"}});
    powercut::Materialise(state, rt.dir());
    std::string const marker = m_cacheBase + "/x/usage.dat.tmp.";
    bool interrupted = std::any_of(state.begin(), state.end(), [&](auto const& kv) {
      return kv.first.compare(0, marker.size(), marker) == 0;
    });
    std::vector<std::vector<std::string>> const runs = {
        {"snapshot", "-id", "x"},
        {"report", "-id", "x", "-o", rt.dir() + "/next-1.xml"},
        {"report", "-id", "x", "-o", rt.dir() + "/next-2.xml"}};
    std::vector<int> status;
    std::vector<std::string> loads;
    for (size_t i = 0; i < runs.size(); ++i) {
      testutil::RunResult r = rt.run(runs[i]);
      status.push_back(r.status);
      std::string unclean = Clean(r, runs[i][0]);
      o.Check("clean",
              unclean.empty() ? std::vector<std::string>() : std::vector<std::string>{unclean});
      if (i == 0 && interrupted) {
        bool recovered = rt.trace().find("Recovering from an interrupted run") != std::string::npos;
        o.Check("recovery", recovered ? std::vector<std::string>()
                                      : std::vector<std::string>{"the snapshot did not recover"});
      }
      if (r.status == 0) {
        std::lock_guard<std::mutex> hold(loading);
        std::string problems = cachecheck::Load(base, "x").problems;
        if (!problems.empty()) loads.push_back("after " + runs[i][0] + ": " + problems);
      }
    }
    o.Check("loads", loads);

    Delivered delivered;
    std::vector<std::string> invented;
    auto take = [&](std::string const& doc, int index, bool counts) {
      Delivered records = cachecheck::Delivered(doc, index);
      for (auto const& kv : records) {
        for (Interval const& iv : kv.second) {
          std::string why = Invented(kv.first, iv);
          if (!why.empty()) invented.push_back(why);
        }
      }
      if (counts) cachecheck::Merge(delivered, records);
    };
    auto doc = m_doc.empty() ? state.end() : state.find(m_doc);
    if (doc != state.end()) take(doc->second.data, 0, true);
    take(testutil::readFile(rt.dir() + "/next-1.xml"), 1, status[1] == 0);
    take(testutil::readFile(rt.dir() + "/next-2.xml"), 2, status[2] == 0);
    o.Check("invented", invented);

    std::vector<std::string> twice, lost = Lost(delivered, status[0] == 0);
    for (std::string const& p : cachecheck::Chains(delivered, {0})) {
      (p.compare(0, 4, "gap,") == 0 ? lost : twice).push_back(p);
    }
    o.Check("lost", lost);
    o.Check("twice", twice);
    return o;
  }

  testutil::Runtally m_rec{{}, "OFF"};
  std::string m_user;
  Mode m_mode = Mode::kSnapshot;
  std::vector<Metered> m_metered;
  std::vector<powercut::Root> m_roots;
  std::vector<std::string> m_args;
  std::string m_cacheBase;  // the cache base, relative to a state's directory
  std::string m_doc;        // the recorded report's document, likewise
  std::map<Key, Usage> m_known;
  long long m_begin = 0;
  Recording m_run;
  Tree m_before, m_after;
};

// Where a state can come from in each model, as a failure names it.
using Origins = std::map<Tree, std::map<powercut::Ordering, std::string>>;

TEST_P(PowerCut, LosesNothingAndDeliversNothingTwice) {
  auto const began = std::chrono::steady_clock::now();
  Prepare(GetParam());
  if (HasFatalFailure()) return;
  Record();
  if (HasFatalFailure()) return;

  // A run that exited 0 is durable: right after it, nothing but what it left.
  std::map<powercut::Ordering, std::vector<std::string>> notDurable;
  auto durable = [&](Recording const& rec, std::string const& which) {
    if (rec.result.status != 0) return;
    Tree const left = WithoutTemporaries(rec.after);
    for (auto const& kv : rec.disks) {
      for (Tree const& t : kv.second->Now()) {
        if (WithoutTemporaries(t) != left) notDurable[kv.first].push_back(which + Describe(t));
      }
    }
  };
  Origins origins;
  auto add = [&](Recording const& rec, std::string const& where) {
    for (auto const& kv : rec.disks) {
      for (auto const& state : kv.second->States()) {
        origins[state.first].emplace(kv.first, where + "crash point " +
                                                   std::to_string(state.second) + " (after " +
                                                   kv.second->PointLabel(state.second) + ")");
      }
    }
  };
  durable(m_run, "");
  add(m_run, "");
  // Then power is cut inside the snapshot that repairs each state left
  // with the traces of an interrupted run.
  int repairs = 0;
  if (m_mode != Mode::kSetup) {
    std::vector<std::pair<Tree, std::string>> interrupted;
    for (auto const& kv : origins) {
      if (Interrupted(kv.first)) interrupted.emplace_back(kv.first, kv.second.begin()->second);
    }
    for (auto const& parent : interrupted) {
      Recording rec;
      RecordRepair(parent.first, rec);
      if (HasFatalFailure()) return;
      std::string const where = "in the repair of the state of " + parent.second + ", ";
      durable(rec, where);
      add(rec, where);
      ++repairs;
    }
  }
  for (auto const& kv : notDurable) {
    ADD_FAILURE() << Name(kv.first) << ": a power cut after a run exited 0 could leave these: "
                  << ::testing::PrintToString(kv.second);
  }

  std::vector<Origins::const_iterator> states;
  for (auto it = origins.begin(); it != origins.end(); ++it) states.push_back(it);
  std::vector<Outcome> outcomes(states.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Threads(); ++t) {
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < states.size();) outcomes[k] = Check(states[k]->first);
    });
  }
  for (std::thread& t : pool) t.join();

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string summary;
  for (powercut::Ordering o : kOrderings) {
    int stateCount = 0, checks = 1, failed = notDurable.count(o) ? 1 : 0, shown = 0;
    std::map<std::string, int> byRule;
    std::string details;
    for (size_t k = 0; k < states.size(); ++k) {
      auto at = states[k]->second.find(o);
      if (at == states[k]->second.end()) continue;
      ++stateCount;
      checks += outcomes[k].checks;
      for (auto const& f : outcomes[k].failed) {
        ++failed;
        ++byRule[f.first];
        if (shown++ >= 12) continue;
        details += "\n- " + at->second + ", " + Describe(states[k]->first) + "\n  " + f.first +
                   ": " + f.second.front();
        if (f.second.size() > 1) {
          details += " (and " + std::to_string(f.second.size() - 1) + " more)";
        }
      }
    }
    summary += std::string(summary.empty() ? "" : "; ") + Name(o) + " " +
               std::to_string(stateCount) + " states, " + std::to_string(checks) + " checks, " +
               std::to_string(failed) + " failed";
    std::string rules;
    for (auto const& kv : byRule) rules += " " + kv.first + "=" + std::to_string(kv.second);
    EXPECT_EQ(failed - (notDurable.count(o) ? 1 : 0), 0)
        << Name(o) << ": failed checks by rule:" << rules << details;
  }
  std::printf("[ power    ] %s, %d repairs cut too: %s, %.1f s\n", GetParam().name, repairs,
              summary.c_str(), seconds);
}

INSTANTIATE_TEST_SUITE_P(CrashState, PowerCut, ::testing::ValuesIn(kScenarios),
                         [](::testing::TestParamInfo<Scenario> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
