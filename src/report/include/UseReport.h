#ifndef RUNTALLY_USEREPORT_H
#define RUNTALLY_USEREPORT_H

// report: the XML usage document (this file) and the stream of usage.dat's
// records that feeds it (UseUsageStream.h); the output file and gzip are the
// platform layer's zipofstream. It may use the cache layer, common and the
// platform layer; which records a report writes is the scanner's report mode.

#include <string>

#include "String.h"
#include "UseResult.h"

class zipofstream;

// A text as a cache file stores it: `m_nCount` characters of 4 big-endian
// bytes each, read where they lie.
struct CUseStoredText {
  unsigned char const* m_pUnits;
  size_t m_nCount;
};

// Writes the usage report document line by line:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <UseRecords>
//      <UseRecord guid="G-17"
//         StartTime="100"
//         EndTime="160"
//         Path="/opt/tool/bin/tool"
//         Pid="42"
//         User="alice"/>
//   </UseRecords>
// Every line ends in one "\n"; the indent unit is three spaces. The numbers
// are signed 64-bit decimals. The text values are UTF-8, escaped for a
// double-quoted attribute.
//
// A failed write of the stream fails the line (eUseErrOutputFileWriting), so
// a caller never takes a report that did not reach its reader for delivered.
class CUseReport {
 public:
  // Starts on standard output.
  CUseReport();
  // Closes the document unless CloseReport() already did.
  ~CUseReport();
  CUseReport(CUseReport const&) = delete;
  CUseReport& operator=(CUseReport const&) = delete;

  // An empty name or "stdout" (any case) keeps standard output, uncompressed.
  // A file that cannot be opened leaves a fresh standard output and returns
  // eUseReportUnableToOpenFile.
  eUseResult OpenReport(String strOutput, bool zip);
  eUseResult AddRecord(String const& guid, String const& user, String const& path,
                       unsigned long long start, unsigned long long end, unsigned long long pid);
  // The same record from the bytes of a cache file.
  eUseResult AddRecord(CUseStoredText const& guid, CUseStoredText const& user,
                       CUseStoredText const& path, unsigned long long start, unsigned long long end,
                       unsigned long long pid);
  eUseResult AddLine(char const* text, unsigned char level);
  // A report into a regular file can begin again from its first line; false
  // for standard output, a pipe or a device.
  bool CanStartOver() const;
  eUseResult StartOver();
  // Writes the closing line and closes the stream, once; later calls write
  // nothing and return the first result. A file is then durable with its
  // name: its directory is synced too.
  eUseResult CloseReport();

 private:
  eUseResult WriteFailed();
  eUseResult WriteHead();
  bool SyncDirectory();

  zipofstream* m_pStream;
  std::string m_strLine;  // reused for each record's text
  std::string m_strFile;  // the output file; empty for standard output
  bool m_bClosed = false;
  bool m_bFailed = false;
  eUseResult m_eCloseResult = eUseOk;
  int m_nDirErrno = 0;
};

#endif
