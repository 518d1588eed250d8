// "runtally setup" and "runtally clean" through the built program, on real
// files in a private cache base.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CacheCheck.h"
#include "ReportFixtures.h"
#include "TestUtil.h"

namespace {

using testutil::hex;
using testutil::readFile;
using testutil::writeFile;

// Cache encodings: a string is an 8-byte count and 4 bytes per character.
std::string U32(unsigned long long v, int bytes) {
  // The most significant byte comes first: U32(12, 4) shifts by 24, 16, 8 and 0 and gives 00 00 00
  // 0c. The width is the caller's choice, so counts and sizes of 8 bytes go through here too.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Str("30%") is the count 3 in 8 bytes, then 33, 30 and 25 (hex) in 4 bytes each, 20 bytes in all.
// One byte of input counts as one character, so this holds for ASCII text only. The cast keeps a
// char with its top bit set from being sign-extended where char is signed.
std::string Str(std::string const& ascii) {
  std::string out = U32(ascii.size(), 8);
  for (char c : ascii) out += U32(static_cast<unsigned char>(c), 4);
  return out;
}

// One signature as the stored file should hold it. A size of 0 goes with an element that gives no
// size attribute.
struct Sig {
  int type;
  unsigned long long size;
  std::string guid;
  std::string name;
};

// A 01 byte and a 4-byte count lead the file, and each record starts with a 01 byte of its own.
// The order type, size, guid, name is part of the format. An empty list comes to just five bytes,
// 01 00 00 00 00.
std::string SignaturesFile(std::vector<Sig> const& sigs) {
  std::string out = "\x01" + U32(sigs.size(), 4);
  for (auto const& s : sigs)
    out += "\x01" + U32(s.type, 4) + U32(s.size, 8) + Str(s.guid) + Str(s.name);
  return out;
}

// One element of each kind, and only the Executable has a size. kConfigSigs must describe the same
// elements in the same order, so the two have to be changed together.
char const kConfig[] =
    "<?xml version=\"1.0\"?>\n"
    "<UseSignatures cpuThreshold=\"30%\">\n"
    "  <UseSignature guid=\"g-exe\"><Executable name=\"/usr/bin/sleep\" "
    "size=\"12\"/></UseSignature>\n"
    "  <UseSignature guid=\"g-jar\"><JarFile name=\"/opt/a.jar\"/></UseSignature>\n"
    "  <UseSignature guid=\"g-cls\"><ClassName name=\"com.x.Main\"/></UseSignature>\n"
    "</UseSignatures>\n";

// Executable is stored as type 1, JarFile as 2 and ClassName as 3. Encoded by SignaturesFile this
// comes to 288 bytes: 5 for the head, then records of 105, 89 and 89. The full-disk test depends
// on it fitting in one page.
std::vector<Sig> const kConfigSigs = {
    {1, 12, "g-exe", "/usr/bin/sleep"},
    {2, 0, "g-jar", "/opt/a.jar"},
    {3, 0, "g-cls", "com.x.Main"},
};

// Both arguments are pasted in unescaped. A non-empty attrs must begin with a space, or it would
// run into the element name, and callers write entities such as &amp; themselves.
std::string Doc(std::string const& attrs, std::string const& body = "") {
  return "<?xml version=\"1.0\"?>\n<UseSignatures" + attrs + ">" + body + "</UseSignatures>\n";
}

using cachecheck::Temporaries;

// lstat judges a link itself, not its target. The mask keeps setuid, setgid and sticky beside the
// nine permission bits, so an unexpected one shows up in a comparison. A path that cannot be
// examined gives 0.
mode_t Permissions(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// GoogleTest builds a new fixture for each test, so no cache or settings carry over through rt.
// setup(), clean(), dir() and file() all use the id "abc"; a test that needs another id or base
// calls rt.run itself.
class Setup : public ::testing::Test {
 protected:
  std::string config(std::string const& text) const {
    std::string path = rt.dir() + "/config.xml";
    writeFile(path, text);
    return path;
  }
  // This rewrites config.xml before the run. A test that needs the file missing, or with special
  // permissions, must call the program directly instead.
  testutil::RunResult setup(std::string const& text) const {
    return rt.run({"setup", "-id", "abc", "-i", config(text)});
  }
  testutil::RunResult clean() const { return rt.run({"clean", "-id", "abc"}); }
  std::string dir() const { return rt.cacheDir("abc"); }
  std::string file(char const* name) const { return dir() + "/" + name; }
  // The whole line expected on standard error, newline included. Tests compare it for equality, so
  // any extra output fails them too.
  std::string failure(char const* mode, char const* code, int status, std::string const& why) {
    return std::string("runtally: ") + mode + " failed: " + code + " (exit " +
           std::to_string(status) + "): " + why + "\n";
  }

  // A directory beside the cache base, the target of a planted link.
  std::string elsewhere() const {
    std::string path = rt.dir() + "/elsewhere";
    // The result is ignored because the helper is called repeatedly and the directory usually
    // exists by then.
    mkdir(path.c_str(), 0755);
    return path;
  }
  // Setup and clean refuse the cache directory and touch nothing through it.
  void ExpectRefused(char const* what) {
    for (char const* mode : {"setup", "clean"}) {
      // Written anew for each mode. If a planted link were followed, clean would delete this file
      // and setup would leave a signatures.dat beside it.
      writeFile(elsewhere() + "/usage.dat", "kept");
      auto r = std::string(mode) == "setup" ? setup(kConfig) : clean();
      EXPECT_EQ(r.status, 51) << what << " " << mode;
      EXPECT_EQ(r.err, failure(mode, "eUseCacheDirDontExist", 51, "Cache directory is not safe"))
          << what << " " << mode;
      EXPECT_EQ(readFile(elsewhere() + "/usage.dat"), "kept");
      EXPECT_FALSE(testutil::exists(elsewhere() + "/signatures.dat"));
      EXPECT_FALSE(testutil::exists(dir() + "/signatures.dat"));
    }
  }

  // A Tmpfs declared in a test body is destroyed before this member, since the fixture outlives
  // the body.
  testutil::Runtally rt;
};

TEST_F(Setup, StoresSignaturesAndThresholdAndKeepsUsage) {
  // The cache base is several levels deep and missing.
  std::string base = rt.dir() + "/var/lib/runtally/";
  // The base ends in a slash and the id is appended to it directly, which is why the paths below
  // are built from base.
  rt.setKeys({{"runtally.cache_dir", base}});
  auto r = rt.run({"setup", "-id", "abc", "-i", config(kConfig)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string d = base + "abc";
  // The mask can only be read by setting it, so it is put back at once. The program inherits it:
  // with 022 the new directories have mode 0755, with 077 they have 0700.
  mode_t mask = umask(0);
  umask(mask);
  for (auto const& level : {rt.dir() + "/var", rt.dir() + "/var/lib", base, d}) {
    EXPECT_EQ(Permissions(level), 0755 & ~mask) << level;
  }
  EXPECT_EQ(readFile(d + "/signatures.dat"), SignaturesFile(kConfigSigs));
  EXPECT_EQ(readFile(d + "/threshold.dat"), Str("30%"));

  // Again over the stored files, with usage already recorded.
  writeFile(d + "/usage.dat", "usage bytes");
  writeFile(d + "/usageend.dat", "ended bytes");
  // With the trace emptied, the message looked for below can only come from the second run.
  rt.clearTrace();
  r = rt.run({"setup", "-id", "abc", "-i", config(kConfig)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(rt.trace().find("Cache directory already exist"), std::string::npos);
  EXPECT_EQ(readFile(d + "/signatures.dat"), SignaturesFile(kConfigSigs));
  EXPECT_EQ(readFile(d + "/threshold.dat"), Str("30%"));
  EXPECT_EQ(readFile(d + "/usage.dat"), "usage bytes");
  EXPECT_EQ(readFile(d + "/usageend.dat"), "ended bytes");
  EXPECT_TRUE(Temporaries(d).empty());
}

TEST_F(Setup, EmptyListAndStaleTemporaries) {
  ASSERT_EQ(setup(Doc("")).status, 0);
  // The first run has made the directory, so the leftover can be planted there. The second run has
  // to sweep it away, although it never created it.
  writeFile(file("signatures.dat.tmp.Xq3z9a"), "left by a killed run");
  auto r = setup(Doc(""));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(file("signatures.dat")), hex("01 00 00 00 00"));
  // With no threshold given the file is still written, holding only the zero count of an empty
  // string.
  EXPECT_EQ(readFile(file("threshold.dat")), hex("00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(Temporaries(dir()).empty());
}

TEST_F(Setup, ThresholdAttributeOverKey) {
  // The presence of the attribute decides, not its content: an empty one still beats the key and
  // stores an empty string. Blanks around the key's value are trimmed, and the text is not checked
  // for being a number.
  struct {
    char const* what;
    std::map<std::string, std::string> keys;
    std::string attrs;
    std::string stored;
  } const cases[] = {
      {"attribute over key", {{"runtally.cputhreshold", "10"}}, " cpuThreshold=\"20%\"", "20%"},
      {"empty attribute over key", {{"runtally.cputhreshold", "10"}}, " cpuThreshold=\"\"", ""},
      {"key alone", {{"runtally.cputhreshold", " 15% "}}, "", "15%"},
      {"neither", {}, "", ""},
      {"any text", {}, " cpuThreshold=\"fast &amp; loose\"", "fast & loose"},
  };
  for (auto const& c : cases) {
    // Set for each case, even when empty, so that "neither" does not see the 15% of the case
    // before it.
    rt.setKeys(c.keys);
    auto r = setup(Doc(c.attrs));
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(readFile(file("threshold.dat")), Str(c.stored)) << c.what;
  }
}

TEST_F(Setup, ConfigurationErrorsRemoveTheOldFilesAndStoreNothing) {
  struct {
    char const* what;
    std::string document;  // empty: no file at all
    char const* code;
    int status;
    std::string why;
  } const cases[] = {
      {"unreadable", "", "eUseXmlFileUnableToRead", 5,
       "Loading xml input file failed with code='eUseXmlFileUnableToRead'"},
      {"not well-formed", "<UseSignatures><UseSignature>", "eUseXmlFileParsingError", 2,
       "Loading xml input file failed with code='eUseXmlFileParsingError'"},
      {"no UseSignatures", "<Other/>", "eUseXmlFileEmptyElement", 36,
       "Loading xml input file failed with code='eUseXmlFileEmptyElement'"},
      {"unknown element", Doc("", "<Signature guid=\"g\"/>"), "eUseXmlFileIllegalOption", 53,
       "Loading xml input file failed with code='eUseXmlFileIllegalOption'"},
      {"missing guid", Doc("", "<UseSignature><Executable name=\"/a\"/></UseSignature>"),
       "eUseXmlFileInvalidAttribute", 26,
       "Loading xml input file failed with code='eUseXmlFileInvalidAttribute'"},
  };
  for (auto const& c : cases) {
    // A good run first puts both files in place. Without them the checks that they are gone would
    // prove nothing.
    ASSERT_EQ(setup(kConfig).status, 0);
    std::string path = rt.dir() + "/config.xml";
    if (c.document.empty()) {
      // setup() has just written this file, so the unreadable case has to remove it again.
      unlink(path.c_str());
    } else {
      writeFile(path, c.document);
    }
    // Not setup(), which would write a configuration over the one prepared here.
    auto r = rt.run({"setup", "-id", "abc", "-i", path});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, failure("setup", c.code, c.status, c.why)) << c.what;
    EXPECT_FALSE(testutil::exists(file("signatures.dat"))) << c.what;
    EXPECT_FALSE(testutil::exists(file("threshold.dat"))) << c.what;
  }
  // The trace is not cleared in the loop, so the message of the first case can still be found
  // here.
  EXPECT_NE(rt.trace().find("Is not possible to read '" + rt.dir() + "/config.xml' file"),
            std::string::npos);
}

TEST_F(Setup, FailureTable) {
  // The cache directory cannot be created below a plain file.
  writeFile(rt.dir() + "/plain", "");
  // A plain file as a path component makes mkdir fail for root as well, whom permission bits would
  // not stop.
  rt.setKeys({{"runtally.cache_dir", rt.dir() + "/plain/cache/"}});
  auto r = setup(kConfig);
  EXPECT_EQ(r.status, 51);
  EXPECT_EQ(r.err,
            failure("setup", "eUseCacheDirDontExist", 51, "Unable to create cache directory"));

  // A plain file where the cache directory should be: it counts as existing,
  // and signatures.dat cannot be opened inside it.
  rt.setKeys({});
  mkdir(rt.cacheBase().c_str(), 0755);
  writeFile(dir(), "not a directory");
  r = setup(kConfig);
  EXPECT_EQ(r.status, 18);
  EXPECT_EQ(r.err,
            failure("setup", "eUseSerializeUnableToOpenFile", 18,
                    "Opening signatures file failed with code='eUseSerializeUnableToOpenFile'"));
  EXPECT_EQ(readFile(dir()), "not a directory");
  // The name must be free again, or the setup runs below could not create their directory.
  unlink(dir().c_str());

  // A directory where an old cache file should be cannot be deleted.
  struct {
    char const* name;
    std::string why;
  } const undeletable[] = {
      {"signatures.dat", "Removing signatures file failed with code='eUseUnableToDeleteFile'"},
      {"threshold.dat", "Removing cpu threshold file failed with code='eUseUnableToDeleteFile'"},
  };
  for (auto const& u : undeletable) {
    ASSERT_EQ(setup(kConfig).status, 0);
    unlink(file(u.name).c_str());
    ASSERT_EQ(mkdir(file(u.name).c_str(), 0755), 0);
    // The content matters: an empty directory could be deleted by a call such as remove(), and the
    // failure would not occur.
    writeFile(file(u.name) + "/keep", "");
    r = setup(kConfig);
    EXPECT_EQ(r.status, 20) << u.name;
    EXPECT_EQ(r.err, failure("setup", "eUseUnableToDeleteFile", 20, u.why)) << u.name;
    testutil::removeTree(file(u.name));
  }
}

TEST_F(Setup, ReadOnlyCache) {
  testutil::Tmpfs fs(rt.cacheBase(), "size=256k");
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(setup(kConfig).status, 0);
  // The files are stored while the mount is writable. A read-only mount stops root too, which a
  // change of permissions would not.
  fs.remount(true);
  auto r = setup(kConfig);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, failure("setup", "eUseUnableToDeleteFile", 20,
                           "Removing signatures file failed with code='eUseUnableToDeleteFile'"));
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile(kConfigSigs));

  // Setup gave up at signatures.dat, while clean reports the threshold file, although
  // signatures.dat cannot be deleted here either.
  r = clean();
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err,
            failure("clean", "eUseUnableToDeleteFile", 20,
                    "Removing cpu threshold file failed with code='eUseUnableToDeleteFile'"));
  std::string trace = rt.trace();
  EXPECT_NE(trace.find("Removing signatures file failed with code='eUseUnableToDeleteFile'"),
            std::string::npos);
  EXPECT_TRUE(testutil::exists(file("threshold.dat")));
}

// A cache that fills up during the write never keeps a half-written file.
TEST_F(Setup, FullCacheDuringTheWrite) {
  testutil::Tmpfs fs(rt.cacheBase(), "size=64k");
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";

  // signatures.dat outgrows the file system while it is written.
  std::string const name = "/opt/" + std::string(40, 'x');
  auto signature = [&](int i) {
    return "<UseSignature guid=\"guid-" + std::to_string(i) + "\"><Executable name=\"" + name +
           "\"/></UseSignature>";
  };
  std::string body;
  for (int i = 0; i < 1000; ++i) body += signature(i);
  auto r = setup(Doc("", body));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, failure("setup", "eUseErrOutputFileWriting", 4,
                           "Storing signatures failed with code='eUseErrOutputFileWriting'"));
  EXPECT_FALSE(testutil::exists(file("signatures.dat")));
  EXPECT_FALSE(testutil::exists(file("threshold.dat")));
  EXPECT_TRUE(Temporaries(dir()).empty());

  // The threshold text outgrows it: signatures.dat is stored whole.
  r = setup(Doc(" cpuThreshold=\"" + std::string(20000, '9') + "\"", signature(0)));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile({{1, 0, "guid-0", name}}));
  EXPECT_FALSE(testutil::exists(file("threshold.dat")));
  EXPECT_TRUE(Temporaries(dir()).empty());
}

// The write fits the stream's buffer; the full disk shows only on closing.
TEST_F(Setup, FullCacheShowsOnlyOnClose) {
  testutil::Tmpfs fs(rt.cacheBase(), "size=64k");
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Made before the filler takes the space, so that the run only has to add files to it.
  ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
  std::string const filler = rt.cacheBase() + "/filler";
  ASSERT_TRUE(testutil::fillFileSystem(filler));
  auto r = setup(kConfig);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, failure("setup", "eUseErrOutputFileWriting", 4,
                           "Storing signatures failed with code='eUseErrOutputFileWriting'"));
  EXPECT_NE(rt.trace().find("unable to close file (errno="), std::string::npos);
  EXPECT_FALSE(testutil::exists(file("signatures.dat")));
  EXPECT_TRUE(Temporaries(dir()).empty());

  // One page free: signatures.dat fits, threshold.dat fails on closing.
  struct stat st;
  ASSERT_EQ(stat(filler.c_str(), &st), 0);
  // The 288 bytes of signatures.dat use up the freed page of 4096 bytes, and nothing is left for
  // the 20 bytes of threshold.dat.
  ASSERT_EQ(truncate(filler.c_str(), st.st_size - 4096), 0);
  r = setup(kConfig);
  EXPECT_EQ(r.status, 4);
  // The text after errno= depends on the system, so only the start is compared. Searching
  // backwards from position 0 can match nowhere but at the start.
  EXPECT_EQ(
      r.err.rfind("runtally: setup failed: eUseErrOutputFileWriting (exit 4): unable to close "
                  "file (errno=",
                  0),
      0u)
      << r.err;
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile(kConfigSigs));
  EXPECT_FALSE(testutil::exists(file("threshold.dat")));
  EXPECT_TRUE(Temporaries(dir()).empty());
}

