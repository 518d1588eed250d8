// "runtally snapshot" through the built program, on processes the tests start
// (copies of system programs under unique paths, a real JVM) and on cache
// files made to fail in the ways a host can make them fail.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseResult.h"
#include "UseScanner.h"
#include "UseSerializer.h"

namespace {

using testutil::ChildProcess;
using testutil::readFile;
using testutil::writeFile;
using Usage = std::map<CUseUsageKey, CUseUsageTimestamps>;
using Ended = std::vector<std::pair<CUseUsageKey, CUseUsageTimestamps>>;

// Copies the characters into a std::string, so the assertions compare text and print it when they
// fail.
std::string N(String const& s) { return static_cast<char const*>(s); }

std::string User() { return getpwuid(geteuid())->pw_name; }

// Follows links. A file that cannot be examined gives -1, which no real size can equal.
long long FileSize(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The middle of the one-line error a failed snapshot prints: the result's text code, then its
// number as the exit status. Tests put "runtally: snapshot failed: " before it and the last trace
// message after it.
std::string ExitLine(eUseResult rc) {
  return std::string(GetResultTextCode(rc)) + " (exit " + std::to_string(GetResultIntCode(rc)) +
         ")";
}

// Builds the key of a made-up record; the user is always "u". Callers that want a process which is
// surely gone pass pids such as 4000000000, far above the largest pid Linux hands out (4194304),
// so a live process can't match by chance.
CUseUsageKey Key(unsigned long long pid, std::string const& guid, std::string const& path) {
  CUseUsageKey k;
  k.m_nPid = pid;
  k.m_strGuid = String(guid.c_str());
  k.m_strUser = String("u");
  k.m_strPath = String(path.c_str());
  return k;
}

// One signature for Setup, which pastes these strings into the XML without escaping. A quote, an
// ampersand or an angle bracket in a path would break the configuration.
struct SigXml {
  std::string guid;
  std::string element;  // Executable, JarFile or ClassName
  std::string name;
  std::string size;  // empty: no size attribute
};

// Each test sets up cache "x", runs the built program on it, then reads the cache files back in
// this process with CUseScanner and CUseSerializer. The members are public because the captureless
// lambdas in FailingStepsLeaveTheCacheAlone reach them through a SnapshotE2E&, which protected
// access would not allow from the classes TEST_F derives.
class SnapshotE2E : public ::testing::Test {
 public:
  std::string Dir() const { return m_rt.cacheDir("x"); }
  std::string File(char const* name) const { return Dir() + "/" + name; }
  // The copy's path belongs to this test alone, so a signature for it can't match a sleep or bash
  // the host happens to be running.
  std::string Program(char const* from, std::string const& name) const {
    return testutil::copyProgram(from, m_rt.dir() + "/" + name);
  }

  // Writes one UseSignature per entry and runs "setup" on it. rootAttrs is glued to the tag name,
  // so it has to start with a space, as in ` cpuThreshold="30%"`. Tests call this again on the
  // same id to change the signatures. The ASSERT leaves only this helper; the calling test goes on
  // after a failure.
  void Setup(std::vector<SigXml> const& sigs, std::string const& rootAttrs = "") {
    std::string xml = "<?xml version=\"1.0\"?>\n<UseSignatures" + rootAttrs + ">\n";
    for (auto const& s : sigs) {
      xml += "  <UseSignature guid=\"" + s.guid + "\"><" + s.element + " name=\"" + s.name + "\"" +
             (s.size.empty() ? "" : " size=\"" + s.size + "\"") + "/></UseSignature>\n";
    }
    xml += "</UseSignatures>\n";
    std::string cfg = m_rt.dir() + "/config.xml";
    writeFile(cfg, xml);
    testutil::RunResult r = m_rt.run({"setup", "-id", "x", "-i", cfg});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Clears the trace first, so that Traced() afterwards speaks of this run alone. That is what
  // gives the EXPECT_FALSE(Traced(...)) checks their meaning after an earlier snapshot.
  testutil::RunResult Snapshot() const {
    m_rt.clearTrace();
    return m_rt.run({"snapshot", "-id", "x"});
  }

  // A plain substring search over the whole trace. A caller that must pin the end of a value
  // includes the newline in the text.
  bool Traced(std::string const& text) const {
    return m_rt.trace().find(text) != std::string::npos;
  }

  // Loads usage.dat with the serializer in its reading direction (false). A file that can't be
  // opened is a test failure here, so even an expected empty result requires that the snapshot
  // left a readable usage.dat.
  Usage ReadUsage() const {
    CUseScanner r;
    CUseSerializer s;
    EXPECT_EQ(s.Open(File("usage.dat").c_str(), "rb"), eUseOk);
    EXPECT_EQ(r.SerializeUsage(s, false), eUseOk);
    return r.m_mapUsage;
  }

  // The records of one pid, in key order.
  std::vector<std::pair<CUseUsageKey, CUseUsageTimestamps>> RecordsOf(int pid) const {
    // One process can have several records, one for each guid that matched it.
    std::vector<std::pair<CUseUsageKey, CUseUsageTimestamps>> out;
    for (auto const& r : ReadUsage()) {
      if (r.first.m_nPid == static_cast<unsigned long long>(pid)) out.push_back(r);
    }
    return out;
  }

  // Returns the entries in file order, which is the order they were appended. The file has no
  // count up front, so reading goes on until Eof().
  Ended ReadEnded() const {
    Ended out;
    CUseScanner r;
    CUseSerializer s;
    // Unlike ReadUsage, a file that can't be opened counts as no ended records, since usageend.dat
    // need not exist until something has ended.
    if (s.Open(File("usageend.dat").c_str(), "rb") != eUseOk) return out;
    while (!s.Eof()) {
      CUseUsageKey k;
      CUseUsageTimestamps ts;
      EXPECT_EQ(r.SerializeUsageEnd(s, k, ts, false), eUseOk);
      out.emplace_back(k, ts);
    }
    return out;
  }

  // Replaces usage.dat with exactly these records. Close is checked as well, because the file has
  // to be complete before the program reads it.
  void WriteUsage(Usage const& usage) const {
    CUseScanner w;
    w.m_mapUsage = usage;
    CUseSerializer s;
    ASSERT_EQ(s.Open(File("usage.dat").c_str(), "wb"), eUseOk);
    ASSERT_EQ(w.SerializeUsage(s, true), eUseOk);
    ASSERT_EQ(s.Close(), eUseOk);
  }

  // SerializeUsageEnd both reads and writes through its arguments, so it needs modifiable objects.
  // Taking key and ts by value lets callers pass temporaries such as Key(1, "e", "/e").
  void AppendEnded(CUseUsageKey key, CUseUsageTimestamps ts, int times = 1) const {
    CUseScanner w;
    CUseSerializer s;
    ASSERT_EQ(s.Open(File("usageend.dat").c_str(), "ab"), eUseOk);
    for (int i = 0; i < times; ++i) ASSERT_EQ(w.SerializeUsageEnd(s, key, ts, true), eUseOk);
  }

  // Starts argv and waits until the process runs `exe`.
  ChildProcess& Start(std::vector<std::string> const& argv, std::string const& exe,
                      int seconds = 10) {
    // Held by pointer, so the reference returned here stays valid when a later Start makes the
    // vector grow.
    m_children.emplace_back(new ChildProcess(argv));
    ChildProcess& p = *m_children.back();
    // Between fork and exec the child still shows the test's own program. A snapshot taken then
    // would miss the signature, so the wait ends only when the executable is the expected one.
    EXPECT_TRUE(testutil::waitFor([&] { return testutil::exeOf(p.pid()) == exe; }, seconds))
        << argv[0];
    return p;
  }

  testutil::Runtally m_rt;
  // Declared after m_rt and so destroyed before it: the process objects go first, then the
  // directory holding the programs they run.
  std::vector<std::unique_ptr<ChildProcess>> m_children;
};

TEST_F(SnapshotE2E, RecordOpensExtendsAndEndsWithItsProcess) {
  std::string sleep = Program("/bin/sleep", "sleep-a");
  ChildProcess& p = Start({sleep, "60"}, sleep);
  Setup({{"g-sleep", "Executable", sleep, ""}});

  testutil::RunResult r = Snapshot();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty());
  EXPECT_TRUE(Traced("Usage file doesn't exist"));
  EXPECT_TRUE(Traced("Don't find in usage records list"));
  auto first = RecordsOf(p.pid());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(N(first[0].first.m_strGuid), "g-sleep");
  EXPECT_EQ(N(first[0].first.m_strUser), User());
  EXPECT_EQ(N(first[0].first.m_strPath), sleep);
  // A record seen for the first time covers no time yet: it starts and ends at the moment of the
  // snapshot.
  EXPECT_EQ(first[0].second.m_nStartTime, first[0].second.m_nEndTime);
  auto t1 = first[0].second.m_nEndTime;
  EXPECT_LE(static_cast<long long>(t1), static_cast<long long>(time(nullptr)));

  // Timestamps are whole seconds, so the pause must exceed one for the end time to grow. Seen at
  // 100.2, the process is next seen at 101.3 or later, and 100 becomes at least 101.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_FALSE(Traced("Don't find in usage records list"));
  auto second = RecordsOf(p.pid());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second.m_nStartTime, t1);
  EXPECT_GT(second[0].second.m_nEndTime, t1);
  EXPECT_FALSE(testutil::exists(File("usageend.dat")));

  // Taken before stop(), because the record is looked up by this pid once the process is gone.
  int pid = p.pid();
  p.stop();
  // A run in the same second as the last one that saw it would not end it.
  auto t2 = static_cast<long long>(second[0].second.m_nEndTime);
  ASSERT_TRUE(testutil::waitFor([&] { return time(nullptr) > t2; }));
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_TRUE(RecordsOf(pid).empty());
  Ended ended = ReadEnded();
  ASSERT_EQ(ended.size(), 1u);
  // Equality spelled with the key's operator<: neither key sorts before the other.
  EXPECT_FALSE(ended[0].first < second[0].first || second[0].first < ended[0].first);
  EXPECT_EQ(ended[0].second.m_nStartTime, t1);
  // The end is the last time a snapshot saw the process, not the time of the snapshot that found
  // it missing.
  EXPECT_EQ(ended[0].second.m_nEndTime, second[0].second.m_nEndTime);
  EXPECT_TRUE(Traced("Count of ended processes=1"));
}

// One process against five signatures. A size one byte off rules a signature out, a missing size
// accepts the file whatever its size, and a JarFile signature also matches a running executable
// with that path. The match is on the full path, so the name with "-other" added finds nothing.
TEST_F(SnapshotE2E, SizeMustAgreeAndEveryMatchingGuidGetsItsRecord) {
  std::string sleep = Program("/bin/sleep", "sleep-b");
  ChildProcess& p = Start({sleep, "60"}, sleep);
  long long size = FileSize(sleep);
  Setup({{"g-wrong-size", "Executable", sleep, std::to_string(size + 1)},
         {"g-any", "Executable", sleep, ""},
         {"g-exact", "Executable", sleep, std::to_string(size)},
         {"g-jar-type", "JarFile", sleep, ""},
         {"g-other", "Executable", sleep + "-other", ""}});
  ASSERT_EQ(Snapshot().status, 0);
  std::vector<std::string> guids;
  for (auto const& r : RecordsOf(p.pid())) guids.push_back(N(r.first.m_strGuid));
  EXPECT_EQ(guids, (std::vector<std::string>{"g-any", "g-exact", "g-jar-type"}));
}

// The process tree is bash, a forked bash, then sleep. The ":" after the sleep leaves the subshell
// more to do; without it bash could exec sleep in the subshell's place and there would be no fork
// to find. "wait" keeps the parent alive meanwhile.
TEST_F(SnapshotE2E, ChildRunningItsParentsProgramIsAFork) {
  std::string bash = Program("/bin/bash", "bash-fork");
  std::string sleep = Program("/bin/sleep", "sleep-fork");
  // The subshell is a forked bash; the sleep inside it is its own program.
  ChildProcess& parent = Start({bash, "-c", "(" + sleep + " 60; :) & wait"}, bash);
  int child = -1;
  // The subshell appears some time after the parent's exec, so the children are polled. The sleep
  // is then looked for under the subshell, which must be known first.
  ASSERT_TRUE(testutil::waitFor([&] {
    for (int pid : testutil::childrenOf(parent.pid())) {
      if (testutil::exeOf(pid) == bash) child = pid;
    }
    return child > 0;
  }));
  int grandchild = -1;
  ASSERT_TRUE(testutil::waitFor([&] {
    for (int pid : testutil::childrenOf(child)) {
      if (testutil::exeOf(pid) == sleep) grandchild = pid;
    }
    return grandchild > 0;
  }));
  Setup({{"g-bash", "Executable", bash, ""}, {"g-sleep", "Executable", sleep, ""}});
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_TRUE(Traced("Process " + std::to_string(child) + " marked as fork"));
  // A parent alone does not make a process a fork. The sleep runs a different program from the
  // bash above it, so it is metered in its own right.
  EXPECT_FALSE(Traced("Process " + std::to_string(grandchild) + " marked as fork"));
  ASSERT_EQ(RecordsOf(parent.pid()).size(), 1u);
  EXPECT_TRUE(RecordsOf(child).empty());
  ASSERT_EQ(RecordsOf(grandchild).size(), 1u);
  EXPECT_EQ(N(RecordsOf(grandchild)[0].first.m_strGuid), "g-sleep");
}

// A JVM running a class from a jar built here.
class JavaE2E : public SnapshotE2E {
 protected:
  // Skipping here also skips the test body. The Java program starts its child without arguments,
  // so the chain stops at two JVMs, and it sleeps for 120 seconds to outlast the 60-second waits
  // below.
  void SetUp() override {
    std::string const noJdk = testutil::NoJdk();
    if (!noJdk.empty()) GTEST_SKIP() << noJdk;
    m_jar = m_rt.dir() + "/app.jar";
    // With an argument, starts one child JVM on the same jar and class first.
    ASSERT_EQ(testutil::BuildJar(
                  m_rt.dir() + "/java",
                  "public class Main {\n"
                  "  public static void main(String[] a) throws Exception {\n"
                  "    if (a.length > 0) {\n"
                  "      String java = ProcessHandle.current().info().command().get();\n"
                  "      new ProcessBuilder(java, \"-Xmx32m\", \"-cp\", a[0], \"Main\").start();\n"
                  "    }\n"
                  "    Thread.sleep(120000);\n"
                  "  }\n"
                  "}\n",
                  m_jar),
              "");
    // Start compares this string with what exeOf reports, so it has to be the path of the real
    // executable and not a link to it.
    m_java = testutil::JavaExecutable();
  }

