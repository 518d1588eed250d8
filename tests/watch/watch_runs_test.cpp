// The watcher's runs from plain values: what begins and ends a run, which
// process a pid is, what a look at the images and a snapshot of its own do,
// and when ended runs may be dropped. No process, no root.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "UseWatchPlan.h"
#include "UseWatchRuns.h"

namespace {

CUseUsageKey Key(int pid, char const* guid = "G") {
  CUseUsageKey key;
  key.m_nPid = static_cast<unsigned long long>(pid);
  key.m_strGuid = String(guid);
  key.m_strUser = String("alice");
  key.m_strPath = String("/opt/tool");
  return key;
}

// "pid guid [start,end]" of each ended run, in order.
std::vector<std::string> Ended(CUseWatchRuns const& runs) {
  std::vector<std::string> out;
  for (CUseRun const& r : runs.Ended()) {
    CUseUsageKey key = runs.Keys().Key(r.m_key);
    out.push_back(std::to_string(key.m_nPid) + " " + static_cast<char const*>(key.m_strGuid) +
                  " [" + std::to_string(r.m_nStart) + "," + std::to_string(r.m_nEnd) + "]");
  }
  return out;
}

struct Images {
  std::map<int, std::string> exe;
  CUseWatchRuns::ExeOf Of() const {
    return [this](int pid) {
      auto it = exe.find(pid);
      return it != exe.end() ? it->second : std::string();
    };
  }
};

TEST(WatchRuns, AnExecEndsWhatTheProcessRanBeforeAndItsExitTheRest) {
  CUseWatchRuns runs(100);
  CUseRunKey a = runs.Keys().Add(Key(7, "A")), b = runs.Keys().Add(Key(7, "B"));
  runs.Began(7, 1, 0, "/opt/a", true, {a}, 100, 0);
  runs.Began(7, 1, 0, "/opt/b", true, {b}, 103, 0);  // execs another metered program
  EXPECT_EQ(Ended(runs), std::vector<std::string>{"7 A [100,103]"});
  runs.Exited(7, 2, 105);  // another process of the pid: not this one's end
  EXPECT_EQ(runs.RunningRuns().size(), 1u);
  runs.Exited(7, 1, 106);
  EXPECT_EQ(Ended(runs), (std::vector<std::string>{"7 A [100,103]", "7 B [103,106]"}));
  EXPECT_TRUE(runs.RunningRuns().empty());
  // Its end was heard: the capture may let it go.
  EXPECT_TRUE(runs.TakeReleased().empty());
}

TEST(WatchRuns, APidGivenOutAgainEndsTheRunsOfTheProcessBefore) {
  CUseWatchRuns runs(100);
  CUseRunKey k = runs.Keys().Add(Key(7));
  runs.Began(7, 1, 0, "/opt/tool", true, {k}, 100, 0);
  runs.Began(7, 2, 0, "/opt/tool", true, {k}, 120, 0);  // its exit is still on its way
  EXPECT_EQ(Ended(runs), std::vector<std::string>{"7 G [100,120]"});
  ASSERT_EQ(runs.RunningRuns().size(), 1u);
  EXPECT_EQ(runs.RunningRuns().begin()->second.m_nStart, 120u);
  auto released = runs.TakeReleased();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].second, 1u);
}

// A look at the images: a process whose end the capture hears still runs
// whatever /proc shows (an upgrade shows "... (deleted)"; an exec the kernel
// would have told); one whose end it does not hear ends at its last
// sighting once it runs another image or is gone.
TEST(WatchRuns, ALookEndsOnlyWhatTheCaptureDoesNotFollow) {
  CUseWatchRuns runs(100);
  CUseRunKey heard = runs.Keys().Add(Key(7)), unheard = runs.Keys().Add(Key(8));
  runs.Began(7, 1, 0, "/opt/tool", true, {heard}, 100, 0);
  runs.Began(8, 0, 0, "/opt/tool", true, {unheard}, 100, 0);
  Images images;
  images.exe[7] = images.exe[8] = "/opt/tool";
  runs.LookAtImages(104, images.Of());
  EXPECT_TRUE(runs.Ended().empty());
  images.exe[7] = "/opt/tool (deleted)";
  images.exe[8] = "/bin/other";
  runs.LookAtImages(109, images.Of());
  EXPECT_EQ(Ended(runs), std::vector<std::string>{"8 G [100,104]"});
  runs.Exited(7, 1, 111);
  EXPECT_EQ(Ended(runs), (std::vector<std::string>{"8 G [100,104]", "7 G [100,111]"}));
}

