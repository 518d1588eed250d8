/*
 * Traces a scope's entry, its messages and its exit: the constructors report entry, the destructor
 * reports exit, and the three level methods send formatted text, all through the pointer that
 * getZoLogUse() gives. File and function are kept from construction, so later calls pass just a
 * line. Formatted text is built in a stack buffer of kBufferSize bytes and goes through
 * normalizeStrBuf, which doubles percent signs, before it is handed on.
 */
#include "UseLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZoLogWrapper.h"

CUseLogger::CUseLogger(int line, char const* file, char const* function)
    : m_pLogUse(getZoLogUse()), m_strFunction(function), m_strFile(file), m_nLine(line) {
  m_pLogUse->traceMidEntry(line, file, function, "");
}

CUseLogger::CUseLogger(int line, char const* file, char const* function, char const* format, ...)
    : m_pLogUse(getZoLogUse()), m_strFunction(function), m_strFile(file), m_nLine(line) {
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  // Longer text is cut to kBufferSize - 1 characters and still terminated, so a long argument
  // costs the tail of the message.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  m_pLogUse->traceMidEntry(line, file, function, normalizeStrBuf(buffer, sizeof buffer));
}

CUseLogger::~CUseLogger() {
  // The exit carries the line given at construction, not the one where the scope ended.
  m_pLogUse->traceMidExit(m_nLine, m_strFile, m_strFunction, "");
}

#define USE_LOGGER_LEVEL(name)                                                               \
  void CUseLogger::name(int line, char const* format, ...) {                                 \
    char buffer[kBufferSize];                                                                \
    va_list args;                                                                            \
    va_start(args, format);                                                                  \
    std::vsnprintf(buffer, sizeof buffer, format, args);                                     \
    va_end(args);                                                                            \
    char const* file = m_strFile;                                                            \
    char const* function = m_strFunction;                                                    \
    m_pLogUse->name(line, file, function, normalizeStrBuf(buffer, sizeof buffer));           \
  }

USE_LOGGER_LEVEL(traceMIN)
USE_LOGGER_LEVEL(traceMID)
USE_LOGGER_LEVEL(traceMAX)

// The doubled text is built in a buffer that grows as needed: a message can
// hold up to size - 1 '%' characters.
char* CUseLogger::normalizeStrBuf(char* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return buffer;
  // Terminates the text whatever the caller left in the last byte, so strchr and strlen below stay
  // inside the buffer.
  buffer[size - 1] = '\0';
  if (std::strchr(buffer, '%') == nullptr) return buffer;
  std::string doubled;
  doubled.reserve(2 * std::strlen(buffer));
  for (char const* p = buffer; *p != '\0'; ++p) {
    doubled.push_back(*p);
    // "50% done" becomes "50%% done", one character longer.
    if (*p == '%') doubled.push_back('%');
  }
  std::strncpy(buffer, doubled.c_str(), size);
  buffer[size - 1] = '\0';
  return buffer;
}
