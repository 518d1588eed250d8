/*
 * Checks how File builds a path from a directory and a name, makes it absolute, and tests for and
 * removes what lies there. The cases that touch the disk use a fresh temporary directory, and one
 * changes the process's working directory for a moment.
 */
#include "File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestUtil.h"

namespace {

TEST(File, JoinsWithOneSeparator) {
  struct {
    char const* dir;
    char const* name;
    char const* path;
  } const cases[] = {
      {"/tmp/", "abc", "/tmp/abc"},
      {"/tmp", "abc", "/tmp/abc"},
      {"", "abc", "abc"},
      {"rel", "x.dat", "rel/x.dat"},
  };
  for (auto const& c : cases) {
    EXPECT_STREQ(static_cast<char const*>(File(c.dir, c.name).getPath()), c.path);
    EXPECT_STREQ(static_cast<char const*>(File(String(c.dir), String(c.name)).getPath()), c.path);
  }
  EXPECT_STREQ(static_cast<char const*>(File(String("/a/b"), nullptr).getPath()), "/a/b");
  EXPECT_STREQ(static_cast<char const*>(String(File::pathSeparator)), "/");
}

TEST(File, AbsolutePathPrefixesTheCurrentDirectory) {
  testutil::TempDir tmp;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // Asked from the system rather than taken from tmp, whose path may run through symbolic links
  // that getcwd resolves.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The path must be built while the temporary directory is current; the old one is restored
  // before the checks.
  String abs = File(String("a/b"), nullptr).getAbsolutePath();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(std::string(static_cast<char const*>(abs)), std::string(here) + "/a/b");
  EXPECT_STREQ(static_cast<char const*>(File(String("/x"), nullptr).getAbsolutePath()), "/x");
}

TEST(File, ExistsCanReadRemove) {
  testutil::TempDir tmp;
  std::string path = tmp.file("f");
  File f(String(path.c_str()), nullptr);
  EXPECT_FALSE(f.exists());
  EXPECT_TRUE(f.remove());  // missing counts as gone
  testutil::writeFile(path, "x");
  EXPECT_TRUE(f.exists());
  EXPECT_TRUE(f.canRead());
  EXPECT_TRUE(f.remove());
  EXPECT_FALSE(f.exists());

  // A directory in the file's place cannot be unlinked.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_TRUE(f.exists());
  EXPECT_FALSE(f.remove());
}

}  // namespace
