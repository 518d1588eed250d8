#include "UseProcessScaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CpuThreshold.h"
#include "FileOps.h"
#include "UseLogger.h"

namespace {
constexpr size_t kBuf = 4096;

// Hands out the pieces fgets(line, kMaxPiece + 1, f) would give for a file
// read with read(2) into one stack buffer: a piece ends after a line end, or
// after kMaxPiece bytes, or at end of file. Like fgets, a read error ends the
// file and drops the unfinished piece. No allocation: files are read per
// process. With `shortReadEnds`, a read that returns less than it asked for
// is the end of the file: /proc hands a status file out whole in one read,
// so this saves an empty read per process.
template <size_t kMaxPiece, size_t kCapacity>
class CLinePieces {
  static_assert(kCapacity > kMaxPiece, "a whole piece must fit");

 public:
  CLinePieces(int fd, bool shortReadEnds) : m_fd(fd), m_bShortReadEnds(shortReadEnds) {}
  // The same pieces of a file's bytes read already, handed out as reads of
  // the file would hand them.
  CLinePieces(char const* data, size_t size)
      : m_bShortReadEnds(true), m_pData(data), m_nLeft(size) {}

  bool Next(char const*& piece, size_t& length) {
    for (;;) {
      size_t avail = m_fill - m_start;
      char const* begin = m_buf + m_start;
      size_t limit = avail < kMaxPiece ? avail : kMaxPiece;
      auto newline = static_cast<char const*>(std::memchr(begin, '\n', limit));
      if (newline != nullptr) return Take(newline - begin + 1, piece, length);
      if (avail >= kMaxPiece) return Take(kMaxPiece, piece, length);
      if (m_bEnd) return avail > 0 && Take(avail, piece, length);
      if (!Refill()) return false;
    }
  }

 private:
  bool Take(size_t n, char const*& piece, size_t& length) {
    piece = m_buf + m_start;
    length = n;
    m_start += n;
    return true;
  }

  // False on a read error.
  bool Refill() {
    size_t avail = m_fill - m_start;
    std::memmove(m_buf, m_buf + m_start, avail);
    m_start = 0;
    m_fill = avail;
    size_t asked = kCapacity - m_fill;
    ssize_t n;
    if (m_pData != nullptr) {
      n = static_cast<ssize_t>(asked < m_nLeft ? asked : m_nLeft);
      std::memcpy(m_buf + m_fill, m_pData, static_cast<size_t>(n));
      m_pData += n;
      m_nLeft -= static_cast<size_t>(n);
    } else {
      n = retryInterrupted([&] { return read(m_fd, m_buf + m_fill, asked); });
    }
    if (n < 0) return false;
    if (n == 0 || (m_bShortReadEnds && static_cast<size_t>(n) < asked)) m_bEnd = true;
    m_fill += static_cast<size_t>(n);
    return true;
  }

  int m_fd = -1;
  bool m_bShortReadEnds;
  char const* m_pData = nullptr;
  size_t m_nLeft = 0;
  char m_buf[kCapacity];
  size_t m_start = 0;
  size_t m_fill = 0;
  bool m_bEnd = false;
};

// fgets(line, 4096) pieces of a status file.
using CStatusPieces = CLinePieces<kBuf - 1, kBuf>;
// fgets(line, 4097) pieces of a maps file, read 16 KiB at a time: a Java
// process maps hundreds of files.
using CMapsPieces = CLinePieces<kBuf, 4 * kBuf>;

// A piece as the NUL-terminated line fgets would have stored.
template <size_t kSize>
void CopyPiece(char const* piece, size_t length, char (&line)[kSize]) {
  std::memcpy(line, piece, length);
  line[length] = '\0';
}

bool StartsWith(char const* piece, size_t length, char const* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(piece, prefix, n) == 0;
}

bool IsTrailingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text up to its first NUL, trailing white space removed, ends with
// "libjava.so". Byte-wise, this is what the String comparison gives: ASCII
// bytes never take part in a multibyte sequence.
bool EndsWithJavaLibrary(char const* line) {
  static char const kLib[] = "libjava.so";
  size_t n = std::strlen(line);
  while (n > 0 && IsTrailingBlank(line[n - 1])) --n;
  size_t k = sizeof kLib - 1;
  return n >= k && std::memcmp(line + n - k, kLib, k) == 0;
}
}  // namespace

String const* CUseUserNames::Find(unsigned int uid) {
  auto it = m_mapNames.find(uid);
  if (it == m_mapNames.end()) {
    passwd const* pw = getpwuid(static_cast<uid_t>(uid));
    it = m_mapNames
             .emplace(uid, pw != nullptr ? std::make_pair(true, String(pw->pw_name))
                                         : std::make_pair(false, String()))
             .first;
  }
  return it->second.first ? &it->second.second : nullptr;
}

