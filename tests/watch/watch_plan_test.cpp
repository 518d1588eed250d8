// What a flush writes, from plain values: the watcher's runs, usage.dat and
// usageend.dat as a flush finds them, and what the ledger says other runs
// did. No cache, no process, no root.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "UseWatchPlan.h"
#include "UseWatchRuns.h"

namespace {

constexpr long long kSecond = 1000000000LL;

CUseUsageKey Key(int pid) {
  CUseUsageKey key;
  key.m_nPid = static_cast<unsigned long long>(pid);
  key.m_strGuid = String("G");
  key.m_strUser = String("alice");
  key.m_strPath = String("/opt/tool");
  return key;
}

// A record as "pid [start,end]".
std::string Text(CUseUsageKey const& key, CUseUsageTimestamps const& ts) {
  return std::to_string(key.m_nPid) + " [" + std::to_string(ts.m_nStartTime) + "," +
         std::to_string(ts.m_nEndTime) + "]";
}

std::vector<std::string> Texts(CUseEndedRecords const& records) {
  std::vector<std::string> out;
  for (auto const& r : records) out.push_back(Text(r.first, r.second));
  return out;
}

std::vector<std::string> Texts(CUseUsageMap const& usage) {
  std::vector<std::string> out;
  for (auto const& r : usage) out.push_back(Text(r.first, r.second));
  return out;
}

// The watcher's runs of pid 7, heard at ns 0 (exec at 100).
struct Fixture {
  CUseWatchRuns runs{1000};
  std::map<unsigned long long, CUseOthersView> others;  // by pid

