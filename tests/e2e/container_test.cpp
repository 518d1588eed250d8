// "runtally snapshot" and "report" through the built program on processes
// in real containers: rootful and rootless podman (runc), systemd-nspawn,
// unshare -m with chroot, and a plain chroot, run from a small Debian image
// made once per machine by container_image.sh. P is a copy of the host's
// sleep under a unique path; the image holds copies of the host's sleep and
// tail, which each container puts where a case wants them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"
#include "WatchRun.h"

namespace {

using testutil::ChildProcess;
using testutil::readFile;
using testutil::RunResult;
using testutil::writeFile;

std::vector<std::string> const kPodman = {"/usr/bin/podman"};
// What podman needs on these machines: crun fails on a mixed cgroup
// hierarchy, the default ulimits are refused, and no network is wanted.
std::vector<std::string> const kRunOptions = {"--runtime", "runc",           "--network",
                                              "none",      "--ulimit",       "nofile=1024:1024",
                                              "--ulimit",  "nproc=4096:4096"};

std::string FirstLine(std::string const& text) { return text.substr(0, text.find('\n')); }

// argv as one shell command line (no argument holds a quote).
std::string Quoted(std::vector<std::string> const& argv) {
  std::string line;
  for (auto const& a : argv) line += "'" + a + "' ";
  return line;
}

long long SizeOf(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string Link(std::string const& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The first process whose exe link reads `text`, or -1.
int ProcessRunning(std::string const& text) {
  for (auto const& name : testutil::readdirOrder("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Link("/proc/" + name + "/exe") == text) return std::stoi(name);
  }
  return -1;
}

void Mkdirs(std::string const& dir) {
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
    mkdir(dir.substr(0, at).c_str(), 0755);
  }
  mkdir(dir.c_str(), 0755);
}

struct Image {
  std::string name, root, why;  // why: empty when it can be used
};

// The image, made by container_image.sh when this machine has none yet.
Image const& TestImage() {
  static Image const image = [] {
    Image i;
    if (geteuid() != 0) {
      i.why = "needs root to run containers";
      return i;
    }
    RunResult r = testutil::run({testutil::sourceDir() + "/tests/e2e/container_image.sh"});
    if (r.status != 0) {
      i.why = "no test image: " + FirstLine(r.err);
      return i;
    }
    for (size_t at = 0; at < r.out.size();) {
      std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      at += line.size() + 1;
      if (line.compare(0, 6, "image ") == 0) i.name = line.substr(6);
      if (line.compare(0, 5, "root ") == 0) i.root = line.substr(5);
    }
    return i;
  }();
  return image;
}

// Why rootful podman cannot run the image here, or empty.
std::string const& NoPodman() {
  static std::string const why = [] {
    std::vector<std::string> probe = kPodman;
    probe.insert(probe.end(), {"run", "--rm"});
    probe.insert(probe.end(), kRunOptions.begin(), kRunOptions.end());
    probe.insert(probe.end(), {TestImage().name, "/bin/true"});
    RunResult p = testutil::run(probe);
    return p.status == 0 ? std::string()
                         : "podman cannot run a container here: " + FirstLine(p.err + p.out);
  }();
  return why;
}

// A container run detached under a name of its own, removed with it.
class Container {
 public:
  // `prefix` is the podman command (with a rootless user's settings).
  Container(std::vector<std::string> prefix, std::string name) : m_prefix(std::move(prefix)) {
    m_name = std::move(name);
  }
  ~Container() {
    if (m_bStarted) Podman({"rm", "-f", "-t", "0", m_name});
  }
  Container(Container const&) = delete;
  Container& operator=(Container const&) = delete;

  // podman run -d with the options, the image, then /bin/sh -c script.
  RunResult Run(std::vector<std::string> const& options, std::string const& image,
                std::string const& script) {
    std::vector<std::string> args = {"run", "-d", "--name", m_name};
    args.insert(args.end(), kRunOptions.begin(), kRunOptions.end());
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {image, "/bin/sh", "-c", script});
    RunResult r = Podman(args);
    m_bStarted = r.status == 0;
    return r;
  }
  std::string const& Name() const { return m_name; }
  RunResult Podman(std::vector<std::string> const& args) const {
    std::vector<std::string> argv = m_prefix;
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv);
  }

 private:
  std::vector<std::string> m_prefix;
  std::string m_name;
  bool m_bStarted = false;
};

class ContainerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Image const& image = TestImage();
    if (!image.why.empty()) GTEST_SKIP() << image.why;
    m_image = image.name;
    m_root = image.root;
    m_p = m_tmp.path() + "/opt/vendor/bin/tool";
    Mkdirs(m_p.substr(0, m_p.rfind('/')));
    testutil::copyProgram("/bin/sleep", m_p);
    m_size = std::to_string(SizeOf(m_p));
  }

  // A unique container name for this test.
  std::string Name(std::string const& what) const {
    return "runtally-test-" + std::to_string(getpid()) + "-" + what;
  }

  // The script that puts the image's copy of `program` (sleep or tail) at
  // `path` inside the container and runs it there.
  static std::string RunCopy(std::string const& program, std::string const& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string args = program == "tail" ? " -f /dev/null" : " 300";
    return "mkdir -p '" + dir + "' && cp /opt/runtally/" + program + " '" + path + "' && exec '" +
           path + "'" + args;
  }

  // Starts a podman container and waits until its process runs `exe` (the
  // text as the container shows it); the pid, or -1 after a failure.
  int Start(Container& c, std::vector<std::string> const& options, std::string const& script,
            std::string const& exe) {
    RunResult r = c.Run(options, m_image, script);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return -1;
    int pid = -1;
    EXPECT_TRUE(testutil::waitFor(
        [&] {
          RunResult i = c.Podman({"inspect", "-f", "{{.State.Pid}}", c.Name()});
          pid = i.status == 0 ? std::atoi(i.out.c_str()) : -1;
          return pid > 0 && Link("/proc/" + std::to_string(pid) + "/exe") == exe;
        },
        30))
        << exe;
    return pid;
  }

  void Setup(std::string const& xml) {
    std::string cfg = m_rt.dir() + "/config.xml";
    writeFile(cfg, "<?xml version=\"1.0\"?>\n<UseSignatures>\n" + xml + "</UseSignatures>\n");
    RunResult r = m_rt.run({"setup", "-id", "x", "-i", cfg});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string Sig(std::string const& guid, std::string const& element,
                         std::string const& name, std::string const& size = "") {
    return "  <UseSignature guid=\"" + guid + "\"><" + element + " name=\"" + name + "\"" +
           (size.empty() ? "" : " size=\"" + size + "\"") + "/></UseSignature>\n";
  }
  // A snapshot, then the report: "guid path user" of each record of `pid`.
  std::vector<std::string> RecordsOf(int pid) {
    RunResult s = m_rt.run({"snapshot", "-id", "x"});
    EXPECT_EQ(s.status, 0) << s.err;
    RunResult r = m_rt.run({"report", "-id", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (auto const& rec : fixtures::ReportRecords(r.out)) {
      if (rec.size() == 6 && rec[4] == std::to_string(pid)) {
        out.push_back(rec[0] + " " + rec[3] + " " + rec[5]);
      }
    }
    return out;
  }

  testutil::TempDir m_tmp;
  testutil::Runtally m_rt;
  std::string m_image, m_root;
  std::string m_p;     // P on the host: a copy of sleep
  std::string m_size;  // its size
};

using Records = std::vector<std::string>;

class PodmanE2E : public ContainerE2E {
 protected:
  void SetUp() override {
    ContainerE2E::SetUp();
    if (IsSkipped()) return;
    if (!NoPodman().empty()) GTEST_SKIP() << NoPodman();
  }
};

// Another program at P's path in the image: its own file is sized, so a
// signature with P's size does not match it; one without a size does (the
// path is P's).
TEST_F(PodmanE2E, AnotherProgramAtPsPathIsSizedByTheContainersFile) {
  Container c(kPodman, Name("other"));
  int pid = Start(c, {}, RunCopy("tail", m_p), m_p);
  ASSERT_GT(pid, 0);
  ASSERT_NE(SizeOf("/proc/" + std::to_string(pid) + "/exe"), SizeOf(m_p));
  Setup(Sig("g-sized", "Executable", m_p, m_size) + Sig("g-any", "Executable", m_p));
  EXPECT_EQ(RecordsOf(pid), (Records{"g-any " + m_p + " root"}));
}

// P's bytes at P's path, at a path the host lacks, and P bind-mounted at
// its own path: each is metered by the file the container runs.
TEST_F(PodmanE2E, TheContainersFileIsMeteredByThePathItSees) {
  std::string only = m_tmp.path() + "/only/in/container/tool";
  ASSERT_EQ(SizeOf(only), -1);
  Setup(Sig("g-p", "Executable", m_p, m_size) + Sig("g-only", "Executable", only, m_size));
  Container inImage(kPodman, Name("image")), onlyThere(kPodman, Name("only")),
      bound(kPodman, Name("bind"));
  int a = Start(inImage, {}, RunCopy("sleep", m_p), m_p);
  int b = Start(onlyThere, {}, RunCopy("sleep", only), only);
  int c = Start(bound, {"-v", m_p + ":" + m_p + ":ro"}, "exec '" + m_p + "' 300", m_p);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  EXPECT_EQ(RecordsOf(a), (Records{"g-p " + m_p + " root"}));
  EXPECT_EQ(RecordsOf(b), (Records{"g-only " + only + " root"}));
  EXPECT_EQ(RecordsOf(c), (Records{"g-p " + m_p + " root"}));
}

// --user 1000: the image names uid 1000 ctruser, whatever the host calls it.
TEST_F(PodmanE2E, TheUserIsTheOneTheImageNames) {
  passwd const* host = getpwuid(1000);
  ASSERT_TRUE(host == nullptr || std::string(host->pw_name) != "ctruser");
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Container c(kPodman, Name("user"));
  int pid = Start(c, {"--user", "1000"}, RunCopy("sleep", m_p), m_p);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RecordsOf(pid), (Records{"g-p " + m_p + " ctruser"}));
}

// /etc/subuid and /etc/subgid with the lines a case needs while it starts
// its containers; what it changed is put back when this ends. One holder at
// a time on the machine.
class SubIds {
 public:
  explicit SubIds(std::vector<std::string> const& lines) {
    m_lock = open("/var/tmp/runtally-test-subid.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock >= 0) flock(m_lock, LOCK_EX);
    for (char const* file : {"/etc/subuid", "/etc/subgid"}) {
      bool existed = testutil::exists(file);
      std::string text = readFile(file);
      std::string added;
      for (auto const& line : lines) {
        std::string owner = line.substr(0, line.find(':') + 1);
        if (("\n" + text).find("\n" + owner) == std::string::npos) added += line + "\n";
      }
      if (added.empty()) continue;
      m_saved.push_back({file, existed, text});
      if (!text.empty() && text.back() != '\n') text += "\n";
      writeFile(file, text + added);
      chmod(file, 0644);
      m_strAdded += std::string(file) + ": " + added;
    }
  }
  ~SubIds() {
    for (auto const& s : m_saved) {
      if (s.existed) {
        writeFile(s.file, s.text);
      } else {
        unlink(s.file.c_str());
      }
    }
    if (m_lock >= 0) close(m_lock);
  }
  SubIds(SubIds const&) = delete;
  SubIds& operator=(SubIds const&) = delete;
  // What was added, for the test's output; empty when nothing.
  std::string const& Added() const { return m_strAdded; }

 private:
  struct Saved {
    std::string file;
    bool existed;
    std::string text;
  };
  int m_lock = -1;
  std::vector<Saved> m_saved;
  std::string m_strAdded;
};

// --userns=auto: the host uid goes through the container's uid_map; its
// uid 1000 is ctruser, 2000 has no entry (podman adds none with
// --passwd=false) and is named by the uid the container sees.
TEST_F(PodmanE2E, UserNamespacesNameTheUidTheContainerSees) {
  std::string only = m_tmp.path() + "/second/tool";
  Setup(Sig("g-p", "Executable", m_p, m_size) + Sig("g-2", "Executable", only, m_size));
  Container named(kPodman, Name("auto-1000")), unnamed(kPodman, Name("auto-2000"));
  int a = -1, b = -1;
  {
    SubIds ids({"containers:600000000:2000000"});
    if (!ids.Added().empty())
      std::printf("added for the test, then removed: %s", ids.Added().c_str());
    a = Start(named, {"--userns=auto", "--user", "1000"}, RunCopy("sleep", m_p), m_p);
    b = Start(unnamed, {"--userns=auto", "--user", "2000", "--passwd=false"},
              RunCopy("sleep", only), only);
  }
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(Link("/proc/" + std::to_string(a) + "/ns/user"), Link("/proc/self/ns/user"));
  EXPECT_EQ(RecordsOf(a), (Records{"g-p " + m_p + " ctruser"}));
  EXPECT_EQ(RecordsOf(b), (Records{"g-2 " + only + " 2000"}));
}

// Rootless podman as the user nobody, with vfs storage and run files of
// its own under /var/tmp (the test's directory is root's alone); the pause
// process holding its user namespace is killed and everything removed
// when this ends.
class Rootless {
 public:
  Rootless() {
    char dirTemplate[] = "/var/tmp/runtally-rootless-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return;
    m_home = dirTemplate;
    Mkdirs(m_home + "/run");
    chmod((m_home + "/run").c_str(), 0700);
    testutil::run({"/bin/chown", "-R", "nobody:", m_home});
  }
  ~Rootless() {
    if (m_home.empty()) return;
    std::string pid = readFile(m_home + "/run/libpod/tmp/pause.pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    testutil::run({"/bin/rm", "-rf", m_home});
  }
  Rootless(Rootless const&) = delete;
  Rootless& operator=(Rootless const&) = delete;

  std::vector<std::string> Podman() const {
    return {"/usr/sbin/runuser",
            "-u",
            "nobody",
            "--",
            "/usr/bin/env",
            "HOME=" + m_home,
            "XDG_RUNTIME_DIR=" + m_home + "/run",
            "/usr/bin/podman",
            "--root",
            m_home + "/storage",
            "--runroot",
            m_home + "/runroot",
            "--storage-driver",
            "vfs",
            "--cgroup-manager",
            "cgroupfs"};
  }
  // Imports the image's root as "runtally-rootless" and runs it once with
  // `c`'s command: empty, or why rootless podman cannot run here. Needs
  // nobody's subordinate ids (SubIds).
  std::string Prepare(std::string const& root, Container const& c) const {
    if (m_home.empty()) return "no directory for rootless podman";
    std::string import =
        "tar -C '" + root + "' -c . | " + Quoted(Podman()) + " import - " + "runtally-rootless";
    RunResult r = testutil::run({"/bin/sh", "-c", import});
    if (r.status != 0) return "rootless podman cannot import here: " + FirstLine(r.err);
    std::vector<std::string> args = {"run", "--rm"};
    args.insert(args.end(), kRunOptions.begin(), kRunOptions.end());
    args.insert(args.end(), {"runtally-rootless", "/bin/true"});
    RunResult probe = c.Podman(args);
    if (probe.status != 0) {
      return "rootless podman cannot run a container here: " + FirstLine(probe.err);
    }
    return "";
  }

 private:
  std::string m_home;
};

// Rootless podman: its containers' uids are subordinate ids of nobody's,
// which the host names not at all.
TEST_F(PodmanE2E, RootlessPodmanNamesTheUidTheContainerSees) {
  passwd const* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "rootless podman needs the user nobody";
  if (!testutil::exists("/usr/bin/newuidmap")) GTEST_SKIP() << "rootless podman needs newuidmap";
  Rootless rootless;
  std::string p2 = m_tmp.path() + "/second/tool";
  Setup(Sig("g-p", "Executable", m_p, m_size) + Sig("g-2", "Executable", p2, m_size));
  Container named(rootless.Podman(), Name("rootless-1000")),
      unnamed(rootless.Podman(), Name("rootless-2000"));
  int a = -1, b = -1;
  {
    SubIds ids({"nobody:700000000:65536"});
    if (!ids.Added().empty())
      std::printf("added for the test, then removed: %s", ids.Added().c_str());
    std::string why = rootless.Prepare(m_root, named);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string image = m_image;
    m_image = "runtally-rootless";
    a = Start(named, {"--user", "1000"}, RunCopy("sleep", m_p), m_p);
    b = Start(unnamed, {"--user", "2000", "--passwd=false"}, RunCopy("sleep", p2), p2);
    m_image = image;
  }
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  std::string status = readFile("/proc/" + std::to_string(a) + "/status");
  EXPECT_NE(status.find("\nUid:\t700000999\t"), std::string::npos) << status;
  EXPECT_EQ(RecordsOf(a), (Records{"g-p " + m_p + " ctruser"}));
  EXPECT_EQ(RecordsOf(b), (Records{"g-2 " + p2 + " 2000"}));
}

// systemd-nspawn on the image's root, with a tmpfs over it for what the
// container writes: P's bytes at a path only the container has.
TEST_F(ContainerE2E, NspawnsProgramIsMetered) {
  if (!testutil::exists("/usr/bin/systemd-nspawn")) GTEST_SKIP() << "systemd-nspawn is missing";
  std::string only = m_tmp.path() + "/nspawn/tool";
  Setup(Sig("g-p", "Executable", only, m_size));
  ChildProcess nspawn({"/usr/bin/systemd-nspawn", "-q", "-D", m_root, "--volatile=overlay",
                       "--register=no", "--keep-unit", "--timezone=off", "--resolv-conf=off",
                       "/bin/sh", "-c", RunCopy("sleep", only)});
  struct KillOnExit {  // the container's init: nspawn ends with it
    int pid = -1;
    ~KillOnExit() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  } init;
  int& pid = init.pid;
  if (!testutil::waitFor([&] { return (pid = ProcessRunning(only)) > 0; }, 30)) {
    GTEST_SKIP() << "systemd-nspawn cannot run a container here";
  }
  ASSERT_NE(Link("/proc/" + std::to_string(pid) + "/ns/mnt"), Link("/proc/self/ns/mnt"));
  EXPECT_EQ(RecordsOf(pid), (Records{"g-p " + only + " root"}));
}

// A chroot: in our mount namespace (a root of copies in the test's
// directory), and in a namespace of its own (unshare -m, over the image's
// root). The kernel writes the program's path from our root; the record is
// the signature of the path the process sees, and the user its root's
// /etc/passwd names.
TEST_F(ContainerE2E, ChrootsAreMeteredByThePathTheProcessSees) {
  std::string plain = m_tmp.path() + "/plain", over = m_tmp.path() + "/over";
  std::string copyIn =
      "for l in /bin/sleep $(ldd /bin/sleep | grep -o '/[^ ]*'); do "
      "mkdir -p \"$0$(dirname $l)\" && cp -L $l \"$0$l\"; done";
  ASSERT_EQ(testutil::run({"/bin/sh", "-c", copyIn, plain}).status, 0);
  Mkdirs(plain + m_p.substr(0, m_p.rfind('/')));
  testutil::copyProgram("/bin/sleep", plain + m_p);
  Mkdirs(plain + "/etc");
  writeFile(plain + "/etc/passwd", "jailroot:x:0:0::/:/bin/sh\n");
  for (char const* d : {"/upper", "/work", "/merged"}) Mkdirs(over + d);
  Setup(Sig("g-p", "Executable", m_p, m_size));
  ChildProcess chroot({"/usr/sbin/chroot", plain, m_p, "300"});
  std::string mount = "mount -t overlay overlay -o lowerdir=" + m_root + ",upperdir=" + over +
                      "/upper,workdir=" + over + "/work " + over + "/merged";
  ChildProcess unshare(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       mount + " && " + "chroot " + over + "/merged /bin/sh -c \"" + RunCopy("sleep", m_p) + "\""});
  int a = -1, b = -1;
  ASSERT_TRUE(testutil::waitFor([&] { return (a = ProcessRunning(plain + m_p)) > 0; }, 30));
  ASSERT_TRUE(
      testutil::waitFor([&] { return (b = ProcessRunning(over + "/merged" + m_p)) > 0; }, 30));
  ASSERT_EQ(Link("/proc/" + std::to_string(b) + "/root"), over + "/merged");
  EXPECT_EQ(RecordsOf(a), (Records{"g-p " + m_p + " jailroot"}));
  EXPECT_EQ(RecordsOf(b), (Records{"g-p " + m_p + " root"}));
}

// Two jars of the same class at the metered jar's path, of different sizes,
// and the host's JDK mounted into the containers at a path the host lacks,
// as an image's own JDK would be.
struct JvmCase {
  std::string why;   // empty when it can run here
  std::string src;   // app.jar and other.jar, mounted at /src
  std::string jar;   // the metered path, in the containers only
  std::string java;  // the JVM inside the containers
  std::vector<std::string> mounts;
  // The script that copies /src/`which` to the jar's path, then runs `then`.
  std::string CopyThen(char const* which, std::string const& then) const {
    return "mkdir -p '" + jar.substr(0, jar.rfind('/')) + "' && cp /src/" + which + " '" + jar +
           "' && exec " + then;
  }
};

JvmCase MakeJvmCase(std::string const& tmp) {
  JvmCase j;
  j.why = testutil::NoJdk();
  if (!j.why.empty()) return j;
  j.src = tmp + "/src";
  Mkdirs(j.src);
  std::string const main =
      "public class Main {\n"
      "  public static void main(String[] a) throws Exception {\n"
      "    Thread.sleep(a.length > 0 ? Long.parseLong(a[0]) : 120000);\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(testutil::BuildJar(tmp + "/java", main, j.src + "/app.jar"), "");
  EXPECT_EQ(testutil::BuildJar(
                tmp + "/java2",
                main + "class Padding { String s = \"" + std::string(4000, 'p') + "\"; }\n",
                j.src + "/other.jar"),
            "");
  EXPECT_NE(SizeOf(j.src + "/app.jar"), SizeOf(j.src + "/other.jar"));
  j.jar = tmp + "/lib/product.jar";
  std::string java = testutil::JavaExecutable();
  std::string jdk = java.substr(0, java.find("/", std::string("/usr/lib/jvm/").size()));
  std::string const inside = "/opt/runtally-jdk";
  j.mounts = {"-v", jdk + ":" + inside + ":ro", "-v", j.src + ":/src:ro"};
  j.java = inside + java.substr(jdk.size());
  EXPECT_FALSE(testutil::exists(j.java));
  if (testutil::exists("/etc/java-17-openjdk")) {
    j.mounts.insert(j.mounts.end(), {"-v", "/etc/java-17-openjdk:/etc/java-17-openjdk:ro"});
  }
  return j;
}

// A JVM in a container, the host's JDK mounted into it where the host has
// none: the jar it holds open at the metered jar's path is sized as the
// container's file, so one of another size is no record, and one of the
// same bytes is.
TEST_F(PodmanE2E, AContainersJarIsSizedAsItsOwnFile) {
  JvmCase j = MakeJvmCase(m_tmp.path());
  if (!j.why.empty()) GTEST_SKIP() << j.why;
  std::string const& jar = j.jar;
  // The host's own file at the path, which the containers do not run.
  Mkdirs(jar.substr(0, jar.rfind('/')));
  ASSERT_EQ(link((j.src + "/app.jar").c_str(), jar.c_str()), 0);
  auto script = [&](char const* which) {
    return j.CopyThen(which, j.java + " -Xmx32m -cp '" + jar + "' Main");
  };
  Setup(Sig("g-jar", "JarFile", jar, std::to_string(SizeOf(jar))));
  Container other(kPodman, Name("jar-other")), same(kPodman, Name("jar-same"));
  int a = Start(other, j.mounts, script("other.jar"), j.java);
  int b = Start(same, j.mounts, script("app.jar"), j.java);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto holds = [&](int pid) {
    std::string fd = "/proc/" + std::to_string(pid) + "/fd";
    for (auto const& n : testutil::readdirOrder(fd)) {
      if (Link(fd + "/" + n) == jar) return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::waitFor([&] { return holds(a) && holds(b); }, 60));
  EXPECT_EQ(RecordsOf(a), Records{});
  EXPECT_NE(m_rt.trace().find("Add jar pid=" + std::to_string(a) + ", path=" + jar +
                              ", size=" + std::to_string(SizeOf(j.src + "/other.jar")) + ","),
            std::string::npos);
  EXPECT_EQ(RecordsOf(b), (Records{"g-jar " + jar + " root"}));
}

// The snapshot in a mount namespace of its own, as its systemd unit runs it
// (PrivateMounts=, ProtectSystem=), over our root: host processes keep the
// host's rules, so a uid the host cannot name still leaves its process out
// (it is not named by a passwd file instead).
TEST(SnapshotInItsOwnMounts, HostProcessesKeepTheHostsRules) {
  SKIP_UNLESS_ROOT("to run a program as a uid no one names, and to unshare");
  testutil::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);  // the unnamed uid runs a program in it
  std::string p = testutil::copyProgram("/bin/sleep", tmp.path() + "/tool");
  std::string uid = std::to_string(testutil::unknownUid());
  ChildProcess named({p, "300"});
  ChildProcess unnamed(
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", p, "300"});
  ASSERT_TRUE(testutil::waitFor(
      [&] { return Link("/proc/" + std::to_string(unnamed.pid()) + "/exe") == p; }));
  testutil::Runtally rt;
  std::string cfg = rt.dir() + "/config.xml";
  writeFile(cfg,
            "<?xml version=\"1.0\"?>\n<UseSignatures><UseSignature guid=\"g\"><Executable "
            "name=\"" +
                p + "\"/></UseSignature></UseSignatures>\n");
  ASSERT_EQ(rt.run({"setup", "-id", "x", "-i", cfg}).status, 0);
  RunResult s = testutil::run({"/usr/bin/unshare", "-m", "--propagation", "private",
                               testutil::runtallyBinary(), "snapshot", "-id", "x"},
                              {{"RUNTALLY_CONFIG", rt.configPath()}});
  ASSERT_EQ(s.status, 0) << s.err;
  RunResult r = rt.run({"report", "-id", "x"});
  std::vector<std::string> pids;
  for (auto const& rec : fixtures::ReportRecords(r.out)) pids.push_back(rec[4] + " " + rec[5]);
  EXPECT_EQ(pids,
            (std::vector<std::string>{std::to_string(named.pid()) + " " + getpwuid(0)->pw_name}));
}

// runtally-watch on runs in containers: what it records alone (started
// before the runs, stopped after them, then a report) must be what a
// snapshot records of the same process, from the exec (or the jar's open)
// to the exit. A record: guid, StartTime, EndTime, Path, Pid, User.
class WatchContainerE2E : public ContainerE2E {
 protected:
  void SetUp() override {
    ContainerE2E::SetUp();
    if (IsSkipped()) return;
    std::string const no = testutil::NoKernelCapture();
    if (!no.empty()) GTEST_SKIP() << "runtally-watch " << no;
    // MID: the watcher's account and its reasons, without every entry.
    writeFile(m_rt.dir() + "/VexTrace.properties",
              "trace.level = MID\ntrace.file = " + m_rt.tracePath() + "\n");
  }

  int Count(std::string const& text) const {
    std::string trace = m_rt.trace();
    int n = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  }

  // Starts the watcher and waits until it watches.
  void Watch(std::vector<std::string> const& extra = {"-every", "0", "-flush", "200"}) {
    int ready = Count("Watching the execs of");
    std::vector<std::string> args = {"-id", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_watcher.reset(new testutil::Watcher(m_rt, args));
    EXPECT_TRUE(testutil::waitFor(
        [&] { return Count("Watching the execs of") > ready || !m_watcher->Running(); }, 120));
    ASSERT_TRUE(m_watcher->Running()) << m_watcher->Err();
  }

  // Stops the watcher and reports: the records.
  std::vector<std::vector<std::string>> StopAndReport() {
    EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
    RunResult r = m_rt.run({"report", "-id", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixtures::SchemaErrors(r.out), "");
    return fixtures::ReportRecords(r.out);
  }

  static Records Of(std::vector<std::vector<std::string>> const& records, int pid) {
    Records out;
    for (auto const& r : records) {
      if (r.size() == 6 && r[4] == std::to_string(pid))
        out.push_back(r[0] + " " + r[3] + " " + r[5]);
    }
    return out;
  }

  // The record of `pid` under `guid` lies within [from, to] and lasts at
  // least `seconds`: from the exec to the exit.
  static void ExpectExecToExit(std::vector<std::vector<std::string>> const& records, int pid,
                               std::string const& guid, long long from, long long to,
                               long long seconds) {
    int found = 0;
    for (auto const& r : records) {
      if (r.size() != 6 || r[4] != std::to_string(pid) || r[0] != guid) continue;
      ++found;
      EXPECT_GE(std::stoll(r[1]), from) << guid;
      EXPECT_LE(std::stoll(r[2]), to) << guid;
      EXPECT_GE(std::stoll(r[2]) - std::stoll(r[1]), seconds) << guid;
    }
    EXPECT_EQ(found, 1) << guid << " pid " << pid;
  }

  static long long Now() { return static_cast<long long>(std::time(nullptr)); }
  static long long NowExact() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec);
  }

  // The script that runs the image's sleep, copied to `path`, for `seconds`.
  static std::string RunFor(std::string const& path, std::string const& seconds) {
    std::string dir = path.substr(0, path.rfind('/'));
    return "mkdir -p '" + dir + "' && cp /opt/runtally/sleep '" + path + "' && exec '" + path +
           "' " + seconds;
  }

  std::unique_ptr<testutil::Watcher> m_watcher;
};

class PodmanWatchE2E : public WatchContainerE2E {
 protected:
  void SetUp() override {
    WatchContainerE2E::SetUp();
    if (IsSkipped()) return;
    if (!NoPodman().empty()) GTEST_SKIP() << NoPodman();
  }
};

// The file the container runs, by the path it sees: another program at P's
// path is sized as its own file (no record under P's size, one without a
// size); P's bytes at P's path, at a path the host lacks, and P itself
// bind-mounted at its path are recorded from the exec to the exit.
TEST_F(PodmanWatchE2E, TheContainersFileIsMeteredByThePathItSeesFromExecToExit) {
  std::string only = m_tmp.path() + "/only/in/container/tool";
  ASSERT_EQ(SizeOf(only), -1);
  Setup(Sig("g-sized", "Executable", m_p, m_size) + Sig("g-any", "Executable", m_p) +
        Sig("g-only", "Executable", only, m_size));
  Watch();
  Container other(kPodman, Name("w-other")), inImage(kPodman, Name("w-image")),
      onlyThere(kPodman, Name("w-only")), bound(kPodman, Name("w-bind"));
  long long from = Now();
  int a = Start(other, {}, RunCopy("tail", m_p), m_p);
  int b = Start(inImage, {}, RunFor(m_p, "2"), m_p);
  int c = Start(onlyThere, {}, RunFor(only, "2"), only);
  int d = Start(bound, {"-v", m_p + ":" + m_p + ":ro"}, "exec '" + m_p + "' 2", m_p);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  ASSERT_GT(d, 0);
  ASSERT_NE(SizeOf("/proc/" + std::to_string(a) + "/exe"), SizeOf(m_p));
  for (Container* x : {&inImage, &onlyThere, &bound}) {
    EXPECT_EQ(x->Podman({"wait", x->Name()}).status, 0);
  }
  long long to = NowExact();
  auto records = StopAndReport();
  EXPECT_EQ(Of(records, a), (Records{"g-any " + m_p + " root"}));
  EXPECT_EQ(Of(records, b), (Records{"g-any " + m_p + " root", "g-sized " + m_p + " root"}));
  EXPECT_EQ(Of(records, c), (Records{"g-only " + only + " root"}));
  EXPECT_EQ(Of(records, d), (Records{"g-any " + m_p + " root", "g-sized " + m_p + " root"}));
  for (int pid : {b, d}) ExpectExecToExit(records, pid, "g-sized", from, to, 1);
  ExpectExecToExit(records, c, "g-only", from, to, 1);
}

// --user 1000, whom the image names ctruser (the host: someone else or no
// one), with snapshots beside the watcher: the snapshots' records and the
// watcher's are one chain under one user.
TEST_F(PodmanWatchE2E, TheUserIsTheImagesAndTheSameAsTheSnapshots) {
  passwd const* host = getpwuid(1000);
  ASSERT_TRUE(host == nullptr || std::string(host->pw_name) != "ctruser");
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Watch({"-every", "0", "-flush", "200", "-rewrite", "1"});
  Container c(kPodman, Name("w-user"));
  long long from = Now();
  int pid = Start(c, {"--user", "1000"}, RunFor(m_p, "5"), m_p);
  ASSERT_GT(pid, 0);
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(m_rt.run({"snapshot", "-id", "x"}).status, 0);
    if (i == 1) reports.push_back(m_rt.run({"report", "-id", "x"}).out);
  }
  EXPECT_EQ(c.Podman({"wait", c.Name()}).status, 0);
  long long to = NowExact();
  EXPECT_EQ(m_watcher->Stop(), 0) << m_watcher->Err();
  reports.push_back(m_rt.run({"report", "-id", "x"}).out);
  std::map<cachecheck::Key, std::vector<cachecheck::Interval>> delivered;
  for (size_t i = 0; i < reports.size(); ++i) {
    cachecheck::Merge(delivered, cachecheck::Delivered(reports[i], static_cast<int>(i)));
  }
  ASSERT_EQ(delivered.size(), 1u) << reports[0] << reports[1];
  cachecheck::Key const& key = delivered.begin()->first;
  EXPECT_EQ(key, cachecheck::Key(std::to_string(pid), "g-p", "ctruser", m_p));
  EXPECT_EQ(cachecheck::Chains(delivered), std::vector<std::string>());
  long long start = LLONG_MAX, end = 0;
  for (auto const& part : delivered.begin()->second) {
    start = std::min(start, part.start);
    end = std::max(end, part.end);
  }
  EXPECT_GE(start, from);
  EXPECT_LE(end, to);
  EXPECT_GE(end - start, 4);
}

// Programs whose process and parent are gone before the watcher reads of
// them (the parent a subshell): the container's root is reached at its
// place on the host, and the image names the uid.
TEST_F(PodmanWatchE2E, ARunWhoseProcessIsGoneIsNamedThroughTheRootsPlace) {
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Watch();
  Container c(kPodman, Name("w-gone"));
  std::string dir = m_p.substr(0, m_p.rfind('/'));
  int pid = Start(c, {"--user", "1000"},
                  "mkdir -p '" + dir + "' && cp /opt/runtally/sleep '" + m_p +
                      "' && for i in 1 2 3 4 5; do ('" + m_p +
                      "' 0 &); done; sleep 1; exec /opt/runtally/tail -f /dev/null",
                  "/opt/runtally/tail");
  ASSERT_GT(pid, 0);
  auto records = StopAndReport();
  Records all;
  for (auto const& r : records) all.push_back(r[0] + " " + r[3] + " " + r[5]);
  EXPECT_EQ(all, Records(5, "g-p " + m_p + " ctruser"));
  EXPECT_EQ(Count("cannot be reached"), 0);
}

// Other user namespaces: --userns=auto as 1000 (ctruser) and as 2000,
// which the image does not name ("2000"); rootless podman as 1000, whose
// host uid is a subordinate id of nobody's (ctruser).
TEST_F(PodmanWatchE2E, UserNamespacesNameTheUidTheContainerSees) {
  std::string only = m_tmp.path() + "/second/tool";
  Setup(Sig("g-p", "Executable", m_p, m_size) + Sig("g-2", "Executable", only, m_size));
  Watch();
  Container named(kPodman, Name("w-auto-1000")), unnamed(kPodman, Name("w-auto-2000"));
  int a = -1, b = -1;
  {
    SubIds ids({"containers:600000000:2000000"});
    a = Start(named, {"--userns=auto", "--user", "1000"}, RunFor(m_p, "1"), m_p);
    b = Start(unnamed, {"--userns=auto", "--user", "2000", "--passwd=false"}, RunFor(only, "1"),
              only);
  }
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (Container* x : {&named, &unnamed}) x->Podman({"wait", x->Name()});
  auto records = StopAndReport();
  EXPECT_EQ(Of(records, a), (Records{"g-p " + m_p + " ctruser"}));
  EXPECT_EQ(Of(records, b), (Records{"g-2 " + only + " 2000"}));
}

TEST_F(PodmanWatchE2E, RootlessPodmansRunsAreNamedByTheImage) {
  passwd const* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "rootless podman needs the user nobody";
  if (!testutil::exists("/usr/bin/newuidmap")) GTEST_SKIP() << "rootless podman needs newuidmap";
  Rootless rootless;
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Watch();
  Container c(rootless.Podman(), Name("w-rootless"));
  int pid = -1;
  {
    SubIds ids({"nobody:700000000:65536"});
    std::string why = rootless.Prepare(m_root, c);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string image = m_image;
    m_image = "runtally-rootless";
    pid = Start(c, {"--user", "1000"}, RunFor(m_p, "1"), m_p);
    m_image = image;
  }
  ASSERT_GT(pid, 0);
  c.Podman({"wait", c.Name()});
  auto records = StopAndReport();
  EXPECT_EQ(Of(records, pid), (Records{"g-p " + m_p + " ctruser"}));
}

// A 1 ms program run 200 times in a container on a host whose every core
// is busy: the watcher records every run (one may be lost to a full ring),
// each under the user the image names.
TEST_F(PodmanWatchE2E, ShortRunsInAContainerOnABusyHostAreRecorded) {
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Watch();
  std::string marks = m_tmp.path() + "/marks";
  Mkdirs(marks);
  chmod(marks.c_str(), 0777);
  std::string dir = m_p.substr(0, m_p.rfind('/'));
  Container c(kPodman, Name("w-busy"));
  {
    testutil::BusyHost busy;
    int pid = Start(c, {"--user", "1000", "-v", marks + ":/marks"},
                    "mkdir -p '" + dir + "' && cp /opt/runtally/sleep '" + m_p +
                        "' && for i in $(seq 200); do '" + m_p +
                        "' 0.001; done; touch /marks/done; exec /opt/runtally/tail -f /dev/null",
                    "/opt/runtally/tail");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testutil::waitFor([&] { return testutil::exists(marks + "/done"); }, 120));
  }
  auto records = StopAndReport();
  std::set<std::string> pids;
  for (auto const& r : records) {
    EXPECT_EQ(r[0] + " " + r[3] + " " + r[5], "g-p " + m_p + " ctruser");
    pids.insert(r[4]);
  }
  EXPECT_EQ(pids.size(), records.size());
  EXPECT_GE(records.size(), 199u);
  EXPECT_LE(records.size(), 200u);
}

// A short JVM in a long-lived container, on the jar the container holds at
// the metered path: recorded from its open of the jar (the container was
// known from the watcher's first snapshot, and its copy marked); in another
// container the jar at that path is of another size, recorded only by the
// signature without a size.
TEST_F(PodmanWatchE2E, AShortJvmInAContainerIsRecordedFromItsOpenOfTheJar) {
  JvmCase j = MakeJvmCase(m_tmp.path());
  if (!j.why.empty()) GTEST_SKIP() << j.why;
  Setup(Sig("g-jar", "JarFile", j.jar, std::to_string(SizeOf(j.src + "/app.jar"))) +
        Sig("g-any", "JarFile", j.jar));
  Container same(kPodman, Name("w-jar-same")), other(kPodman, Name("w-jar-other"));
  std::string const rest = "/opt/runtally/tail -f /dev/null";
  ASSERT_GT(Start(same, j.mounts, j.CopyThen("app.jar", rest), "/opt/runtally/tail"), 0);
  ASSERT_GT(Start(other, j.mounts, j.CopyThen("other.jar", rest), "/opt/runtally/tail"), 0);
  Watch();
  std::vector<std::string> run = {"exec", "", j.java, "-Xmx32m", "-cp", j.jar, "Main", "0"};
  for (Container* x : {&same, &other}) {
    run[1] = x->Name();
    RunResult r = x->Podman(run);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto records = StopAndReport();
  Records all;
  for (auto const& r : records) all.push_back(r[0] + " " + r[3] + " " + r[5]);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Records{"g-any " + j.jar + " root", "g-any " + j.jar + " root",
                          "g-jar " + j.jar + " root"}));
}

