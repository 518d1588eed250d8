// The snapshot mode in-process, where what only the process sees shows: the
// pacing calls, the signature index, the run's time stamp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseOpenings.h"
#include "UseProcessScaner.h"
#include "UseScanner.h"
#include "UseSerializer.h"
#include "UseSignatureIndex.h"

namespace {

using testutil::TraceCapture;
using Usage = std::map<CUseUsageKey, CUseUsageTimestamps>;

CUseSignature Sig(eSigType type, std::string const& name, std::string const& guid,
                  unsigned long long size = 0) {
  CUseSignature s;
  s.m_eType = type;
  s.m_strName = String(name.c_str());
  s.m_strGuid = String(guid.c_str());
  s.m_nSize = size;
  return s;
}

CUseUsageKey Key(unsigned long long pid, std::string const& guid, std::string const& user,
                 std::string const& path) {
  CUseUsageKey k;
  k.m_nPid = pid;
  k.m_strGuid = String(guid.c_str());
  k.m_strUser = String(user.c_str());
  k.m_strPath = String(path.c_str());
  return k;
}

std::string SelfUser() { return getpwuid(getuid())->pw_name; }

// One exploiter's cache directory, written and read through the cache code.
class Cache {
 public:
  Cache() { mkdir(dir().c_str(), 0755); }
  std::string dir() const { return m_tmp.path() + "/x"; }
  // A copy of sleep under a path of this cache's own, running.
  std::string StartSleep() {
    std::string path = testutil::copyProgram("/bin/sleep", m_tmp.path() + "/sleep");
    m_sleep.reset(new testutil::ChildProcess({path, "60"}));
    EXPECT_TRUE(testutil::waitFor([&] { return testutil::exeOf(m_sleep->pid()) == path; }));
    return path;
  }
  unsigned long long SleepPid() const { return static_cast<unsigned long long>(m_sleep->pid()); }
  std::string file(char const* name) const { return dir() + "/" + name; }

  void Configure(CUseScanner& s) const {
    s.m_strCacheDir = String((m_tmp.path() + "/").c_str());
    s.SetExploiter(String("x"));
  }
  void WriteSignatures(std::list<CUseSignature> const& sigs) const {
    CUseScanner w;
    w.m_lstSignatures = sigs;
    Write("signatures.dat", [&](CUseSerializer& ser) { return w.SerializeSignatures(ser, true); });
  }
  void WriteThreshold(char const* text) const {
    Write("threshold.dat", [&](CUseSerializer& ser) {
      ser << String(text);
      return eUseOk;
    });
  }
  void WriteUsage(Usage const& usage) const {
    CUseScanner w;
    w.m_mapUsage = usage;
    Write("usage.dat", [&](CUseSerializer& ser) { return w.SerializeUsage(ser, true); });
  }
  Usage ReadUsage() const {
    CUseScanner r;
    CUseSerializer ser;
    EXPECT_EQ(ser.Open(file("usage.dat").c_str(), "rb"), eUseOk);
    EXPECT_EQ(r.SerializeUsage(ser, false), eUseOk);
    return r.m_mapUsage;
  }

 private:
  template <typename F>
  void Write(char const* name, F body) const {
    CUseSerializer ser;
    ASSERT_EQ(ser.Open(file(name).c_str(), "wb"), eUseOk);
    ASSERT_EQ(body(ser), eUseOk);
    ASSERT_EQ(ser.Close(), eUseOk);
  }