  // True once `pid` holds the jar open.
  bool HoldsJar(int pid) const {
    std::string fd = "/proc/" + std::to_string(pid) + "/fd";
    for (auto const& name : testutil::readdirOrder(fd)) {
      char buf[4096];
      // readlink adds no terminating zero, so the string is built from the returned length. A
      // descriptor closed since the listing gives -1 and is passed over.
      ssize_t n = readlink((fd + "/" + name).c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == m_jar) return true;
    }
    return false;
  }

  // Waits twice, because the executable is in place well before the JVM opens its jar, and a
  // snapshot in between would find a JVM without one. The extra arguments follow the class name
  // and so reach main().
  ChildProcess& StartJvm(std::vector<std::string> const& extra = {}) {
    std::vector<std::string> argv = {m_java, "-Xmx32m", "-cp", m_jar, "Main"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess& p = Start(argv, m_java, 60);
    EXPECT_TRUE(testutil::waitFor([&] { return HoldsJar(p.pid()); }, 60));
    return p;
  }

  std::string m_jar;
  std::string m_java;
};

TEST_F(JavaE2E, JarSignatureMetersTheJvmThatHoldsTheJar) {
  ChildProcess& jvm = StartJvm();
  Setup({{"g-jar", "JarFile", m_jar, ""}});
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_TRUE(Traced("JAVA process"));
  auto records = RecordsOf(jvm.pid());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(N(records[0].first.m_strGuid), "g-jar");
  // The record carries the jar's path, not that of the java executable running it.
  EXPECT_EQ(N(records[0].first.m_strPath), m_jar);
  EXPECT_EQ(N(records[0].first.m_strUser), User());
}

// A ClassName signature is enough to make the snapshot collect the jars of running JVMs, yet it
// yields no record. The second half replaces it with an Executable signature: the jar search is
// then skipped, while the JVM is still metered by its program.
TEST_F(JavaE2E, ClassSignatureListsJarsButNeverMatches) {
  ChildProcess& jvm = StartJvm();
  Setup({{"g-class", "ClassName", "Main", ""}});
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_TRUE(Traced("Add jar pid=" + std::to_string(jvm.pid()) + ", path=" + m_jar));
  EXPECT_TRUE(ReadUsage().empty());

  // Executables alone never look at maps or descriptors.
  Setup({{"g-java", "Executable", m_java, ""}});
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_FALSE(Traced("CheckJavaProcess"));
  EXPECT_EQ(RecordsOf(jvm.pid()).size(), 1u);
}

// The parent's last jar stands for it in the pid index: its child JVM is no
// fork, but the child's entry for the same jar is.
TEST_F(JavaE2E, ChildJvmIsMeteredButItsJarIsAFork) {
  // The jar's path as an argument is what makes this JVM start a child on the same jar.
  ChildProcess& parent = StartJvm({m_jar});
  int child = -1;
  ASSERT_TRUE(testutil::waitFor(
      [&] {
        for (int pid : testutil::childrenOf(parent.pid())) {
          // Both conditions are needed: right after exec the child already shows the java
          // executable but does not hold the jar yet, and the test is about its jar entry.
          if (testutil::exeOf(pid) == m_java && HoldsJar(pid)) child = pid;
        }
        return child > 0;
      },
      60));
  Setup({{"g-java", "Executable", m_java, ""}, {"g-jar", "JarFile", m_jar, ""}});
  ASSERT_EQ(Snapshot().status, 0);
  std::vector<std::string> parentGuids, childGuids;
  for (auto const& r : RecordsOf(parent.pid())) parentGuids.push_back(N(r.first.m_strGuid));
  for (auto const& r : RecordsOf(child)) childGuids.push_back(N(r.first.m_strGuid));
  // The order comes from the map's keys, not from the configuration, which lists g-java first.
  EXPECT_EQ(parentGuids, (std::vector<std::string>{"g-jar", "g-java"}));
  EXPECT_EQ(childGuids, (std::vector<std::string>{"g-java"}));
  EXPECT_TRUE(Traced("Process " + std::to_string(child) + " marked as fork"));
}

// The threshold is settled at setup and kept in threshold.dat. With key 20 and no attribute, 20 is
// applied; with key 20 and attribute 30%, the attribute wins; with neither, the value is empty.
TEST_F(SnapshotE2E, StoredThresholdIsWhatTheSnapshotApplies) {
  struct {
    char const* key;
    char const* attribute;
    char const* applied;
  } const cases[] = {{"20", nullptr, "20"}, {"20", "30%", "30%"}, {"", nullptr, ""}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.applied);
    m_rt.setKeys({{"runtally.cputhreshold", c.key}});
    Setup({{"g", "Executable", "/nonexistent/prog", ""}},
          c.attribute ? std::string(" cpuThreshold=\"") + c.attribute + "\"" : "");
    m_rt.setKeys({{"runtally.cputhreshold", "7"}});  // changing the key later does nothing
    ASSERT_EQ(Snapshot().status, 0);
    // The newline pins the end of the value: "20" can't pass for "200", and the empty case demands
    // that nothing follows the label.
    EXPECT_TRUE(Traced("applying cpuThreshold: " + std::string(c.applied) + "\n"));
    EXPECT_TRUE(Traced("Retrieved CPU threshold settings " + std::string(c.applied) + "\n"));
  }
  // Without the stored file the snapshot still succeeds; it reports the failed read and applies no
  // threshold.
  unlink(File("threshold.dat").c_str());
  ASSERT_EQ(Snapshot().status, 0);
  EXPECT_TRUE(Traced("Can't read cpu Threshold"));
  EXPECT_FALSE(Traced("applying cpuThreshold"));
}

// Each failing step ends the run and leaves the cache files as they were.
TEST_F(SnapshotE2E, FailingStepsLeaveTheCacheAlone) {
  struct Case {
    char const* name;
    // A plain function pointer, so the lambdas can't capture and get the fixture as their
    // argument.
    void (*spoil)(SnapshotE2E&);
    eUseResult rc;
    char const* trace;
  };
  Case const cases[] = {
      {"no signatures.dat", [](SnapshotE2E& t) { unlink(t.File("signatures.dat").c_str()); },
       eUseCacheFileSignaturesDontExist, "Signatures file doesn't exist"},
      {"usage.dat a link",
       [](SnapshotE2E& t) {
         // The link leads to the valid usage file just moved away, so the refusal is due to the
         // link and not to bad contents.
         std::string other = t.m_rt.dir() + "/elsewhere.dat";
         rename(t.File("usage.dat").c_str(), other.c_str());
         symlink(other.c_str(), t.File("usage.dat").c_str());
       },
       eUseSerializeUnableToOpenFile,
       "Opening usage file failed code=eUseSerializeUnableToOpenFile"},
      {"usage.dat version 2",
       [](SnapshotE2E& t) { writeFile(t.File("usage.dat"), testutil::hex("02 00 00 00 00")); },
       eUseSerializeUnknownVersion,
       "Loading usage records failed code=eUseSerializeUnknownVersion"},
      {"usageend.dat a directory",
       [](SnapshotE2E& t) { mkdir(t.File("usageend.dat").c_str(), 0755); },
       eUseSerializeUnableToOpenFile,
       "Opening ended usage file failed code=eUseSerializeUnableToOpenFile"},
  };
  std::string sleep = Program("/bin/sleep", "sleep-f");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Setup({{"g", "Executable", sleep, ""}});
    // Without the failure this record would move to usageend.dat. That makes an unchanged cache
    // proof that the run stopped before storing, and not merely that there was nothing to do.
    WriteUsage({{Key(4000000000ull, "g", sleep), {10, 20}}});  // would end now
    c.spoil(*this);
    // Maps names to contents, so a file that was added or removed shows up as well as one that was
    // changed.
    std::map<std::string, std::string> before;
    for (auto const& name : testutil::readdirOrder(Dir()))
      before[name] = readFile(Dir() + "/" + name);
    testutil::RunResult r = Snapshot();
    EXPECT_EQ(r.status, GetResultIntCode(c.rc));
    EXPECT_EQ(r.err, "runtally: snapshot failed: " + ExitLine(c.rc) + ": " + c.trace + "\n");
    std::map<std::string, std::string> after;
    for (auto const& name : testutil::readdirOrder(Dir()))
      after[name] = readFile(Dir() + "/" + name);
    EXPECT_EQ(after, before);
    // The next case starts from nothing, since a planted link or directory would otherwise spoil
    // its Setup.
    testutil::removeTree(Dir());
  }
  testutil::RunResult r = m_rt.run({"snapshot", "-id", "never-set-up"});
  EXPECT_EQ(r.status, GetResultIntCode(eUseCacheDirDontExist));
  EXPECT_EQ(r.err, "runtally: snapshot failed: " + ExitLine(eUseCacheDirDontExist) +
                       ": Cache directory doesn't exist\n");
}

