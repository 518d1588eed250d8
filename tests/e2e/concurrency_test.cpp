// Many snapshots, reports and setups for one exploiter at once, while metered
// processes start and stop: the runs take turns on the cache directory's
// lock, so the reports together cover every usage by consecutive intervals,
// with nothing missing and nothing twice.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

using cachecheck::Interval;
using cachecheck::Key;
using cachecheck::Mark;
using cachecheck::Sample;
using cachecheck::Stamp;
using Clock = std::chrono::steady_clock;

// One report's output file. Its position in the reports vector later serves as the number of the
// delivery.
struct Delivery {
  std::string path;
  bool zip = false;
};

// Returns the report's XML, unpacking a zipped one through gzip's standard output. A failed unpack
// is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string Document(Delivery const& d) {
  if (!d.zip) return testutil::readFile(d.path);
  testutil::RunResult r = testutil::run({"/usr/bin/gzip", "-dc", d.path});
  EXPECT_EQ(r.status, 0) << d.path << r.err;
  return r.out;
}

TEST(Concurrency, RunsAtOnceLoseNothingAndDeliverNothingTwice) {
  testutil::Runtally rt({}, "OFF");
  // Copied to a string before any thread starts, because getpwuid returns static storage.
  std::string const user = getpwuid(geteuid())->pw_name;
  std::vector<std::string> paths;
  std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures>\n";
  for (int i = 0; i < 5; ++i) {
    // Each slot is a copy of sleep under its own path, so slot-i is matched by signature g<i> and
    // other sleeps on the machine are not.
    paths.push_back(testutil::copyProgram("/bin/sleep", rt.dir() + "/slot-" + std::to_string(i)));
    xml += "<UseSignature guid=\"g" + std::to_string(i) + "\"><Executable name=\"" + paths.back() +
           "\"/></UseSignature>\n";
  }
  testutil::writeFile(rt.dir() + "/config.xml", xml + "</UseSignatures>\n");
  std::vector<std::string> const setup = {"setup", "-id", "x", "-i", rt.dir() + "/config.xml"};
  // The first setup must finish before the runners start: a snapshot without a cache directory
  // fails.
  ASSERT_EQ(rt.run(setup).status, 0);

  cachecheck::Churn churn(paths);
  // Guards samples, reports and failures while the runners work; next is atomic because it is
  // taken outside this lock.
  std::mutex mutex;
  std::vector<Sample> samples;
  std::vector<Delivery> reports;
  std::vector<std::string> failures;
  std::atomic<int> next{0};
  auto const until = Clock::now() + std::chrono::seconds(4);

  auto runner = [&](unsigned seed) {
    std::mt19937 rnd(seed);
    while (Clock::now() < until) {
      // Out of ten picks, 0 is a setup, 1 and 2 a plain report, 3 a zipped report, and 4 to 9 a
      // snapshot.
      unsigned pick = rnd() % 10;
      std::vector<std::string> args = {"snapshot", "-id", "x"};
      Delivery d;
      if (pick == 0) {
        args = setup;
      } else if (pick <= 3) {
        d.zip = pick == 3;
        // A fresh number for each report keeps one run from overwriting another's file.
        d.path = rt.dir() + "/report-" + std::to_string(next++) + (d.zip ? ".gz" : ".xml");
        args = {"report", "-id", "x", "-o", d.path};
        if (d.zip) args.push_back("-zip");
      }
      // The two marks bracket the run, so the moment a snapshot looked at the processes lies
      // between them. The lock is taken after the run; holding it earlier would make the runs take
      // turns here and hide the contention under test.
      Stamp from = Mark();
      testutil::RunResult r = rt.run(args);
      Stamp to = Mark();
      std::lock_guard<std::mutex> hold(mutex);
      if (r.status != 0) failures.push_back(args[0] + ": " + r.err);
      if (args[0] == "snapshot" && r.status == 0) samples.push_back({from, to});
      if (args[0] == "report") reports.push_back(d);
    }
  };
  std::vector<std::thread> runners;
  // Fixed seeds repeat each thread's sequence of picks, though not its timing.
  for (unsigned i = 0; i < 6; ++i) runners.emplace_back(runner, 1000 + i);
  std::mt19937 rnd(7);
  while (Clock::now() < until) {
    churn.Step(rnd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd() % 250));
  }
  // A run begun just before the deadline may still be going. After the joins the vectors can be
  // used without the lock.
  for (auto& t : runners) t.join();
  churn.StopAll();

  // A last snapshot in a later second ends everything; a last report takes it.
  long long last = Mark().sec;
  while (Mark().sec <= last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rt.run({"snapshot", "-id", "x"}).status, 0);
  reports.push_back({rt.dir() + "/report-last.xml", false});
  ASSERT_EQ(rt.run({"report", "-id", "x", "-o", reports.back().path}).status, 0);
  EXPECT_EQ(failures, std::vector<std::string>());

  // The last report must have taken everything: no open usage, no ended usage and no temporary
  // files remain.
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

  // The intervals are first split by the runs that churn recorded; the chain and coverage checks
  // then work on that result.
  cachecheck::SeparateRuns(delivered, cachecheck::RunsOf(churn.Lives(), paths, user));
  EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
  std::vector<std::string> problems;
  int metered = cachecheck::Coverage(delivered, churn.Lives(), samples, paths, user, problems);
  EXPECT_EQ(problems, std::vector<std::string>());
  // These lower bounds keep the test from passing because hardly anything ran or was metered.
  EXPECT_GT(metered, 0);
  EXPECT_GT(samples.size(), 10u);
  EXPECT_GT(reports.size(), 5u);
}

}  // namespace
