#include "UseReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "File.h"
#include "FileOps.h"
#include "UseLogger.h"
#include "Xml.h"
#include "zipofstream.h"

namespace {
zipofstream* NewStdoutStream() { return new zipofstream(STDOUT_FILENO); }

// The "%lld" text of the value, two digits at a time.
void AppendNumber(std::string& out, unsigned long long value) {
  // The pair for n starts at offset 2 * n: a remainder of 42 copies the characters at 84 and 85,
  // "42".
  static char const kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // The longest text is a sign and 19 digits, so 24 bytes are enough.
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  long long signedValue = static_cast<long long>(value);
  // The negation is done unsigned because negating the lowest signed 64-bit value would overflow.
  // A value with all bits set gives magnitude 1 and prints as "-1".
  unsigned long long magnitude = signedValue < 0 ? 0ULL - value : value;
  // The digits are laid down from the end backwards: 12345 stores "45", then "23", and leaves 1
  // for the single-digit branch below. Zero takes that branch too, so it prints "0" and not an
  // empty text.
  while (magnitude >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (magnitude % 100), 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * magnitude, 2);
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (signedValue < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

void AppendValue(String const& value, std::string& out) {
  UTF8XMLEncoding::appendEscaped(value, out);
}

// This overload lets FormatRecord serve stored texts from the same template, escaping the
// big-endian units without building a String first.
void AppendValue(CUseStoredText const& value, std::string& out) {
  UTF8XMLEncoding::appendEscapedStored(value.m_pUnits, value.m_nCount, out);
}

// The six lines of a record as one text: the same bytes as six AddLine calls.
template <typename Text>
void FormatRecord(Text const& guid, Text const& user, Text const& path, unsigned long long start,
                  unsigned long long end, unsigned long long pid, std::string& text) {
  // assign drops the text of the record before; everything after it appends.
  text.assign("   <UseRecord guid=\"");
  AppendValue(guid, text);
  text.append("\"\n      StartTime=\"");
  AppendNumber(text, start);
  text.append("\"\n      EndTime=\"");
  AppendNumber(text, end);
  text.append("\"\n      Path=\"");
  AppendValue(path, text);
  text.append("\"\n      Pid=\"");
  AppendNumber(text, pid);
  text.append("\"\n      User=\"");
  AppendValue(user, text);
  text.append("\"/>\n");
}

}  // namespace

CUseReport::CUseReport() : m_pStream(NewStdoutStream()) {}

CUseReport::~CUseReport() {
  // The closing tag still needs the stream, so this precedes the delete.
  CloseReport();
  delete m_pStream;
}

eUseResult CUseReport::OpenReport(String strOutput, bool zip) {
  CUseLogger log(__LINE__, __FILE__, "CUseReport::OpenReport", "strOutput=%s",
                 static_cast<char const*>(strOutput));
  if (strOutput.length() != 0 && !strOutput.equalsIgnoreCase(String(L"stdout"))) {
    // The new stream exists before the old one is deleted, so a throwing constructor leaves
    // m_pStream pointing at a live stream.
    zipofstream* file = new zipofstream(static_cast<char const*>(strOutput), zip);
    delete m_pStream;
    m_pStream = file;
    if (!m_pStream->is_open()) {
      log.traceMID(__LINE__, "unable to open file (errno=%d)", m_pStream->error());
      zipofstream* out = NewStdoutStream();
      delete m_pStream;
      m_pStream = out;
      return eUseReportUnableToOpenFile;
    }
    // Set only once the file is open, because SyncDirectory takes an empty name to mean that there
    // is no directory to sync.
    m_strFile = static_cast<char const*>(strOutput);
  }
  return WriteHead();
}

eUseResult CUseReport::WriteHead() {
  eUseResult rc = AddLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0);
  return rc == eUseOk ? AddLine("<UseRecords>", 0) : rc;
}

// A record goes out in one write; a failed stream fails it as AddLine would.
eUseResult CUseReport::AddRecord(String const& guid, String const& user, String const& path,
                                 unsigned long long start, unsigned long long end,
                                 unsigned long long pid) {
  FormatRecord(guid, user, path, start, end, pid, m_strLine);
  m_pStream->write(m_strLine.data(), m_strLine.size());
  return m_pStream->good() ? eUseOk : WriteFailed();
}

eUseResult CUseReport::AddRecord(CUseStoredText const& guid, CUseStoredText const& user,
                                 CUseStoredText const& path, unsigned long long start,
                                 unsigned long long end, unsigned long long pid) {
  FormatRecord(guid, user, path, start, end, pid, m_strLine);
  m_pStream->write(m_strLine.data(), m_strLine.size());
  return m_pStream->good() ? eUseOk : WriteFailed();
}

eUseResult CUseReport::AddLine(char const* text, unsigned char level) {
  static char const kIndent[] = "   ";
  // sizeof counts the terminating zero, hence the minus one.
  for (unsigned char i = 0; i < level; ++i) m_pStream->write(kIndent, sizeof kIndent - 1);
  *m_pStream << text;
  m_pStream->write("\n", 1);
  return m_pStream->good() ? eUseOk : WriteFailed();
}

bool CUseReport::CanStartOver() const { return !m_bClosed && m_pStream->restartable(); }

eUseResult CUseReport::StartOver() {
  if (!CanStartOver() || !m_pStream->restart()) return WriteFailed();
  return WriteHead();
}

eUseResult CUseReport::CloseReport() {
  if (m_bClosed) return m_eCloseResult;
  // Set before the work, so that the destructor's call after an explicit close returns the stored
  // result and writes no second end tag.
  m_bClosed = true;
  eUseResult rc = AddLine("</UseRecords>", 0);
  // The stream is closed even when the end tag failed, but the directory is synced only after a
  // successful close.
  bool closed = m_pStream->close() && SyncDirectory();
  m_eCloseResult = rc != eUseOk ? rc : closed ? eUseOk : WriteFailed();
  return m_eCloseResult;
}

// A new file's name is durable only once its directory was synced; until
// then a power cut could take the document after the cache moved on.
bool CUseReport::SyncDirectory() {
  if (m_strFile.empty()) return true;
  int fd = fileOps().openAt(AT_FDCWD, DirectoryOf(m_strFile).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A directory that cannot be synced (some special file systems) holds no
  // name to lose either.
  bool ok = fd >= 0 && (syncFd(fd) || errno == EINVAL || errno == EROFS);
  if (!ok) m_nDirErrno = errno;
  if (fd >= 0) closeFd(fd);
  return ok;
}

// Traces the stream's first failure once; every later call just fails.
eUseResult CUseReport::WriteFailed() {
  if (!m_bFailed) {
    m_bFailed = true;
    CUseLogger log(__LINE__, __FILE__, "CUseReport::WriteFailed");
    log.traceMID(__LINE__, "unable to write report (errno=%d)",
                 m_pStream->error() != 0 ? m_pStream->error() : m_nDirErrno);
  }
  return eUseErrOutputFileWriting;
}