  testutil::TempDir m_tmp;
  std::unique_ptr<testutil::ChildProcess> m_sleep;
};

// The guids the snapshot's matching walk yields for one entry.
std::vector<std::string> Walk(CUseScanner& s, CUseProcInfo& e) {
  std::vector<std::string> guids;
  for (auto it = s.m_lstSignatures.cbegin(); it != s.m_lstSignatures.cend(); ++it) {
    String guid = s.FindSignature(e, it);
    if (guid.length() == 0) {
      EXPECT_TRUE(it == s.m_lstSignatures.cend());
      break;
    }
    EXPECT_EQ(it->m_strGuid.compareTo(guid, 0), 0);  // left on the match
    guids.push_back(static_cast<char const*>(guid));
  }
  return guids;
}

CUseProcInfo Entry(std::string const& path, unsigned long long size) {
  CUseProcInfo e;
  e.m_strPath = String(path.c_str());
  e.m_nSize = size;
  return e;
}

TEST(Snapshot, FindSignatureTestsEverySignatureInListOrder) {
  CUseScanner s;
  s.m_lstSignatures = {Sig(eSigExecutable, "/a", "g0"),    Sig(eSigClassName, "/a", "g1"),
                       Sig(eSigJarFile, "/a", "g2", 5),    Sig(eSigExecutable, "/b", "g3"),
                       Sig(eSigExecutable, "/a", "g4", 7), Sig(eSigNone, "/a", "g5"),
                       Sig(eSigJarFile, "/a", "g6")};
  struct {
    char const* path;
    unsigned long long size;
    std::vector<std::string> guids;
  } const cases[] = {
      {"/a", 5, {"g0", "g2", "g6"}},
      {"/a", 7, {"g0", "g4", "g6"}},
      {"/a", 9, {"g0", "g6"}},
      {"/b", 1, {"g3"}},
      {"/c", 0, {}},
      {"/A", 5, {}},
      {"/a/", 5, {}},
      {"a", 5, {}},
  };
  CUseSignatureIndex index(s.m_lstSignatures);
  for (auto const& c : cases) {
    CUseProcInfo e = Entry(c.path, c.size);
    s.m_pSignatureIndex = nullptr;
    EXPECT_EQ(Walk(s, e), c.guids) << c.path << " " << c.size;
    s.m_pSignatureIndex = &index;
    EXPECT_EQ(Walk(s, e), c.guids) << c.path << " " << c.size << " indexed";
  }
  s.m_pSignatureIndex = nullptr;
}

TEST(Snapshot, SignatureIndexGivesWhatTheWalkGives) {
  std::mt19937 rng(7);
  char const* names[] = {"/a", "/b", "/c", "/usr/bin/x"};
  for (int round = 0; round < 200; ++round) {
    CUseScanner s;
    int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      s.m_lstSignatures.push_back(Sig(static_cast<eSigType>(rng() % 4), names[rng() % 4],
                                      "g" + std::to_string(i), rng() % 3));
    }
    CUseSignatureIndex index(s.m_lstSignatures);
    for (char const* name : names) {
      for (unsigned long long size = 0; size < 3; ++size) {
        CUseProcInfo e = Entry(name, size);
        s.m_pSignatureIndex = nullptr;
        std::vector<std::string> walked = Walk(s, e);
        s.m_pSignatureIndex = &index;
        EXPECT_EQ(Walk(s, e), walked);
        // From any starting point, too.
        for (auto from = s.m_lstSignatures.cbegin(); from != s.m_lstSignatures.cend(); ++from) {
          auto a = from, b = from;
          s.m_pSignatureIndex = nullptr;
          String ga = s.FindSignature(e, a);
          s.m_pSignatureIndex = &index;
          String gb = s.FindSignature(e, b);
          EXPECT_TRUE(a == b);
          EXPECT_EQ(ga.compareTo(gb, 0), 0);
        }
      }
    }
    s.m_pSignatureIndex = nullptr;
  }
}

int Count(TraceCapture const& t, std::string const& prefix) { return t.countPrefix(prefix); }

// The number after `prefix` in the first trace line that starts with it.
long long NumberAfter(TraceCapture const& t, std::string const& prefix) {
  for (auto const& l : t.lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) return std::atoll(l.c_str() + prefix.size());
  }
  return -1;
}

char const kSnap[] = "MAX CUseScanner::ProcessSnapshot: ";

// One paced run over the real /proc: every loop step is one iteration().
TEST(Snapshot, PacesEveryLoopStepBetweenOneStartAndOneEnd) {
  Cache cache;
  std::string sleep = cache.StartSleep();
  cache.WriteSignatures({Sig(eSigExecutable, sleep, "g-1"), Sig(eSigExecutable, sleep, "g-2")});
  cache.WriteThreshold("");
  cache.WriteUsage({{Key(4000000000ull, "g-old", "u", "/gone"), {10, 20}}});
  CUseScanner s;
  cache.Configure(s);
  TraceCapture trace;
  ASSERT_EQ(s.ProcessSnapshot(), eUseOk);

  CpuThreshold::Counts const& c = s.m_cpuThreshold.counts();
  EXPECT_EQ(c.initializations, 1u);
  EXPECT_EQ(c.starts, 1u);
  EXPECT_EQ(c.ends, 1u);
  long long listed = NumberAfter(trace, std::string(kSnap) + "There are ");
  long long ended = NumberAfter(trace, std::string(kSnap) + "Count of ended processes=");
  int entries = Count(trace, "MAX CUseProcessScaner::GetProcesses: directory ");
  ASSERT_GT(listed, 0);
  EXPECT_EQ(ended, 1);
  unsigned long long searched = s.m_mapUsage.size() + static_cast<unsigned long long>(ended);
  EXPECT_EQ(c.iterations, entries + 3 * listed + searched + ended);
  EXPECT_TRUE(trace.has("MAX CUseScanner::ApplyCpuThreshold: applying cpuThreshold: "));

  Usage stored = cache.ReadUsage();
  ASSERT_EQ(stored.size(), 2u);  // one record per matching signature
  for (auto const& r : stored) {
    EXPECT_EQ(r.first.m_nPid, cache.SleepPid());
    EXPECT_STREQ(static_cast<char const*>(r.first.m_strUser), SelfUser().c_str());
    EXPECT_STREQ(static_cast<char const*>(r.first.m_strPath), sleep.c_str());
    EXPECT_EQ(r.second.m_nStartTime, r.second.m_nEndTime);
  }
  EXPECT_FALSE(trace.has(std::string(kSnap) + "Usage file doesn't exist"));
  EXPECT_TRUE(testutil::exists(cache.file("usageend.dat")));
}