namespace {
// What the status file says; `user` stays as it was without a "Uid:" line.
// False when the process is to be left out.
bool ReadStatus(CUseLogger& log, CStatusPieces& pieces, CUseUserNames& names, String const*& user,
                unsigned long long& ppid) {
  char const* piece = nullptr;
  size_t length = 0;
  char line[kBuf];
  while (pieces.Next(piece, length)) {
    if (StartsWith(piece, length, "Uid:")) {
      CopyPiece(piece, length, line);
      int uid = 0;
      // A "Uid:" line without a number names no user either.
      String const* name = std::sscanf(line, "Uid:\t%d", &uid) == 1
                               ? names.Find(static_cast<unsigned>(uid))
                               : nullptr;
      if (name == nullptr) {
        log.traceMID(__LINE__, "unable to retrive user name");
        return false;
      }
      user = name;
    } else if (StartsWith(piece, length, "PPid:")) {
      CopyPiece(piece, length, line);
      long long value = 0;
      if (std::sscanf(line, "PPid:\t%lld", &value) == 1) {
        ppid = static_cast<unsigned long long>(value);
      } else {
        log.traceMID(__LINE__, "unable to retrive PPid, no matching characters\n");
      }
    }
  }
  return true;
}
}  // namespace

namespace {
bool StatTarget(CUseLogger& log, char const* target, struct stat& st) {
  if (stat(target, &st) == 0) return true;
  log.traceMID(__LINE__, "stat64 failed '%s' path", target);
  return false;
}

// The entry from what the status file says, or 1 when it is left out.
int Fill(CUseLogger& log, int pid, char const* target, struct stat const& st, CStatusPieces& pieces,
         CUseProcInfo& info, CUseUserNames* names) {
  CUseUserNames local;
  String const* user = nullptr;
  unsigned long long ppid = info.m_nPpid;
  if (!ReadStatus(log, pieces, names != nullptr ? *names : local, user, ppid)) return 1;
  if (user != nullptr) info.m_strUser = *user;
  info.m_nPpid = ppid;
  info.m_nSize = static_cast<unsigned long long>(st.st_size);
  info.m_nPid = static_cast<unsigned long long>(pid);
  info.m_strPath = String(target);
  return 0;
}
}  // namespace

int GetProcess(char const* root, int pid, CUseProcInfo& info, CUseUserNames* names) {
  CUseLogger log(__LINE__, __FILE__, "GetProcess", "pid %d", pid);
  char link[kBuf];
  std::snprintf(link, sizeof link, "%s/%d/exe", root, pid);
  char target[kBuf];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n == -1) {
    log.traceMID(__LINE__, "unable to readlink '%s' path", link);
    return 1;
  }
  target[n] = '\0';
  struct stat st;
  if (!StatTarget(log, target, st)) return 1;
  char status[kBuf];
  std::snprintf(status, sizeof status, "%s/%d/status", root, pid);
  int fd = open(status, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.traceMID(__LINE__, "unable to open file '%s' path", status);
    return 1;
  }
  CStatusPieces pieces(fd, true);
  int left = Fill(log, pid, target, st, pieces, info, names);
  close(fd);
  return left;
}

int GetProcessFrom(int pid, char const* target, unsigned long long size, std::string const& status,
                   CUseProcInfo& info, CUseUserNames* names) {
  CUseLogger log(__LINE__, __FILE__, "GetProcess", "pid %d", pid);
  struct stat st {};
  st.st_size = static_cast<off_t>(size);
  CStatusPieces pieces(status.data(), status.size());
  return Fill(log, pid, target, st, pieces, info, names);
}

bool MapsJavaLibrary(int maps) {
  // Pieces as fgets(line, 4097) gives them, so the line holds 4097 bytes.
  CMapsPieces pieces(maps, false);
  char const* piece = nullptr;
  size_t length = 0;
  char line[kBuf + 1];
  while (pieces.Next(piece, length)) {
    CopyPiece(piece, length, line);
    if (EndsWithJavaLibrary(line)) return true;
  }
  return false;
}

