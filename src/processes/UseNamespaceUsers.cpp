#include "UseNamespaceUsers.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "FileOps.h"
#include "UseLogger.h"

namespace {

// The whole text as a decimal id of 32 bits (digits only).
bool ParseId(std::string_view text, unsigned& id) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffffffffULL) return false;
  id = static_cast<unsigned>(value);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next field of a line, up to `sep` or the end; `line` moves past it.
std::string_view NextField(std::string_view& line, char sep) {
  size_t at = line.find(sep);
  std::string_view field = line.substr(0, at);
  line = at == std::string_view::npos ? std::string_view() : line.substr(at + 1);
  return field;
}

// The numbers of one uid_map line, blanks around each.
bool ParseMapLine(std::string_view line, unsigned long long (&v)[3]) {
  size_t i = 0;
  for (auto& n : v) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    unsigned id = 0;
    if (!ParseId(line.substr(start, i - start), id)) return false;
    n = id;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i == line.size();
}

// Reads the whole of a small file, at most `cap` bytes; false on a read
// error or when it holds more.
bool ReadCapped(int fd, size_t cap, std::string& out) {
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = retryInterrupted([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > cap) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One passwd(5) line as the C library's files database reads it: leading
// blanks skipped, '#' lines and NIS "+"/"-" lines passed over, then
// "name:password:uid:gid", the rest optional.
bool ParsePasswdLine(std::string_view line, std::string_view& name, unsigned& uid) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') return false;
  name = NextField(line, ':');
  if (name.empty()) return false;
  NextField(line, ':');  // the password
  unsigned gid = 0;
  return ParseId(NextField(line, ':'), uid) && ParseId(NextField(line, ':'), gid);
}

}  // namespace

bool CUseNamespaceUsers::MapUid(std::string_view map, unsigned hostUid, unsigned& uid) {
  while (!map.empty()) {
    std::string_view line = NextField(map, '\n');
    unsigned long long v[3];  // inside, outside, count
    if (!ParseMapLine(line, v)) continue;
    if (hostUid < v[1] || hostUid - v[1] >= v[2]) continue;
    unsigned long long inside = v[0] + (hostUid - v[1]);
    if (inside > 0xffffffffULL) continue;
    uid = static_cast<unsigned>(inside);
    return true;
  }
  return false;
}

bool CUseNamespaceUsers::FindUser(std::string_view passwd, unsigned uid, std::string& name) {
  while (!passwd.empty()) {
    std::string_view user;
    unsigned id = 0;
    if (!ParsePasswdLine(NextField(passwd, '\n'), user, id) || id != uid) continue;
    name.assign(user.data(), user.size());
    return true;
  }
  return false;
}

CUseNamespaceUsers::CRootNames const* CUseNamespaceUsers::Names(int rootFd, CUseLogger& log) {
  struct stat root;
  if (fstat(rootFd, &root) != 0) {
    log.traceMID(__LINE__, "fstat of a root failed errno=%d", errno);
    return nullptr;
  }
  // O_PATH opens nothing: a device or FIFO planted at the name is never
  // opened for reading. The regular file is then opened again through its
  // own descriptor, so no rename in between can swap it.
  int pathFd = openResolved(rootFd, "etc/passwd", O_PATH | O_CLOEXEC,
                            RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
  if (pathFd < 0) {
    log.traceMID(__LINE__, "unable to open '/etc/passwd' in a root errno=%d", errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(pathFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kMaxPasswd) {
    log.traceMID(__LINE__, "'/etc/passwd' in a root is no regular file of at most %zu bytes",
                 kMaxPasswd);
    close(pathFd);
    return nullptr;
  }
  CFileKey key;
  key.m_nDev = st.st_dev;
  key.m_nIno = st.st_ino;
  key.m_nSize = static_cast<unsigned long long>(st.st_size);
  key.m_nMtimeSec = st.st_mtim.tv_sec;
  key.m_nMtimeNsec = st.st_mtim.tv_nsec;
  auto rootKey = std::make_pair<unsigned long long, unsigned long long>(root.st_dev, root.st_ino);
  auto known = m_mapRoots.find(rootKey);
  if (known != m_mapRoots.end() && known->second.m_passwd == key) {
    close(pathFd);
    return &known->second;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
  int fd = retryInterrupted([&] { return open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  close(pathFd);
  std::string text;
  bool read = fd >= 0 && ReadCapped(fd, kMaxPasswd, text);
  if (fd >= 0) close(fd);
  if (!read) {
    log.traceMID(__LINE__, "unable to read '/etc/passwd' in a root errno=%d", errno);
    return nullptr;
  }
  if (known == m_mapRoots.end() && m_mapRoots.size() >= kMaxRoots) m_mapRoots.clear();
  CRootNames& names = m_mapRoots[rootKey];
  names.m_passwd = key;
  names.m_mapNames.clear();
  // Every uid by its first line, as FindUser names it.
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view user;
    unsigned uid = 0;
    if (!ParsePasswdLine(NextField(rest, '\n'), user, uid)) continue;
    names.m_mapNames.emplace(uid, std::string(user));
  }
  return &names;
}

String CUseNamespaceUsers::Unnamed(unsigned uid) { return String(std::to_string(uid).c_str()); }

String CUseNamespaceUsers::Name(int rootFd, unsigned uid) {
  CUseLogger log(__LINE__, __FILE__, "CUseNamespaceUsers::Name", "uid %u", uid);
  CRootNames const* names = Names(rootFd, log);
  if (names != nullptr) {
    auto found = names->m_mapNames.find(uid);
    if (found != names->m_mapNames.end()) return String(found->second.c_str());
  }
  return Unnamed(uid);
}

bool CUseNamespaceUsers::NameInRootOf(char const* procRoot, int pid, unsigned uid, String& name) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%d/root", procRoot, pid);
  int root = retryInterrupted([&] { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (root < 0) return false;
  name = Name(root, uid);
  close(root);
  return true;
}

bool CUseNamespaceUsers::UserOf(char const* procRoot, int pid, unsigned hostUid, String& user) {
  CUseLogger log(__LINE__, __FILE__, "CUseNamespaceUsers::UserOf", "pid %d", pid);
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%d/uid_map", procRoot, pid);
  int fd = retryInterrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  std::string map;
  bool read = fd >= 0 && ReadCapped(fd, 64 * 1024, map);
  if (fd >= 0) close(fd);
  if (!read) {
    log.traceMID(__LINE__, "unable to open file '%s' path", path);
    return false;
  }
  unsigned uid = 0;
  if (!MapUid(map, hostUid, uid)) {
    user = Unnamed(hostUid);
    log.traceMAX(__LINE__, "uid %u is not mapped", hostUid);
    return true;
  }
  if (!NameInRootOf(procRoot, pid, uid, user)) {
    log.traceMID(__LINE__, "unable to open root of pid %d errno=%d", pid, errno);
    return false;
  }
  return true;
}
