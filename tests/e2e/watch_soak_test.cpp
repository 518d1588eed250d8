// runtally-watch beside plain snapshots and reports, against the truth: a
// stream of metered processes of random lives (1 ms to many seconds, some as
// another user) whose every exec and exit the test knows, snapshots every
// few seconds and reports every few more. Every run must be delivered once
// per report at most, its records chaining in the order of the reports from
// its exec to its exit (each within a second), with the right guid, user and
// path. RUNTALLY_SOAK_SECONDS makes it longer (default 30; bench/watch runs
// it for 300).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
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

using Clock = std::chrono::steady_clock;
using testutil::readFile;

// One process the test ran, and when: spawned before the fork, reaped after
// the wait (the exact clock's second, for a bound from above).
struct Truth {
  int pid = 0;
  // Index into both `programs` and `guids`, which the test fills in step.
  int program = 0;
  double seconds = 0;  // the life asked for
  std::string user;
  cachecheck::Stamp spawned, reaped;
};

// Runs each process from a thread of its own and keeps its Truth once it is reaped. `m_mutex`
// guards both vectors while threads run. JoinAll must come before destruction, since destroying a
// joinable std::thread ends the program.
class Soak {
 public:
  Soak(testutil::Runtally const& rt, std::vector<std::string> const& programs)
      : m_rt(rt), m_programs(programs) {}

