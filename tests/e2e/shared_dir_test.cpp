// The trace file and the report through the built program, as root, in a
// directory every user can write (mode 1777, as /tmp): names another user
// planted there are not followed or opened, and the files they point at keep
// their bytes. Elsewhere -o keeps its ordinary forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ReportFixtures.h"
#include "TestUtil.h"

using testutil::readFile;
using testutil::RunResult;
using testutil::writeFile;

namespace {

uid_t Nobody() {
  passwd const* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

ino_t Inode(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads a FIFO from before the program opens it until the program closes it.
class FifoReader {
 public:
  explicit FifoReader(std::string const& path) {
    m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_thread = std::thread([this] { Drain(); });
  }
  ~FifoReader() { Finish(); }
  std::string const& Finish() {
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    return m_text;
  }

 private:
  // No writer yet is no POLLHUP; once one came, a read of 0 is its close.
  void Drain() {
    pollfd p = {m_fd, POLLIN, 0};
    while (m_fd >= 0 && poll(&p, 1, 60000) > 0) {
      char buf[4096];
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) m_text.append(buf, static_cast<size_t>(n));
    }
  }
  int m_fd = -1;
  std::thread m_thread;
  std::string m_text;
};

class SharedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: other users' names are planted with chown";
    ASSERT_EQ(mkdir(m_shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_shared.c_str(), 01777), 0);
    writeFile(m_victim, kVictimBytes);
  }
  std::string Shared(std::string const& name) const { return m_shared + "/" + name; }
  // A link at `path` to the victim, owned by `uid`.
  void PlantLink(std::string const& path, uid_t uid) const {
    ASSERT_EQ(symlink(m_victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  }
  void PlantFile(std::string const& path, std::string const& bytes, uid_t uid) const {
    writeFile(path, bytes);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  void ExpectVictimUnchanged() const { EXPECT_EQ(readFile(m_victim), kVictimBytes); }
  void Reset() {
    testutil::removeTree(m_shared);
    SetUp();
  }

  std::string const kVictimBytes = "root:secret:19000:0:99999:7:::\n";
  testutil::Runtally rt;
  std::string const m_shared = rt.dir() + "/shared";
  std::string const m_victim = rt.dir() + "/victim";
};

// ---------------------------------------------------------------- trace file

class TraceFile : public SharedDir {
 protected:
  // A file past maxBytes rotates before the first line; one run then
  // writes far less than maxBytes.
  void TraceTo(std::string const& path) const {
    writeFile(rt.dir() + "/VexTrace.properties",
              "trace.level = MAX\ntrace.maxBytes = 10000\ntrace.file = " + path + "\n");
  }
  std::string const kFull = std::string(20000, 'o');
  // A run that succeeds and traces a few lines.
  RunResult Run() const { return rt.run({"clean", "-id", "x"}); }
};

TEST_F(TraceFile, RefusedNamesTurnTracingOffAndTouchNothing) {
  std::string const log = Shared("t.log");
  std::string const mine = rt.dir() + "/t.log";
  uid_t const nobody = Nobody();
  struct {
    char const* name;
    std::string path;
    std::function<void()> plant;
    std::string err;  // the one line on standard error
  } const cases[] = {
      {"link at the file", log, [&] { PlantLink(log, nobody); },
       "runtally: trace file '" + log + "' is a symbolic link; tracing is off\n"},
      {"root's own link, private directory", mine,
       [&] { ASSERT_EQ(symlink(m_victim.c_str(), mine.c_str()), 0); },
       "runtally: trace file '" + mine + "' is a symbolic link; tracing is off\n"},
      {"FIFO without a reader", log,
       [&] {
         ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
         ASSERT_EQ(chown(log.c_str(), nobody, nobody), 0);
       },
       "runtally: trace file '" + log + "' is not a regular file; tracing is off\n"},
      {"another user's file", log, [&] { PlantFile(log, "theirs\n", nobody); },
       "runtally: trace file '" + log +
           "' is owned by another user in a directory others can write; tracing is off\n"},
      {"hard link to the victim", log, [&] { ASSERT_EQ(link(m_victim.c_str(), log.c_str()), 0); },
       "runtally: trace file '" + log +
           "' has more than one name (a hard link) in a directory others can write; tracing is "
           "off\n"},
      {"another user's link at the rotated name", log,
       [&] {
         PlantFile(log, kFull, 0);
         PlantLink(log + ".1", nobody);
       },
       "runtally: trace file '" + log +
           ".1' is owned by another user in a directory others can write; tracing is off\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    unlink(mine.c_str());
    c.plant();
    TraceTo(c.path);
    struct stat before = {};
    lstat(c.path.c_str(), &before);
    RunResult r = Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    ExpectVictimUnchanged();
    struct stat after = {};
    lstat(c.path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// Root's own names in the shared directory: rotation renames over a link at
// a rotated name (the link goes, its target stays) and starts a new file.
TEST_F(TraceFile, OwnFilesInASharedDirectoryRotateOverLinks) {
  std::string const log = Shared("t.log");
  PlantFile(log, kFull, 0);
  PlantLink(log + ".1", 0);
  PlantLink(log + ".3", 0);
  TraceTo(log);
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ExpectVictimUnchanged();
  EXPECT_EQ(readFile(log + ".1"), kFull);
  struct stat st;
  ASSERT_EQ(lstat((log + ".2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // moved up, never opened
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(readFile(log).find("CUseScanner::ProcessClean"), std::string::npos);

  // A new file there is root's, mode 0644 before the umask.
  Reset();
  TraceTo(log);
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(Run().err, "");
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  EXPECT_NE(readFile(log).find("main()"), std::string::npos);
}

// -------------------------------------------------------------------- report

class ReportOutput : public SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    if (IsSkipped()) return;
    mkdir(rt.cacheBase().c_str(), 0755);
    mkdir(rt.cacheDir("x").c_str(), 0755);
    Seed();
  }
  void Seed() const {
    std::string const dir = rt.cacheDir("x") + "/";
    writeFile(dir + "signatures.dat", fixtures::SignaturesFile({{L"g", L"/p"}}));
    writeFile(dir + "usageend.dat", fixtures::EndedFile({{30, L"g", L"u", L"/p", 1, 2}}));
    writeFile(dir + "usage.dat", fixtures::UsageFile({{7, L"g", L"u", L"/p", 100, 160}}));
  }
  std::map<std::string, std::string> Cache() const {
    std::map<std::string, std::string> files;
    for (std::string const& name : testutil::Entries(rt.cacheDir("x"))) {
      files[name] = readFile(rt.cacheDir("x") + "/" + name);
    }
    return files;
  }
  RunResult Report(std::vector<std::string> const& extra) const {
    std::vector<std::string> args = {"report", "-id", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    return rt.run(args);
  }
};

TEST_F(ReportOutput, PlantedNamesInASharedDirectoryAreRefused) {
  std::string const out = Shared("usage.xml");
  uid_t const nobody = Nobody();
  struct {
    char const* name;
    std::function<void()> plant;
    bool zip;
    int err;
    char const* reason;
  } const cases[] = {
      {"link", [&] { PlantLink(out, nobody); }, false, ELOOP, "is a symbolic link"},
      {"link, zip", [&] { PlantLink(out, nobody); }, true, ELOOP, "is a symbolic link"},
      {"root's own link", [&] { PlantLink(out, 0); }, false, ELOOP, "is a symbolic link"},
      {"another user's file", [&] { PlantFile(out, "theirs\n", nobody); }, false, EACCES,
       "is owned by another user"},
      {"another user's FIFO, no reader",
       [&] {
         ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
         ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
       },
       false, EACCES, "is owned by another user"},
      {"hard link to the victim", [&] { ASSERT_EQ(link(m_victim.c_str(), out.c_str()), 0); }, false,
       EMLINK, "has more than one name (a hard link)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Seed();
    c.plant();
    struct stat planted;
    ASSERT_EQ(lstat(out.c_str(), &planted), 0);
    std::string const theirs = S_ISREG(planted.st_mode) ? readFile(out) : "";
    auto const before = Cache();
    rt.clearTrace();
    std::vector<std::string> args = {"-o", out};
    if (c.zip) args.push_back("-zip");
    RunResult r = Report(args);
    EXPECT_EQ(r.status, 18);
    EXPECT_NE(r.err.find("eUseReportUnableToOpenFile"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "</UseRecords>\n");
    EXPECT_EQ(Cache(), before);
    ExpectVictimUnchanged();
    struct stat after;
    ASSERT_EQ(lstat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(readFile(out), theirs);
    }
    std::string const trace = rt.trace();
    EXPECT_NE(trace.find("OutputFile.cpp"), std::string::npos) << trace;
    EXPECT_NE(trace.find("OpenReportOutput: Report file '" + out + "' " + c.reason +
                         " in a directory others can write: not opened\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("unable to open file (errno=" + std::to_string(c.err) + ")"),
              std::string::npos);
    EXPECT_NE(trace.find("Opening report failed code=eUseReportUnableToOpenFile"),
              std::string::npos);
  }
}

// Where nobody else can change the names, and for root's own names in the
// shared directory, -o works as it always did.
TEST_F(ReportOutput, OrdinaryOutputsAreUnchanged) {
  RunResult plain = Report({});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string const doc = plain.out;
  ASSERT_EQ(fixtures::ReportPids(doc), (std::vector<std::string>{"30", "7"}));

  std::string const mine = rt.dir() + "/mine.xml";
  std::string const ours = Shared("ours.xml");
  std::string const fresh = Shared("new.xml");
  std::string const fifo = rt.dir() + "/fifo";
  std::string const sharedFifo = Shared("fifo");
  struct {
    char const* name;
    std::string out;
    std::function<void()> prepare;
    std::string file;  // where the document lands; empty: standard output
    bool sameInode;    // the existing file is replaced in place
  } const cases[] = {
      {"existing file, private directory", mine, [&] { writeFile(mine, std::string(100000, 'x')); },
       mine, true},
      {"root's file in the shared directory", ours,
       [&] { writeFile(ours, std::string(100000, 'x')); }, ours, true},
      {"new file in the shared directory", fresh, [] {}, fresh, false},
      {"/dev/stdout, a pipe", "/dev/stdout", [] {}, "", false},
      {"/proc/self/fd/1, a pipe", "/proc/self/fd/1", [] {}, "", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    c.prepare();
    ino_t const inode = Inode(c.file);
    RunResult r = Report({"-o", c.out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.file.empty()) {
      EXPECT_EQ(r.out, doc);
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(c.file), doc);
    if (c.sameInode) {
      EXPECT_EQ(Inode(c.file), inode);
    }
    struct stat st;
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }

  // A FIFO with a reader, in the private directory and root's own in the shared one.
  for (std::string const& path : {fifo, sharedFifo}) {
    SCOPED_TRACE(path);
    Seed();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    FifoReader reader(path);
    RunResult r = Report({"-o", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reader.Finish(), doc);
  }
}

// A FIFO with no reader in the shared directory fails at once instead of
// holding the run; the cache is kept for the next report.
TEST_F(ReportOutput, FifoWithoutReaderInASharedDirectoryDoesNotWait) {
  std::string const fifo = Shared("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto const before = Cache();
  RunResult r = Report({"-o", fifo});
  EXPECT_EQ(r.status, 18);
  EXPECT_NE(rt.trace().find("unable to open file (errno=" + std::to_string(ENXIO) + ")"),
            std::string::npos);
  EXPECT_EQ(Cache(), before);
}

// ---------------------------------------------------------------- cache path

// Every directory on the way to the cache is checked, and once the cache
// directory is locked every file in it is reached through the locked
// descriptor, not by its name again.
class CachePath : public SharedDir {
 protected:
  void BaseAt(std::string const& base) { rt.setKeys({{"runtally.cache_dir", base + "/"}}); }
  std::string Config() const {
    std::string path = rt.dir() + "/config.xml";
    writeFile(path,
              "<?xml version=\"1.0\"?>\n<UseSignatures><UseSignature guid=\"g\">"
              "<Executable name=\"/nonexistent/tool\"/></UseSignature></UseSignatures>\n");
    return path;
  }
  RunResult Run(std::string const& mode, std::string const& id = "x") const {
    if (mode == "setup") return rt.run({"setup", "-id", id, "-i", Config()});
    return rt.run({mode, "-id", id});
  }
  static std::string Why(RunResult const& r) { return r.err.substr(r.err.rfind(": ") + 2); }
};

TEST_F(CachePath, UnsafeDirectoriesOnTheWayAreRefused) {
  struct Case {
    char const* what;
    std::function<std::string()> make;  // gives the cache base
  } const cases[] = {
      {"a base another user made first",
       [&] {
         mkdir(Shared("rt").c_str(), 0755);
         EXPECT_EQ(chown(Shared("rt").c_str(), Nobody(), Nobody()), 0);
         return Shared("rt");
       }},
      {"a level above the base that another user owns",
       [&] {
         mkdir(Shared("theirs").c_str(), 0755);
         mkdir(Shared("theirs/base").c_str(), 0755);
         EXPECT_EQ(chown(Shared("theirs").c_str(), Nobody(), Nobody()), 0);
         return Shared("theirs/base");
       }},
      {"a group-writable level that is not sticky",
       [&] {
         mkdir(Shared("group").c_str(), 0775);
         chmod(Shared("group").c_str(), 0775);
         return Shared("group/base");
       }},
      {"a link another user planted on the way",
       [&] {
         mkdir((rt.dir() + "/real").c_str(), 0755);
         EXPECT_EQ(symlink((rt.dir() + "/real").c_str(), Shared("link").c_str()), 0);
         EXPECT_EQ(lchown(Shared("link").c_str(), Nobody(), Nobody()), 0);
         return Shared("link/base");
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    std::string base = c.make();
    BaseAt(base);
    RunResult r = Run("setup");
    EXPECT_EQ(r.status, 51) << r.err;
    EXPECT_EQ(Why(r), "Cache directory is not safe\n");
    EXPECT_FALSE(testutil::exists(base + "/x"));  // nothing made there
    for (char const* mode : {"snapshot", "report", "clean"}) {
      mkdir(base.c_str(), 0755);
      mkdir((base + "/x").c_str(), 0755);
      r = Run(mode);
      EXPECT_EQ(r.status, 51) << mode << ": " << r.err;
      EXPECT_EQ(Why(r), "Cache directory is not safe\n") << mode;
      EXPECT_EQ(testutil::Entries(base + "/x"), std::vector<std::string>()) << mode;
    }
  }
}

TEST_F(CachePath, OrdinaryBasesWork) {
  // The default base itself, root's own and sticky, and root's own link in
  // a shared directory.
  std::string const id = "runtally-test-" + std::to_string(getpid());
  rt.setKeys({{"runtally.cache_dir", ""}});
  mkdir((rt.dir() + "/real").c_str(), 0755);
  ASSERT_EQ(symlink((rt.dir() + "/real").c_str(), Shared("own-link").c_str()), 0);
  for (std::string const& base : {std::string("/tmp"), Shared("own-link")}) {
    SCOPED_TRACE(base);
    if (base != "/tmp") BaseAt(base);
    for (char const* mode : {"setup", "snapshot", "report", "clean"}) {
      RunResult r = Run(mode, id);
      EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    }
    testutil::removeTree(base + "/" + id);
  }
}

// The cache directory is swapped for a link while a snapshot waits for the
// lock; the snapshot must not touch what the link points at.
TEST_F(CachePath, DirectorySwappedWhileWaitingForTheLockReachesNothing) {
  std::string const base = rt.dir() + "/base";
  BaseAt(base);
  ASSERT_EQ(Run("setup").status, 0);
  std::string const dir = base + "/x";
  std::string const target = rt.dir() + "/target";
  mkdir(target.c_str(), 0755);
  writeFile(target + "/usage.dat", "not a cache file");
  std::vector<std::string> const targetBefore = testutil::Entries(target);

  int held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunResult r;
  std::thread run([&] { r = Run("snapshot"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it waits for the lock
  ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
  close(held);
  run.join();
  EXPECT_EQ(r.status, 51) << r.err;
  EXPECT_EQ(Why(r), "Cache directory is not safe\n");
  EXPECT_EQ(testutil::Entries(target), targetBefore);
  EXPECT_EQ(readFile(target + "/usage.dat"), "not a cache file");
  EXPECT_EQ(testutil::Entries(dir + ".moved"),
            (std::vector<std::string>{"signatures.dat", "threshold.dat"}));
}

}  // namespace
