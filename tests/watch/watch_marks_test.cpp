// The watcher's marks on the files signatures name, on real files and a
// real fanotify group: which names are marked, and how the marks follow the
// names as files are created, replaced and removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "FakeProc.h"
#include "TestUtil.h"
#include "UseWatchMarks.h"

namespace {

using Inode = std::pair<dev_t, ino_t>;

Inode InodeOf(std::string const& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

class WatchMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string const no = testutil::NoFanotify();
    if (!no.empty()) GTEST_SKIP() << no;
    m_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_fd, 0);
    m_marks.reset(new CUseWatchMarks(m_fd));
    m_dir = m_tmp.path();
  }
  void TearDown() override {
    m_marks.reset();
    if (m_fd >= 0) close(m_fd);
  }

  std::string Program(std::string const& name) const {
    return testutil::copyProgram("/bin/true", m_dir + "/" + name);
  }
  // Lets the directory news arrive, then takes it.
  std::set<Inode> After() {
    usleep(20000);
    m_marks->Take();
    return m_marks->Marked();
  }

  testutil::TempDir m_tmp;
  std::string m_dir;
  int m_fd = -1;
  std::unique_ptr<CUseWatchMarks> m_marks;
};

// A name is marked only where an exec of it could match: a regular file
// reached through no symbolic link, and for an exec no script.
TEST_F(WatchMarks, OnlyNamesAnExecCouldMatchAreMarked) {
  std::string tool = Program("tool");
  std::string script = m_dir + "/script";
  testutil::writeFile(script, "#!/bin/sh\nexit 0\n");
  chmod(script.c_str(), 0755);
  std::string jar = m_dir + "/app.jar";
  testutil::writeFile(jar, "#!not a script for a jar's open");
  ASSERT_EQ(symlink(tool.c_str(), (m_dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((m_dir + "/real").c_str(), 0755), 0);
  Program("real/inner");
  ASSERT_EQ(symlink((m_dir + "/real").c_str(), (m_dir + "/dirlink").c_str()), 0);
  m_marks->Set({{tool, CUseWatchMarks::eExec},
                {script, CUseWatchMarks::eExec},
                {jar, CUseWatchMarks::eExec | CUseWatchMarks::eOpen},
                {m_dir + "/link", CUseWatchMarks::eExec},
                {m_dir + "/dirlink/inner", CUseWatchMarks::eExec},
                {m_dir + "/missing", CUseWatchMarks::eExec},
                {m_dir, CUseWatchMarks::eExec}});
  EXPECT_EQ(m_marks->Marked(), (std::set<Inode>{InodeOf(tool), InodeOf(jar)}));
  // A script's exec is never metered: a jar that starts so is marked for its opens alone.
  EXPECT_EQ(m_marks->Wanted(), (std::unordered_map<std::string, unsigned>{
                                   {tool, CUseWatchMarks::eExec}, {jar, CUseWatchMarks::eOpen}}));
  EXPECT_TRUE(m_marks->TakeFailures().empty());
}

// An upgrade renames a new file over the name: the new inode is marked, the
// old one let go. A file that appears later, under a directory made later,
// is marked once it is there; one removed is let go.
TEST_F(WatchMarks, MarksFollowTheNamesAsFilesComeAndGo) {
  std::string tool = Program("tool");
  std::string later = m_dir + "/opt/bin/later";
  m_marks->Set({{tool, CUseWatchMarks::eExec}, {later, CUseWatchMarks::eExec}});
  Inode old = InodeOf(tool);
  EXPECT_EQ(m_marks->Marked(), std::set<Inode>{old});

  Program("tool.new");
  ASSERT_EQ(rename((tool + ".new").c_str(), tool.c_str()), 0);
  Inode fresh = InodeOf(tool);
  EXPECT_EQ(After(), std::set<Inode>{fresh});

  ASSERT_EQ(mkdir((m_dir + "/opt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((m_dir + "/opt/bin").c_str(), 0755), 0);
  After();
  Program("opt/bin/later");
  EXPECT_EQ(After(), (std::set<Inode>{fresh, InodeOf(later)}));

  ASSERT_EQ(unlink(tool.c_str()), 0);
  EXPECT_EQ(After(), std::set<Inode>{InodeOf(later)});
  // A setup that drops the signature lets its file go.
  m_marks->Set({{tool, CUseWatchMarks::eExec}});
  EXPECT_TRUE(m_marks->Marked().empty());
}

// Two names of one inode (a hard link both signatures name) share one mark,
// which stays while either wants it.
TEST_F(WatchMarks, AnInodeTwoNamesShareKeepsItsMarkForTheOther) {
  std::string tool = Program("tool");
  std::string other = m_dir + "/other";
  ASSERT_EQ(link(tool.c_str(), other.c_str()), 0);
  m_marks->Set({{tool, CUseWatchMarks::eExec}, {other, CUseWatchMarks::eExec}});
  EXPECT_EQ(m_marks->Marked(), std::set<Inode>{InodeOf(tool)});
  m_marks->Set({{other, CUseWatchMarks::eExec}});
  EXPECT_EQ(m_marks->Marked(), std::set<Inode>{InodeOf(other)});
  EXPECT_EQ(m_marks->Wanted().count(tool), 0u);
}

}  // namespace