  // Runs one program for `seconds` as `user` (null: ourselves), in a thread
  // of its own that records its life.
  void Spawn(int program, double seconds, passwd const* user) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // `user` is captured as a pointer, so the passwd must outlive the thread; the test passes a
    // local declared before the Soak.
    m_threads.emplace_back([this, program, seconds, user] {
      Truth t;
      t.program = program;
      t.seconds = seconds;
      t.user = user != nullptr ? user->pw_name : getpwuid(geteuid())->pw_name;
      char duration[32];
      // Three decimals keep the shortest life above zero: 0.0014 is passed as 0.001, while
      // `t.seconds` keeps 0.0014.
      std::snprintf(duration, sizeof duration, "%.3f", seconds);
      t.spawned = cachecheck::Mark();
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // The group goes first: after setuid to an ordinary user the process may no longer change
        // it.
        if (user != nullptr && (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(126);
        char const* path = m_programs[static_cast<size_t>(program)].c_str();
        execl(path, path, duration, static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      // A signal can interrupt the wait; without the retry `reaped` would be stamped while the
      // process still runs.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      t.reaped = cachecheck::MarkExact();
      t.pid = pid;
      // Taken after the wait, so long lives don't hold up other threads. Truths are therefore
      // stored in the order the lives end, not the order of spawning.
      std::lock_guard<std::mutex> done(m_mutex);
      m_truth.push_back(t);
    });
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // Each thread needs the mutex to store its Truth, so joining while holding it would
      // deadlock. The list is swapped out under the lock and joined without it.
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }
  // Takes no lock, so read it after JoinAll, when no thread can still append.
  std::vector<Truth> const& Lives() const { return m_truth; }

 private:
  testutil::Runtally const& m_rt;
  std::vector<std::string> m_programs;
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
  std::vector<Truth> m_truth;
};

// What the analysis found, counted by kind, with an example of each.
struct Findings {
  std::map<std::string, int> counts;
  std::map<std::string, std::string> examples;
  void Add(std::string const& kind, std::string const& example) {
    if (++counts[kind] == 1) examples[kind] = example;
  }
  int Count(std::string const& kind) const {
    auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  }
};

// A part from 100 to 105 in report 2 prints as " r2[100-105]"; the leading space separates the
// parts.
std::string Intervals(std::vector<cachecheck::Interval> const& list) {
  std::string out;
  for (auto const& i : list) {
    out += " r" + std::to_string(i.report) + "[" + std::to_string(i.start) + "-" +
           std::to_string(i.end) + "]";
  }
  return out;
}

long long SoakSeconds() {
  char const* env = std::getenv("RUNTALLY_SOAK_SECONDS");
  // atoll gives 0 for text that isn't a number, so unset, "abc", "0" and "-5" all end in the
  // default.
  long long s = env != nullptr ? std::atoll(env) : 0;
  return s > 0 ? s : 30;
}

TEST(WatchSoak, EveryRunOnceAReportInTheOrderOfTheReportsFromExecToExit) {
  std::string const no = testutil::NoKernelCapture();
  if (!no.empty()) GTEST_SKIP() << "runtally-watch " << no;
  SKIP_UNLESS_ROOT("to run programs as another user");
  passwd const* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  passwd them = *nobody;
  std::string const theirName = them.pw_name;

  char const* level = std::getenv("RUNTALLY_SOAK_TRACE");  // MAX to see every decision
  testutil::Runtally rt({}, level != nullptr ? level : "MID");
  // The other user must be able to reach the program copies in this directory, or their execl
  // would fail.
  chmod(rt.dir().c_str(), 0755);
  std::vector<std::string> programs, guids;
  std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
  for (int i = 0; i < 3; ++i) {
    programs.push_back(
        testutil::copyProgram("/bin/sleep", rt.dir() + "/soak-" + std::to_string(i)));
    guids.push_back("G-SOAK-" + std::to_string(i));
    xml += "  <UseSignature guid=\"" + guids.back() + "\"><Executable name=\"" + programs.back() +
           "\"/></UseSignature>\n";
  }
  testutil::writeFile(rt.dir() + "/config.xml", xml + "</UseSignatures>\n");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", rt.dir() + "/config.xml"}).status, 0);

  std::vector<std::string> err = {};
  std::string errPath = rt.dir() + "/watch.err";
  pid_t watcher = fork();
  if (watcher == 0) {
    int out = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The watcher's stderr goes to a file so that the exit check can show it on failure.
    dup2(out, 2);
    setenv("RUNTALLY_CONFIG", rt.configPath().c_str(), 1);
    std::string bin = testutil::watchBinary();
    execl(bin.c_str(), bin.c_str(), "-id", "x", "-every", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // No program is spawned until the watcher's trace has this line, so its start-up can't cost the
  // test a run.
  ASSERT_TRUE(testutil::waitFor(
      [&] { return rt.trace().find("Watching the execs of") != std::string::npos; }, 120));

  long long const seconds = SoakSeconds();
  // A third of the soak, held between 2 and 20 seconds: 3 gives 2, 30 gives 10, 300 gives 20.
  double const longest = std::min(20.0, std::max(2.0, seconds / 3.0));
  auto const until = Clock::now() + std::chrono::seconds(seconds);
  Soak soak(rt, programs);
  std::vector<std::string> reports;
  // Guards `reports` and `failures` while the two command threads run; after their joins both are
  // read without it.
  std::mutex mutex;
  std::vector<std::string> failures;
  auto every = [&](int lo, int hi, unsigned seed, std::function<void()> const& step) {
    // The parameters are copied because they are gone once `every` returns; `until` is shared by
    // reference and outlives the thread.
    return std::thread([&, lo, hi, seed, step] {
      std::mt19937 rnd(seed);
      while (Clock::now() < until) {
        auto next =
            Clock::now() + std::chrono::milliseconds(lo + static_cast<int>(rnd() % (hi - lo)));
        // Sleeps in slices of 50 ms so that a long gap doesn't carry the thread far past the
        // deadline.
        while (Clock::now() < next && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (Clock::now() < until) step();
      }
    });
  };
  auto run = [&](std::vector<std::string> const& args) {
    testutil::RunResult r = rt.run(args);
    if (r.status != 0) {
      std::lock_guard<std::mutex> hold(mutex);
      failures.push_back(args[0] + ": " + r.err);
    }
  };
  std::thread snapshots = every(2000, 5000, 11, [&] { run({"snapshot", "-id", "x"}); });
  std::thread reporting = every(5000, 15000, 12, [&] {
    std::string path;
    {
      // The lock ends with this block because `run` takes the same mutex when a command fails.
      std::lock_guard<std::mutex> hold(mutex);
      path = rt.dir() + "/report-" + std::to_string(reports.size()) + ".xml";
      reports.push_back(path);
    }
    run({"report", "-id", "x", "-o", path});
  });
  std::mt19937 rnd(7);
  // With `longest` at 10, a draw of 0.5 gives 0.001 * 10000^0.5 = 0.1 s, so about half the runs
  // last less than a tenth of a second.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (Clock::now() < until) {
    // Log-uniform lives from 1 ms to `longest` seconds; three in ten as nobody.
    double life = 0.001 * std::pow(longest / 0.001, unit(rnd));
    soak.Spawn(static_cast<int>(rnd() % programs.size()), life, unit(rnd) < 0.3 ? &them : nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(rnd() % 334)));
  }
  snapshots.join();
  reporting.join();
  // Processes may outlive the deadline by up to about `longest` seconds; the watcher is stopped
  // after them so it can hear their exits.
  soak.JoinAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last exits heard
  kill(watcher, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(errPath);
  // Waits for the clock to reach a new second, so the closing snapshot falls in a later second
  // than the exits before it.
  long long last = cachecheck::Mark().sec;
  while (cachecheck::Mark().sec <= last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  reports.push_back(rt.dir() + "/report-last.xml");
  ASSERT_EQ(rt.run({"report", "-id", "x", "-o", reports.back()}).status, 0);
  EXPECT_EQ(failures, std::vector<std::string>());

  // The delivered intervals by run.
  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  // The index serves as the report's number. One thread ran the reports one after another and the
  // closing one came last, so it is also their order in time.
  for (size_t i = 0; i < reports.size(); ++i) {
    std::string doc = readFile(reports[i]);
    EXPECT_EQ(fixtures::SchemaErrors(doc), "") << reports[i];
    cachecheck::Merge(delivered, cachecheck::Delivered(doc, static_cast<int>(i)));
  }
  // Filled in the order of Lives(), so `runs[n]`, `keys[n]` and `Lives()[n]` are the same process;
  // the loop below relies on it.
  std::vector<cachecheck::Run> runs;
  for (Truth const& t : soak.Lives()) {
    size_t p = static_cast<size_t>(t.program);
    runs.push_back({cachecheck::Key(std::to_string(t.pid), guids[p], t.user, programs[p]),
                    t.spawned.sec, t.reaped.sec});
  }
  cachecheck::SeparateRuns(delivered, runs);
  std::vector<cachecheck::Key> keys = cachecheck::RunKeys(runs);
  std::string const trace = rt.trace();
  auto said = [&](cachecheck::Key const& key, char const* what) {
    // The words around the pid keep 12 from matching 123 or 312.
    return trace.find("Usage of pid " + std::get<0>(key) + " under '" + std::get<1>(key) + "' " +
                      what) != std::string::npos;
  };
  Findings f;
  int shortRuns = 0;
  for (size_t n = 0; n < runs.size(); ++n) {
    Truth const& t = soak.Lives()[n];
    if (t.seconds < 0.002) ++shortRuns;
    cachecheck::Key plain = runs[n].key;
    std::string who = "pid " + std::to_string(t.pid);
    auto it = delivered.find(keys[n]);
    if (it == delivered.end()) {
      // A run without records is accepted if the trace says it was not recorded.
      if (!said(plain, "not recorded")) f.Add("never delivered", who);
      continue;
    }
    std::vector<cachecheck::Interval> list = it->second;
    // Matched runs are taken out, so whatever is left after the loop belongs to no run. The list
    // was copied first because erase destroys it.
    delivered.erase(it);
    std::stable_sort(list.begin(), list.end(),
                     [](cachecheck::Interval const& a, cachecheck::Interval const& b) {
                       // Report order comes before time, so r3[100-105] r4[95-100] stays in that
                       // order and is caught as a late part.
                       return a.report != b.report ? a.report < b.report : a.start < b.start;
                     });
    std::string parts = who + ":" + Intervals(list);
    // Each part must start exactly where the one before ended: after r1[100-105], r2[105-110]
    // passes, a start of 107 is a gap and 103 counts as out of order.
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].report == list[i - 1].report) f.Add("two records in one report", parts);
      if (list[i].start < list[i - 1].end) f.Add("a part delivered after a later part", parts);
      if (list[i].start > list[i - 1].end) f.Add("a gap between parts", parts);
    }
    long long start = list.front().start, end = list.back().end;
    // When parts are out of order the first and last needn't hold the extremes, so they are sought
    // over the whole list.
    for (auto const& i : list) {
      start = std::min(start, i.start);
      end = std::max(end, i.end);
    }
    if (start < t.spawned.sec) f.Add("metered before its exec", parts);
    // For a spawn in second 100, starts of 100 and 101 pass; 102 counts unless the trace has a
    // "recorded from" line for the run.
    if (start > t.spawned.sec + 1 && !said(plain, "recorded from")) {
      f.Add("first record later than a second after its exec", parts);
    }
    if (end > t.reaped.sec) f.Add("metered after its exit", parts);
    // For a process reaped in second 110, ends of 109 and 110 pass, 108 is too early and 111 too
    // late.
    if (end < t.reaped.sec - 1) f.Add("last record ends more than a second before its exit", parts);
  }
  for (auto const& left : delivered) {
    f.Add("a record of no run (wrong pid, guid, user or path)",
          std::get<0>(left.first) + " " + std::get<1>(left.first) + " " + std::get<2>(left.first));
  }
  std::string summary = std::to_string(runs.size()) + " runs (" + std::to_string(shortRuns) +
                        " of less than 2 ms), " + std::to_string(reports.size()) + " reports";
  for (auto const& c : f.counts) {
    summary += "; " + c.first + ": " + std::to_string(c.second) + " (" + f.examples[c.first] + ")";
  }
  std::cout << "soak: " << summary << std::endl;
  if (!f.counts.empty() && std::getenv("RUNTALLY_SOAK_KEEP") != nullptr) {
    testutil::writeFile(std::getenv("RUNTALLY_SOAK_KEEP"), trace);
  }
  EXPECT_TRUE(f.counts.empty()) << summary;
  // Keeps the test from passing on too few runs. Pauses average about a sixth of a second, so 30
  // seconds leaves room for well over the 31 runs needed.
  EXPECT_GT(runs.size(), static_cast<size_t>(seconds));
}

}  // namespace
