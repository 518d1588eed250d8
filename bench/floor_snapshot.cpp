// The least a snapshot can do, to measure runtally against:
//   runtally_floor_snapshot [--java]
// For every process in /proc: readlink of exe, stat of its target, one read
// of status, the real uid looked up once per uid. With --java also the maps
// file up to the first line naming libjava.so, and for a Java process each
// descriptor's link, with a stat of those naming a ".jar". Prints the number
// of /proc entries that name a process, of processes kept and of jars.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t kBuf = 4096;

bool EndsWith(char const* text, size_t n, char const* suffix) {
  size_t k = std::strlen(suffix);
  return n >= k && std::memcmp(text + n - k, suffix, k) == 0;
}

// Reads until a line ends in "libjava.so"; lines are at most kBuf long here.
bool MapsJava(char const* pid) {
  char path[kBuf];
  std::snprintf(path, sizeof path, "/proc/%s/maps", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buf[4 * kBuf];
  size_t fill = 0;
  bool java = false;
  ssize_t n;
  while (!java && (n = read(fd, buf + fill, sizeof buf - fill)) > 0) {
    fill += static_cast<size_t>(n);
    char* start = buf;
    while (char* nl = static_cast<char*>(std::memchr(start, '\n', buf + fill - start))) {
      if (EndsWith(start, nl - start, "libjava.so")) {
        java = true;
        break;
      }
      start = nl + 1;
    }
    fill = buf + fill - start;
    std::memmove(buf, start, fill);
    if (fill == sizeof buf) fill = 0;  // no line is that long
  }
  close(fd);
  return java;
}

int CountJars(char const* pid) {
  char path[kBuf];
  std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  int jars = 0;
  while (dirent const* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char link[kBuf];
    std::snprintf(link, sizeof link, "/proc/%s/fd/%s", pid, e->d_name);
    char target[kBuf];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || !EndsWith(target, static_cast<size_t>(n), ".jar")) continue;
    target[n] = '\0';
    struct stat st;
    if (stat(target, &st) == 0) ++jars;
  }
  closedir(dir);
  return jars;
}

// False when the process is gone or has no user entry.
bool ReadProcess(char const* pid, std::unordered_map<unsigned, bool>& users) {
  char path[kBuf];
  std::snprintf(path, sizeof path, "/proc/%s/exe", pid);
  char target[kBuf];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  struct stat st;
  if (stat(target, &st) != 0) return false;
  std::snprintf(path, sizeof path, "/proc/%s/status", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[kBuf];
  ssize_t got = read(fd, status, sizeof status - 1);
  close(fd);
  if (got < 0) return false;
  status[got] = '\0';
  char const* uidLine = std::strstr(status, "\nUid:\t");
  if (uidLine == nullptr) return true;
  unsigned uid = static_cast<unsigned>(std::strtoul(uidLine + 6, nullptr, 10));
  auto known = users.find(uid);
  if (known == users.end()) known = users.emplace(uid, getpwuid(uid) != nullptr).first;
  return known->second;
}

}  // namespace

int main(int argc, char** argv) {
  bool java = argc > 1 && std::strcmp(argv[1], "--java") == 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    std::perror("/proc");
    return 1;
  }
  std::unordered_map<unsigned, bool> users;
  int entries = 0, processes = 0, jars = 0;
  while (dirent const* e = readdir(proc)) {
    char* end = nullptr;
    std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    ++entries;
    if (!ReadProcess(e->d_name, users)) continue;
    ++processes;
    if (java && MapsJava(e->d_name)) jars += CountJars(e->d_name);
  }
  closedir(proc);
  std::printf("%d entries, %d processes, %d jars\n", entries, processes, jars);
  return 0;
}