// systemd-nspawn on the image's root, P's bytes at a path only it has.
TEST_F(WatchContainerE2E, NspawnsProgramIsRecorded) {
  if (!testutil::exists("/usr/bin/systemd-nspawn")) GTEST_SKIP() << "systemd-nspawn is missing";
  std::string only = m_tmp.path() + "/nspawn/tool";
  Setup(Sig("g-p", "Executable", only, m_size));
  Watch();
  ChildProcess nspawn({"/usr/bin/systemd-nspawn", "-q", "-D", m_root, "--volatile=overlay",
                       "--register=no", "--keep-unit", "--timezone=off", "--resolv-conf=off",
                       "/bin/sh", "-c", RunFor(only, "2")});
  int pid = -1;
  if (!testutil::waitFor([&] { return (pid = ProcessRunning(only)) > 0; }, 30)) {
    GTEST_SKIP() << "systemd-nspawn cannot run a container here";
  }
  ASSERT_TRUE(testutil::waitFor([&] { return ProcessRunning(only) < 0; }, 30));
  auto records = StopAndReport();
  EXPECT_EQ(Of(records, pid), (Records{"g-p " + only + " root"}));
}

// chroot in our mount namespace and in one of its own (unshare -m): the
// path as the process sees it, and the user its root's passwd names.
TEST_F(WatchContainerE2E, ChrootsAreRecordedByThePathTheProcessSees) {
  std::string plain = m_tmp.path() + "/plain", over = m_tmp.path() + "/over";
  std::string copyIn =
      "for l in /bin/sleep $(ldd /bin/sleep | grep -o '/[^ ]*'); do "
      "mkdir -p \"$0$(dirname $l)\" && cp -L $l \"$0$l\"; done";
  ASSERT_EQ(testutil::run({"/bin/sh", "-c", copyIn, plain}).status, 0);
  Mkdirs(plain + m_p.substr(0, m_p.rfind('/')));
  testutil::copyProgram("/bin/sleep", plain + m_p);
  Mkdirs(plain + "/etc");
  writeFile(plain + "/etc/passwd", "jailroot:x:0:0::/:/bin/sh\n");
  for (char const* d : {"/upper", "/work", "/merged"}) Mkdirs(over + d);
  Setup(Sig("g-p", "Executable", m_p, m_size));
  Watch();
  ChildProcess chroot({"/usr/sbin/chroot", plain, m_p, "1"});
  std::string mount = "mount -t overlay overlay -o lowerdir=" + m_root + ",upperdir=" + over +
                      "/upper,workdir=" + over + "/work " + over + "/merged";
  ChildProcess unshare(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       mount + " && " + "chroot " + over + "/merged /bin/sh -c \"" + RunFor(m_p, "1") + "\""});
  int a = -1, b = -1;
  ASSERT_TRUE(testutil::waitFor([&] { return (a = ProcessRunning(plain + m_p)) > 0; }, 30));
  ASSERT_TRUE(
      testutil::waitFor([&] { return (b = ProcessRunning(over + "/merged" + m_p)) > 0; }, 30));
  ASSERT_TRUE(testutil::waitFor(
      [&] { return ProcessRunning(plain + m_p) < 0 && ProcessRunning(over + "/merged" + m_p) < 0; },
      30));
  auto records = StopAndReport();
  EXPECT_EQ(Of(records, a), (Records{"g-p " + m_p + " jailroot"}));
  EXPECT_EQ(Of(records, b), (Records{"g-p " + m_p + " root"}));
}

}  // namespace
