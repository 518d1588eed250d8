// The watcher's ledger of what other runs ended, on a real cache directory
// whose usageend.dat other "runs" (the test) make, append to and take away.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "FaultFileOps.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"
#include "UseWatchLedger.h"

namespace {

using testutil::writeFile;

CUseUsageKey Key(unsigned long long pid) {
  CUseUsageKey k;
  k.m_nPid = pid;
  k.m_strGuid = String("G");
  k.m_strUser = String("u");
  k.m_strPath = String("/opt/tool");
  return k;
}

fixtures::Record EndedRecord(unsigned long long pid) {
  return {pid, L"G", L"u", L"/opt/tool", 10, 20};
}

class WatchLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(Dir().c_str(), 0755);
    m_scanner.m_strCacheDir = String((m_tmp.path() + "/").c_str());
    m_scanner.m_strExploiter = String("x");
    Session([&](CUseCache& cache) { ASSERT_TRUE(m_ledger.Start(cache, Ns(0))); });
  }

  std::string Dir() const { return m_tmp.path() + "/x"; }
  std::string Ended() const { return Dir() + "/usageend.dat"; }
  static long long Ns(int tick) { return 1000000000LL + tick * 1000LL; }

  // One of the watcher's sessions: the cache locked, observed at `tick`.
  template <typename F>
  void Session(F body, int tick = -1) {
    CUseLogger log(__LINE__, __FILE__, "WatchLedger");
    CUseCache cache(m_scanner.CacheRun());
    ASSERT_EQ(cache.BeginRun(log), eUseOk);
    if (tick >= 0) m_ledger.Observe(cache, Ns(tick), nullptr);
    body(cache);
  }

  // Another run's report: usageend.dat taken away.
  void Deliver() const {
    std::string taken = Ended() + ".tmp.delivered";
    ASSERT_EQ(rename(Ended().c_str(), taken.c_str()), 0);
    ASSERT_EQ(unlink(taken.c_str()), 0);
  }

  // The ledger's view of a run of `key` that began at second `since`
  // (EndedRecord's runs from 10 to 20), learnt of at `sinceNs`.
  std::string Verdict(CUseUsageKey const& key, long long sinceNs,
                      unsigned long long since = 10) const {
    CUseOthersView v = m_ledger.Others(key, since, sinceNs);
    return v.m_bEnded ? "ended elsewhere" : v.m_bUnknown ? "unknown" : "fresh";
  }

  testutil::TempDir m_tmp;
  CUseScanner m_scanner;
  CUseWatchLedger m_ledger;
};

// A snapshot ends key 1 into a new usageend.dat and a report takes the file
// before the watcher's next session: the ledger held the file and still
// reads what was appended. Key 2 was never ended.
TEST_F(WatchLedger, EndingsInAFileAReportTookAwayAreKnown) {
  writeFile(Ended(), "");
  m_ledger.TakeNews(Ns(1), nullptr);  // the news of the new file comes at once
  writeFile(Ended(), fixtures::EndedFile({EndedRecord(1)}));
  Deliver();
  m_ledger.TakeNews(Ns(2), nullptr);
  Session([](CUseCache&) {}, 3);
  EXPECT_EQ(Verdict(Key(1), Ns(1)), "ended elsewhere");
  EXPECT_EQ(Verdict(Key(2), Ns(1)), "fresh");
  // A run that began more than a second after the ended record's end (a
  // snapshot's clock may lag one): another process of that key.
  EXPECT_EQ(Verdict(Key(1), Ns(1), 22), "fresh");
}

// A usageend.dat that came and went before the news was taken: what was
// learnt before then is unknown, what came after is not.
TEST_F(WatchLedger, AFileThatCameAndWentUnseenMakesThePastUnknown) {
  writeFile(Ended(), fixtures::EndedFile({EndedRecord(1)}));
  Deliver();
  m_ledger.TakeNews(Ns(4), nullptr);
  Session([](CUseCache&) {}, 5);
  EXPECT_EQ(Verdict(Key(2), Ns(3)), "unknown");
  EXPECT_EQ(Verdict(Key(2), Ns(6)), "fresh");
}

// What the watcher's own session appends is not another run's, and what
// others append to the same file afterwards is.
TEST_F(WatchLedger, OwnAppendsAreNotAnotherRunsButLaterOnesAre) {
  Session(
      [&](CUseCache& cache) {
        writeFile(Ended(), fixtures::EndedFile({EndedRecord(1)}));
        m_ledger.EndSession(cache);
      },
      1);
  EXPECT_EQ(Verdict(Key(1), Ns(0) + 1), "fresh");
  std::string more = testutil::readFile(Ended()) + fixtures::EndedFile({EndedRecord(2)});
  writeFile(Ended(), more);
  Session([](CUseCache&) {}, 3);
  EXPECT_EQ(Verdict(Key(1), Ns(2)), "fresh");
  EXPECT_EQ(Verdict(Key(2), Ns(2)), "ended elsewhere");
}

// Endings past a damaged entry cannot be read, nor those of a cache
// directory that was replaced: both make the past unknown.
TEST_F(WatchLedger, DamageAndAReplacedDirectoryMakeThePastUnknown) {
  writeFile(Ended(), "");
  m_ledger.TakeNews(Ns(1), nullptr);
  writeFile(Ended(), fixtures::EndedFile({EndedRecord(1)}) + std::string("\x01\x01", 2));
  Session([](CUseCache&) {}, 2);
  EXPECT_EQ(Verdict(Key(1), Ns(1)), "ended elsewhere");
  EXPECT_EQ(Verdict(Key(3), Ns(1)), "unknown");
  EXPECT_EQ(Verdict(Key(3), Ns(3)), "fresh");

  testutil::removeTree(Dir());
  mkdir(Dir().c_str(), 0755);
  Session([](CUseCache&) {}, 4);
  EXPECT_EQ(Verdict(Key(3), Ns(3)), "unknown");
}

// A read the system fails, at any call of a session's look at what others
// did, leaves their ending known or makes the past unknown: never "fresh",
// which would have the watcher write the run a second time.
TEST_F(WatchLedger, AFailedReadMakesThePastUnknownNeverFresh) {
  int failures = 0;
  for (long long n = 1;; ++n) {
    std::remove(Ended().c_str());
    CUseWatchLedger ledger;
    Session([&](CUseCache& cache) { ASSERT_TRUE(ledger.Start(cache, Ns(0))); });
    writeFile(Ended(), fixtures::EndedFile({EndedRecord(1)}));
    bool failed;
    {
      CUseLogger log(__LINE__, __FILE__, "WatchLedger");
      CUseCache cache(m_scanner.CacheRun());
      ASSERT_EQ(cache.BeginRun(log), eUseOk);
      testutil::FaultFileOps faults;
      faults.FailAt(n, EIO);
      ledger.TakeNews(Ns(2), nullptr);
      ledger.Observe(cache, Ns(3), nullptr);
      failed = faults.Failed();
    }
    CUseOthersView v = ledger.Others(Key(1), 10, Ns(1));
    EXPECT_TRUE(v.m_bEnded || v.m_bUnknown) << "call " << n;
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 2);
}

}  // namespace
