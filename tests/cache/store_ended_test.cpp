// The watcher's way to write: records appended to usageend.dat, with or
// without a rewrite of usage.dat, failed at every file operation in turn.
// Whatever fails, the next run's repair leaves each record in exactly one
// place: written when StoreEnded said so, as before when it did not (the
// watcher then writes the same records again).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CacheRecords.h"
#include "FaultFileOps.h"
#include "File.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseCache.h"
#include "UseLogger.h"

namespace {

using fixtures::Record;
using testutil::readFile;
using testutil::writeFile;

CUseUsageKey KeyOf(Record const& r) {
  CUseUsageKey key;
  key.m_nPid = r.pid;
  key.m_strGuid = String(r.guid.c_str());
  key.m_strUser = String(r.user.c_str());
  key.m_strPath = String(r.path.c_str());
  return key;
}

class StoreEnded : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_tmp.path() + "/x";
    mkdir(m_dir.c_str(), 0755);
  }
  void Reset() const {
    writeFile(m_dir + "/usage.dat", fixtures::UsageFile(m_open));
    writeFile(m_dir + "/usageend.dat", fixtures::EndedFile(m_ended));
  }
  // A run's way to the cache, with `usage` as its records.
  CUseCacheRun Run(CUseUsageMap* usage = nullptr) const {
    CUseCacheRun run{File(String(m_tmp.path().c_str()), String("x"))};
    run.m_pUsage = usage;
    return run;
  }
  // The next run's view: the cache repaired, then loaded strictly.
  cachecheck::Cache Repaired() const {
    CUseUsageMap usage;
    CUseCache cache(Run(&usage));
    CUseLogger log(__LINE__, __FILE__, "Repaired");
    EXPECT_EQ(cache.BeginRun(log), eUseOk);
    return cachecheck::LoadRecords(m_tmp.path(), "x");
  }

  testutil::TempDir m_tmp;
  std::string m_dir;
  std::vector<Record> const m_open = {{7, L"G", L"u", L"/opt/a", 10, 20},
                                      {9, L"G", L"u", L"/opt/b", 10, 20}};
  std::vector<Record> const m_ended = {{5, L"G", L"u", L"/opt/c", 1, 2}};
};

TEST_F(StoreEnded, AFailureAtAnyCallLeavesEachRecordInOnePlace) {
  // Appends only: two runs that began and ended between flushes. With a
  // rewrite: one of them, and the open record of pid 7, which ends.
  Record const runs[] = {{11, L"G", L"u", L"/opt/d", 30, 31}, {12, L"G", L"u", L"/opt/d", 32, 33}};
  Record const endsOf7 = {7, L"G", L"u", L"/opt/a", 10, 25};
  for (bool rewrite : {false, true}) {
    std::vector<Record> appended = {runs[0], runs[1]};
    std::vector<Record> open = m_open;
    if (rewrite) {
      appended = {runs[0], endsOf7};
      open = {m_open[1]};
    }
    int failures = 0;
    for (long long n = 1;; ++n) {
      Reset();
      CUseUsageMap usage;
      eUseResult rc;
      bool failed;
      {
        CUseCache cache(Run(&usage));
        CUseLogger log(__LINE__, __FILE__, "StoreEnded");
        ASSERT_EQ(cache.BeginRun(log), eUseOk);
        bool found = false;
        ASSERT_EQ(cache.LoadUsage(found, log), eUseOk);
        if (rewrite) usage.erase(KeyOf(m_open[0]));
        CUseEndedRecords records;
        for (Record const& r : appended) records.push_back({KeyOf(r), {r.start, r.end}});
        testutil::FaultFileOps faults;
        faults.FailAt(n, EIO);
        rc = cache.StoreEnded(records, rewrite, log);
        failed = faults.Failed();
      }
      cachecheck::Cache after = Repaired();
      std::string const where = (rewrite ? "rewrite, call " : "append, call ") + std::to_string(n);
      EXPECT_EQ(after.problems, "") << where;
      std::vector<Record> ended = m_ended;
      if (rc == eUseOk) ended.insert(ended.end(), appended.begin(), appended.end());
      EXPECT_EQ(after.ended, ended) << where << ": " << GetResultTextCode(rc);
      EXPECT_EQ(after.usage, rc == eUseOk ? open : m_open) << where;
      EXPECT_EQ(cachecheck::Temporaries(m_dir), std::vector<std::string>()) << where;
      if (!failed) break;  // past the last call
      failures += rc != eUseOk;
    }
    EXPECT_GT(failures, 3) << (rewrite ? "rewrite" : "append");
  }
}

// runtally-watch moves the end of another run's record on while
// usageend.dat holds it: exactly that entry's end changes, and a failure at
// any call leaves the file as it was, with no temporary behind.
TEST_F(StoreEnded, AnEndingMovedOnChangesThatEntryOrNothing) {
  std::vector<Record> const before = {{5, L"G", L"u", L"/opt/c", 1, 2},
                                      {6, L"G", L"u", L"/opt/c", 3, 4}};
  std::vector<Record> after = before;
  after[1].end = 99;
  int failures = 0;
  for (long long n = 1;; ++n) {
    writeFile(m_dir + "/usageend.dat", fixtures::EndedFile(before));
    eUseResult rc;
    bool failed;
    {
      CUseCache cache(Run());
      CUseLogger log(__LINE__, __FILE__, "ExtendEnded");
      ASSERT_EQ(cache.BeginRun(log), eUseOk);
      CUseEndedRecords entries;
      ASSERT_EQ(cache.LoadEnded(entries, log), eUseOk);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].second.m_nEndTime, 4u);
      testutil::FaultFileOps faults;
      faults.FailAt(n, EIO);
      rc = cache.ExtendEnded({{1, 99}}, log);
      failed = faults.Failed();
    }
    std::string const where = "call " + std::to_string(n);
    EXPECT_EQ(readFile(m_dir + "/usageend.dat"), fixtures::EndedFile(rc == eUseOk ? after : before))
        << where;
    EXPECT_EQ(cachecheck::Temporaries(m_dir), std::vector<std::string>()) << where;
    if (!failed) break;
    failures += rc != eUseOk;
  }
  EXPECT_GT(failures, 3);
}

}  // namespace
