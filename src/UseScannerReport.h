#ifndef RUNTALLY_USESCANNERREPORT_H
#define RUNTALLY_USESCANNERREPORT_H

#include "UseResult.h"

class CUseCache;
class CUseLogger;
class CUseReport;
class CUseScanner;
class CUseSerializer;

// The open records of a report straight from the bytes of usage.dat, in
// bounded memory: each one to the report and, while its signature is
// configured, its advanced copy into `out` (opened here on usage.dat's
// temporary). `streamed` stays false, with nothing written anywhere, for a
// file the stream does not take (damaged, out of order, of another version,
// unreadable): the map then does the work and gives the usual results.
eUseResult ReportStreamed(CUseScanner& scanner, CUseCache& cache, CUseReport& report,
                          CUseSerializer& out, bool& streamed, CUseLogger& log);

#endif
