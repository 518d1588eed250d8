// Creating the cache directory and the missing levels above it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "UseDirectory.h"

namespace {

// The umask can only be read by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process: a file made by another thread in between would get an unmasked
// mode, so call this only while no other thread creates files.
mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// lstat does not follow a final link, so a link to a directory does not count as one.
bool IsDir(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t Permissions(std::string const& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Directory, CreatesEveryMissingLevelWithTheMode) {
  testutil::TempDir tmp;
  std::string deep = tmp.file("x/y/z");
  EXPECT_EQ(createDirectoryPath(deep, 0750), 0);
  for (auto const& level : {"x", "x/y", "x/y/z"}) {
    EXPECT_TRUE(IsDir(tmp.file(level))) << level;
    // The umask takes its bits from each level: under 0077 the expected mode is 0700, under 0022
    // it stays 0750.
    EXPECT_EQ(Permissions(tmp.file(level)), 0750 & ~CurrentUmask()) << level;
  }
}

TEST(Directory, ExistingLevelsAreLeftAlone) {
  testutil::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.file("a/b").c_str(), 0700), 0);
  EXPECT_EQ(createDirectoryPath(tmp.file("a/b"), 0755), 0);
  EXPECT_EQ(Permissions(tmp.file("a/b")), 0700u);             // not re-created, not chmod-ed
  EXPECT_EQ(createDirectoryPath(tmp.file("a/b/"), 0755), 0);  // trailing separator
  // Neither the empty path nor the root has a level to create, and both count as success.
  EXPECT_EQ(createDirectoryPath("", 0755), 0);
  EXPECT_EQ(createDirectoryPath("/", 0755), 0);
}

TEST(Directory, FailingLevelStopsTheWalk) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp.file("plain"), "x");
  // The file is skipped as existing; the level below it cannot be made.
  EXPECT_EQ(createDirectoryPath(tmp.file("plain/sub/deeper"), 0755), 1);
  EXPECT_EQ(testutil::readFile(tmp.file("plain")), "x");

  // A dangling link: mkdir says EEXIST but no directory stands there.
  ASSERT_EQ(symlink(tmp.file("nowhere").c_str(), tmp.file("dangling").c_str()), 0);
  EXPECT_EQ(createDirectoryPath(tmp.file("dangling/sub"), 0755), 1);
  // Nothing was created through the link either.
  EXPECT_FALSE(testutil::exists(tmp.file("nowhere")));
}

TEST(Directory, RelativePathWithDoubledSeparator) {
  testutil::TempDir tmp;
  std::vector<char> cwd(4096);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  int rc = createDirectoryPath("a//b", 0755);
  // The working directory is shared by the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(chdir(cwd.data()), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(IsDir(tmp.file("a/b")));
}

// Two setups creating the same path at once both succeed.
TEST(Directory, RacingCreatorsAllSucceed) {
  testutil::TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    std::string path = tmp.file("r" + std::to_string(round) + "/a/b/c/d/e/f");
    std::atomic<int> failures{0};
    // The threads spin on this flag until all eight exist, so that their calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go) {
        }
        if (createDirectoryPath(path, 0755) != 0) ++failures;
      });
    }
    go = true;
    // The threads hold references to the locals of this round and must end before these go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0) << path;
    EXPECT_TRUE(IsDir(path));
  }
}

TEST(Directory, SingleDirectoryModeZeroMeansAll) {
  testutil::TempDir tmp;
  mode_t old = umask(0);
  int zero = createSingleDirectory(tmp.file("all").c_str(), 0);
  int given = createSingleDirectory(tmp.file("some").c_str(), 0710);
  int again = createSingleDirectory(tmp.file("some").c_str(), 0710);
  umask(old);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(Permissions(tmp.file("all")), 0777u);
  EXPECT_EQ(given, 0);
  EXPECT_EQ(Permissions(tmp.file("some")), 0710u);
  // An existing directory is a failure here, whereas createDirectoryPath accepts it.
  EXPECT_EQ(again, -1);
}

}  // namespace
