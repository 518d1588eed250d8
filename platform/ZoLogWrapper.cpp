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

#include "Properties.h"

namespace {

ZoLogWrapper::Level parseLevel(std::string const& text) {
  if (strcasecmp(text.c_str(), "MIN") == 0) return ZoLogWrapper::kMin;
  if (strcasecmp(text.c_str(), "MID") == 0) return ZoLogWrapper::kMid;
  if (strcasecmp(text.c_str(), "MAX") == 0) return ZoLogWrapper::kMax;
  return ZoLogWrapper::kOff;
}

unsigned long long parseNumber(Properties const& props, char const* key,
                               unsigned long long fallback) {
  auto it = props.find(key);
  if (it == props.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || it->second[0] == '-') return fallback;
  return v;
}

char const* baseName(char const* path) {
  if (path == nullptr) return "";
  char const* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void appendEscaped(std::string& out, char const* text) {
  static char const kHex[] = "0123456789abcdef";
  for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (c == '%') {
      out.push_back('%');
      if (p[1] == '%') ++p;  // a doubled '%' is one '%'
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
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

void ZoLogWrapper::configure(char const* propertiesPath) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
  m_level = kOff;
  m_path.clear();
  m_lastMid.clear();
  m_maxBytes = 10485760;
  m_backups = 3;

  Properties props;
  if (!loadProperties(propertiesPath, props)) return;
  auto level = props.find("trace.level");
  if (level != props.end()) m_level = parseLevel(level->second);
  auto file = props.find("trace.file");
  if (file != props.end() && !file->second.empty() && file->second != "stderr") {
    m_path = file->second;
  }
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
    if (m_fd >= 0 && m_maxBytes > 0 && m_size > 0 && m_size + line.size() > m_maxBytes) rotate();
    if (m_fd < 0) {
      m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (m_fd < 0) return false;
      struct stat st;
      m_size = ::fstat(m_fd, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
      if (m_maxBytes > 0 && m_size > 0 && m_size + line.size() > m_maxBytes) {
        rotate();
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd < 0) return false;
        m_size = 0;
      }
    }
    fd = m_fd;
  }
  char const* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  m_size += line.size();
  return true;
}

// <file> becomes <file>.1, older backups shift up to <file>.<backups>.
void ZoLogWrapper::rotate() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
  if (m_backups == 0) {
    ::unlink(m_path.c_str());
    return;
  }
  for (unsigned i = m_backups; i > 1; --i) {
    std::string from = m_path + "." + std::to_string(i - 1);
    std::string to = m_path + "." + std::to_string(i);
    ::rename(from.c_str(), to.c_str());
  }
  ::rename(m_path.c_str(), (m_path + ".1").c_str());
}
