#ifndef RUNTALLY_PLATFORM_ZOLOGWRAPPER_H
#define RUNTALLY_PLATFORM_ZOLOGWRAPPER_H

#include <sys/stat.h>

#include <functional>
#include <string>

// The tracing library. Settings come from a VexTrace.properties file:
//   trace.level    = OFF | MIN | MID | MAX  (case-insensitive, default OFF)
//   trace.file     = a path, or stderr      (default stderr)
//   trace.maxBytes = rotation size           (default 10485760)
//   trace.backups  = rotated files kept      (default 3)
// No readable properties file: nothing is traced.
//
// The text handed in the format position is never used as a format: each
// doubled '%' prints as one '%', a trailing single '%' as '%'; the variadic
// arguments are ignored. Control characters are written escaped, so one call
// is one line:
//   2026-12-22T14:22:13Z runtally[1234] MID UseScanner.cpp:120 CUseScanner::ProcessReport: text
// Entry (">") and exit ("<") lines are written at MAX only.
//
// The trace file is opened relative to its directory, never through a link
// at its name, and only when it is a regular file. In a shared directory
// (OutputFile.h) it is also used and rotated only while the effective user
// owns every name involved. A refused file is named once on standard error
// and turns tracing off, like a file that cannot be written.
class ZoLogWrapper {
 public:
  enum Level { kOff = 0, kMin = 1, kMid = 2, kMax = 3 };

  static void initialize(char const* propertiesPath);

  void traceMidEntry(int line, char const* file, char const* function, char const* format, ...);
  void traceMidExit(int line, char const* file, char const* function, char const* format, ...);
  void traceMIN(int line, char const* file, char const* function, char const* format, ...);
  void traceMID(int line, char const* file, char const* function, char const* format, ...);
  void traceMAX(int line, char const* file, char const* function, char const* format, ...);

  Level level() const { return m_level; }
  // False when a call at this level would change nothing: no observer and
  // the level is not written. MID calls always count (lastMidMessage).
  bool looks(Level level) const { return level == kMid || m_level >= level || m_observer; }
  // The last MID-level message of the run, as it would be printed (kept also
  // when tracing is off, for the failure line on standard error).
  std::string const& lastMidMessage() const { return m_lastMid; }

  // Sees every call as it reaches the library, before any level filter.
  // `kind` is one of "entry", "exit", "MIN", "MID", "MAX".
  using Observer = std::function<void(char const* kind, int line, char const* file,
                                      char const* function, char const* text)>;
  void setObserver(Observer observer) { m_observer = std::move(observer); }

 private:
  friend ZoLogWrapper* getZoLogUse();
  void configure(char const* propertiesPath);
  void emit(Level level, char const* levelName, char mark, int line, char const* file,
            char const* function, char const* text);
  bool writeLine(std::string const& line);
  bool openFile(size_t nextLine);
  bool openName();
  bool usable(struct stat const& st);
  bool rotate();
  void refuse(std::string const& path, char const* reason, bool shared);

  Level m_level = kOff;
  std::string m_path;  // empty: standard error
  std::string m_name;  // the last component of m_path, opened in m_dirFd
  int m_dirFd = -1;
  bool m_shared = false;  // others can change names in m_dirFd (OutputFile.h)
  unsigned long long m_maxBytes = 10485760;
  unsigned m_backups = 3;
  int m_fd = -1;
  unsigned long long m_size = 0;
  std::string m_lastMid;
  Observer m_observer;
};

ZoLogWrapper* getZoLogUse();

// The text of a format-position argument as the library prints it.
std::string zoLogRender(char const* text);

#endif