// No inode is left for threshold.dat once signatures.dat is stored.
TEST_F(Setup, ThresholdFileCannotBeOpened) {
  // The three inodes go to the root of the mount, the cache directory and signatures.dat.
  testutil::Tmpfs fs(rt.cacheBase(), "size=256k,nr_inodes=3");
  SKIP_UNLESS_ROOT("to mount a tmpfs");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto r = setup(kConfig);
  EXPECT_EQ(r.status, 18) << r.err;
  EXPECT_EQ(r.err,
            failure("setup", "eUseSerializeUnableToOpenFile", 18,
                    "Opening threshold file failed with code='eUseSerializeUnableToOpenFile'"));
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile(kConfigSigs));
  EXPECT_FALSE(testutil::exists(file("threshold.dat")));
}

TEST_F(Setup, UnsafeCacheDirectoryIsRefused) {
  ASSERT_EQ(mkdir(rt.cacheBase().c_str(), 0755), 0);
  struct {
    char const* what;
    // The lambdas capture nothing, so they convert to this plain function pointer. Each returns
    // whether it managed to plant its directory.
    bool (*make)(std::string const& dir, std::string const& elsewhere);
  } const cases[] = {
      {"symbolic link", [](std::string const& d,
                           std::string const& e) { return symlink(e.c_str(), d.c_str()) == 0; }},
      {"group-writable",
       [](std::string const& d, std::string const&) {
         // mkdir is subject to the umask, and 022 would strip the group's write bit. chmod is not,
         // so it sets the mode exactly.
         return mkdir(d.c_str(), 0755) == 0 && chmod(d.c_str(), 0775) == 0;
       }},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(c.make(dir(), elsewhere())) << c.what;
    ExpectRefused(c.what);
    testutil::removeTree(dir());
  }
}

