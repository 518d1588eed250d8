#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseNamespaceUsers.h"

namespace {

using testutil::FakeProc;
using testutil::TraceCapture;

std::string Narrow(String const& s) { return static_cast<char const*>(s); }

TEST(NamespaceUsers, HostUidsGoThroughTheMap) {
  std::string const rootless =
      "         0      65534          1\n         1  700000000      65536\n";
  struct {
    std::string map;
    unsigned host;
    bool mapped;
    unsigned uid;
  } const cases[] = {
      {"0 0 4294967295\n", 1000, true, 1000},  // our own namespace's map
      {"0 0 4294967295\n", 4294967294u, true, 4294967294u},
      {"0 600000000 65534\n", 600001000, true, 1000},  // --userns=auto
      {"0 600000000 65534\n", 600000000, true, 0},
      {"0 600000000 65534\n", 600065533, true, 65533},
      {"0 600000000 65534\n", 600065534, false, 0},  // one past the range
      {"0 600000000 65534\n", 599999999, false, 0},
      {"0 600000000 65534\n", 1000, false, 0},  // a host uid the container never sees
      {rootless, 65534, true, 0},               // rootless: the user is root inside
      {rootless, 700000999, true, 1000},
      {rootless, 0, false, 0},
      {"1000 2000 10", 2005, true, 1005},  // no line end
      {"", 0, false, 0},
      {"x y z\n0 5 1\n", 5, true, 0},  // a line that is no map line is passed over
      {"0 5\n0 5 1\n", 5, true, 0},
      {"0 5 1 9\n", 5, false, 0},
      {"0 5 0\n", 5, false, 0},             // an empty range
      {"4294967295 0 10\n", 1, false, 0},   // inside past 32 bits
      {"0 4294967296 1\n", 0, false, 0},    // a number past 32 bits
      {"0 10 5\n100 12 5\n", 12, true, 2},  // the first line that holds it
      {" \t0\t10\t5 \n", 14, true, 4},      // any blanks
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.map + " <- " + std::to_string(c.host));
    unsigned uid = 77;
    EXPECT_EQ(CUseNamespaceUsers::MapUid(c.map, c.host, uid), c.mapped);
    if (c.mapped) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

TEST(NamespaceUsers, PasswdLinesAsTheCLibraryReadsThem) {
  std::string const huge(1 << 20, 'g');
  struct {
    std::string passwd;
    unsigned uid;
    char const* name;  // null: no entry
  } const cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\nctruser:x:1000:1000::/home/c:/bin/sh\n", 1000, "ctruser"},
      {"root:x:0:0:root:/root:/bin/bash\n", 1000, nullptr},
      {"ctruser:x:1000:1000::/home/c:/bin/sh", 1000, "ctruser"},           // no line end
      {"#ctruser:x:1000:1000::/:/bin/sh\n", 1000, nullptr},                // a comment
      {"#c\n\n  \n\tctruser:x:1000:1000::/:/bin/sh\n", 1000, "ctruser"},   // blanks before
      {"first:x:1000:1000::/:\nsecond:x:1000:1000::/:\n", 1000, "first"},  // a uid twice
      {"ctruser:x:1000:1000\n", 1000, "ctruser"},  // the fields after gid may be missing
      {"ctruser:x:1000\n", 1000, nullptr},         // no gid
      {"ctruser:x:1000:\n", 1000, nullptr},
      {"ctruser:x:1000:g:/:/\n", 1000, nullptr},
      {"ctruser\n", 1000, nullptr},
      {":x:1000:1000::/:\nnamed:x:1000:1000::/:\n", 1000, "named"},  // no name
      {"a:x:10x0:1::/:\n", 1000, nullptr},
      {"a:x:+1000:1::/:\n", 1000, nullptr},
      {"a:x: 1000:1::/:\n", 1000, nullptr},
      {"a:x:4294967296:1::/:\n", 0, nullptr},  // past 32 bits, not wrapped
      {"a:x:4294967295:1::/:\n", 4294967295u, "a"},
      {"+ctruser:x:1000:1000::/:\n-x:x:1000:1::/:\n", 1000, nullptr},  // NIS lines
      {"ctruser:x:1000:1000:" + huge + ":/:/bin/sh\n", 1000, "ctruser"},
      {"big:x:1:1:" + huge + "\nctruser:x:1000:1000::/:\n", 1000, "ctruser"},
      {"a:b:c:d\nctruser::1000:1000:::\n", 1000, "ctruser"},  // an empty password
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.passwd.substr(0, 60));
    std::string name = "unset";
    EXPECT_EQ(CUseNamespaceUsers::FindUser(c.passwd, c.uid, name), c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name);
    }
  }
}

