// Every file operation of every mode failed in turn, in process: the Nth
// call of a run fails with EIO or ENOSPC, once or from then on (a disk that
// dies or fills at call N), or with EINTR. After each faulted run the cache
// is repaired and read back, and two fault-free reports follow. One test per
// family of invariants, each over every fault point of the sweep, which runs
// once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "FaultFileOps.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "UseCache.h"
#include "UseLogger.h"
#include "UseScanner.h"

namespace {

using fixtures::Record;

std::wstring Wide(std::string const& s) { return String(s.c_str()).wide(); }
std::string Narrow(std::wstring const& s) { return static_cast<char const*>(String(s)); }
std::string const& User() {
  static std::string const user = getpwuid(geteuid())->pw_name;
  return user;
}

long long FixedClock() { return 1000; }

enum Output { kNone, kFile, kZip, kStdout };

struct Scenario {
  char const* name;
  eUseMode mode;
  Output output;
  // Leftovers of an interrupted run, on top of the common state.
  enum Leftover {
    kClean,
    kSnapshotAppending,
    kSnapshotStoring,
    kReportCommitting,
    kReportCommitted
  } leftover;
};

Scenario const kScenarios[] = {
    {"setup", eUseModeSetup, kNone, Scenario::kClean},
    {"snapshot", eUseModeSnapshot, kNone, Scenario::kClean},
    {"report to a file", eUseModeReport, kFile, Scenario::kClean},
    {"report -zip", eUseModeReport, kZip, Scenario::kClean},
    {"report to standard output", eUseModeReport, kStdout, Scenario::kClean},
    {"clean", eUseModeClean, kNone, Scenario::kClean},
    {"clean after a snapshot stopped storing", eUseModeClean, kNone, Scenario::kSnapshotStoring},
    {"snapshot after a snapshot stopped appending", eUseModeSnapshot, kNone,
     Scenario::kSnapshotAppending},
    {"report after a snapshot stopped appending", eUseModeReport, kFile,
     Scenario::kSnapshotAppending},
    {"snapshot after a snapshot stopped storing", eUseModeSnapshot, kNone,
     Scenario::kSnapshotStoring},
    {"report after a report stopped committing", eUseModeReport, kFile,
     Scenario::kReportCommitting},
    {"snapshot after a report committed", eUseModeSnapshot, kNone, Scenario::kReportCommitted},
};

// What the invariants found at one fault point; empty lists where they hold.
struct Point {
  std::string where;  // scenario, call, operation, errno, once or from then on
  std::vector<std::string> loads, both, lost, twice, failure, pileUp, retried;
};

std::string Gunzip(std::string const& path) {
  std::string out;
  if (gzFile f = gzopen(path.c_str(), "rb")) {
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
  }
  return out;
}

class SweepRunner {
 public:
  SweepRunner() : m_tmp(FastTemp()), m_base(m_tmp->path() + "/cache") {
    m_exeA = m_proc.makeFile("tool-a", 100);
    m_exeB = m_proc.makeFile("tool-b", 200);
    std::string status = testutil::FakeProc::status(1, geteuid());
    m_proc.addProcess("10", m_exeA, status.c_str());  // still running
    m_proc.addProcess("13", m_exeB, status.c_str());  // new
    testutil::writeFile(Config(),
                        "<?xml version=\"1.0\"?>\n<UseSignatures cpuThreshold=\"50\">\n"
                        "<UseSignature guid=\"g1\"><Executable name=\"" +
                            m_exeA +
                            "\"/></UseSignature>\n"
                            "</UseSignatures>\n");
  }

  std::vector<Point> Run() {
    std::vector<Point> points;
    for (Scenario const& s : kScenarios) {
      Seed(s);
      std::vector<std::string> calls;
      {
        testutil::FaultFileOps counter;
        EXPECT_EQ(RunMode(s, 0, &m_referenceDoc), eUseOk) << s.name;
        calls = counter.History();
      }
      m_reference = Recovered();
      EXPECT_GT(calls.size(), 5u) << s.name;
      for (size_t call = 1; call <= calls.size(); ++call) {
        for (int err : {EIO, ENOSPC}) {
          for (bool sticky : {false, true}) points.push_back(At(s, call, err, sticky));
        }
        points.push_back(Interrupted(s, call, calls[call - 1]));
      }
    }
    return points;
  }