unsigned long long ProcessStart(char const* root, int pid) {
  char path[kBuf];
  std::snprintf(path, sizeof path, "%s/%d/stat", root, pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[kBuf];
  ssize_t n = retryInterrupted([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The name in parentheses may hold anything: the fields start after the last ')'.
  char const* after = std::strrchr(text, ')');
  if (after == nullptr) return 0;
  unsigned long long start = 0;
  int field = 2;
  for (char const* p = after + 1; *p != '\0'; ++p) {
    if (*p != ' ') continue;
    if (++field == 22) {
      start = std::strtoull(p + 1, nullptr, 10);
      return start + 1;
    }
  }
  return 0;
}

int CheckJavaProcess(char const* root, char const* pid) {
  CUseLogger log(__LINE__, __FILE__, "CheckJavaProcess", "pid %s", pid);
  char path[kBuf];
  std::snprintf(path, sizeof path, "%s/%s/maps", root, pid);
  int maps = open(path, O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    log.traceMID(__LINE__, "unable to open maps file '%s'", path);
    return 0;
  }
  bool java = MapsJavaLibrary(maps);
  close(maps);
  if (java) log.traceMAX(__LINE__, "JAVA process");
  return java ? 1 : 0;
}

void AddJarFiles(char const* root, char const* pid, std::list<CUseProcInfo>& list,
                 CUseProcInfo& info) {
  CUseLogger log(__LINE__, __FILE__, "AddJarFiles", "pid %s", pid);
  static String const kJar(L".jar");
  char path[kBuf];
  std::snprintf(path, sizeof path, "%s/%s/fd", root, pid);
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    log.traceMID(__LINE__, "opendir('%s') failed errno=%d", path, errno);
    return;
  }
  while (dirent const* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    char link[kBuf];
    std::snprintf(link, sizeof link, "%s/%s/fd/%s", root, pid, entry->d_name);
    char target[kBuf];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    String jar(target);
    jar.trimTrailing();
    if (!jar.endsWith(kJar)) continue;
    struct stat st;
    if (stat(target, &st) != 0) {  // the name as read, blanks and all
      log.traceMID(__LINE__, "stat64 failed '%s' path", target);
      closedir(dir);
      return;
    }
    info.m_strPath = jar;
    info.m_nSize = static_cast<unsigned long long>(st.st_size);
    log.traceMAX(__LINE__, "Add jar pid=%lld, path=%s, size=%lld, user=%s",
                 static_cast<long long>(info.m_nPid), static_cast<char const*>(info.m_strPath),
                 static_cast<long long>(info.m_nSize), static_cast<char const*>(info.m_strUser));
    list.push_back(info);
  }
  closedir(dir);
}

bool CUseProcessScaner::ListProcess(char const* name, std::list<CUseProcInfo>& list, eSigType type,
                                    CUseLogger& log) {
  char* end = nullptr;
  long pid = std::strtol(name, &end, 10);
  if (*end != '\0') return false;
  CUseProcInfo info;
  if (GetProcess(m_strProcRoot.c_str(), static_cast<int>(pid), info, &m_userNames) != 0) {
    return false;
  }
  list.push_back(std::move(info));
  CUseProcInfo& added = list.back();
  // Traced from the list entry, whose narrow path the matching reuses.
  log.traceMAX(__LINE__, "Add process pid=%lld, ppid=%lld, path=%s, size=%lld, user=%s",
               static_cast<long long>(added.m_nPid), static_cast<long long>(added.m_nPpid),
               static_cast<char const*>(added.m_strPath), static_cast<long long>(added.m_nSize),
               static_cast<char const*>(added.m_strUser));
  if (type > eSigExecutable && CheckJavaProcess(m_strProcRoot.c_str(), name) != 0) {
    added.m_bJava = true;
    CUseProcInfo work(added);
    AddJarFiles(m_strProcRoot.c_str(), name, list, work);
  }
  return true;
}

int CUseProcessScaner::GetProcesses(std::list<CUseProcInfo>& list, eSigType type) {
  CUseLogger log(__LINE__, __FILE__, "CUseProcessScaner::GetProcesses");
  char const* root = m_strProcRoot.c_str();
  DIR* dir = opendir(root);
  if (dir == nullptr) {
    log.traceMID(__LINE__, "opendir('proc') failed errno=%d", errno);
    return 1;
  }
  // A listing that fails part way is no list: every process it did not
  // reach would be taken for ended.
  for (;;) {
    errno = 0;
    dirent const* entry = readdir(dir);
    if (entry == nullptr) break;
    if (m_pCpuThreshold != nullptr) m_pCpuThreshold->iteration();
    char const* name = entry->d_name;
    log.traceMAX(__LINE__, "directory %s", name);
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    ListProcess(name, list, type, log);
  }
  int err = errno;
  closedir(dir);
  if (err != 0) {
    log.traceMID(__LINE__, "readdir('proc') failed errno=%d", err);
    return 1;
  }
  return 0;
}
