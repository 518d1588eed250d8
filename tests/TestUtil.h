#ifndef RUNTALLY_TESTS_TESTUTIL_H
#define RUNTALLY_TESTS_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

// Skips the test, saying why, unless it runs as root: chown, mount, namespaces, setpriv.
//   SKIP_UNLESS_ROOT("to mount a tmpfs");
#define SKIP_UNLESS_ROOT(what) \
  if (::geteuid() == 0) {      \
  } else                       \
    GTEST_SKIP() << "needs root " << (what)

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return m_path; }
  std::string file(std::string const& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

void writeFile(std::string const& path, std::string const& bytes);
std::string readFile(std::string const& path);  // empty when missing
bool exists(std::string const& path);
// The names in a directory but "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> Entries(std::string const& path);
void removeTree(std::string const& path);
// Writes `path` until its file system is full (a small tmpfs); false when
// it cannot be created.
bool fillFileSystem(std::string const& path);

// The process's standard output (descriptor 1 and std::cout) goes into the
// file `path` while this lives: a run in process that writes its report
// there.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::string const& path);
  ~StdoutToFile();
  StdoutToFile(StdoutToFile const&) = delete;
  StdoutToFile& operator=(StdoutToFile const&) = delete;

 private:
  int m_saved;
};

// A small tmpfs on `dir` (made when missing), unmounted when destroyed.
// Mounting needs root: mounted() is false where it was refused, and the
// test skips.
class Tmpfs {
 public:
  explicit Tmpfs(std::string const& dir, std::string const& options = "size=64k");
  ~Tmpfs();
  Tmpfs(Tmpfs const&) = delete;
  Tmpfs& operator=(Tmpfs const&) = delete;
  bool mounted() const { return m_bMounted; }
  // Takes every free block with the file "filler"; release() gives them all
  // back, leaveRoom() all but `pages` pages.
  void fill() const;
  void release() const;
  void leaveRoom(long pages) const;
  void remount(bool readOnly) const;

 private:
  std::string m_dir;
  bool m_bMounted = false;
};
// "01 00 0a" -> the three bytes; blanks and '|' are ignored.
std::string hex(std::string const& text);
// The bytes as "01 00 0a".
std::string toHex(std::string const& bytes);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments; `env` entries are added to (or replace)
// the environment; stdin is /dev/null unless `input` is given.
RunResult run(std::vector<std::string> const& argv,
              std::map<std::string, std::string> const& env = {},
              std::string const* input = nullptr);

// A private runtally installation: a settings file in a temporary directory
// with the cache base inside it and full tracing into trace.log.
class Runtally {
 public:
  explicit Runtally(std::map<std::string, std::string> const& keys = {},
                    std::string const& traceLevel = "MAX");
  std::string const& dir() const { return m_tmp.path(); }
  std::string cacheBase() const { return m_tmp.path() + "/cache"; }
  std::string cacheDir(std::string const& id) const { return cacheBase() + "/" + id; }
  std::string configPath() const { return m_tmp.path() + "/runtally.properties"; }
  std::string tracePath() const { return m_tmp.path() + "/trace.log"; }
  // Rewrites runtally.properties with these keys (cache_dir defaults to cacheBase()).
  void setKeys(std::map<std::string, std::string> const& keys);
  RunResult run(std::vector<std::string> const& args, std::string const* input = nullptr) const;
  std::string trace() const { return readFile(tracePath()); }
  void clearTrace() const;

 private:
  TempDir m_tmp;
};

std::string runtallyBinary();
std::string watchBinary();  // runtally-watch
std::string sourceDir();

}  // namespace testutil

#endif