TEST_F(Setup, CacheDirectoryOfAnotherUserIsRefused) {
  SKIP_UNLESS_ROOT("to give the cache directory to another user");
  ASSERT_EQ(mkdir(rt.cacheBase().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
  // Root could still write in this directory, so a refusal comes from the check of the owner and
  // not from a failed system call.
  ASSERT_EQ(chown(dir().c_str(), 65534, 65534), 0);
  ExpectRefused("owned by another user");
}

TEST_F(Setup, SecondRunWaitsForTheLock) {
  ASSERT_EQ(setup(kConfig).status, 0);
  for (char const* mode : {"setup", "clean"}) {
    // Close-on-exec, or the program would inherit the lock and wait forever.
    int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Taken before the thread starts, so its full second of sleep lies inside the measured time.
    auto start = std::chrono::steady_clock::now();
    std::thread release([fd] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The lock belongs to the open file description, so closing its only descriptor releases it.
      close(fd);
    });
    auto r = std::string(mode) == "setup" ? setup(kConfig) : clean();
    // Measured before the join, or the thread's own sleep would be counted even if the program had
    // not waited.
    auto took = std::chrono::steady_clock::now() - start;
    release.join();
    EXPECT_EQ(r.status, 0) << mode << r.err;
    // The limit lies a little under the one second of sleep. A run that ignored the lock would be
    // expected to end well before it.
    EXPECT_GE(took, std::chrono::milliseconds(950)) << mode;
  }
  // Clean was the last mode in the loop, so its deletion must have taken effect after the wait.
  EXPECT_FALSE(testutil::exists(file("signatures.dat")));
}

// As an unprivileged user, through setpriv.
TEST_F(Setup, RunAsNobody) {
  SKIP_UNLESS_ROOT("to switch users");
  ASSERT_EQ(chmod(rt.dir().c_str(), 0755), 0);  // nobody reads the settings
  ASSERT_EQ(mkdir(rt.cacheBase().c_str(), 0755), 0);
  // --clear-groups drops root's supplementary groups, which could otherwise still grant access.
  // RUNTALLY_CONFIG points the program at this fixture's settings, since the call does not go
  // through rt.run.
  auto asNobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", testutil::runtallyBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, {{"RUNTALLY_CONFIG", rt.configPath()}});
  };
  std::string cfg = config(kConfig);

  auto r = asNobody({"setup", "-id", "abc", "-i", cfg});
  // The base belongs to root with mode 0755, so nobody cannot create a directory in it.
  EXPECT_EQ(r.status, 51);
  EXPECT_EQ(r.err,
            failure("setup", "eUseCacheDirDontExist", 51, "Unable to create cache directory"));

  ASSERT_EQ(setup(kConfig).status, 0);  // root's files in root's directory
  r = asNobody({"setup", "-id", "abc", "-i", cfg});
  // The status is 20 and not 51: a directory owned by root is accepted for another user, and the
  // run fails only when it tries to delete the old file.
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, failure("setup", "eUseUnableToDeleteFile", 20,
                           "Removing signatures file failed with code='eUseUnableToDeleteFile'"));
  r = asNobody({"clean", "-id", "abc"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile(kConfigSigs));

  // A directory of nobody's own, and a configuration only root may read.
  ASSERT_EQ(clean().status, 0);
  // The clean before this removed root's files, so the signatures.dat read at the end must come
  // from the run as nobody.
  ASSERT_EQ(chown(dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
  r = asNobody({"setup", "-id", "abc", "-i", cfg});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, failure("setup", "eUseXmlFileUnableToRead", 5,
                           "Loading xml input file failed with code='eUseXmlFileUnableToRead'"));
  ASSERT_EQ(chmod(cfg.c_str(), 0644), 0);
  r = asNobody({"setup", "-id", "abc", "-i", cfg});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(file("signatures.dat")), SignaturesFile(kConfigSigs));
}

