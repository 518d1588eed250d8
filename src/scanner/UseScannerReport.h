#ifndef RUNTALLY_USESCANNERREPORT_H
#define RUNTALLY_USESCANNERREPORT_H

#include <list>
#include <string>
#include <unordered_set>

#include "UseResult.h"

class CUseSignature;
struct CUseStoredRecord;
class String;
class CUseCache;
class CUseLogger;
class CUseReport;
class CUseScanner;
class CUseSerializer;

// The configured pairs of guid and path, hashed once, so a report of many
// records against many signatures compares no record with every signature.
// A pair is kept as a stored key holds it: the guid's length, then both
// strings' 4-byte units.
class CUseConfigured {
 public:
  explicit CUseConfigured(std::list<CUseSignature> const& signatures);
  bool Has(String const& guid, String const& path);
  bool Has(CUseStoredRecord const& record);

 private:
  std::string const& Key(String const& guid, String const& path);

  std::unordered_set<std::string> m_pairs;
  std::string m_key;
};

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
