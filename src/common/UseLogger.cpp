/*
 * Formats trace messages and hands them to the ZoLogWrapper with the file and function of the
 * scope that wrote them. The constructors and the destructor bracket that scope with entry and
 * exit traces. Messages with arguments are formatted into a stack buffer and pass through
 * normalizeStrBuf before the library gets them. Failed and FailedWith build on traceMID, so a
 * caller can trace a result code and return it in one expression.
 */
#include "UseLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZoLogWrapper.h"

// Entry and exit traces are MAX-level calls. A call the library would not
// look at (no observer, its level not written, not MID) is skipped before
// any formatting: tracing off costs a test per call.

CUseLogger::CUseLogger(int line, char const* file, char const* function)
    : m_pLogUse(getZoLogUse()), m_pFunction(function), m_pFile(file), m_nLine(line) {
  if (!m_pLogUse->looks(ZoLogWrapper::kMax)) return;
  m_pLogUse->traceMidEntry(line, file, function, "");
}

CUseLogger::CUseLogger(int line, char const* file, char const* function, char const* format, ...)
    : m_pLogUse(getZoLogUse()), m_pFunction(function), m_pFile(file), m_nLine(line) {
  if (!m_pLogUse->looks(ZoLogWrapper::kMax)) return;
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  m_pLogUse->traceMidEntry(line, file, function, normalizeStrBuf(buffer, sizeof buffer));
}

CUseLogger::~CUseLogger() {
  if (!m_pLogUse->looks(ZoLogWrapper::kMax)) return;
  // The exit trace carries the line of the construction, the only line the object keeps.
  m_pLogUse->traceMidExit(m_nLine, m_pFile, m_pFunction, "");
}

// The name is both the method defined here and the ZoLogWrapper method it calls, so a new level
// needs the same name in both classes.
#define USE_LOGGER_LEVEL(name, level)                                                    \
  void CUseLogger::name(int line, char const* format, ...) {                             \
    if (!m_pLogUse->looks(level)) return;                                                \
    char buffer[kBufferSize];                                                            \
    va_list args;                                                                        \
    va_start(args, format);                                                              \
    std::vsnprintf(buffer, sizeof buffer, format, args);                                 \
    va_end(args);                                                                        \
    m_pLogUse->name(line, m_pFile, m_pFunction, normalizeStrBuf(buffer, sizeof buffer)); \
  }

USE_LOGGER_LEVEL(traceMIN, ZoLogWrapper::kMin)
USE_LOGGER_LEVEL(traceMID, ZoLogWrapper::kMid)
USE_LOGGER_LEVEL(traceMAX, ZoLogWrapper::kMax)

// The doubled text is built in a buffer that grows as needed: a message can
// hold up to size - 1 '%' characters.
char* CUseLogger::normalizeStrBuf(char* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[size - 1] = '\0';
  if (std::strchr(buffer, '%') == nullptr) return buffer;
  std::string doubled;
  doubled.reserve(2 * std::strlen(buffer));
  for (char const* p = buffer; *p != '\0'; ++p) {
    doubled.push_back(*p);
    if (*p == '%') doubled.push_back('%');
  }
  // strncpy writes no terminator when the doubled text fills the buffer, so the last byte is set
  // again: "50% of" in 7 bytes ends as "50%% o".
  std::strncpy(buffer, doubled.c_str(), size);
  buffer[size - 1] = '\0';
  return buffer;
}

eUseResult Failed(CUseLogger& log, int line, char const* what, eUseResult rc) {
  log.traceMID(line, "%s failed code=%s", what, GetResultTextCode(rc));
  return rc;
}

eUseResult FailedWith(CUseLogger& log, int line, char const* what, eUseResult rc) {
  log.traceMID(line, "%s failed with code='%s'", what, GetResultTextCode(rc));
  return rc;
}
