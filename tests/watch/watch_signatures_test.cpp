// Which signatures' names can meter nothing, and what the capture is to
// hear, from real files of each kind in a temporary directory.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "UseWatchSignatures.h"

namespace {

CUseSignature Sig(eSigType type, std::string const& name) {
  CUseSignature s;
  s.m_eType = type;
  s.m_strName = String(name.c_str());
  s.m_strGuid = String("G");
  return s;
}

// The program interpreter /bin/sh names, with its links resolved.
std::string Interpreter() {
  testutil::RunResult r = testutil::run(
      {"/bin/sh", "-c", "readelf -l /bin/sh 2>/dev/null | sed -n 's/.*interpreter: \\(.*\\)]/\\1/p'"});
  std::string name = r.out.substr(0, r.out.find('\n'));
  char real[PATH_MAX];
  return !name.empty() && realpath(name.c_str(), real) != nullptr ? real : "";
}

TEST(WatchSignatures, NamesThatCanMeterNothingAreSaidOnceEach) {
  testutil::TempDir tmp;
  std::string dir = tmp.file("dir"), fifo = tmp.file("fifo"), link = tmp.file("link");
  std::string file = tmp.file("tool"), via = tmp.file("via");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  testutil::writeFile(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), via.c_str()), 0);
  std::string const interp = Interpreter();
  struct {
    std::string name;
    std::string says;  // empty: nothing
  } const cases[] = {
      {dir, "is a directory: nothing runs it"},
      {fifo, "is a FIFO: nothing runs it"},
      {"/dev/null", "is a device: nothing runs it"},
      {link, "is reached through a symbolic link: the kernel names '" + file + "'"},
      {via + "/tool", "is reached through a symbolic link"},
      {interp, "is the ELF interpreter: it is metered only when it is run by itself"},
      {file, ""},
      {tmp.file("missing"), ""},  // it may exist in a container, or later
  };
  for (auto const& c : cases) {
    if (c.name.empty()) continue;  // no interpreter found here
    std::vector<std::string> said = SignatureWarnings({Sig(eSigExecutable, c.name)});
    if (c.says.empty()) {
      EXPECT_TRUE(said.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said[0].rfind("Warning! The signature '" + c.name + "' ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
  }
  // A name given twice, or by a jar signature too, is said once; class signatures name no file.
  EXPECT_EQ(SignatureWarnings({Sig(eSigExecutable, dir), Sig(eSigJarFile, dir),
                               Sig(eSigClassName, fifo)})
                .size(),
            1u);
}

TEST(WatchSignatures, ExecsOfEveryFileSignatureOpensOfJarsOnlyWithJarsListed) {
  std::list<CUseSignature> sigs = {Sig(eSigExecutable, "/opt/tool"), Sig(eSigJarFile, "/opt/a.jar"),
                                   Sig(eSigJarFile, "/opt/a.jar"), Sig(eSigClassName, "x.Main")};
  CUseWatchNames with = WatchNames(sigs, true);
  EXPECT_EQ(with.m_execs, (std::vector<std::string>{"/opt/tool", "/opt/a.jar"}));
  EXPECT_EQ(with.m_jars, std::vector<std::string>{"/opt/a.jar"});
  EXPECT_TRUE(WatchNames(sigs, false).m_jars.empty());
}

}  // namespace