TEST(Snapshot, FailuresAndShortcutsMakeTheirPacingCalls) {
  struct {
    char const* name;
    bool threshold, signatures, noSignatures;
    std::string usage;  // bytes of usage.dat, or empty for none
    eUseResult rc;
    unsigned long long inits, starts, ends;
    char const* trace;
  } const cases[] = {
      {"no threshold", false, true, false, "", eUseOk, 0, 1, 1,
       "MID CUseScanner::ProcessSnapshot: Can't read cpu Threshold"},
      {"no signatures file", true, false, false, "", eUseCacheFileSignaturesDontExist, 1, 0, 0,
       "MID CUseScanner::LoadSignatures: Signatures file doesn't exist"},
      {"usage.dat version 2", true, true, false, testutil::hex("02 00 00 00 00"),
       eUseSerializeUnknownVersion, 1, 1, 0,
       "MID CUseScanner::ProcessSnapshot: Loading usage records failed "
       "code=eUseSerializeUnknownVersion"},
      {"no signatures", true, true, true, testutil::hex("01 00 00 00 00"), eUseOk, 1, 1, 1,
       "MAX CUseScanner::ProcessSnapshot: Signatures count=0"},
      {"no signatures, usage.dat version 2", true, true, true, testutil::hex("02 00 00 00 00"),
       eUseSerializeUnknownVersion, 1, 1, 0,
       "MID CUseScanner::ProcessSnapshot: Loading usage records failed "
       "code=eUseSerializeUnknownVersion"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    Cache cache;
    if (k.threshold) cache.WriteThreshold("50");
    if (k.signatures) {
      cache.WriteSignatures(k.noSignatures
                                ? std::list<CUseSignature>{}
                                : std::list<CUseSignature>{Sig(eSigExecutable, "/x", "g")});
    }
    if (!k.usage.empty()) testutil::writeFile(cache.file("usage.dat"), k.usage);
    CUseScanner s;
    cache.Configure(s);
    TraceCapture trace;
    EXPECT_EQ(s.ProcessSnapshot(), k.rc);
    CpuThreshold::Counts const& c = s.m_cpuThreshold.counts();
    EXPECT_EQ(c.initializations, k.inits);
    EXPECT_EQ(c.starts, k.starts);
    EXPECT_EQ(c.ends, k.ends);
    EXPECT_TRUE(trace.has(k.trace));
    if (k.noSignatures || k.rc != eUseOk) {
      // /proc is not read and the usage file stays as it was.
      EXPECT_EQ(c.iterations, 0u);
      EXPECT_EQ(Count(trace, "entry CUseProcessScaner::GetProcesses"), 0);
      EXPECT_EQ(testutil::readFile(cache.file("usage.dat")), k.usage);
    }
    EXPECT_FALSE(testutil::exists(cache.file("usageend.dat")));
  }
}

// A record of a process whose exec runtally-watch heard opens at that exec,
// once: the opening names the process by its start, so a pid given out again
// takes nothing, and one taken is noted so that no later snapshot takes it.
TEST(Snapshot, ARecordOpensAtTheExecTheWatcherHeardOnce) {
  std::string user = SelfUser();
  Cache cache;
  std::string self = cache.StartSleep();
  auto pid = cache.SleepPid();
  cache.WriteSignatures({Sig(eSigExecutable, self, "g")});
  cache.WriteThreshold("");
  unsigned long long process = ProcessStart("/proc", static_cast<int>(pid));
  ASSERT_NE(process, 0u);
  CUseUsageKey key = Key(pid, "g", user, self);
  struct {
    char const* what;
    unsigned long long process;
    unsigned long long start;
  } const cases[] = {
      {"the process it names", process, 90},
      {"an earlier process of the pid", process - 1, 100},
  };
  for (auto const& c : cases) {
    std::remove(cache.file("usage.dat").c_str());
    std::remove(cache.file("usagestart.dat").c_str());
    int dir = open(cache.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(AppendOpenings(dir, {{key, 90, c.process, false}}));
    CUseScanner s;
    cache.Configure(s);
    s.m_pfnClock = [] { return 100LL; };
    ASSERT_EQ(s.ProcessSnapshot(), eUseOk);
    EXPECT_EQ(cache.ReadUsage()[key].m_nStartTime, c.start) << c.what;
    // The record ended and was reported: it opens again at the snapshot's time.
    std::remove(cache.file("usage.dat").c_str());
    CUseScanner again;
    cache.Configure(again);
    again.m_pfnClock = [] { return 104LL; };
    ASSERT_EQ(again.ProcessSnapshot(), eUseOk);
    EXPECT_EQ(cache.ReadUsage()[key].m_nStartTime, 104u) << c.what;
    close(dir);
  }
}

TEST(Snapshot, StoredRecordsContinueAndEndByTheRunsTimeStamp) {
  std::string user = SelfUser();
  // A record whose end is this run's time stamp is not ended; the run's stamp
  // is read from its trace, and the run is repeated if the second turned.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Cache cache;
    std::string self = cache.StartSleep();
    auto pid = cache.SleepPid();
    cache.WriteSignatures({Sig(eSigExecutable, self, "g")});
    cache.WriteThreshold("");
    auto now = static_cast<unsigned long long>(time(nullptr));
    CUseUsageKey same = Key(pid, "g", user, self);  // a pid reused by the same program
    CUseUsageKey seenNow = Key(4000000001ull, "g", user, self);
    CUseUsageKey gone = Key(4000000002ull, "g", user, self);
    cache.WriteUsage({{same, {100, 200}}, {seenNow, {150, now}}, {gone, {100, 300}}});
    CUseScanner s;
    cache.Configure(s);
    TraceCapture trace;
    ASSERT_EQ(s.ProcessSnapshot(), eUseOk);
    long long stamp = NumberAfter(trace, "MID CUseScanner::GetTimeStamp: time ");
    if (stamp != static_cast<long long>(now)) continue;

    Usage stored = cache.ReadUsage();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[same].m_nStartTime, 100u);
    EXPECT_EQ(stored[same].m_nEndTime, now);
    EXPECT_EQ(stored[seenNow].m_nStartTime, 150u);
    EXPECT_EQ(stored.count(gone), 0u);
    // The ended entry: version, key, timestamps, as the report reads it.
    CUseScanner r;
    CUseSerializer ser;
    ASSERT_EQ(ser.Open(cache.file("usageend.dat").c_str(), "rb"), eUseOk);
    CUseUsageKey key;
    CUseUsageTimestamps ts;
    ASSERT_EQ(r.SerializeUsageEnd(ser, key, ts, false), eUseOk);
    EXPECT_FALSE(key < gone || gone < key);
    EXPECT_EQ(ts.m_nStartTime, 100u);
    EXPECT_EQ(ts.m_nEndTime, 300u);
    EXPECT_TRUE(ser.Eof());
    return;
  }
  FAIL() << "no run kept to one second";
}

TEST(Snapshot, DamagedUsageFileIsReplacedByThisRunsRecords) {
  Cache cache;
  std::string sleep = cache.StartSleep();
  cache.WriteSignatures({Sig(eSigExecutable, sleep, "g")});
  testutil::writeFile(cache.file("usage.dat"), testutil::hex("01 00 00 00 03 01 00"));
  CUseScanner s;
  cache.Configure(s);
  TraceCapture trace;
  ASSERT_EQ(s.ProcessSnapshot(), eUseOk);
  EXPECT_TRUE(trace.has(
      "MIN CUseScanner::SerializeUsage: Warning! Corrupted usage.dat file, discarding all use "
      "records"));
  Usage stored = cache.ReadUsage();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first.m_nPid, cache.SleepPid());
  EXPECT_FALSE(testutil::exists(cache.file("usageend.dat")));
}

}  // namespace
