// The guard against planted or redirected cache directories, and the
// one-run-per-exploiter lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "File.h"
#include "TestUtil.h"
#include "UseCache.h"
#include "UseCacheDir.h"
#include "UseLogger.h"

namespace {

std::string MakeDir(testutil::TempDir const& tmp, char const* name, mode_t mode) {
  std::string path = tmp.file(name);
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

// The cache directory itself, as the checked walk judges it last.
eUseDirOpen Judged(std::string const& path) {
  int fd = -1;
  eUseDirOpen opened = OpenDirectoryPath(path, true, 0, fd);
  if (fd >= 0) close(fd);
  return opened;
}

TEST(CacheDir, SafeOnlyWhenOwnedAndNotWritableByOthers) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("plain"), "");
  ASSERT_EQ(symlink(MakeDir(tmp, "target", 0755).c_str(), tmp.file("link").c_str()), 0);
  struct {
    std::string path;
    eUseDirOpen judged;
  } const cases[] = {
      {MakeDir(tmp, "own", 0755), eDirOpened},
      {MakeDir(tmp, "private", 0700), eDirOpened},
      {MakeDir(tmp, "group", 0775), eDirUnsafe},
      {MakeDir(tmp, "others", 0757), eDirUnsafe},
      {MakeDir(tmp, "sticky", 01777), eDirUnsafe},
      {tmp.file("link"), eDirUnsafe},      // even to a good directory
      {tmp.file("plain"), eDirNotADir},    // opening a file inside fails later
      {tmp.file("missing"), eDirMissing},  // the mode reports that itself
  };
  for (auto const& c : cases) EXPECT_EQ(Judged(c.path), c.judged) << c.path;
}

TEST(CacheDir, OwnedByAnotherUserIsUnsafe) {
  SKIP_UNLESS_ROOT("to give a directory to another user");
  testutil::TempDir tmp;
  std::string foreign = MakeDir(tmp, "foreign", 0755);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Judged(foreign), eDirUnsafe);
}

TEST(CacheDir, LockWaitsThenTimesOut) {
  testutil::TempDir tmp;
  CUseCacheLock first;
  ASSERT_TRUE(first.Acquire(tmp.path().c_str(), 1));
  EXPECT_TRUE(first.Held());

  CUseCacheLock second;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.Acquire(tmp.path().c_str(), 1));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(second.TimedOut());
  EXPECT_FALSE(second.Held());
  EXPECT_GE(waited, std::chrono::milliseconds(950));
}

TEST(CacheDir, LockIsReleasedWhenDestroyed) {
  testutil::TempDir tmp;
  {
    CUseCacheLock first;
    ASSERT_TRUE(first.Acquire(tmp.path().c_str(), 1));
  }
  CUseCacheLock second;
  EXPECT_TRUE(second.Acquire(tmp.path().c_str(), 0));
  // Another process sees the directory locked.
  int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(CacheDir, LockRefusesWhatIsNoDirectory) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("plain"), "");
  ASSERT_EQ(symlink(tmp.path().c_str(), tmp.file("link").c_str()), 0);
  for (auto const& name : {"plain", "link", "missing"}) {
    CUseCacheLock lock;
    EXPECT_FALSE(lock.Acquire(tmp.file(name).c_str(), 1)) << name;
    EXPECT_FALSE(lock.TimedOut()) << name;
  }
}

// The walk from the root, one component through the descriptor of the one
// before: what it opens and what it refuses, without the ownership checks
// that need other users (those run end to end, as root).
TEST(CacheDir, WalkOpensWhatThePathNames) {
  testutil::TempDir tmp;
  mkdir(tmp.file("a").c_str(), 0755);
  mkdir(tmp.file("a/b").c_str(), 0755);
  testutil::writeFile(tmp.file("plain"), "");
  ASSERT_EQ(symlink(tmp.file("a").c_str(), tmp.file("to-a").c_str()), 0);
  ASSERT_EQ(symlink("a/b", tmp.file("rel-b").c_str()), 0);
  struct stat b {};
  ASSERT_EQ(stat(tmp.file("a/b").c_str(), &b), 0);
  struct {
    std::string path;
    bool check;
    eUseDirOpen result;
  } const cases[] = {
      {tmp.file("a/b"), true, eDirOpened},
      {tmp.file("a/./b/"), true, eDirOpened},
      {tmp.file("a/b/../b"), true, eDirOpened},
      {tmp.file("to-a/b"), true, eDirOpened},  // a link of ours on the way
      {tmp.file("rel-b"), false, eDirOpened},  // the last one only unchecked
      {tmp.file("rel-b"), true, eDirUnsafe},
      {tmp.file("a/missing"), true, eDirMissing},
      {tmp.file("missing/b"), true, eDirFailed},
      {tmp.file("plain"), true, eDirNotADir},
      {tmp.file("plain/b"), true, eDirFailed},
  };
  for (auto const& c : cases) {
    int fd = -1;
    EXPECT_EQ(OpenDirectoryPath(c.path, c.check, 0, fd), c.result) << c.path;
    struct stat st {};
    if (c.result == eDirOpened) {
      ASSERT_GE(fd, 0) << c.path;
      EXPECT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(st.st_ino, b.st_ino) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
    }
  }
  // Relative to the current directory, and making what is missing.
  char* here = get_current_dir_name();
  std::string const cwd = here;
  free(here);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  int fd = -1;
  EXPECT_EQ(OpenDirectoryPath("a/new/deeper", true, 0750, fd), eDirOpened);
  close(fd);
  EXPECT_EQ(OpenDirectoryPath("plain/new", true, 0750, fd), eDirNotCreated);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  struct stat made {};
  ASSERT_EQ(stat(tmp.file("a/new/deeper").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
}

class CacheLockTest : public ::testing::Test {
 protected:
  std::string dir() const { return m_tmp.file("abc"); }

  testutil::TempDir m_tmp;
};

TEST_F(CacheLockTest, Results) {
  auto begin = [&](eUseResult expected, int held) {
    CUseCache cache(CUseCacheRun{File(String(m_tmp.path().c_str()), String("abc"))});
    CUseLogger log(__LINE__, __FILE__, "test");
    EXPECT_EQ(cache.BeginRun(log), expected);
    EXPECT_EQ(cache.Fd() >= 0, held == 1);
  };
  begin(eUseCacheDirDontExist, 0);

  testutil::writeFile(dir(), "");
  begin(eUseOk, 0);  // goes on unlocked; opening a file inside fails later
  ASSERT_EQ(unlink(dir().c_str()), 0);

  ASSERT_EQ(mkdir(dir().c_str(), 0770), 0);
  ASSERT_EQ(chmod(dir().c_str(), 0770), 0);
  begin(eUseCacheDirDontExist, 0);

  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  begin(eUseOk, 1);
}

}  // namespace