TEST_F(Setup, CleanRemovesTheCacheFilesAndTheirTemporaries) {
  // No cache directory: nothing to do, nothing created.
  auto r = clean();
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(testutil::exists(dir()));

  ASSERT_EQ(setup(kConfig).status, 0);
  // Only some of the files.
  r = clean();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testutil::exists(file("signatures.dat")));
  EXPECT_FALSE(testutil::exists(file("threshold.dat")));

  // Whatever follows ".tmp." marks a temporary, even nothing at all, as in "usageend.dat.tmp.".
  // "usage.dat.tmpx" lacks the second dot and must stay, as must the unrelated notes.txt.
  for (auto const& name :
       {"signatures.dat", "threshold.dat", "usage.dat", "usageend.dat", "usage.dat.tmp.a1B2c3",
        "signatures.dat.tmp.zz", "usageend.dat.tmp.", "usage.dat.tmpx", "notes.txt"}) {
    writeFile(file(name), "x");
  }
  r = clean();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> left;
  if (DIR* d = opendir(dir().c_str())) {
    while (dirent* e = readdir(d)) {
      // This skips "." and "..", which readdir also returns.
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "usage.dat.tmpx"}));
}

TEST_F(Setup, CleanGoesOnPastAFileItCannotDelete) {
  ASSERT_EQ(setup(kConfig).status, 0);
  writeFile(file("usageend.dat"), "x");
  ASSERT_EQ(mkdir(file("usage.dat").c_str(), 0755), 0);
  writeFile(file("usage.dat") + "/keep", "");
  auto r = clean();
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, failure("clean", "eUseUnableToDeleteFile", 20,
                           "Removing usage file failed with code='eUseUnableToDeleteFile'"));
  // Checking all three others shows that clean goes on, wherever usage.dat comes in its order of
  // deletion.
  for (auto const& name : {"signatures.dat", "usageend.dat", "threshold.dat"}) {
    EXPECT_FALSE(testutil::exists(file(name))) << name;
  }
  EXPECT_TRUE(testutil::exists(file("usage.dat/keep")));
}