// /proc that cannot be read: run as nobody in a mount namespace whose /proc is
// an empty directory only root may open.
TEST_F(SnapshotE2E, UnreadableProcEndsTheRunAndLeavesTheCacheAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers read their settings and run their leak check through /proc.
  GTEST_SKIP() << "a sanitized program cannot run without /proc";
#endif
  SKIP_UNLESS_ROOT("for a mount namespace and setpriv");
  // Root inside a container may still be denied a new mount namespace, so this tries one before
  // the test relies on it.
  if (system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "unshare -m is refused here";
  }
  Setup({{"g", "Executable", "/nonexistent/prog", ""}});
  // Were an unreadable /proc taken for a host without processes, this record would be ended. Its
  // survival shows that the two are told apart.
  WriteUsage({{Key(4000000000ull, "g", "/gone"), {10, 20}}});
  chmod(m_rt.dir().c_str(), 0755);  // nobody reads the settings and the cache
  std::string usage = readFile(File("usage.dat"));
  // The order matters: the mount needs root, and only then does setpriv drop to nobody, who can't
  // list a root-owned directory of mode 0700. Private propagation keeps the mount away from the
  // host's own /proc. The argument after the script becomes $0, the program to run.
  testutil::RunResult r = testutil::run(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o mode=0700 tmpfs /proc && exec setpriv --reuid=nobody --regid=nogroup "
       "--clear-groups \"$0\" snapshot -id x",
       testutil::runtallyBinary()},
      {{"RUNTALLY_CONFIG", m_rt.configPath()}});
  EXPECT_EQ(r.status, GetResultIntCode(eUseErrInternal));
  EXPECT_EQ(r.err, "runtally: snapshot failed: " + ExitLine(eUseErrInternal) +
                       ": Getting process failed code=eUseErrInternal\n");
  EXPECT_EQ(readFile(File("usage.dat")), usage);
  EXPECT_FALSE(testutil::exists(File("usageend.dat")));
}

