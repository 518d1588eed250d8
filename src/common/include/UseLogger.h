#ifndef RUNTALLY_USELOGGER_H
#define RUNTALLY_USELOGGER_H

#include "String.h"
#include "UseResult.h"

class ZoLogWrapper;

#define USE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// The scoped tracer every traced function declares first:
//   CUseLogger log(__LINE__, __FILE__, "CUseScanner::ProcessReport");
// Construction traces the entry, destruction the exit (also while an
// exception unwinds). Messages are formatted into 1536 bytes, then every '%'
// is doubled, so the library never sees a conversion it could act on. A call
// that the library would not look at is not formatted at all.
class CUseLogger {
 public:
  static constexpr unsigned kBufferSize = 1536;

  CUseLogger(int line, char const* file, char const* function);
  CUseLogger(int line, char const* file, char const* function, char const* format, ...)
      USE_PRINTF(5, 6);
  ~CUseLogger();
  CUseLogger(CUseLogger const&) = delete;
  CUseLogger& operator=(CUseLogger const&) = delete;

  void traceMIN(int line, char const* format, ...) USE_PRINTF(3, 4);
  void traceMID(int line, char const* format, ...) USE_PRINTF(3, 4);
  void traceMAX(int line, char const* format, ...) USE_PRINTF(3, 4);

 private:
  friend struct CUseLoggerTestAccess;  // tests and the fuzzer

  // Doubles every '%' of the text in buffer (of `size` bytes) in place; at
  // most size - 1 bytes survive.
  static char* normalizeStrBuf(char* buffer, unsigned int size);

  ZoLogWrapper* m_pLogUse;
  // The caller's literals, which outlive the scope; handed to the library
  // as given.
  char const* m_pFunction;
  char const* m_pFile;
  int m_nLine;
};

// The one way a step reports its failure: traces "<what> failed code=<name>"
// at MID and returns rc unchanged. Setup's steps say it as
// "<what> failed with code='<name>'" (FailedWith).
eUseResult Failed(CUseLogger& log, int line, char const* what, eUseResult rc);
eUseResult FailedWith(CUseLogger& log, int line, char const* what, eUseResult rc);

#endif