  CUseRunKey Exec(int pid, unsigned long long at) {
    CUseRunKey key = runs.Keys().Add(Key(pid));
    runs.Began(pid, 1, 0, "/opt/tool", true, {key}, at, 0);
    return key;
  }
  CUseFlushPlan Plan(CUseUsageMap* usage, CUseEndedRecords const* ended = nullptr,
                     bool everything = false) {
    CUseFlushView view;
    view.m_pUsage = usage;
    view.m_pEnded = ended;
    view.m_bEverything = everything;
    view.m_nNowNs = 10 * kSecond;
    view.m_nSettleNs = kSecond;
    view.m_nSnapshotEndNs = -1;
    CUseOthers fn = [this](CUseUsageKey const& key, unsigned long long, long long) {
      auto it = others.find(key.m_nPid);
      return it != others.end() ? it->second : CUseOthersView();
    };
    return PlanFlush(runs, fn, view);
  }
};

CUseOthersView Opened(unsigned long long first) {
  CUseOthersView v;
  v.m_bUsageReplaced = true;
  v.m_nFirstStart = first;
  return v;
}

CUseOthersView EndedAt(unsigned long long first, unsigned long long last) {
  CUseOthersView v = Opened(first);
  v.m_bEnded = true;
  v.m_nLastEnd = last;
  return v;
}

TEST(WatchPlan, ARunNoOneElseSawIsAppendedAsExecToExit) {
  Fixture f;
  f.Exec(7, 100);
  f.runs.Exited(7, 1, 103);
  CUseFlushPlan plan = f.Plan(nullptr);
  EXPECT_FALSE(plan.m_bNeedsUsage);
  EXPECT_EQ(Texts(plan.m_ended), std::vector<std::string>{"7 [100,103]"});
  EXPECT_EQ(plan.m_written, std::vector<bool>{true});
  EXPECT_EQ(plan.m_nNew, 1u);
}

TEST(WatchPlan, ARunAnotherRunMayHaveRecordedWaitsForUsageDat) {
  Fixture f;
  f.Exec(7, 100);
  f.runs.Exited(7, 1, 103);
  f.others[7] = Opened(100);
  CUseFlushPlan plan = f.Plan(nullptr);
  EXPECT_TRUE(plan.m_bNeedsUsage);
  EXPECT_TRUE(plan.m_ended.empty());
}

// The chaining rules, each from the run's exec at 100 and exit at 110 (or
// still running, seen at 108), against what usage.dat and usageend.dat hold
// and what the ledger says: one record per run, never a part before
// another run's record, the end carried to the exit.
TEST(WatchPlan, ChainingRules) {
  struct Case {
    char const* what;
    bool ended;
    std::vector<std::pair<unsigned long long, unsigned long long>> usage;  // of pid 7
    std::vector<std::pair<unsigned long long, unsigned long long>> endedFile;
    CUseOthersView others;
    std::vector<std::string> appended, usageAfter;
    std::vector<std::pair<size_t, unsigned long long>> extended;
    size_t notes;
  } const cases[] = {
      {"no other record: appended whole", true, {}, {}, {}, {"7 [100,110]"}, {}, {}, 0},
      {"still running: written open", false, {}, {}, {}, {}, {"7 [100,108]"}, {}, 0},
      {"a snapshot opened it at the exec: theirs is extended to the exit",
       true,
       {{100, 105}},
       {},
       Opened(100),
       {"7 [100,110]"},
       {},
       {},
       0},
      {"a snapshot opened it at the exec, still running: extended",
       false,
       {{100, 105}},
       {},
       Opened(100),
       {},
       {"7 [100,108]"},
       {},
       0},
      {"a snapshot met it first, later than the exec: no part before theirs, said so",
       true,
       {{103, 105}},
       {},
       Opened(103),
       {"7 [103,110]"},
       {},
       {},
       1},
      {"a report advanced their record: it goes on from there, nothing before",
       true,
       {{105, 105}},
       {},
       Opened(100),
       {"7 [105,110]"},
       {},
       {},
       0},
      {"a snapshot's coarse clock stamped the second before the exec: still theirs",
       true,
       {{99, 99}},
       {},
       Opened(99),
       {"7 [99,110]"},
       {},
       {},
       0},
      {"an earlier process's record ends as it is",
       true,
       {{40, 50}},
       {},
       {},
       {"7 [40,50]", "7 [100,110]"},
       {},
       {},
       0},
      {"they ended it as it was ending, usageend.dat still holds it: moved to the exit",
       true,
       {},
       {{100, 106}},
       EndedAt(100, 106),
       {},
       {},
       {{0, 110}},
       0},
      {"they ended it, a report took it: the rest is the next report's",
       true,
       {},
       {},
       EndedAt(100, 106),
       {"7 [106,110]"},
       {},
       {},
       0},
      {"a flush of the watcher's moved their ending on, then failed: nothing again",
       true, {}, {{100, 110}}, EndedAt(100, 106), {}, {}, {}, 0},
      {"they ended it at the exit or later: nothing more",
       true,
       {},
       {{100, 110}},
       EndedAt(100, 110),
       {},
       {},
       {},
       0},
  };
  for (Case const& c : cases) {
    Fixture f;
    f.Exec(7, 100);
    if (c.ended) {
      f.runs.Exited(7, 1, 110);
    } else {
      f.runs.LookAtImages(108, [](int) { return std::string("/opt/tool"); });
    }
    f.others[7] = c.others;
    CUseUsageMap usage;
    for (auto const& r : c.usage) usage[Key(7)] = {r.first, r.second};
    CUseEndedRecords endedFile;
    for (auto const& r : c.endedFile) endedFile.push_back({Key(7), {r.first, r.second}});
    CUseFlushPlan plan = f.Plan(&usage, &endedFile, true);
    EXPECT_FALSE(plan.m_bNeedsUsage || plan.m_bNeedsEnded) << c.what;
    EXPECT_EQ(Texts(plan.m_ended), c.appended) << c.what;
    EXPECT_EQ(Texts(usage), c.usageAfter) << c.what;
    EXPECT_EQ(plan.m_extended, c.extended) << c.what;
    EXPECT_EQ(plan.m_notes.size(), c.notes) << c.what;
    EXPECT_EQ(plan.m_nNew, 1u) << c.what;
  }
}

TEST(WatchPlan, AnEndingTheLedgerSawNeedsUsageEndDat) {
  Fixture f;
  f.Exec(7, 100);
  f.runs.Exited(7, 1, 110);
  f.others[7] = EndedAt(100, 106);
  CUseUsageMap usage;
  CUseFlushPlan plan = f.Plan(&usage);
  EXPECT_TRUE(plan.m_bNeedsEnded);
  EXPECT_TRUE(plan.m_ended.empty());
}

// What others did cannot be known (a usageend.dat came and went unseen): an
// ended run is not written at all rather than maybe twice.
TEST(WatchPlan, AnEndedRunOthersMayHaveDeliveredUnseenIsNotRecorded) {
  Fixture f;
  f.Exec(7, 100);
  f.runs.Exited(7, 1, 110);
  CUseOthersView unknown;
  unknown.m_bUnknown = true;
  f.others[7] = unknown;
  CUseUsageMap usage;
  CUseFlushPlan plan = f.Plan(&usage);
  EXPECT_TRUE(plan.m_ended.empty());
  EXPECT_EQ(plan.m_nUnknown, 1u);
  EXPECT_EQ(plan.m_nNew, 0u);
  ASSERT_EQ(plan.m_notes.size(), 1u);
  EXPECT_EQ(plan.m_notes[0].rfind("Usage of pid 7 under 'G' not recorded", 0), 0u);
  EXPECT_EQ(plan.m_written, std::vector<bool>{true});
}

// Another run ended the record while the process still ran its image (a
// jar let go): their ending stands, and the run is metered no further.
TEST(WatchPlan, AnEndingWhileTheProcessRanItsImageStands) {
  Fixture f;
  CUseRunKey key = f.Exec(7, 100);
  f.runs.OthersEnded(Key(7), 104, [](int) { return std::string("/opt/tool"); });
  f.others[7] = EndedAt(100, 104);
  CUseUsageMap usage;
  CUseEndedRecords endedFile{{Key(7), {100, 104}}};
  CUseFlushPlan plan = f.Plan(&usage, &endedFile, true);
  EXPECT_TRUE(plan.m_ended.empty());
  EXPECT_TRUE(plan.m_extended.empty());
  ASSERT_EQ(plan.m_dropped.size(), 1u);
  EXPECT_FALSE(plan.m_dropped[0] < key || key < plan.m_dropped[0]);
}

// A run that began less than a flush interval ago waits: it is likely to
// end before the next flush and be appended then. Before a snapshot and at
// the end everything goes.
TEST(WatchPlan, AYoungRunWaitsUnlessEverythingIsWritten) {
  Fixture f;
  f.Exec(7, 100);
  CUseFlushView view;
  CUseUsageMap usage;
  view.m_pUsage = &usage;
  view.m_nNowNs = kSecond / 2;
  view.m_nSettleNs = kSecond;
  CUseOthers none = [](CUseUsageKey const&, unsigned long long, long long) {
    return CUseOthersView();
  };
  EXPECT_TRUE(PlanFlush(f.runs, none, view).m_cached.empty());
  EXPECT_TRUE(usage.empty());
  view.m_bEverything = true;
  EXPECT_EQ(PlanFlush(f.runs, none, view).m_cached.size(), 1u);
  EXPECT_EQ(Texts(usage), std::vector<std::string>{"7 [100,100]"});
}

// A run the watcher wrote before ends: its record leaves usage.dat for
// usageend.dat, at the exit.
TEST(WatchPlan, AWrittenRunMovesToUsageEndDatAtItsExit) {
  Fixture f;
  CUseRunKey key = f.Exec(7, 100);
  CUseFlushPlan first;
  first.m_cached.push_back(key);
  f.runs.Apply(first, kSecond);
  f.runs.Exited(7, 1, 112);
  CUseUsageMap usage{{Key(7), {100, 104}}};
  CUseFlushPlan plan = f.Plan(&usage);
  EXPECT_EQ(Texts(plan.m_ended), std::vector<std::string>{"7 [100,112]"});
  EXPECT_TRUE(usage.empty());
  EXPECT_EQ(plan.m_nNew, 0u);
}

}  // namespace
