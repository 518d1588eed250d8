// Processes whose root or user namespace is not ours, in a fake /proc
// tree: "self" holds our root and namespace links, a process's "root" leads
// into a directory that plays its root, and its exe and fd links lead into
// it the way the kernel's do (the link reaches the file; its text is our
// path).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <string>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseProcessScaner.h"

// The reads of ns/ and root links and the stats of exe links, by the pid
// directory they were made in: what a process's look and sizing cost.
static std::string g_lookRoot;
static std::map<std::string, int> g_looks, g_linkStats;

static void CountLink(char const* path, bool stat) {
  std::string p(path);
  if (g_lookRoot.empty() || p.compare(0, g_lookRoot.size() + 1, g_lookRoot + "/") != 0) return;
  std::string rest = p.substr(g_lookRoot.size() + 1);
  std::string pid = rest.substr(0, rest.find('/'));
  std::string link = rest.substr(pid.size());
  if (pid == "self") return;
  if (stat && link == "/exe") ++g_linkStats[pid];
  if (link.compare(0, 4, "/ns/") == 0 || link == "/root") ++g_looks[pid];
}

extern "C" ssize_t readlink(char const* path, char* buf, size_t size) {
  using Fn = ssize_t (*)(char const*, char*, size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readlink"));
  CountLink(path, false);
  return real(path, buf, size);
}

extern "C" int stat(char const* path, struct stat* st) {
  using Fn = int (*)(char const*, struct stat*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "stat"));
  CountLink(path, true);
  return real(path, st);
}

