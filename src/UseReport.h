#ifndef RUNTALLY_USEREPORT_H
#define RUNTALLY_USEREPORT_H

#include "String.h"
#include "UseResult.h"

class zipofstream;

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
class CUseReport {
 public:
  CUseReport();
  ~CUseReport();
  CUseReport(CUseReport const&) = delete;
  CUseReport& operator=(CUseReport const&) = delete;

  eUseResult OpenReport(String strOutput, bool zip);
  eUseResult AddRecord(String guid, String user, String path, unsigned long long start,
                       unsigned long long end, unsigned long long pid);
  eUseResult AddLine(char const* text, unsigned char level);
  void CloseReport();

 private:
  zipofstream* m_pStream;
};

#endif
