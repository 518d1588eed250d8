/*
 * Gives the tests their surroundings: a make-believe /proc built from plain directories, links and
 * files, real child processes that can be started, watched and killed, and a recorder for trace
 * messages. A FakeProc is filled in order, addProcess first, since setMaps and addFd write into
 * the directory that it makes. A started child becomes the wanted program only after its exec,
 * which waitFor together with exeOf can await. The rest asks the host what it offers, and a
 * non-empty answer from NoFanotify or NoJdk is a reason to skip.
 */
#include "FakeProc.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ZoLogWrapper.h"

namespace testutil {

namespace {
// Makes one level only, so the parent has to exist; a directory already there is fine, which lets
// addFd call this for every descriptor.
void makeDir(std::string const& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path);
  }
}

void makeLink(std::string const& target, std::string const& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}
}  // namespace

FakeProc::FakeProc() {
  makeDir(root());
  makeDir(files());
}

std::string FakeProc::makeFile(std::string const& name, size_t size) const {
  std::string path = files() + "/" + name;
  writeFile(path, std::string(size, 'x'));
  return path;
}

void FakeProc::addProcess(std::string const& name, std::string const& exe,
                          char const* status) const {
  // Adding a name twice with an exe throws, because symlink refuses a path that exists; the
  // directory alone may be there already.
  std::string dir = root() + "/" + name;
  makeDir(dir);
  if (!exe.empty()) makeLink(exe, dir + "/exe");
  if (status != nullptr) writeFile(dir + "/status", status);
}

void FakeProc::setMaps(std::string const& name, std::string const& maps) const {
  writeFile(root() + "/" + name + "/maps", maps);
}

void FakeProc::addFd(std::string const& name, std::string const& fd,
                     std::string const& target) const {
  std::string dir = root() + "/" + name + "/fd";
  makeDir(dir);
  makeLink(target, dir + "/" + fd);
}

// The one uid fills the real, effective, saved and file system columns. Tgid and Pid read 42
// whatever directory the file ends up in.
std::string FakeProc::status(long long ppid, unsigned uid) {
  std::string u = std::to_string(uid);
  return "Name:\tfake\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nNgid:\t0\nPid:\t42\nPPid:\t" +
         std::to_string(ppid) + "\nTracerPid:\t0\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u +
         "\nGid:\t0\t0\t0\t0\nFDSize:\t64\nThreads:\t1\n";
}

std::vector<std::string> readdirOrder(std::string const& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

unsigned unknownUid() {
  unsigned uid = 3999999;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

ChildProcess::ChildProcess(std::vector<std::string> const& argv) {
  std::vector<char*> args;
  // execv wants writable char pointers, so they point into this copy, which must not change size
  // before the exec.
  std::vector<std::string> copy(argv);
  for (auto& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  // A failed exec shows only as exit status 127, not as an exception in the parent. _exit keeps
  // the child from running the parent's exit handlers or flushing its copied stdio buffers.
  if (m_pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(m_pid, m_pid);  // whichever of parent and child comes first
}

void ChildProcess::stop() {
  // With m_pid at -1 the calls below would be kill(1) and kill(-1), the latter reaching every
  // process the user may signal, so a second stop must return here.
  if (m_pid <= 0) return;
  kill(-m_pid, SIGKILL);
  kill(m_pid, SIGKILL);
  while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

std::string copyProgram(std::string const& from, std::string const& to) {
  writeFile(to, readFile(from));
  if (chmod(to.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + to);
  return to;
}

bool waitFor(std::function<bool()> const& pred, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    // One last look after the deadline, since the condition may have come true during the final
    // sleep.
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string exeOf(int pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<int> childrenOf(int ppid) {
  std::vector<int> pids;
  for (auto const& name : readdirOrder("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = readFile("/proc/" + name + "/status");
    size_t at = status.find("\nPPid:\t");
    // The match starts with the newline so that only a whole field name fits; it is 7 characters
    // long, so at + 7 is the first digit.
    if (at != std::string::npos && std::atoi(status.c_str() + at + 7) == ppid) {
      pids.push_back(std::atoi(name.c_str()));
    }
  }
  return pids;
}

TraceCapture::TraceCapture(bool asHandedOver) {
  // The observer holds `this`, so the destructor has to unhook it before the members go.
  getZoLogUse()->setObserver([this, asHandedOver](char const* kind, int, char const*,
                                                  char const* function, char const* text) {
    std::string shown = asHandedOver ? std::string(text) : zoLogRender(text);
    m_lines.push_back(std::string(kind) + " " + function + ": " + shown);
    m_kinds.push_back(kind);
    m_texts.push_back(shown);
  });
}

std::vector<std::string> TraceCapture::texts(std::string const& kind) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < m_kinds.size(); ++i) {
    if (m_kinds[i] == kind) out.push_back(m_texts[i]);
  }
  return out;
}

std::vector<std::string> TraceCapture::failures() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < m_kinds.size(); ++i) {
    if (m_kinds[i] == "MIN" || m_kinds[i] == "MID") out.push_back(m_kinds[i] + " " + m_texts[i]);
  }
  return out;
}

TraceCapture::~TraceCapture() { getZoLogUse()->setObserver(nullptr); }

bool TraceCapture::has(std::string const& line) const { return count(line) > 0; }

int TraceCapture::count(std::string const& line) const {
  int n = 0;
  for (auto const& l : m_lines) n += l == line;
  return n;
}

int TraceCapture::countPrefix(std::string const& prefix) const {
  int n = 0;
  for (auto const& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::string NoFanotify() {
  if (geteuid() != 0) return "needs root for fanotify permission events";
  static std::string const reason = [] {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return "fanotify permission events are not available here: " +
             std::string(std::strerror(errno));
    close(fd);
    return std::string();
  }();
  return reason;
}

std::string NoJdk() {
  if (run({"/bin/sh", "-c", "command -v java && command -v javac && command -v jar"}).status == 0) {
    return "";
  }
  return "NO JDK INSTALLED: java, javac and jar are needed for the Java case "
         "(openjdk-17-jdk-headless); the Java test did not run";
}

std::string BuildJar(std::string const& dir, std::string const& source, std::string const& jar) {
  makeDir(dir);
  writeFile(dir + "/Main.java", source);
  // dir and jar arrive as $0 and $1, so the shell does not split them at spaces. 2>&1 covers the
  // jar step alone; javac's messages come in r.err, hence both are returned.
  RunResult r =
      run({"/bin/sh", "-c",
           "cd \"$0\" && javac -d classes Main.java && jar cf \"$1\" -C classes . 2>&1", dir, jar});
  return r.status == 0 ? "" : r.out + r.err;
}

std::string JavaExecutable() {
  RunResult r = run({"/bin/sh", "-c", "readlink -f \"$(command -v java)\""});
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace testutil
