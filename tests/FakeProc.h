#ifndef RUNTALLY_TESTS_FAKEPROC_H
#define RUNTALLY_TESTS_FAKEPROC_H

#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace testutil {

// A small /proc tree in a temporary directory, for what real processes do
// not show on demand. Each process is a directory <root>/<pid> with an
// "exe" link, a "status" file and, when asked, "maps" and "fd/<n>" links.
// Link targets are real files under files() unless a test names others.
class FakeProc {
 public:
  FakeProc();
  std::string root() const { return m_tmp.path() + "/proc"; }
  std::string files() const { return m_tmp.path() + "/files"; }

  // A regular file of `size` bytes under files(); its path.
  std::string makeFile(std::string const& name, size_t size) const;
  // <root>/<name>, with an exe link to `exe` unless it is empty (a kernel
  // thread) and a status file holding `status` unless it is null.
  void addProcess(std::string const& name, std::string const& exe, char const* status) const;
  void setMaps(std::string const& name, std::string const& maps) const;
  // <root>/<name>/fd/<fd> -> target (the fd directory is made on first use).
  void addFd(std::string const& name, std::string const& fd, std::string const& target) const;

  // A status file as the kernel writes it, with these parent and real uid.
  static std::string status(long long ppid, unsigned uid);

 private:
  TempDir m_tmp;
};

// Names in a directory in the order readdir yields them, "." and ".." left out.
std::vector<std::string> readdirOrder(std::string const& dir);

// A uid with no entry in the user database.
unsigned unknownUid();

// A real process, its own process group leader, killed with its whole group
// and reaped when stopped or destroyed.
class ChildProcess {
 public:
  // argv[0] is the program's path; standard input and output are /dev/null.
  explicit ChildProcess(std::vector<std::string> const& argv);
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;
  int pid() const { return m_pid; }
  void stop();

 private:
  int m_pid = -1;
};

// Why runtally-watch cannot hear execs here (not root, a kernel without
// fanotify's permission events), or empty.
std::string NoFanotify();

// The Java case needs a JDK: empty when java, javac and jar are here, else
// the reason to skip.
std::string NoJdk();
// Compiles `source` (the class Main) in `dir` and packs it into `jar`; the
// tools' messages, empty on success.
std::string BuildJar(std::string const& dir, std::string const& source, std::string const& jar);
// The JVM's executable as the kernel names it (java with its links resolved).
std::string JavaExecutable();

// Copies a program to `to` (mode 0755); returns `to`.
std::string copyProgram(std::string const& from, std::string const& to);
// Waits up to `seconds` until `pred` holds; its last answer.
bool waitFor(std::function<bool()> const& pred, int seconds = 10);
// The target of /proc/<pid>/exe, empty when unreadable.
std::string exeOf(int pid);
// The pids whose parent is `ppid`, read from /proc/<pid>/status.
std::vector<int> childrenOf(int ppid);

// Collects what reaches the trace library, whatever its level: each text as
// it would be printed, or with `asHandedOver` as the library received it
// (every '%' still doubled).
class TraceCapture {
 public:
  explicit TraceCapture(bool asHandedOver = false);
  ~TraceCapture();
  TraceCapture(TraceCapture const&) = delete;
  TraceCapture& operator=(TraceCapture const&) = delete;

  // "<kind> <function>: <text>", kind one of entry, exit, MIN, MID, MAX.
  std::vector<std::string> const& lines() const { return m_lines; }
  // The texts of one kind alone ("MID"), or "<kind> <text>" of the MIN and
  // MID messages, the accounts of failures and discarded data.
  std::vector<std::string> texts(std::string const& kind) const;
  std::vector<std::string> failures() const;
  bool has(std::string const& line) const;
  int count(std::string const& line) const;
  // Lines that start with `prefix`.
  int countPrefix(std::string const& prefix) const;
  void clear() {
    m_lines.clear();
    m_kinds.clear();
    m_texts.clear();
  }

 private:
  std::vector<std::string> m_lines, m_kinds, m_texts;
};

}  // namespace testutil

#endif