 private:
  static testutil::TempDir* FastTemp() {
    // Syncs are skipped in the sweep, but a memory file system keeps the
    // thousands of small files quick too.
    char const* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    auto* tmp = new testutil::TempDir();
    if (old) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    return tmp;
  }

  std::string Dir() const { return m_base + "/x"; }
  std::string File(std::string const& name) const { return Dir() + "/" + name; }
  std::string Config() const { return m_tmp->file("config.xml"); }
  std::string Out(int n) const { return m_tmp->file("report" + std::to_string(n) + ".xml"); }

  Record Rec(unsigned long long pid, char const* guid, std::string const& path,
             unsigned long long start, unsigned long long end) const {
    return {pid, Wide(guid), Wide(User()), Wide(path), start, end};
  }

  // The state every scenario starts from: an open record whose process
  // runs on, two whose processes are gone, one of a signature no longer
  // configured, and an ended record waiting for the report.
  void Seed(Scenario const& s) {
    testutil::removeTree(m_base);
    mkdir(m_base.c_str(), 0755);
    mkdir(Dir().c_str(), 0755);
    for (int n = 0; n < 3; ++n) unlink(Out(n).c_str());
    testutil::writeFile(File("signatures.dat"),
                        fixtures::SignaturesFile({{L"g1", Wide(m_exeA)}, {L"g2", Wide(m_exeB)}}));
    testutil::writeFile(File("threshold.dat"), fixtures::Str(L"25"));
    std::vector<Record> open = {Rec(10, "g1", m_exeA, 100, 500), Rec(11, "g1", m_exeA, 100, 400),
                                Rec(12, "g2", m_exeB, 200, 450), Rec(20, "g9", "/old", 100, 300)};
    std::vector<Record> ended = {Rec(5, "g1", m_exeA, 50, 60)};
    std::string endedBytes = fixtures::EndedFile(ended);
    std::string const marker = std::string(1, '\0') + fixtures::Be(endedBytes.size(), 8);
    Record extra = Rec(11, "g1", m_exeA, 100, 400);
    switch (s.leftover) {
      case Scenario::kClean:
        break;
      case Scenario::kSnapshotAppending:  // one whole append and half of the next
        testutil::writeFile(File("usage.dat.tmp.00c0ffee"), marker);
        endedBytes += fixtures::EndedFile({extra}) + fixtures::EndedFile({open[2]}).substr(0, 40);
        break;
      case Scenario::kSnapshotStoring:  // appends complete, usage.dat not yet replaced
        testutil::writeFile(File("usage.dat.tmp.00c0ffee"), fixtures::UsageFile(open).substr(0, 9));
        endedBytes += fixtures::EndedFile({extra});
        break;
      case Scenario::kReportCommitted:  // all but the removal of the paired name
        testutil::writeFile(File("usageend.dat.tmp.00c0ffee"), endedBytes);
        endedBytes.clear();
        break;
      case Scenario::kReportCommitting: {  // renamed usageend.dat, usage.dat not yet replaced
        std::vector<Record> advanced = {Rec(10, "g1", m_exeA, 500, 500),
                                        Rec(11, "g1", m_exeA, 400, 400),
                                        Rec(12, "g2", m_exeB, 450, 450)};
        testutil::writeFile(File("usage.dat.tmp.00c0ffee"), fixtures::UsageFile(advanced));
        testutil::writeFile(File("usageend.dat.tmp.00c0ffee"), endedBytes);
        endedBytes.clear();
        break;
      }
    }
    testutil::writeFile(File("usage.dat"), fixtures::UsageFile(open));
    if (!endedBytes.empty()) testutil::writeFile(File("usageend.dat"), endedBytes);
    m_baseline = Recovered();
  }

  // A run of the mode in process; `n` numbers the report's output.
  eUseResult RunMode(Scenario const& s, int n, std::string* doc = nullptr) {
    CUseScanner scanner;
    scanner.m_strCacheDir = String((m_base + "/").c_str());
    scanner.SetExploiter(String("x"));
    scanner.SetMode(s.mode);
    scanner.m_strProcRoot = m_proc.root();
    scanner.m_pfnClock = FixedClock;
    if (s.mode == eUseModeSetup) scanner.SetFilePath(String(Config().c_str()));
    if (s.output == kFile || s.output == kZip) scanner.SetFilePath(String(Out(n).c_str()));
    scanner.m_bZip = s.output == kZip;
    eUseResult rc;
    if (s.output == kStdout) {
      testutil::StdoutToFile redirect(Out(n));
      rc = scanner.Process();
    } else {
      rc = scanner.Process();
    }
    if (doc != nullptr) *doc = s.output == kZip ? Gunzip(Out(n)) : testutil::readFile(Out(n));
    return rc;
  }

