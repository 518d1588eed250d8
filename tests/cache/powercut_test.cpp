// The power-cut model follows files however a program reaches them: shell
// redirections in forked children, a second process syncing, renameat2,
// lseek, a thread writing through a shared descriptor, paths relative to a
// directory descriptor, writev, pwrite, O_TMPFILE and linkat.
#include "PowerCut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using powercut::Entry;
using powercut::Tree;

// A tree of the root "r": its files, or directories where the content is null.
Tree T(std::vector<std::pair<std::string, char const*>> const& files) {
  Tree t = {{"r", Entry{true, ""}}};
  for (auto const& f : files) {
    t["r/" + f.first] = f.second ? Entry{false, f.second} : Entry{true, ""};
  }
  return t;
}

Tree T(std::string const& name, std::string const& data) {
  Tree t = {{"r", Entry{true, ""}}};
  t["r/" + name] = Entry{false, data};
  return t;
}

std::set<Tree> Keys(std::map<Tree, size_t> const& states) {
  std::set<Tree> out;
  for (auto const& kv : states) out.insert(kv.first);
  return out;
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "/";
}

class PowerCutModel : public ::testing::Test {
 protected:
  // Traces `script` (sh -c, with $R the root) and replays it.
  void Trace(std::string const& script) {
    std::vector<std::string> argv = powercut::StraceCommand(m_tmp.file("log"));
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    testutil::RunResult r = testutil::run(argv, {{"R", Root()}});
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos) {
      GTEST_SKIP() << "needs the right to trace: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    m_disk.Replay(powercut::ReadLog(testutil::readFile(m_tmp.file("log"))));
    EXPECT_EQ(m_disk.Problems(), std::vector<std::string>());
  }
  std::string Root() const { return m_tmp.file("r"); }

  testutil::TempDir m_tmp;
  bool m_made = (mkdir(m_tmp.file("r").c_str(), 0755) == 0);
  powercut::Disk m_disk{{{m_tmp.file("r"), "r"}}, Cwd()};
};

TEST_F(PowerCutModel, FollowsShellToolsThroughForksAndRedirections) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  Trace("printf 'hello ' > $R/f && printf world >> $R/f && sync $R/f && mv $R/f $R/g && sync $R");
  if (IsSkipped()) return;
  // The data was synced before the rename; the names only at the end.
  EXPECT_EQ(Keys(m_disk.States()), (std::set<Tree>{T({}), T("f", ""), T("f", "hello "),
                                                   T("f", "hello world"), T("g", "hello world")}));
  EXPECT_EQ(m_disk.Now(), std::vector<Tree>{T("g", "hello world")});
}

TEST_F(PowerCutModel, TearsWritesAtPageBoundariesAndFollowsOffsets) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  Trace(
      "head -c 6000 /dev/zero | tr '\\0' a > $R/h && mkdir $R/d && "
      "printf b | dd of=$R/h bs=1 seek=5000 conv=notrunc status=none && sync $R/h");
  if (IsSkipped()) return;
  std::string const a(6000, 'a');
  std::string patched = a;
  patched[5000] = 'b';
  std::set<Tree> all = Keys(m_disk.States());
  EXPECT_TRUE(all.count(T("h", a.substr(0, 4096)))) << "a write torn at 4096 bytes";
  EXPECT_TRUE(all.count(T("h", a)));
  // Not yet durable: both names, and each alone.
  EXPECT_EQ(m_disk.Now(), (std::vector<Tree>{T({}), T({{"d", nullptr}}),
                                             T({{"d", nullptr}, {"h", patched.c_str()}}),
                                             T({{"h", patched.c_str()}})}));
}

std::string Hex(std::string const& s) {
  std::string out;
  char b[8];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  }
  return out;
}