// Two exploiters share a cache base; each opened cache file is traced by its
// whole path, though the run opens it inside the locked directory.
TEST_F(Setup, TraceNamesEachCacheFileByItsWholePath) {
  // The first group takes the path up to the next white space, the second the mode.
  std::regex const open(">CUseSerializer::Open: path=(\\S*) mode=(\\w+)");
  for (std::string const id : {"abc", "other"}) {
    SCOPED_TRACE(id);
    // Otherwise the paths of "abc" would still be in the trace when "other" is checked.
    rt.clearTrace();
    ASSERT_EQ(rt.run({"setup", "-id", id, "-i", config(kConfig)}).status, 0);
    // Written after setup, which creates the directory, so that an ended-usage file is there for
    // the later runs to open.
    writeFile(rt.cacheDir(id) + "/usageend.dat",
              fixtures::EndedFile({{7, L"g-exe", L"u", L"/usr/bin/sleep", 10, 20}}));
    for (auto const& args : std::vector<std::vector<std::string>>{
             {"snapshot", "-id", id}, {"report", "-id", id, "-o", rt.dir() + "/report.xml"}}) {
      ASSERT_EQ(rt.run(args).status, 0);
    }
    // A set drops repeated opens, so the test fixes which path and mode pairs occur, not how often
    // or in what order.
    std::set<std::pair<std::string, std::string>> opened;
    std::string const trace = rt.trace();
    for (std::sregex_iterator m(trace.begin(), trace.end(), open), end; m != end; ++m) {
      opened.emplace((*m)[1], (*m)[2]);
    }
    std::string const dir = rt.cacheDir(id) + "/";
    // Equality also rules out extra entries: a bare file name, a temporary's name or a path of the
    // other id would fail. usageend.dat appears for reading only, as none of these runs writes it.
    EXPECT_EQ(opened, (std::set<std::pair<std::string, std::string>>{
                          {dir + "signatures.dat", "wb"},
                          {dir + "threshold.dat", "wb"},
                          {dir + "signatures.dat", "rb"},
                          {dir + "threshold.dat", "rb"},
                          {dir + "usage.dat", "wb"},
                          {dir + "usage.dat", "rb"},
                          {dir + "usageend.dat", "rb"},
                      }));
  }
}

}  // namespace
