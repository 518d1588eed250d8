#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <list>
#include <string>
#include <vector>

#include "CpuThreshold.h"
#include "FakeProc.h"
#include "TestUtil.h"
#include "UseProcessScaner.h"

// Counts the user database lookups of the code under test (the core library
// is linked statically, so its calls land here).
static int g_getpwuidCalls = 0;
extern "C" passwd* getpwuid(uid_t uid) {
  using Fn = passwd* (*)(uid_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwuid"));
  ++g_getpwuidCalls;
  return real(uid);
}

namespace {

using testutil::FakeProc;
using testutil::TraceCapture;

std::string Narrow(String const& s) { return static_cast<char const*>(s); }

std::string RootName() { return getpwuid(0)->pw_name; }

CUseProcInfo const* FindPid(std::list<CUseProcInfo> const& list, unsigned long long pid) {
  for (auto const& e : list) {
    if (e.m_nPid == pid) return &e;
  }
  return nullptr;
}

TEST(ProcessScaner, FakeTreeKeepsAndDropsProcessesByTheirFiles) {
  FakeProc proc;
  std::string exe = proc.makeFile("prog", 1234);
  unsigned nobody = testutil::unknownUid();
  std::string noUid = "Name:\tx\nPPid:\t3\n";
  std::string badPpid = "Name:\tx\nPPid:\tabc\nUid:\t0\t0\t0\t0\n";
  proc.addProcess("10", exe, FakeProc::status(1, 0).c_str());
  proc.addProcess("11", exe, noUid.c_str());
  proc.addProcess("12", exe, badPpid.c_str());
  proc.addProcess("13", exe, FakeProc::status(1, nobody).c_str());
  proc.addProcess("14", "", FakeProc::status(2, 0).c_str());  // kernel thread
  proc.addProcess("15", proc.files() + "/gone (deleted)", FakeProc::status(1, 0).c_str());
  proc.addProcess("16", exe, nullptr);  // no status file
  proc.addProcess("self", exe, FakeProc::status(1, 0).c_str());
  proc.addProcess("17a", exe, FakeProc::status(1, 0).c_str());
  testutil::writeFile(proc.root() + "/uptime", "1.0 1.0\n");

  CpuThreshold cpu;
  cpu.startLoop();
  CUseProcessScaner scaner(nullptr, &cpu, proc.root());
  std::list<CUseProcInfo> list(1);  // appended to, not replaced
  list.front().m_nPid = 999;
  TraceCapture trace;
  ASSERT_EQ(scaner.GetProcesses(list, eSigExecutable), 0);

  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.front().m_nPid, 999u);
  struct {
    unsigned long long pid;
    std::string user;
    unsigned long long ppid;
  } const kept[] = {{10, RootName(), 1}, {11, "", 3}, {12, RootName(), 0}};
  for (auto const& k : kept) {
    CUseProcInfo const* e = FindPid(list, k.pid);
    ASSERT_NE(e, nullptr) << k.pid;
    EXPECT_EQ(Narrow(e->m_strPath), exe);
    EXPECT_EQ(e->m_nSize, 1234u);
    EXPECT_EQ(Narrow(e->m_strUser), k.user);
    EXPECT_EQ(e->m_nPpid, k.ppid);
    EXPECT_FALSE(e->m_bFork);
  }
  std::string r = proc.root();
  EXPECT_TRUE(trace.has("MID GetProcess: unable to retrive PPid, no matching characters\\n"));
  EXPECT_TRUE(trace.has("MID GetProcess: unable to retrive user name"));
  EXPECT_TRUE(trace.has("MID GetProcess: unable to readlink '" + r + "/14/exe' path"));
  EXPECT_TRUE(
      trace.has("MID GetProcess: stat64 failed '" + proc.files() + "/gone (deleted)' path"));
  EXPECT_TRUE(trace.has("MID GetProcess: unable to open file '" + r + "/16/status' path"));
  EXPECT_TRUE(trace.has("MAX CUseProcessScaner::GetProcesses: Add process pid=10, ppid=1, path=" +
                        exe + ", size=1234, user=" + RootName()));
  EXPECT_EQ(trace.countPrefix("entry GetProcess: "), 7);  // not for self, 17a, uptime
  EXPECT_TRUE(trace.has("MAX CUseProcessScaner::GetProcesses: directory ."));
  EXPECT_TRUE(trace.has("MAX CUseProcessScaner::GetProcesses: directory self"));
  // Every directory entry is paced, "." and ".." included.
  EXPECT_EQ(cpu.counts().iterations, testutil::readdirOrder(r).size() + 2);
  EXPECT_EQ(trace.countPrefix("entry CheckJavaProcess"), 0);
}

TEST(ProcessScaner, ListKeepsDirectoryOrder) {
  FakeProc proc;
  std::string exe = proc.makeFile("prog", 1);
  for (int pid = 100; pid < 140; ++pid) {
    proc.addProcess(std::to_string(pid), exe, FakeProc::status(1, 0).c_str());
  }
  CUseProcessScaner scaner(nullptr, nullptr, proc.root());
  std::list<CUseProcInfo> list;
  ASSERT_EQ(scaner.GetProcesses(list, eSigNone), 0);
  std::vector<std::string> got;
  for (auto const& e : list) got.push_back(std::to_string(e.m_nPid));
  EXPECT_EQ(got, testutil::readdirOrder(proc.root()));
}

TEST(ProcessScaner, MissingRootFailsAndLeavesTheListAlone) {
  testutil::TempDir tmp;
  CUseProcessScaner scaner(nullptr, nullptr, tmp.file("none"));
  std::list<CUseProcInfo> list(2);
  TraceCapture trace;
  EXPECT_EQ(scaner.GetProcesses(list, eSigJarFile), 1);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(trace.has("MID CUseProcessScaner::GetProcesses: opendir('proc') failed errno=2"));
}

// The status file is read as fgets(line, 4096) would hand it out: pieces of
// at most 4095 bytes, each tested by itself.
TEST(ProcessScaner, StatusLinesParseAsFgetsPieces) {
  std::string const root = RootName();
  std::string const unknown = std::to_string(testutil::unknownUid());
  struct {
    std::string status;
    bool kept;
    std::string user;
    unsigned long long ppid;
  } const cases[] = {
      {"Name:\tx\nPPid:\t7\nUid:\t0\t0\t0\t0\n", true, root, 7},
      {"Uid:\t0", true, root, 0},  // no line end at end of file
      {"", true, "", 0},
      {"PPid:\t7\n", true, "", 7},
      {"PPid:\t5\nPPid:\tz\n", true, "", 5},  // a bad line keeps the earlier value
      {"PPid:\t5\nPPid:\t9\n", true, "", 9},
      {"PPid:7\n", true, "", 7},  // the tab matches any white space, even none
      {"PPid: \t 8\n", true, "", 8},
      {"PPid:\t-1\n", true, "", ULLONG_MAX},
      {"Uid:\t" + unknown + "\t0\t0\t0\n", false, "", 0},
      {"Uid:\tzz\n", false, "", 0},  // no number names no user
      {"Uid:\n0\n", false, "", 0},   // the line end ends the piece
      {" Uid:\t0\n", true, "", 0},
      {"uid:\t0\n", true, "", 0},
      {std::string("Ui\0d:\t0\n", 8), true, "", 0},
      {"Uid:\t0\nUid:\t" + unknown + "\n", false, "", 0},
      {std::string(5000, 'x') + "\nUid:\t0\n", true, root, 0},  // long line, then a refill
      {std::string(4095, 'x') + "Uid:\t0\n", true, root, 0},    // piece boundary before "Uid:"
      {std::string(4094, 'x') + "Uid:\t0\n", true, "", 0},      // boundary inside it
      {std::string(9000, 'x') + "PPid:\t4\n", true, "", 0},     // its piece starts with x
      {std::string(8190, 'x') + "PPid:\t4\n", true, "", 4},
  };
  for (auto const& c : cases) {
    FakeProc proc;
    std::string exe = proc.makeFile("prog", 3);
    proc.addProcess("77", exe, c.status.c_str());
    CUseProcInfo info;
    SCOPED_TRACE(c.status.substr(0, 40));
    EXPECT_EQ(GetProcess(proc.root().c_str(), 77, info), c.kept ? 0 : 1);
    if (!c.kept) continue;
    EXPECT_EQ(Narrow(info.m_strUser), c.user);
    EXPECT_EQ(info.m_nPpid, c.ppid);
    EXPECT_EQ(info.m_nPid, 77u);
    EXPECT_EQ(info.m_nSize, 3u);
    EXPECT_EQ(Narrow(info.m_strPath), exe);
  }
}

TEST(ProcessScaner, LooksEachUidUpOncePerRun) {
  FakeProc proc;
  std::string exe = proc.makeFile("prog", 1);
  unsigned nobody = testutil::unknownUid();
  for (int pid = 200; pid < 230; ++pid) {
    unsigned uid = pid % 3 == 0 ? 0 : pid % 3 == 1 ? 1 : nobody;
    proc.addProcess(std::to_string(pid), exe, FakeProc::status(1, uid).c_str());
  }
  CUseProcessScaner scaner(nullptr, nullptr, proc.root());
  std::list<CUseProcInfo> list;
  g_getpwuidCalls = 0;
  ASSERT_EQ(scaner.GetProcesses(list, eSigNone), 0);
  EXPECT_EQ(g_getpwuidCalls, 3);  // a miss is remembered too
  EXPECT_EQ(list.size(), 20u);
}

TEST(ProcessScaner, RealProcListsThisProcess) {
  CUseProcessScaner scaner(nullptr, nullptr);
  std::list<CUseProcInfo> list;
  ASSERT_EQ(scaner.GetProcesses(list, eSigNone), 0);
  CUseProcInfo const* self = FindPid(list, static_cast<unsigned long long>(getpid()));
  ASSERT_NE(self, nullptr);
  char exe[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  struct stat st;
  ASSERT_EQ(stat(exe, &st), 0);
  EXPECT_EQ(Narrow(self->m_strPath), exe);
  EXPECT_EQ(self->m_nSize, static_cast<unsigned long long>(st.st_size));
  EXPECT_EQ(self->m_nPpid, static_cast<unsigned long long>(getppid()));
  EXPECT_EQ(Narrow(self->m_strUser), getpwuid(getuid())->pw_name);
}

TEST(ProcessScaner, JavaDetectionTestsEachMapsPieceEnd) {
  std::string const lib = "7f00-7f01 r-xp 00000000 08:01 42   /usr/lib/jvm/lib/libjava.so";
  struct {
    std::string maps;
    int java;
  } const cases[] = {
      {"7f00-7f01 r-xp 0 0 1 /usr/lib/libc.so.6\n" + lib + "\n", 1},
      {lib + " \t\r\n", 1},
      {lib, 1},
      {lib + ".bak\n", 0},
      {lib + " (deleted)\n", 0},
      {"libjava.so2\n", 0},
      {"", 0},
      // 4096 bytes are read whole: the name ends the first piece.
      {std::string(4086, 'a') + "libjava.so\n", 1},
      // A longer line arrives in pieces; the last piece ends with the name.
      {std::string(5000, 'a') + "libjava.so\n", 1},
      // The name split across two pieces is seen in neither.
      {std::string(4090, 'a') + "libjava.so\n", 0},
  };
  for (auto const& c : cases) {
    FakeProc proc;
    proc.addProcess("5", "", nullptr);
    proc.setMaps("5", c.maps);
    SCOPED_TRACE(c.maps.substr(0, 60));
    EXPECT_EQ(CheckJavaProcess(proc.root().c_str(), "5"), c.java);
  }
  FakeProc proc;
  TraceCapture trace;
  EXPECT_EQ(CheckJavaProcess(proc.root().c_str(), "6"), 0);
  EXPECT_TRUE(
      trace.has("MID CheckJavaProcess: unable to open maps file '" + proc.root() + "/6/maps'"));
}

// A Java process with these descriptors, listed with a jar signature type.
struct JavaTree {
  FakeProc proc;
  std::string exe = proc.makeFile("java", 50);
  std::string a = proc.makeFile("a.jar", 11);
  std::string blanks = proc.makeFile("b.jar \t", 22);  // the name really ends in blanks
  std::string c = proc.makeFile("c.jar", 33);

  JavaTree() {
    proc.addProcess("300", exe, FakeProc::status(1, 0).c_str());
    proc.setMaps("300", "00-01 r-xp 0 0 1 /opt/jdk/lib/libjava.so\n");
    proc.addFd("300", "0", "/dev/null");
    proc.addFd("300", "3", a);
    proc.addFd("300", "4", blanks);
    proc.addFd("300", "5", proc.files() + "/d.jar (deleted)");
    proc.addFd("300", "6", c);
    proc.addFd("300", "7", a);  // the same jar twice: two entries
    proc.addProcess("301", exe, FakeProc::status(300, 0).c_str());  // not Java: no maps
    proc.addFd("301", "3", a);
  }
};

TEST(ProcessScaner, JavaProcessIsFollowedByItsJars) {
  JavaTree t;
  CUseProcessScaner scaner(nullptr, nullptr, t.proc.root());
  std::list<CUseProcInfo> list;
  TraceCapture trace;
  ASSERT_EQ(scaner.GetProcesses(list, eSigClassName), 0);

  std::vector<std::string> expected;
  for (auto const& fd : testutil::readdirOrder(t.proc.root() + "/300/fd")) {
    if (fd == "3" || fd == "7") expected.push_back(t.a + " 11");
    if (fd == "4") expected.push_back(t.blanks.substr(0, t.blanks.size() - 2) + " 22");
    if (fd == "6") expected.push_back(t.c + " 33");
  }
  auto java = std::find_if(list.begin(), list.end(), [](auto const& e) { return e.m_nPid == 300; });
  ASSERT_NE(java, list.end());
  EXPECT_EQ(Narrow(java->m_strPath), t.exe);
  EXPECT_EQ(java->m_nSize, 50u);
  std::vector<std::string> jars;
  for (auto it = std::next(java); it != list.end() && it->m_nPid == 300; ++it) {
    jars.push_back(Narrow(it->m_strPath) + " " + std::to_string(it->m_nSize));
    EXPECT_EQ(it->m_nPpid, 1u);
    EXPECT_EQ(Narrow(it->m_strUser), RootName());
  }
  EXPECT_EQ(jars, expected);
  EXPECT_EQ(list.size(), 2 + expected.size());
  EXPECT_EQ(trace.count("MAX CheckJavaProcess: JAVA process"), 1);
  EXPECT_EQ(trace.countPrefix("entry AddJarFiles: pid 300"), 1);
  EXPECT_EQ(trace.countPrefix("entry AddJarFiles: pid 301"), 0);  // no look at its descriptors
  EXPECT_TRUE(
      trace.has("MID CheckJavaProcess: unable to open maps file '" + t.proc.root() + "/301/maps'"));
}

TEST(ProcessScaner, NoJarsWithoutAJarOrClassSignature) {
  JavaTree t;
  for (eSigType type : {eSigNone, eSigExecutable}) {
    CUseProcessScaner scaner(nullptr, nullptr, t.proc.root());
    std::list<CUseProcInfo> list;
    TraceCapture trace;
    ASSERT_EQ(scaner.GetProcesses(list, type), 0);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(trace.countPrefix("entry CheckJavaProcess"), 0);
  }
}

// A jar that cannot be sized (closed, or its link dangling) is passed over
// with the host's trace; the jars on later descriptors are still listed.
TEST(ProcessScaner, AJarThatCannotBeSizedIsPassedOver) {
  JavaTree t;
  std::string gone = t.proc.files() + "/gone.jar";
  t.proc.addFd("300", "8", gone);
  size_t jars = 0;
  for (auto const& fd : testutil::readdirOrder(t.proc.root() + "/300/fd")) {
    jars += fd == "3" || fd == "4" || fd == "6" || fd == "7";
  }
  std::list<CUseProcInfo> list(1);
  CUseProcInfo info = list.front();
  info.m_nPid = 300;
  TraceCapture trace;
  AddJarFiles(t.proc.root().c_str(), "300", list, info);
  EXPECT_EQ(list.size(), 1 + jars);
  EXPECT_TRUE(trace.has("MID AddJarFiles: stat64 failed '" + gone + "' path"));

  list.clear();
  AddJarFiles(t.proc.root().c_str(), "999", list, info);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(trace.has("MID AddJarFiles: opendir('" + t.proc.root() + "/999/fd') failed errno=2"));
}

}  // namespace