// A snapshot of the watcher's own: what it saw alive is metered, with its
// records; a run it did not see whose process is ending stays for its exit.
TEST(WatchRuns, ASnapshotOfItsOwnIsWhatIsMetered) {
  CUseWatchRuns runs(100);
  CUseRunKey ending = runs.Keys().Add(Key(8));
  runs.Began(8, 1, 0, "/opt/tool", true, {ending}, 90, 0);
  CUseRunKey gone = runs.Keys().Add(Key(9));
  runs.Began(9, 2, 0, "/opt/tool", true, {gone}, 91, 0);
  Images images;
  images.exe[9] = "/opt/tool";  // pid 9 runs on, but the snapshot did not match it
  CUseUsageMap records{{Key(7), {95, 100}}};
  auto fresh = runs.Adopt(records, {{7, "/opt/tool"}}, 5, images.Of());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].first, 7);
  EXPECT_EQ(runs.RunningRuns().size(), 2u);  // 7 from the snapshot, 8 until its exit
  EXPECT_EQ(runs.RunningRuns().count(ending), 1u);
  EXPECT_EQ(runs.RunningRuns().count(gone), 0u);
  CUseRun const& adopted = runs.RunningRuns().begin()->second;
  EXPECT_EQ(adopted.m_nStart, 95u);
  EXPECT_EQ(adopted.m_nSeen, 100u);
  EXPECT_TRUE(adopted.m_bInCache);
}

// Ended runs wait however many there are while the cache takes writes; a
// bound holds only while it cannot be written.
TEST(WatchRuns, EndedRunsAreDroppedOnlyWhileTheCacheCannotBeWritten) {
  CUseWatchRuns runs(2);
  int pid = 10;
  auto run = [&] {
    CUseRunKey k = runs.Keys().Add(Key(pid));
    runs.Began(pid, 1, 0, "/opt/tool", true, {k}, 100, 0);
    runs.Exited(pid, 1, 101);
    ++pid;
  };
  for (int i = 0; i < 5; ++i) run();
  EXPECT_EQ(runs.Ended().size(), 5u);
  runs.SetWritable(false);
  run();
  EXPECT_EQ(runs.Ended().size(), 5u);
  EXPECT_EQ(runs.m_nDropped, 1u);
  runs.SetWritable(true);
  run();
  EXPECT_EQ(runs.Ended().size(), 6u);
}

// The openings snapshots see: runs that began, with their process's start,
// until the watcher wrote them or another run holds them.
TEST(WatchRuns, OpeningsNameTheRunsNoOneWroteYet) {
  CUseWatchRuns runs(100);
  CUseRunKey a = runs.Keys().Add(Key(7)), b = runs.Keys().Add(Key(8));
  runs.Began(7, 1, 4242, "/opt/tool", true, {a}, 100, 0);
  runs.Began(8, 2, 0, "/opt/tool", true, {b}, 101, 0);
  CUseOpenings taken = runs.TakeOpenings([](int pid) { return pid == 8 ? 5151ull : 0ull; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].m_nStart, 100u);
  EXPECT_EQ(taken[0].m_nProcess, 4242u);
  EXPECT_EQ(taken[1].m_nProcess, 5151u);
  EXPECT_TRUE(runs.TakeOpenings([](int) { return 1ull; }).empty());  // each once
  CUseFlushPlan plan;
  plan.m_cached.push_back(a);
  plan.m_others.push_back(b);
  EXPECT_EQ(runs.Openings().size(), 2u);
  runs.Apply(plan, 0);
  EXPECT_TRUE(runs.Openings().empty());
}

}  // namespace
