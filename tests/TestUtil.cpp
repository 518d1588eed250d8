/*
 * Helpers the tests share: temporary directories and files, a tmpfs that can be filled up, hex
 * text, and running a program with its output captured. Runtally combines them: it owns a TempDir,
 * writes the settings files into it and starts the program through run() with RUNTALLY_CONFIG
 * naming its own settings. The classes undo in their destructors what they set up, so a test that
 * ends early also leaves its directory, mount or standard output restored.
 */
#include "TestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
  char const* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  std::string tmpl =
      std::string(base != nullptr && *base ? base : "/tmp") + "/runtally-test-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}

TempDir::~TempDir() { removeTree(m_path); }

void removeTree(std::string const& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory is unlinked and the tree
  // behind it stays.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away its own right to read or change the directory; without this its
    // entries could not be listed or removed.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        // Following these two would recurse into the same directory again or climb out to its
        // parent.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        removeTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void writeFile(std::string const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A symbolic link counts as existing even when its target is missing.
bool exists(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(std::string const& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

bool fillFileSystem(std::string const& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Whole pages fill the space quickly; once no block fits, single bytes use up what is left.
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {  // the last bytes of a page
  }
  close(fd);
  return true;
}

StdoutToFile::StdoutToFile(std::string const& path) {
  // Text printed before the switch is still buffered and has to go to the old output first.
  std::fflush(stdout);
  std::cout.flush();
  m_saved = dup(1);
  // O_CLOEXEC holds for this descriptor only; the copy dup2 makes on 1 lacks it, so started
  // programs write into the file too.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(fd, 1);
  close(fd);
}

StdoutToFile::~StdoutToFile() {
  // What was printed during the redirection has to reach the file before descriptor 1 points
  // elsewhere again.
  std::cout.flush();
  std::fflush(stdout);
  dup2(m_saved, 1);
  close(m_saved);
}

Tmpfs::Tmpfs(std::string const& dir, std::string const& options) : m_dir(dir) {
  // The result is ignored because the directory may already be there; mount then decides.
  mkdir(dir.c_str(), 0755);
  m_bMounted = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH takes the mount out of the tree even while a file on it is still open. Without a
  // mount of our own there is nothing to undo.
  if (m_bMounted) umount2(m_dir.c_str(), MNT_DETACH);
}

void Tmpfs::fill() const { fillFileSystem(m_dir + "/filler"); }

void Tmpfs::release() const { unlink((m_dir + "/filler").c_str()); }

// Fills everything first and then shortens the filler, so the room does not depend on what else is
// stored. A filler of 65536 bytes and 2 pages leave 57344. Asking for more than the filler holds
// empties it.
void Tmpfs::leaveRoom(long pages) const {
  fill();
  struct stat st {};
  std::string filler = m_dir + "/filler";
  if (stat(filler.c_str(), &st) != 0) return;
  off_t keep = st.st_size - pages * 4096;
  if (truncate(filler.c_str(), keep > 0 ? keep : 0) != 0) unlink(filler.c_str());
}

void Tmpfs::remount(bool readOnly) const {
  mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr);
}

// Pairs up hex digits whatever stands between them, so "0 1" is the single byte 01. A last digit
// without a partner is dropped.
std::string hex(std::string const& text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

std::string toHex(std::string const& bytes) {
  static char const kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

RunResult run(std::vector<std::string> const& argv, std::map<std::string, std::string> const& env,
              std::string const* input) {
  // The map leaves each variable once, so an entry of `env` replaces an inherited one instead of
  // standing beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto const& kv : env) merged[kv.first] = kv.second;
  std::vector<std::string> envStrings;
  for (auto const& kv : merged) envStrings.push_back(kv.first + "=" + kv.second);
  // These pointers lead into envStrings and argCopy, which must stay unchanged until execve. All
  // of it is prepared before fork, so the child has nothing to allocate.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argCopy(argv);
  for (auto& s : argCopy) args.push_back(&s[0]);
  args.push_back(nullptr);

  // O_CLOEXEC keeps the original ends out of the started program. With a copy of the write end of
  // its own input it would wait for an end that cannot come.
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // execve does not search PATH, so argv[0] has to be a path.
    execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the test process; 127 is the
    // shell's status for a command not found.
    _exit(127);
  }
  // While the parent holds these write ends, its reads below would not reach the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (input != nullptr) {
    size_t off = 0;
    while (off < input->size()) {
      ssize_t n = write(inPipe[1], input->data() + off, input->size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // The child now sees the end of its input, at once when none was given.
  close(inPipe[1]);

  RunResult r;
  // Both pipes are watched together, so a child that fills one while the other is idle does not
  // block. The loop ends when no process holds their write ends any more, which includes children
  // the program left running.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Runtally::Runtally(std::map<std::string, std::string> const& keys, std::string const& traceLevel) {
  setKeys(keys);
  writeFile(m_tmp.path() + "/VexTrace.properties",
            "trace.level = " + traceLevel + "\ntrace.file = " + tracePath() + "\n");
}

// The file is written anew from these keys alone: those of an earlier call are gone, and a given
// runtally.cache_dir replaces the default.
void Runtally::setKeys(std::map<std::string, std::string> const& keys) {
  std::map<std::string, std::string> all = {{"runtally.cache_dir", cacheBase() + "/"}};
  for (auto const& kv : keys) all[kv.first] = kv.second;
  std::string text;
  for (auto const& kv : all) text += kv.first + " = " + kv.second + "\n";
  writeFile(configPath(), text);
}

RunResult Runtally::run(std::vector<std::string> const& args, std::string const* input) const {
  std::vector<std::string> argv = {runtallyBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The qualifier is needed because the member run() hides the function.
  return testutil::run(argv, {{"RUNTALLY_CONFIG", configPath()}}, input);
}

// trace() reads as empty until the program writes the file again.
void Runtally::clearTrace() const { unlink(tracePath().c_str()); }

std::string runtallyBinary() { return RUNTALLY_BIN; }
std::string watchBinary() { return RUNTALLY_WATCH_BIN; }
std::string sourceDir() { return RUNTALLY_SOURCE_DIR; }

}  // namespace testutil
