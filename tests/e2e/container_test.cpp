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

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeProc.h"
#include "ReportFixtures.h"
#include "TestUtil.h"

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

  static void Mkdirs(std::string const& dir) {
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
      mkdir(dir.substr(0, at).c_str(), 0755);
    }
    mkdir(dir.c_str(), 0755);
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

// Rootless podman (as the user nobody, vfs storage of its own): its
// containers' uids are subordinate ids of nobody's, which the host names
// not at all.
TEST_F(PodmanE2E, RootlessPodmanNamesTheUidTheContainerSees) {
  passwd const* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "rootless podman needs the user nobody";
  if (!testutil::exists("/usr/bin/newuidmap")) GTEST_SKIP() << "rootless podman needs newuidmap";
  // nobody's own directory for podman's storage and run files: under
  // /var/tmp, as the test's directory is root's alone.
  char dirTemplate[] = "/var/tmp/runtally-rootless-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string home = dirTemplate;
  struct Cleanup {
    std::string home;
    ~Cleanup() {
      // The pause process holding the user namespace is this test's own.
      std::string pid = readFile(home + "/run/libpod/tmp/pause.pid");
      if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
      testutil::run({"/bin/rm", "-rf", home});
    }
  } cleanup{home};
  Mkdirs(home + "/run");
  chmod((home + "/run").c_str(), 0700);
  ASSERT_EQ(testutil::run({"/bin/chown", "-R", "nobody:", home}).status, 0);
  std::vector<std::string> rootless = {"/usr/sbin/runuser",
                                       "-u",
                                       "nobody",
                                       "--",
                                       "/usr/bin/env",
                                       "HOME=" + home,
                                       "XDG_RUNTIME_DIR=" + home + "/run",
                                       "/usr/bin/podman",
                                       "--root",
                                       home + "/storage",
                                       "--runroot",
                                       home + "/runroot",
                                       "--storage-driver",
                                       "vfs",
                                       "--cgroup-manager",
                                       "cgroupfs"};
  std::string p2 = m_tmp.path() + "/second/tool";
  Setup(Sig("g-p", "Executable", m_p, m_size) + Sig("g-2", "Executable", p2, m_size));
  Container named(rootless, Name("rootless-1000")), unnamed(rootless, Name("rootless-2000"));
  int a = -1, b = -1;
  {
    SubIds ids({"nobody:700000000:65536"});
    if (!ids.Added().empty())
      std::printf("added for the test, then removed: %s", ids.Added().c_str());
    std::string import =
        "tar -C '" + m_root + "' -c . | " + Quoted(rootless) + " import - " + "runtally-rootless";
    RunResult r = testutil::run({"/bin/sh", "-c", import});
    if (r.status != 0) GTEST_SKIP() << "rootless podman cannot import here: " << FirstLine(r.err);
    std::vector<std::string> args = {"run", "--rm"};
    args.insert(args.end(), kRunOptions.begin(), kRunOptions.end());
    args.insert(args.end(), {"runtally-rootless", "/bin/true"});
    RunResult probe = named.Podman(args);
    if (probe.status != 0) {
      GTEST_SKIP() << "rootless podman cannot run a container here: " << FirstLine(probe.err);
    }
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

// A JVM in a container, the host's JDK mounted into it where the host has
// none: the jar it holds open at the metered jar's path is sized as the
// container's file, so one of another size is no record, and one of the
// same bytes is.
TEST_F(PodmanE2E, AContainersJarIsSizedAsItsOwnFile) {
  std::string const noJdk = testutil::NoJdk();
  if (!noJdk.empty()) GTEST_SKIP() << noJdk;
  std::string src = m_tmp.path() + "/src";
  Mkdirs(src);
  std::string const main =
      "public class Main {\n"
      "  public static void main(String[] a) throws Exception { Thread.sleep(120000); }\n"
      "}\n";
  ASSERT_EQ(testutil::BuildJar(m_tmp.path() + "/java", main, src + "/app.jar"), "");
  ASSERT_EQ(testutil::BuildJar(
                m_tmp.path() + "/java2",
                main + "class Padding { String s = \"" + std::string(4000, 'p') + "\"; }\n",
                src + "/other.jar"),
            "");
  ASSERT_NE(SizeOf(src + "/app.jar"), SizeOf(src + "/other.jar"));
  std::string jar = m_tmp.path() + "/lib/product.jar";
  Mkdirs(jar.substr(0, jar.rfind('/')));
  ASSERT_EQ(link((src + "/app.jar").c_str(), jar.c_str()), 0);
  std::string java = testutil::JavaExecutable();
  std::string jdk = java.substr(0, java.find("/", std::string("/usr/lib/jvm/").size()));
  // At a path the host lacks, as an image's own JDK would be.
  std::string const inside = "/opt/runtally-jdk";
  std::vector<std::string> mounts = {"-v", jdk + ":" + inside + ":ro", "-v", src + ":/src:ro"};
  java = inside + java.substr(jdk.size());
  ASSERT_FALSE(testutil::exists(java));
  if (testutil::exists("/etc/java-17-openjdk")) {
    mounts.insert(mounts.end(), {"-v", "/etc/java-17-openjdk:/etc/java-17-openjdk:ro"});
  }
  auto script = [&](char const* which) {
    return "mkdir -p '" + jar.substr(0, jar.rfind('/')) + "' && cp /src/" + which + " '" + jar +
           "' && exec " + java + " -Xmx32m -cp '" + jar + "' Main";
  };
  Setup(Sig("g-jar", "JarFile", jar, std::to_string(SizeOf(jar))));
  Container other(kPodman, Name("jar-other")), same(kPodman, Name("jar-same"));
  int a = Start(other, mounts, script("other.jar"), java);
  int b = Start(same, mounts, script("app.jar"), java);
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
                              ", size=" + std::to_string(SizeOf(src + "/other.jar")) + ","),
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

}  // namespace