  // The cache as the next run sees it, after its repair; problems noted.
  cachecheck::Cache Recovered() {
    CUseScanner scanner;
    scanner.m_strCacheDir = String((m_base + "/").c_str());
    scanner.SetExploiter(String("x"));
    eUseResult rc = eUseOk;
    if (testutil::exists(Dir())) {
      CUseCache cache(scanner.CacheRun());
      CUseLogger log(__LINE__, __FILE__, "Recovered");
      rc = cache.BeginRun(log);
    }
    cachecheck::Cache c = cachecheck::Load(m_base, "x");
    if (rc != eUseOk) c.problems += std::string("repair failed: ") + GetResultTextCode(rc) + "; ";
    return c;
  }

  Point At(Scenario const& s, long long call, int err, bool sticky) {
    Seed(s);
    Point p;
    std::string doc;
    eUseResult rc;
    std::string op;
    bool saidWhy = false;
    {
      testutil::TraceCapture capture;
      testutil::FaultFileOps faults;
      faults.FailAt(call, err, sticky);
      rc = RunMode(s, 0, &doc);
      if (call <= faults.Calls()) op = faults.History()[static_cast<size_t>(call - 1)];
      saidWhy = !capture.texts("MID").empty();
    }
    p.where = std::string(s.name) + ", call " + std::to_string(call) + " (" + op + ") " +
              (err == EIO ? "EIO" : "ENOSPC") + (sticky ? " from then on" : " once") + ": " +
              GetResultTextCode(rc);
    if (rc != eUseOk && !saidWhy) p.failure.push_back("failed without a reason");

    cachecheck::Cache after = Recovered();
    if (!after.problems.empty()) p.loads.push_back(after.problems);
    std::set<cachecheck::Key> open;
    for (Record const& r : after.usage) open.insert(KeyOf(r));
    for (Record const& r : after.ended) {
      if (open.count(KeyOf(r))) p.both.push_back("pid " + std::to_string(r.pid));
    }
    if (s.mode == eUseModeSetup || s.mode == eUseModeClean) {
      CheckSetupOrClean(s, rc, after, p);
      return p;
    }
    // What reached a reader: the faulted run's document only if it
    // succeeded, then two fault-free reports.
    std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
    if (s.mode == eUseModeReport && rc == eUseOk) {
      cachecheck::Merge(delivered, cachecheck::Delivered(doc, 0));
    }
    Scenario follow = {"follow-up", eUseModeReport, kFile, Scenario::kClean};
    for (int n = 1; n <= 2; ++n) {
      std::string next;
      eUseResult frc = RunMode(follow, n, &next);
      if (frc != eUseOk) p.lost.push_back(std::string("report failed: ") + GetResultTextCode(frc));
      cachecheck::Merge(delivered, cachecheck::Delivered(next, n));
    }
    for (std::string const& problem : cachecheck::Chains(delivered)) p.twice.push_back(problem);
    CheckNothingLost(delivered, p);
    if (!cachecheck::Temporaries(Dir()).empty()) {
      for (auto const& t : cachecheck::Temporaries(Dir())) p.pileUp.push_back(t);
    }
    return p;
  }

  // A call interrupted by a signal, whichever it is, is made again (an
  // interrupted close has closed the descriptor): the run goes as if nothing
  // had happened.
  Point Interrupted(Scenario const& s, long long call, std::string const& op) {
    Seed(s);
    Point p;
    p.where = std::string(s.name) + ", call " + std::to_string(call) + " (" + op + ") EINTR";
    std::string doc;
    eUseResult rc;
    {
      testutil::FaultFileOps faults;
      faults.FailFirstAt(call, op, EINTR);
      rc = RunMode(s, 0, &doc);
    }
    cachecheck::Cache after = Recovered();
    if (rc != eUseOk) p.retried.push_back(std::string("failed: ") + GetResultTextCode(rc));
    if (doc != m_referenceDoc) p.retried.push_back("another document");
    if (!(after.usage == m_reference.usage) || !(after.ended == m_reference.ended)) {
      p.retried.push_back("another cache");
    }
    return p;
  }

