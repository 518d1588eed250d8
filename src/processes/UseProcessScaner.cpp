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
#include <string_view>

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
// `name(uid)` gives the user of a uid, or null to leave the process out.
// False when the process is to be left out.
template <typename Namer>
bool ReadStatus(CUseLogger& log, CStatusPieces& pieces, Namer const& name, String const*& user,
                unsigned long long& ppid) {
  char const* piece = nullptr;
  size_t length = 0;
  char line[kBuf];
  while (pieces.Next(piece, length)) {
    if (StartsWith(piece, length, "Uid:")) {
      CopyPiece(piece, length, line);
      int uid = 0;
      // A "Uid:" line without a number names no user either.
      String const* named =
          std::sscanf(line, "Uid:\t%d", &uid) == 1 ? name(static_cast<unsigned>(uid)) : nullptr;
      if (named == nullptr) {
        log.traceMID(__LINE__, "unable to retrive user name");
        return false;
      }
      user = named;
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

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The file the process runs. A text the kernel marked " (deleted)" (the
// file was deleted or replaced since) keeps the host's rule: the name as
// read is stat'ed, which leaves the process out unless a file has that very
// name. Under a root that is not ours that name means nothing here.
bool SizeRun(CUseLogger& log, char const* link, char const* target, struct stat& st,
             CUseProcessView* view) {
  if (view == nullptr) return StatTarget(log, target, st);
  std::string_view text(target);
  if (!EndsWith(text, " (deleted)")) return view->Size(log, link, target, text, true, st);
  view->Look();
  if (view->Ours()) return StatTarget(log, target, st);
  log.traceMID(__LINE__, "executable '%s' was deleted or replaced", target);
  return false;
}

// The entry from what the status file says, or 1 when it is left out.
template <typename Namer>
int Fill(CUseLogger& log, int pid, std::string_view path, struct stat const& st,
         CStatusPieces& pieces, CUseProcInfo& info, Namer const& name) {
  String const* user = nullptr;
  unsigned long long ppid = info.m_nPpid;
  if (!ReadStatus(log, pieces, name, user, ppid)) return 1;
  if (user != nullptr) info.m_strUser = *user;
  info.m_nPpid = ppid;
  info.m_nSize = static_cast<unsigned long long>(st.st_size);
  info.m_nPid = static_cast<unsigned long long>(pid);
  info.m_strPath = String(path.data(), path.size());
  return 0;
}
}  // namespace

CUseMeteredPaths::CUseMeteredPaths(std::list<CUseSignature> const& signatures) {
  for (auto const& sig : signatures) {
    if (sig.m_eType == eSigExecutable || sig.m_eType == eSigJarFile) {
      m_names.emplace_back(static_cast<char const*>(sig.m_strName));
    }
  }
  // The views point into m_names, which no longer grows.
  for (std::string const& name : m_names) {
    std::string_view path(name);
    m_setNames.insert(path);
    size_t slash = path.rfind('/');
    m_setLast.insert(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
}

CUseMeteredPaths::eMatch CUseMeteredPaths::Match(std::string_view path) const {
  size_t slash = path.rfind('/');
  if (m_setLast.count(slash == std::string_view::npos ? path : path.substr(slash + 1)) == 0) {
    return eNone;
  }
  if (m_setNames.count(path) != 0) return eWhole;
  for (size_t at = path.find('/', 1); at != std::string_view::npos; at = path.find('/', at + 1)) {
    if (m_setNames.count(path.substr(at)) != 0) return eTail;
  }
  return eNone;
}

bool CUseProcessScaner::IsHostFile(std::string_view path, struct stat const& st) {
  auto known = m_mapHostFiles.find(path);
  if (known == m_mapHostFiles.end()) {
    std::string name(path);
    CHostFile file;
    struct stat host;
    if (stat(name.c_str(), &host) == 0) {
      file.m_bFound = true;
      file.m_nDev = host.st_dev;
      file.m_nIno = host.st_ino;
    }
    known = m_mapHostFiles.emplace(std::move(name), file).first;
  }
  CHostFile const& file = known->second;
  return file.m_bFound && file.m_nDev == st.st_dev && file.m_nIno == st.st_ino;
}

void CUseProcessScaner::ReadOwn() {
  if (m_bOwnRead) return;
  m_bOwnRead = true;
  std::string self = m_strProcRoot + "/self/";
  struct stat st;
  if (stat((self + "root").c_str(), &st) == 0) {
    m_bOwnRoot = true;
    m_nRootDev = st.st_dev;
    m_nRootIno = st.st_ino;
  }
  char text[kBuf];
  ssize_t n = readlink((self + "ns/user").c_str(), text, sizeof text - 1);
  if (n > 0) m_strOwnUserNs.assign(text, static_cast<size_t>(n));
}

bool CUseProcessScaner::IsOwnRoot(struct stat const& st) {
  ReadOwn();
  return !m_bOwnRoot || (m_nRootDev == st.st_dev && m_nRootIno == st.st_ino);
}

std::string const& CUseProcessScaner::OwnUserNamespace() {
  ReadOwn();
  return m_strOwnUserNs;
}

CUseMeteredPaths::eMatch CUseProcessView::Match(std::string_view path) const {
  CUseMeteredPaths const* metered = m_pScaner->Metered();
  return metered != nullptr ? metered->Match(path) : CUseMeteredPaths::eTail;
}

bool CUseProcessView::Size(CUseLogger& log, char const* link, char const* text,
                           std::string_view name, bool elsewhere, struct stat& st) {
  CUseMeteredPaths::eMatch match = Match(name);
  if (match == CUseMeteredPaths::eNone) {
    // No signature names it: its name is enough, and cheaper than the link.
    if (stat(text, &st) == 0) return true;
    // Our root does not reach it by that name: a file of another root,
    // whose process is kept for its jars.
    if (elsewhere && m_bJars) {
      Look();
      if (!Ours() && stat(link, &st) == 0) return true;
    }
  } else {
    m_bMetered = true;
    if (stat(link, &st) == 0) {
      if (match != CUseMeteredPaths::eWhole || !m_pScaner->IsHostFile(name, st)) Look();
      return true;
    }
  }
  log.traceMID(__LINE__, "stat64 failed '%s' path", text);
  return false;
}

void CUseProcessView::Look() {
  if (m_bLooked) return;
  m_bLooked = true;
  char const* proc = m_pScaner->m_strProcRoot.c_str();
  char link[kBuf];
  char text[kBuf];
  // A link that cannot be read (the process ended) tells nothing: ours.
  std::snprintf(link, sizeof link, "%s/%d/root", proc, m_nPid);
  struct stat root;
  if (stat(link, &root) == 0 && !m_pScaner->IsOwnRoot(root)) {
    m_bForeign = true;
    ssize_t n = readlink(link, text, sizeof text - 1);
    if (n > 1 || (n == 1 && text[0] != '/')) m_strRoot.assign(text, static_cast<size_t>(n));
    return;
  }
  std::string const& own = m_pScaner->OwnUserNamespace();
  if (own.empty()) return;
  std::snprintf(link, sizeof link, "%s/%d/ns/user", proc, m_nPid);
  ssize_t n = readlink(link, text, sizeof text - 1);
  m_bForeign = n > 0 && own.compare(0, std::string::npos, text, static_cast<size_t>(n)) != 0;
}

std::string_view CUseProcessView::Seen(std::string_view text) const {
  size_t n = m_strRoot.size();
  if (n == 0 || text.size() <= n || text[n] != '/' || text.compare(0, n, m_strRoot) != 0) {
    return text;
  }
  return text.substr(n);
}

bool CUseProcessView::ForeignUser(unsigned hostUid, String const*& user) {
  if (!m_bUserRead || m_nUserUid != hostUid) {
    if (!m_pScaner->NamespaceUsers().UserOf(m_pScaner->m_strProcRoot.c_str(), m_nPid, hostUid,
                                            m_strUser)) {
      return false;
    }
    m_bUserRead = true;
    m_nUserUid = hostUid;
  }
  user = &m_strUser;
  return true;
}

String const* CUseProcessView::UserFor(unsigned hostUid, CUseUserNames& names) {
  m_bHasUid = true;
  m_nHostUid = hostUid;
  m_pNames = &names;
  return EntryUser(*this, m_bJars || m_bMetered, hostUid);
}

int GetProcess(char const* root, int pid, CUseProcInfo& info, CUseUserNames* names,
               CUseProcessView* view) {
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
  std::string_view text(target, static_cast<size_t>(n));
  struct stat st;
  if (!SizeRun(log, link, target, st, view)) return 1;
  char status[kBuf];
  std::snprintf(status, sizeof status, "%s/%d/status", root, pid);
  int fd = open(status, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.traceMID(__LINE__, "unable to open file '%s' path", status);
    return 1;
  }
  CStatusPieces pieces(fd, true);
  CUseUserNames local;
  CUseUserNames& known = names != nullptr ? *names : local;
  int left;
  if (view == nullptr) {
    left = Fill(log, pid, text, st, pieces, info, [&](unsigned uid) { return known.Find(uid); });
  } else {
    left = Fill(log, pid, text, st, pieces, info,
                [&](unsigned uid) { return view->UserFor(uid, known); });
    if (left == 0 && view->Looked()) {
      std::string_view seen = view->Seen(text);
      if (seen.size() != text.size()) info.m_strPath = String(seen.data(), seen.size());
      if (view->Foreign()) {
        log.traceMAX(__LINE__, "a root or users of its own, path as it sees it '%s'", seen.data());
      }
    }
  }
  close(fd);
  return left;
}

int GetProcessFrom(int pid, char const* target, unsigned long long size, std::string const& status,
                   CUseProcInfo& info, CUseUserNames* names) {
  CUseLogger log(__LINE__, __FILE__, "GetProcess", "pid %d", pid);
  struct stat st {};
  st.st_size = static_cast<off_t>(size);
  CStatusPieces pieces(status.data(), status.size());
  CUseUserNames local;
  CUseUserNames& known = names != nullptr ? *names : local;
  return Fill(log, pid, target, st, pieces, info, [&](unsigned uid) { return known.Find(uid); });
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
                 CUseProcInfo& info, CUseProcessView* view) {
  CUseLogger log(__LINE__, __FILE__, "AddJarFiles", "pid %s", pid);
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
    // Trailing blanks are no part of the name matched (ASCII: the same
    // bytes String::trimTrailing takes away).
    size_t length = static_cast<size_t>(n);
    while (length > 0 && IsTrailingBlank(target[length - 1])) --length;
    std::string_view jar(target, length);
    if (!EndsWith(jar, ".jar")) continue;
    // A jar that cannot be sized (closed meanwhile) is passed over, not the
    // rest.
    struct stat st;
    if (view == nullptr ? !StatTarget(log, target, st)
                        : !view->Size(log, link, target, jar, false, st)) {
      continue;
    }
    if (view != nullptr && view->Looked()) {
      jar = view->Seen(jar);
      String const* user = nullptr;
      if (view->Foreign() && view->m_bHasUid) {
        if (!view->ForeignUser(view->m_nHostUid, user)) break;  // the process ended
        info.m_strUser = *user;
      }
    }
    info.m_strPath = String(jar.data(), jar.size());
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
  CUseProcessView view(*this, static_cast<int>(pid), type > eSigExecutable);
  if (GetProcess(m_strProcRoot.c_str(), static_cast<int>(pid), info, &m_userNames, &view) != 0) {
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
    AddJarFiles(m_strProcRoot.c_str(), name, list, work, &view);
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
