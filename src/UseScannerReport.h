#ifndef RUNTALLY_USESCANNERREPORT_H
#define RUNTALLY_USESCANNERREPORT_H

#include "UseResult.h"

class CUseCache;
class CUseLogger;
class CUseReport;
class CUseScanner;
class CUseSerializer;

enum eUseStreamed {
  eStreamed,     // every open record reported, the new usage.dat in `out`
  eNotStreamed,  // nothing of the open records written: the map does the work
  eStartOver,    // the report must begin again, then the map does the work
};

// The open records of a report straight from the bytes of usage.dat, in
// bounded memory: each one to the report and, while its signature is
// configured, its advanced copy into `out` (opened here on usage.dat's
// temporary). A file the stream does not take (damaged, out of order, a key
// twice, a zero character, another version) is left to the map, which gives
// the usual results; where the report had already written records of it,
// the report starts over. A read that fails is the reading failure.
eUseResult ReportStreamed(CUseScanner& scanner, CUseCache& cache, CUseReport& report,
                          CUseSerializer& out, eUseStreamed& how, CUseLogger& log);

#endif