// Roots as a container's: the name comes from the root's own etc/passwd,
// reached without leaving the root, read only when it is a regular file of
// a sane size; anything else names the uid by its decimal.
TEST(NamespaceUsers, NamesComeFromThePasswdInsideTheRoot) {
  FakeProc proc;
  std::string const entry = "ctruser:x:1000:1000::/home/c:/bin/sh\n";
  std::string outside = proc.makeFile("passwd", 0);  // a host file naming 1000
  testutil::writeFile(outside, "outside:x:1000:1000::/:\n");
  proc.addRootFile("plain", "etc/passwd", entry);
  proc.addRootFile("linked", "usr/share/passwd", entry);
  proc.addRootFile("linked", "etc/x", "");
  proc.addRootFile("absolute", "etc/x", "");
  proc.addRootFile("dotdot", "etc/x", "");
  proc.addRootFile("fifo", "etc/x", "");
  proc.addRootFile("dir", "etc/passwd/x", "");
  proc.addRootFile("huge", "etc/passwd",
                   entry + std::string(CUseNamespaceUsers::kMaxPasswd, '#') + "\n");
  proc.addRootFile("none", "etc/group", "");
  std::string dir = proc.rootDir("");
  ASSERT_EQ(symlink("../usr/share/passwd", (dir + "linked/etc/passwd").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "absolute/etc/passwd").c_str()), 0);
  // Outside, this leads to the root "plain"'s file; inside, ".." stops at
  // the root and the name is dotdot's own plain/etc/passwd, which is none.
  ASSERT_EQ(symlink("../../plain/etc/passwd", (dir + "dotdot/etc/passwd").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "fifo/etc/passwd").c_str(), 0644), 0);  // would block an open
  struct {
    char const* root;
    unsigned uid;
    char const* name;
  } const cases[] = {
      {"plain", 1000, "ctruser"},  {"plain", 2000, "2000"},  // no entry: the uid itself
      {"linked", 1000, "ctruser"},                           // a link inside the root
      {"absolute", 1000, "1000"},                            // "/..." is the root's own "/"
      {"dotdot", 1000, "1000"},    {"fifo", 1000, "1000"},  {"dir", 1000, "1000"},
      {"huge", 1000, "1000"},      {"none", 0, "0"},
  };
  CUseNamespaceUsers users;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.root);
    int fd = open(proc.rootDir(c.root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Narrow(users.Name(fd, c.uid)), c.name);
    close(fd);
  }
}

// A root's names are read once while its passwd file stays the same, and
// again when it changes.
TEST(NamespaceUsers, ARootsNamesAreKeptUntilItsPasswdChanges) {
  FakeProc proc;
  std::string passwd = proc.addRootFile("r", "etc/passwd", "aaaa:x:1000:1000::/:\n");
  int fd = open(proc.rootDir("r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CUseNamespaceUsers users;
  EXPECT_EQ(Narrow(users.Name(fd, 1000)), "aaaa");
  struct stat before;
  ASSERT_EQ(stat(passwd.c_str(), &before), 0);
  // The same size and mtime, in place: taken for the same file.
  {
    int w = open(passwd.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "bbbb", 4), 4);
    close(w);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
  }
  EXPECT_EQ(Narrow(users.Name(fd, 1000)), "aaaa");
  testutil::writeFile(passwd, "cccccc:x:1000:1000::/:\n");  // another size
  EXPECT_EQ(Narrow(users.Name(fd, 1000)), "cccccc");
  close(fd);
}

TEST(NamespaceUsers, UserOfMapsThenNamesInTheProcessRoot) {
  FakeProc proc;
  proc.addRootFile("r", "etc/passwd", "ctruser:x:1000:1000::/:\n");
  proc.addProcess("40", "", nullptr);
  proc.setRoot("40", proc.rootDir("r"));
  proc.setUidMap("40", "         0  600000000      65536\n");
  proc.addProcess("41", "", nullptr);  // no uid_map: it ended
  proc.addProcess("42", "", nullptr);  // no root
  proc.setUidMap("42", "0 0 4294967295\n");
  struct {
    char const* pid;
    unsigned host;
    bool read;
    char const* user;
  } const cases[] = {
      {"40", 600001000, true, "ctruser"},
      {"40", 600002000, true, "2000"},  // no entry
      {"40", 1000, true, "1000"},       // unmapped: the host uid's decimal
      {"41", 1000, false, ""},
      {"42", 1000, false, ""},
  };
  CUseNamespaceUsers users;
  TraceCapture trace;
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.pid) + " " + std::to_string(c.host));
    String user;
    EXPECT_EQ(users.UserOf(proc.root().c_str(), std::stoi(c.pid), c.host, user), c.read);
    if (c.read) {
      EXPECT_EQ(Narrow(user), c.user);
    }
  }
  EXPECT_TRUE(trace.has("MID CUseNamespaceUsers::UserOf: unable to open file '" + proc.root() +
                        "/41/uid_map' path"));
}

}  // namespace