TEST_F(PowerCutModel, FollowsDirectoryDescriptorsThreadsAndUnnamedFiles) {
  auto fd = [&](int n, std::string const& name) {
    return std::to_string(n) + "<" + Hex(name.empty() ? Root() : Root() + "/" + name) + ">";
  };
  auto q = [](std::string const& s) { return "\"" + Hex(s) + "\""; };
  std::string const unnamed = fd(5, "#42") + "(deleted)";
  std::string log =
      "500 openat(-100<" + Hex(Cwd()) + ">, " + q(Root()) + ", 0x90000) = " + fd(3, "") + "\n" +
      "500 openat(" + fd(3, "") + ", " + q("t") + ", 0x80241, 0644) = " + fd(4, "t") + "\n" +
      "500 clone3({flags=0x3d0f00, exit_signal=0} => {parent_tid=[501]}, 88) = 501\n" +
      "501 write(" + fd(4, "t") + ", " + q("ab") + ", 2 <unfinished ...>\n" + "500 writev(" +
      fd(4, "t") + ", [{iov_base=" + q("cd") + ", iov_len=2}, {iov_base=" + q("ef") +
      ", iov_len=2}], 2) = 4\n" + "501 <... write resumed>) = 2\n" + "501 openat(" + fd(3, "") +
      ", " + q("w") + ", 0x80441, 0644) = " + fd(6, "w") + "\n" + "500 write(" + fd(6, "w") + ", " +
      q("w") + ", 1) = 1\n" + "500 fsync(" + fd(6, "w") + ") = 0\n" + "500 fdatasync(" +
      fd(4, "t") + ") = 0\n" + "500 renameat(" + fd(3, "") + ", " + q("t") + ", " + fd(3, "") +
      ", " + q("u") + ") = 0\n" + "500 openat(" + fd(3, "") + ", " + q(".") +
      ", 0x410001, 0600) = " + unnamed + "\n" + "500 pwrite64(" + unnamed + ", " + q("xyz") +
      ", 3, 2) = 3\n" + "500 fsync(" + unnamed + ") = 0\n" + "500 linkat(" + unnamed + ", \"\", " +
      fd(3, "") + ", " + q("v") + ", 0x1000) = 0\n" +
      "500 clone(child_stack=NULL, flags=0x1200000|17, child_tidptr=0x7f2e) = 502\n" +
      "502 write(" + fd(4, "u") + ", " + q("!") + ", 1) = 1\n" + "502 exit_group(0) = ?\n";
  std::string const v("\0\0xyz", 5);
  {
    powercut::Disk disk({{Root(), "r"}}, Cwd());
    disk.Replay(powercut::ReadLog(log));
    EXPECT_EQ(disk.Problems(), std::vector<std::string>());
    std::vector<Tree> now = disk.Now();
    // t, then its rename to u, each with or without the forked child's
    // byte; v and w (the thread's) each with or without; or none of them.
    EXPECT_EQ(now.size(), 20u);
    std::set<Tree> states(now.begin(), now.end());
    EXPECT_TRUE(states.count(T({})));
    EXPECT_TRUE(states.count(T("t", "cdefab")));
    Tree two = T("u", "cdefab!");
    two["r/v"] = Entry{false, v};
    EXPECT_TRUE(states.count(two));
  }
  powercut::Disk disk({{Root(), "r"}}, Cwd());
  disk.Replay(powercut::ReadLog(log + "500 fsync(" + fd(3, "") + ") = 0\n"));
  Tree a = T("u", "cdefab"), b = T("u", "cdefab!");
  a["r/v"] = b["r/v"] = Entry{false, v};
  a["r/w"] = b["r/w"] = Entry{false, "w"};
  EXPECT_EQ(disk.Now(), (std::vector<Tree>{a, b}));
}

// The step a repair once took: the new file created, the old temporary
// removed, and only then the directory synced. The strict model lets the
// removal persist alone; ext4-ordered keeps the names in the order they
// were made, and an fsync commits the names made before the file's change.
TEST_F(PowerCutModel, Ext4OrderedKeepsTheOrderOfNames) {
  testutil::writeFile(Root() + "/old", "o");
  auto fd = [&](int n, std::string const& name) {
    return std::to_string(n) + "<" + Hex(name.empty() ? Root() : Root() + "/" + name) + ">";
  };
  auto q = [](std::string const& s) { return "\"" + Hex(s) + "\""; };
  std::string const log = "500 openat(-100<" + Hex(Cwd()) + ">, " + q(Root()) +
                          ", 0x90000) = " + fd(3, "") + "\n" + "500 openat(" + fd(3, "") + ", " +
                          q("new") + ", 0x80241, 0644) = " + fd(4, "new") + "\n" + "500 unlinkat(" +
                          fd(3, "") + ", " + q("old") + ", 0) = 0\n" + "500 write(" + fd(4, "new") +
                          ", " + q("n") + ", 1) = 1\n" + "500 fsync(" + fd(4, "new") + ") = 0\n" +
                          "500 renameat(" + fd(3, "") + ", " + q("new") + ", " + fd(3, "") + ", " +
                          q("f") + ") = 0\n" + "500 fsync(" + fd(3, "") + ") = 0\n";
  powercut::Disk strict({{Root(), "r"}}, Cwd());
  powercut::Disk ordered({{Root(), "r"}}, Cwd(), powercut::Ordering::kExt4Ordered);
  for (powercut::Disk* disk : {&strict, &ordered}) {
    disk->Replay(powercut::ReadLog(log));
    EXPECT_EQ(disk->Problems(), std::vector<std::string>());
    EXPECT_EQ(disk->Now(), std::vector<Tree>{T("f", "n")});
  }
  std::set<Tree> const loose = Keys(strict.States()), kept = Keys(ordered.States());
  EXPECT_TRUE(loose.count(T({})));  // "old" gone, "new" not yet there
  EXPECT_EQ(kept, (std::set<Tree>{T("old", "o"), T({{"old", "o"}, {"new", ""}}),
                                  T({{"old", "o"}, {"new", "n"}}), T("new", ""), T("new", "n"),
                                  T("f", "n")}));
  for (Tree const& t : kept) EXPECT_TRUE(loose.count(t));
}

}  // namespace