// An ended record whose entry cannot be appended (the file size limit is
// below usageend.dat's size) stays open in usage.dat; the run succeeds.
TEST_F(SnapshotE2E, EndedRecordThatCannotBeAppendedStaysInUsage) {
  Setup({{"g", "Executable", "/nonexistent/prog", ""}});
  CUseUsageKey old = Key(4000000000ull, "g", "/gone");
  WriteUsage({{old, {10, 20}}});
  AppendEnded(Key(1, "e", "/e"), {1, 2}, 20);  // 20 entries of 67 bytes: over 1 KiB
  std::string ended = readFile(File("usageend.dat"));
  ASSERT_GT(ended.size(), 1024u);
  // sh counts "ulimit -f" in 512-byte blocks, so 2 means 1024 bytes. usageend.dat already has 20 *
  // 67 = 1340, so an append fails, while the small usage.dat still fits. Exceeding the limit
  // raises SIGXFSZ, which would kill the program; the ignored signal is inherited through exec and
  // turns that into a write error.
  testutil::RunResult r =
      testutil::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" snapshot -id x",
                     testutil::runtallyBinary()},
                    {{"RUNTALLY_CONFIG", m_rt.configPath()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(File("usageend.dat")), ended);
  Usage usage = ReadUsage();
  // The record keeps its old times, so a later snapshot can end it with the same values.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage.begin()->second.m_nStartTime, 10u);
  EXPECT_EQ(usage.begin()->second.m_nEndTime, 20u);
}

