/*
 * Turns trace calls into single escaped lines and appends them to standard error or to a file that
 * is rotated by size. A call goes to the observer first, then past the level test to emit, which
 * builds the line and hands it to writeLine; the file is opened when the first line needs it, not
 * when settings are read. A failure in opening, rotating or writing comes back as false to emit,
 * which turns the level off. Until configure has read a properties file the level is kOff, and
 * only the observer and the last MID text are served.
 */
#include "ZoLogWrapper.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FileOps.h"
#include "OutputFile.h"
#include "Properties.h"

namespace {

ZoLogWrapper::Level parseLevel(std::string const& text) {
  if (strcasecmp(text.c_str(), "MIN") == 0) return ZoLogWrapper::kMin;
  if (strcasecmp(text.c_str(), "MID") == 0) return ZoLogWrapper::kMid;
  if (strcasecmp(text.c_str(), "MAX") == 0) return ZoLogWrapper::kMax;
  return ZoLogWrapper::kOff;
}

// Gives the fallback unless the whole value is a decimal number: "10M" stops at 'M' and is
// rejected, not read as 10.
unsigned long long parseNumber(Properties const& props, char const* key,
                               unsigned long long fallback) {
  auto it = props.find(key);
  if (it == props.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  // strtoull reports overflow through errno but never clears it, so an older error would make a
  // good number look bad.
  errno = 0;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise become the largest
  // unsigned value.
  if (errno != 0 || *end != '\0' || it->second[0] == '-') return fallback;
  return v;
}

char const* baseName(char const* path) {
  if (path == nullptr) return "";
  char const* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A message prints each doubled '%' as one; any other text keeps its own.
void appendEscaped(std::string& out, char const* text, bool message = true) {
  static char const kHex[] = "0123456789abcdef";
  // Read as unsigned, bytes from 0x80 up pass through unchanged, which keeps UTF-8 text whole; as
  // negative chars they would count as control characters.
  for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (c == '%') {
      out.push_back('%');
      // Reading p[1] stays in bounds, since at worst it is the terminator. "%%%" comes out as
      // "%%": one for the pair, one for the single.
      if (message && p[1] == '%') ++p;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // High half first, then low: 0x1B is written as \x1b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string zoLogRender(char const* text) {
  std::string out;
  if (text != nullptr) appendEscaped(out, text);
  return out;
}

ZoLogWrapper* getZoLogUse() {
  static ZoLogWrapper instance;
  return &instance;
}

void ZoLogWrapper::initialize(char const* propertiesPath) {
  getZoLogUse()->configure(propertiesPath);
}

// Closes and resets everything but the observer, so a second call starts afresh and one without a
// readable file leaves tracing off.
void ZoLogWrapper::configure(char const* propertiesPath) {
  if (m_fd >= 0) ::close(m_fd);
  if (m_dirFd >= 0) ::close(m_dirFd);
  m_fd = -1;
  m_dirFd = -1;
  m_shared = false;
  m_size = 0;
  m_level = kOff;
  m_path.clear();
  m_name.clear();
  m_lastMid.clear();
  m_maxBytes = 10485760;
  m_backups = 3;

  Properties props;
  if (!loadProperties(propertiesPath, props)) return;
  auto level = props.find("trace.level");
  if (level != props.end()) m_level = parseLevel(level->second);
  auto file = props.find("trace.file");
  // "stderr" leaves m_path empty, which is how writeLine recognises standard error.
  if (file != props.end() && !file->second.empty() && file->second != "stderr") {
    m_path = file->second;
  }
  // The defaults set above serve as fallbacks. A size of 0 turns rotation off.
  m_maxBytes = parseNumber(props, "trace.maxBytes", m_maxBytes);
  m_backups = static_cast<unsigned>(parseNumber(props, "trace.backups", m_backups));
}

void ZoLogWrapper::traceMidEntry(int line, char const* file, char const* function,
                                 char const* format, ...) {
  if (m_observer) m_observer("entry", line, file, function, format);
  if (m_level >= kMax) emit(kMax, "MAX", '>', line, file, function, format);
}

void ZoLogWrapper::traceMidExit(int line, char const* file, char const* function,
                                char const* format, ...) {
  if (m_observer) m_observer("exit", line, file, function, format);
  if (m_level >= kMax) emit(kMax, "MAX", '<', line, file, function, format);
}

void ZoLogWrapper::traceMIN(int line, char const* file, char const* function,
                            char const* format, ...) {
  if (m_observer) m_observer("MIN", line, file, function, format);
  if (m_level >= kMin) emit(kMin, "MIN", 0, line, file, function, format);
}

void ZoLogWrapper::traceMID(int line, char const* file, char const* function,
                            char const* format, ...) {
  if (m_observer) m_observer("MID", line, file, function, format);
  // Stored before the level test and at every call, so a null format replaces the earlier text
  // with an empty one.
  m_lastMid = zoLogRender(format);
  if (m_level >= kMid) emit(kMid, "MID", 0, line, file, function, format);
}

void ZoLogWrapper::traceMAX(int line, char const* file, char const* function,
                            char const* format, ...) {
  if (m_observer) m_observer("MAX", line, file, function, format);
  if (m_level >= kMax) emit(kMax, "MAX", 0, line, file, function, format);
}

void ZoLogWrapper::emit(Level /*level*/, char const* levelName, char mark, int line,
                        char const* file, char const* function, char const* text) {
  char stamp[64];
  time_t now = ::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  // Only the head is bounded: a very long file name is cut, perhaps with its line number, while
  // function and text are appended to the string in full.
  char head[160];
  std::snprintf(head, sizeof head, "%s runtally[%ld] %s %s:%d ", stamp,
                static_cast<long>(::getpid()), levelName, baseName(file), line);
  std::string out(head);
  if (mark != 0) out.push_back(mark);
  out += function != nullptr ? function : "";
  if (text != nullptr && *text != '\0') {
    out += ": ";
    appendEscaped(out, text);
  }
  out.push_back('\n');
  if (!writeLine(out)) m_level = kOff;  // a trace that cannot be written stops tracing
}

bool ZoLogWrapper::writeLine(std::string const& line) {
  int fd = STDERR_FILENO;
  if (!m_path.empty()) {
    // With a limit of 100 and 90 bytes written, a 10-byte line still fits but an 11-byte one
    // rotates. An empty file is never rotated, so a line longer than the limit is still written.
    if (m_fd >= 0 && m_maxBytes > 0 && m_size > 0 && m_size + line.size() > m_maxBytes) {
      ::close(m_fd);
      m_fd = -1;
      if (!rotate()) return false;
    }
    if (m_fd < 0 && !openFile(line.size())) return false;
    fd = m_fd;
  }
  char const* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = retryInterrupted([&] { return ::write(fd, p, left); });
    // Zero counts as failure too, as the loop would otherwise retry without progress. Short writes
    // continue from where they stopped.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  m_size += line.size();
  return true;
}

// An existing file that the next line would take past the size is rotated
// first, so a run starts a new file rather than overfill the old one.
bool ZoLogWrapper::openFile(size_t nextLine) {
  if (!openName()) return false;
  if (m_maxBytes == 0 || m_size == 0 || m_size + nextLine <= m_maxBytes) return true;
  ::close(m_fd);
  m_fd = -1;
  // Once rotation has moved the old file away, the second openName creates a new one.
  return rotate() && openName();
}

// The name is checked before it is opened, so a FIFO or device found there
// is never opened, and again through the descriptor, for a name swapped in
// between; O_NONBLOCK keeps a FIFO swapped in from holding the run.
bool ZoLogWrapper::openName() {
  // The directory descriptor is kept across rotations, so later opens and renames stay in the same
  // directory even if its path changes.
  if (m_dirFd < 0) {
    m_dirFd = OpenParentDirectory(m_path.c_str(), m_name, m_shared);
    if (m_dirFd < 0) return false;
  }
  struct stat st;
  // A missing name passes, because openat then creates it.
  if (fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !usable(st)) return false;
  int fd =
      openat(m_dirFd, m_name.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (errno == ELOOP) refuse(m_path, "is a symbolic link", false);
    return false;
  }
  // Non-blocking mode matters only while opening; it is cleared so that later writes wait as
  // usual.
  if (fstat(fd, &st) != 0 || !usable(st) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  // Appending to an existing file counts its old bytes towards the limit.
  m_size = static_cast<unsigned long long>(st.st_size);
  return true;
}

bool ZoLogWrapper::usable(struct stat const& st) {
  char const* foreign = nullptr;
  // Tested before the regular-file check, which a link would also fail, so the message names the
  // real reason.
  if (S_ISLNK(st.st_mode)) {
    refuse(m_path, "is a symbolic link", false);
  } else if (!S_ISREG(st.st_mode)) {
    refuse(m_path, "is not a regular file", false);
  } else if (m_shared && (foreign = ForeignEntry(st)) != nullptr) {
    refuse(m_path, foreign, true);
  } else {
    return true;
  }
  return false;
}

// <file> becomes <file>.1, older backups shift up to <file>.<backups>. The
// renames replace a link at a rotated name and never follow one. In a shared
// directory no name another user owns is renamed away or over, as its owner
// could not either.
bool ZoLogWrapper::rotate() {
  m_size = 0;
  auto rotated = [this](unsigned i) { return i == 0 ? m_name : m_name + "." + std::to_string(i); };
  // Every name is checked before any is renamed, so a refusal leaves all backups as they were.
  for (unsigned i = 0; m_shared && i <= m_backups; ++i) {
    struct stat st;
    if (fstatat(m_dirFd, rotated(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != geteuid()) {
      refuse(i == 0 ? m_path : m_path + "." + std::to_string(i), "is owned by another user", true);
      return false;
    }
  }
  if (m_backups == 0) {
    ::unlinkat(m_dirFd, m_name.c_str(), 0);
    return true;
  }
  // Oldest first, so no backup is overwritten before it has moved: with 3, .2 becomes .3, .1
  // becomes .2, and the file becomes .1. A gap in the series only makes its own rename fail.
  for (unsigned i = m_backups; i > 0; --i) {
    ::renameat(m_dirFd, rotated(i - 1).c_str(), m_dirFd, rotated(i).c_str());
  }
  return true;
}

// One line on standard error; tracing then stops for the run, so it is said once.
void ZoLogWrapper::refuse(std::string const& path, char const* reason, bool shared) {
  std::string line = "runtally: trace file '";
  // A path is not a message, so a doubled '%' in it is shown as it stands.
  appendEscaped(line, path.c_str(), false);
  line += "' ";
  line += reason;
  if (shared) line += " in a directory others can write";
  line += "; tracing is off\n";
  // Written directly, since writeLine would head for the very file being refused.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // nowhere left to say it
  }
}