namespace {

using testutil::FakeProc;
using testutil::TraceCapture;

std::string Narrow(String const& s) { return static_cast<char const*>(s); }
std::string RootName() { return getpwuid(0)->pw_name; }

long long SizeOfLink(std::string const& link) {
  struct stat st;
  return stat(link.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

CUseProcInfo const* Find(std::list<CUseProcInfo> const& list, unsigned long long pid) {
  for (auto const& e : list) {
    if (e.m_nPid == pid) return &e;
  }
  return nullptr;
}

constexpr unsigned long long kOurMnt = 4026531841ull, kOurUser = 4026531837ull;
constexpr unsigned long long kOtherMnt = 4026532172ull, kOtherUser = 4026532179ull;

// One container root "c" and our own namespaces.
struct ContainerTree {
  FakeProc proc;
  std::string hostProg = proc.makeFile("prog", 1234);
  std::string tool = proc.addRootFile("c", "opt/vendor/bin/tool", std::string(77, 't'));
  std::string sh = proc.addRootFile("c", "bin/sh", "12345");
  std::string root = proc.rootDir("c");

  ContainerTree() {
    proc.addRootFile("c", "etc/passwd", "croot:x:0:0::/:\nctruser:x:1000:1000::/:\n");
    proc.setNamespaces("self", kOurMnt, kOurUser);
    proc.setRoot("self", "/");
  }
  // A process in namespaces (mnt, user), under `dir` (none: no root link).
  void Add(std::string const& pid, std::string const& exe, char const* status,
           unsigned long long mnt, unsigned long long user, std::string const& dir,
           char const* map = "         0          0 4294967295\n") const {
    proc.addProcess(pid, exe, status);
    proc.setNamespaces(pid, mnt, user);
    if (!dir.empty()) proc.setRoot(pid, dir);
    if (map != nullptr) proc.setUidMap(pid, map);
  }
};

TEST(ProcessView, OtherRootsAndNamespacesAreListedAsTheProcessSeesItself) {
  ContainerTree t;
  std::string const userns = "         0     100000      65536\n";
  unsigned unknown = testutil::unknownUid();
  std::string kept = t.proc.makeFile("kept (deleted)", 6);  // a file really named so
  std::string goneInC = t.proc.addRootFile("c", "gone (deleted)", "x");
  // A chroot in our namespaces: its path and its users are its own.
  t.Add("20", t.tool, FakeProc::status(1, 0).c_str(), kOurMnt, kOurUser, t.root);
  // Another mount namespace (rootful podman, nspawn): its own /etc/passwd.
  t.Add("21", t.sh, FakeProc::status(1, 1000).c_str(), kOtherMnt, kOurUser, t.root);
  // Another user namespace: the host uid through its map, then its passwd.
  t.Add("22", t.tool, FakeProc::status(1, 101000).c_str(), kOurMnt, kOtherUser, t.root,
        userns.c_str());
  t.Add("23", t.tool, FakeProc::status(1, 102000).c_str(), kOurMnt, kOtherUser, t.root,
        userns.c_str());  // no entry: the uid it sees
  t.Add("24", t.tool, FakeProc::status(1, 5).c_str(), kOurMnt, kOtherUser, t.root,
        userns.c_str());  // not in its map: the host uid
  // Ours in every way: the host's rules, a uid without a name left out.
  t.Add("25", t.hostProg, FakeProc::status(1, unknown).c_str(), kOurMnt, kOurUser, "/");
  t.Add("26", goneInC, FakeProc::status(1, 0).c_str(), kOtherMnt, kOurUser, t.root);
  t.Add("27", kept, FakeProc::status(1, 0).c_str(), kOurMnt, kOurUser, "/");
  t.Add("28", t.sh, FakeProc::status(1, 0).c_str(), kOtherMnt, kOurUser, t.root, nullptr);
  // A chroot whose program lies outside its root: the path stays ours.
  t.Add("29", t.hostProg, FakeProc::status(1, 0).c_str(), kOurMnt, kOurUser, t.root);
  t.Add("30", t.sh, "PPid:\t1\n", kOtherMnt, kOurUser, t.root);  // no "Uid:"
  // Another namespace whose unknown host uid has an entry in its own root.
  t.Add("31", t.sh, FakeProc::status(1, unknown).c_str(), kOtherMnt, kOtherUser, t.root,
        ("1000 " + std::to_string(unknown) + " 1\n").c_str());
  // A mount namespace of its own over our root (a systemd service's, and
  // runtally's own unit's): the host's users, a uid without a name left out.
  t.Add("32", t.hostProg, FakeProc::status(1, 0).c_str(), kOtherMnt, kOurUser, "/");
  t.Add("33", t.hostProg, FakeProc::status(1, unknown).c_str(), kOtherMnt, kOurUser, "/");
  // A user namespace of its own over our root (unshare -U): the uid it sees,
  // named by our /etc/passwd.
  t.Add("34", t.hostProg, FakeProc::status(1, 1000).c_str(), kOurMnt, kOtherUser, "/",
        "         0       1000          1\n");
  std::string rootInPasswd;
  ASSERT_TRUE(CUseNamespaceUsers::FindUser(testutil::readFile("/etc/passwd"), 0, rootInPasswd));

  CUseProcessScaner scaner(nullptr, nullptr, t.proc.root());
  std::list<CUseProcInfo> list;
  TraceCapture trace;
  ASSERT_EQ(scaner.GetProcesses(list, eSigExecutable), 0);

  struct {
    unsigned long long pid;
    std::string path;
    unsigned long long size;
    std::string user;
  } const listed[] = {
      {20, "/opt/vendor/bin/tool", 77, "croot"},
      {21, "/bin/sh", 5, "ctruser"},  // the root's file, not the host's /bin/sh
      {22, "/opt/vendor/bin/tool", 77, "ctruser"},
      {23, "/opt/vendor/bin/tool", 77, "2000"},
      {24, "/opt/vendor/bin/tool", 77, "5"},
      {27, kept, 6, RootName()},
      {29, t.hostProg, 1234, "croot"},
      {30, "/bin/sh", 5, ""},
      {31, "/bin/sh", 5, "ctruser"},
      {32, t.hostProg, 1234, RootName()},
      {34, t.hostProg, 1234, rootInPasswd},
  };
  for (auto const& l : listed) {
    SCOPED_TRACE(l.pid);
    CUseProcInfo const* e = Find(list, l.pid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Narrow(e->m_strPath), l.path);
    EXPECT_EQ(e->m_nSize, l.size);
    EXPECT_EQ(Narrow(e->m_strUser), l.user);
    EXPECT_EQ(e->m_nPpid, 1u);
  }
  EXPECT_EQ(list.size(), sizeof listed / sizeof listed[0]);
  EXPECT_EQ(Find(list, 25), nullptr);
  EXPECT_EQ(Find(list, 26), nullptr);
  EXPECT_EQ(Find(list, 28), nullptr);
  EXPECT_EQ(Find(list, 33), nullptr);
  EXPECT_TRUE(trace.has("MID GetProcess: executable '" + goneInC + "' was deleted or replaced"));
  EXPECT_TRUE(trace.has("MID CUseNamespaceUsers::UserOf: unable to open file '" + t.proc.root() +
                        "/28/uid_map' path"));
  EXPECT_TRUE(
      trace.has("MAX GetProcess: a root or users of its own, path as it sees it '/bin/sh'"));
  EXPECT_TRUE(
      trace.has("MAX CUseProcessScaner::GetProcesses: Add process pid=21, ppid=1, "
                "path=/bin/sh, size=5, user=ctruser"));
}

// With the signatures' paths, only a file one of them may name is sized
// through its link, and only its process is looked at, unless it is the
// host's own file at that name: every other process costs what it did.
TEST(ProcessView, OnlyAFileASignatureMayNameCostsMore) {
  ContainerTree t;
  unsigned unknown = testutil::unknownUid();
  std::string other = t.proc.makeFile("other", 3);
  std::string hostTool = t.proc.addRootFile("host", "opt/vendor/bin/tool", "1");
  for (int pid = 100; pid < 160; ++pid) {
    t.Add(std::to_string(pid), pid < 140 ? t.hostProg : other, FakeProc::status(1, 0).c_str(),
          kOurMnt, kOurUser, "/");
  }
  t.Add("20", t.tool, FakeProc::status(1, 0).c_str(), kOtherMnt, kOurUser, t.root);
  t.Add("21", t.sh, FakeProc::status(1, 0).c_str(), kOtherMnt, kOurUser, t.root);
  t.Add("22", hostTool, FakeProc::status(1, 0).c_str(), kOurMnt, kOurUser, "/");  // a tail matches
  t.Add("23", t.sh, FakeProc::status(1, unknown).c_str(), kOtherMnt, kOurUser, t.root);
  std::list<CUseSignature> sigs(3);
  auto it = sigs.begin();
  it->m_eType = eSigExecutable;
  (it++)->m_strName = String("/opt/vendor/bin/tool");
  it->m_eType = eSigExecutable;
  (it++)->m_strName = String(t.hostProg.c_str());
  it->m_eType = eSigClassName;  // names no path
  it->m_strName = String("/bin/sh");
  CUseMeteredPaths metered(sigs);

  for (eSigType type : {eSigExecutable, eSigJarFile}) {
    SCOPED_TRACE(type);
    CUseProcessScaner scaner(nullptr, nullptr, t.proc.root());
    scaner.SetMetered(&metered);
    std::list<CUseProcInfo> list;
    g_lookRoot = t.proc.root();
    g_looks.clear();
    g_linkStats.clear();
    ASSERT_EQ(scaner.GetProcesses(list, type), 0);
    g_lookRoot.clear();

    // Another root: its stat and text; ours: its stat and the user link.
    std::map<std::string, int> looks = {{"20", 2}, {"22", 2}};
    std::map<std::string, int> linkStats = {{"20", 1}, {"22", 1}};
    for (int pid = 100; pid < 140; ++pid) linkStats[std::to_string(pid)] = 1;
    // A process the host cannot name is looked at only when its jars may be metered.
    if (type == eSigJarFile) looks["23"] = 2;
    EXPECT_EQ(g_looks, looks);
    EXPECT_EQ(g_linkStats, linkStats);
    EXPECT_EQ(list.size(), 63u + (type == eSigJarFile));
    ASSERT_NE(Find(list, 20), nullptr);
    EXPECT_EQ(Narrow(Find(list, 20)->m_strPath), "/opt/vendor/bin/tool");
    EXPECT_EQ(Narrow(Find(list, 20)->m_strUser), "croot");
    ASSERT_NE(Find(list, 21), nullptr);  // not looked at: the host's name, our path
    EXPECT_EQ(Narrow(Find(list, 21)->m_strPath), t.sh);
    EXPECT_EQ(Narrow(Find(list, 21)->m_strUser), RootName());
    ASSERT_NE(Find(list, 22), nullptr);
    EXPECT_EQ(Narrow(Find(list, 22)->m_strPath), hostTool);
    EXPECT_EQ(Find(list, 23) != nullptr, type == eSigJarFile);
  }
}

TEST(ProcessView, MeteredPathsMatchAPathOrItsTailUnderARoot) {
  std::list<CUseSignature> sigs(3);
  auto it = sigs.begin();
  it->m_eType = eSigExecutable;
  (it++)->m_strName = String("/opt/vendor/bin/tool");
  it->m_eType = eSigJarFile;
  (it++)->m_strName = String("/app/x.jar");
  it->m_eType = eSigClassName;
  it->m_strName = String("/opt/class");
  CUseMeteredPaths metered(sigs);
  using M = CUseMeteredPaths;
  struct {
    char const* path;
    M::eMatch match;
  } const cases[] = {
      {"/opt/vendor/bin/tool", M::eWhole},
      {"/srv/root/opt/vendor/bin/tool", M::eTail},
      {"/srv/rootopt/vendor/bin/tool", M::eNone},  // a tail from a '/' only
      {"/opt/vendor/bin/tool2", M::eNone},
      {"/opt/vendor/bin/tool/", M::eNone},
      {"/x/app/x.jar", M::eTail},
      {"/app/x.jar", M::eWhole},
      {"/opt/class", M::eNone},  // a class signature names no path
      {"tool", M::eNone},
      {"", M::eNone},
  };
  for (auto const& c : cases) EXPECT_EQ(metered.Match(c.path), c.match) << c.path;
  EXPECT_EQ(CUseMeteredPaths(std::list<CUseSignature>()).Match("/opt/vendor/bin/tool"), M::eNone);
}

// A JVM in another namespace: each jar by the open file, the path the JVM
// sees and the user its root names.
TEST(ProcessView, ForeignJvmJarsAreListedAsTheJvmSeesThem) {
  ContainerTree t;
  t.proc.addRootFile("c", "usr/bin/java", "123456789");
  std::string jar = t.proc.addRootFile("c", "app/x.jar", std::string(33, 'j'));
  // A text our root does not reach (as the kernel's for a JVM of the
  // image's own): relative, so only the link leads to the file.
  t.Add("50", "../../roots/c/usr/bin/java", FakeProc::status(1, testutil::unknownUid()).c_str(),
        kOtherMnt, kOurUser, t.root,
        ("1000 " + std::to_string(testutil::unknownUid()) + " 1\n").c_str());
  ASSERT_EQ(SizeOfLink(t.proc.root() + "/50/exe"), 9);
  t.proc.setMaps("50", "00-01 r-xp 0 0 1 /usr/lib/jvm/lib/libjava.so\n");
  t.proc.addFd("50", "3", jar);
  t.proc.addFd("50", "4", t.root + "/app/closed.jar");  // cannot be sized: passed over
  std::list<CUseSignature> sigs(1);
  sigs.front().m_eType = eSigJarFile;
  sigs.front().m_strName = String("/app/x.jar");
  CUseMeteredPaths metered(sigs);
  CUseProcessScaner scaner(nullptr, nullptr, t.proc.root());
  scaner.SetMetered(&metered);
  std::list<CUseProcInfo> list;
  ASSERT_EQ(scaner.GetProcesses(list, eSigJarFile), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Narrow(list.front().m_strUser), "ctruser");
  EXPECT_EQ(list.front().m_nSize, 9u);
  for (auto e = std::next(list.begin()); e != list.end(); ++e) {
    EXPECT_EQ(Narrow(e->m_strPath), "/app/x.jar");
    EXPECT_EQ(e->m_nSize, 33u);
    EXPECT_EQ(Narrow(e->m_strUser), "ctruser");
    EXPECT_EQ(e->m_nPid, 50u);
  }
}

}  // namespace