  static cachecheck::Key KeyOf(Record const& r) {
    return cachecheck::Key(std::to_string(r.pid), Narrow(r.guid), Narrow(r.user), Narrow(r.path));
  }

  // Every record there was before the run is delivered from where it was.
  void CheckNothingLost(std::map<cachecheck::Key, std::vector<cachecheck::Interval>> const& got,
                        Point& p) const {
    auto from = [&](Record const& r, bool ended) {
      auto it = got.find(KeyOf(r));
      bool found = false;
      if (it != got.end()) {
        for (auto const& i : it->second) {
          found = found || (static_cast<unsigned long long>(i.start) == r.start &&
                            (!ended || static_cast<unsigned long long>(i.end) == r.end));
        }
      }
      if (!found)
        p.lost.push_back("pid " + std::to_string(r.pid) + " from " + std::to_string(r.start));
    };
    for (Record const& r : m_baseline.usage) from(r, false);
    for (Record const& r : m_baseline.ended) from(r, true);
  }

  void CheckSetupOrClean(Scenario const& s, eUseResult rc, cachecheck::Cache const& after,
                         Point& p) const {
    // Setup leaves the records alone; clean removes what it can (a failed
    // one has still tried every file), and all of it when it succeeds.
    bool gone = s.mode == eUseModeClean && rc == eUseOk;
    if (gone && (!after.usage.empty() || !after.ended.empty()))
      p.lost.push_back("clean kept records");
    if (s.mode == eUseModeSetup && (after.usage.size() != m_baseline.usage.size() ||
                                    after.ended.size() != m_baseline.ended.size())) {
      p.lost.push_back("records changed");
    }
    if (gone && !testutil::Entries(Dir()).empty()) {
      for (auto const& name : testutil::Entries(Dir())) p.pileUp.push_back(name);
    }
    if (s.mode == eUseModeSetup && rc == eUseOk) {
      std::string sigs = testutil::readFile(File("signatures.dat"));
      if (sigs.find(fixtures::Str(Wide(m_exeA))) == std::string::npos)
        p.lost.push_back("setup stored nothing");
    }
    if (!cachecheck::Temporaries(Dir()).empty() && s.mode == eUseModeSetup && rc == eUseOk) {
      p.pileUp.push_back("temporary after a setup that succeeded");
    }
  }

  testutil::FakeProc m_proc;
  std::unique_ptr<testutil::TempDir> m_tmp;
  std::string m_base, m_exeA, m_exeB;
  cachecheck::Cache m_baseline;
  // The scenario's fault-free run: its document and the cache after it.
  std::string m_referenceDoc;
  cachecheck::Cache m_reference;
};

std::vector<Point> const& Sweep() {
  static std::vector<Point> const points = SweepRunner().Run();
  return points;
}

void ExpectNone(std::vector<std::string> Point::*family) {
  int bad = 0;
  for (Point const& p : Sweep()) {
    if ((p.*family).empty()) continue;
    if (++bad > 20) continue;  // enough to see the pattern
    std::string all;
    for (auto const& problem : p.*family) all += "\n  " + problem;
    ADD_FAILURE() << p.where << all;
  }
  EXPECT_EQ(bad, 0) << "of " << Sweep().size() << " fault points";
}

TEST(FaultSweep, EveryCacheFileLoadsAfterTheRepair) { ExpectNone(&Point::loads); }
TEST(FaultSweep, NoRecordIsInBothFiles) { ExpectNone(&Point::both); }
TEST(FaultSweep, EveryRecordStaysOrWasDelivered) { ExpectNone(&Point::lost); }
TEST(FaultSweep, LaterReportsDeliverEveryIntervalOnce) { ExpectNone(&Point::twice); }
TEST(FaultSweep, AFailedRunSaysWhy) { ExpectNone(&Point::failure); }
TEST(FaultSweep, TemporariesDoNotPileUp) { ExpectNone(&Point::pileUp); }
TEST(FaultSweep, InterruptedCallsAreMadeAgain) { ExpectNone(&Point::retried); }

}  // namespace