// A small tmpfs as the cache base, filled up so that usage.dat cannot be
// replaced after the ended records were appended.
class FullCacheE2E : public SnapshotE2E {
 protected:
  void SetUp() override {
    m_mount = m_rt.dir() + "/tmpfs";
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    // 64 KiB and 64 inodes are few enough to use up quickly, each independently of the other. The
    // object is destroyed before the base class's m_rt, whose directory holds the mount point.
    m_disk.reset(new testutil::Tmpfs(m_mount, "size=64k,nr_inodes=64,mode=0755"));
    if (!m_disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    m_rt.setKeys({{"runtally.cache_dir", m_mount + "/"}});
  }
  std::string MountDir() const { return m_mount + "/x"; }

  std::string m_mount;
  std::unique_ptr<testutil::Tmpfs> m_disk;
};

TEST_F(FullCacheE2E, UsageThatCannotBeStoredTakesBackTheEndedAppends) {
  struct {
    char const* name;
    bool inodes;  // fill the inodes, else the blocks
    eUseResult rc;
    char const* trace;
  } const cases[] = {
      {"no inode for the new usage.dat", true, eUseSerializeUnableToOpenFile,
       "Opening usage file failed code=eUseSerializeUnableToOpenFile"},
      // The temporary's marker comes before the first append.
      {"no space for its bytes", false, eUseErrOutputFileWriting,
       "Storing ended usage records failed code=eUseErrOutputFileWriting"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    m_rt.setKeys({{"runtally.cache_dir", m_mount + "/"}});
    Setup({{"g", "Executable", "/nonexistent/prog", ""}});
    std::string dir = MountDir();
    {
      // Two records of processes that can't exist, so both are due to end, and one earlier entry
      // in usageend.dat. Because of that entry, undoing the appends means restoring the file's old
      // contents; deleting the file would not do.
      CUseScanner w;
      w.m_mapUsage = {{Key(4000000000ull, "g", "/a"), {10, 20}},
                      {Key(4000000001ull, "g", "/b"), {30, 40}}};
      CUseSerializer s;
      ASSERT_EQ(s.Open((dir + "/usage.dat").c_str(), "wb"), eUseOk);
      ASSERT_EQ(w.SerializeUsage(s, true), eUseOk);
      ASSERT_EQ(s.Close(), eUseOk);
      CUseSerializer e;
      ASSERT_EQ(e.Open((dir + "/usageend.dat").c_str(), "ab"), eUseOk);
      CUseUsageKey k = Key(1, "e", "/e");
      CUseUsageTimestamps ts{1, 2};
      ASSERT_EQ(w.SerializeUsageEnd(e, k, ts, true), eUseOk);
    }
    std::string usage = readFile(dir + "/usage.dat");
    std::string ended = readFile(dir + "/usageend.dat");
    std::vector<std::string> fillers;
    if (c.inodes) {
      // Empty files use up inodes but no data blocks, so what fails afterwards is creating a new
      // file, not writing bytes to an existing one.
      for (int i = 0;; ++i) {
        std::string f = m_mount + "/inode." + std::to_string(i);
        FILE* out = fopen(f.c_str(), "w");
        if (out == nullptr) break;
        fclose(out);
        fillers.push_back(f);
      }
    } else {
      std::string f = m_mount + "/filler";
      FILE* out = fopen(f.c_str(), "w");
      ASSERT_NE(out, nullptr);
      // Unbuffered, so each write reports a full disk at once and not at some later flush.
      setvbuf(out, nullptr, _IONBF, 0);
      std::string page(4096, 'f');
      // Whole pages first, then single bytes for what a short write left over. On tmpfs the unused
      // tail of an existing file's last page stays writable, so a small append to usageend.dat
      // could still succeed on this full disk.
      while (fwrite(page.data(), 1, page.size(), out) == page.size()) {
      }
      while (fputc('f', out) != EOF) {
      }
      fclose(out);
      fillers.push_back(f);
    }
    testutil::RunResult r = Snapshot();
    EXPECT_EQ(r.status, GetResultIntCode(c.rc));
    EXPECT_EQ(r.err, "runtally: snapshot failed: " + ExitLine(c.rc) + ": " + c.trace + "\n");
    EXPECT_TRUE(Traced("Count of ended processes=2"));
    EXPECT_EQ(readFile(dir + "/usage.dat"), usage);
    EXPECT_EQ(readFile(dir + "/usageend.dat"), ended);  // nothing in both files
    // The four are signatures.dat, threshold.dat, usage.dat and usageend.dat.
    EXPECT_EQ(testutil::readdirOrder(dir).size(), 4u);  // no temporary left
    // Frees the space and inodes that the next case's Setup needs on the same mount.
    for (auto const& f : fillers) unlink(f.c_str());
    testutil::removeTree(dir);
  }
}

}  // namespace
