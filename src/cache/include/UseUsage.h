#ifndef RUNTALLY_USEUSAGE_H
#define RUNTALLY_USEUSAGE_H

#include <cstddef>
#include <map>

#include "String.h"
#include "UseResult.h"

class CUseLogger;
class CUseSerializer;
class CUseSerializerException;

// One use of one signature by one process.
class CUseUsageKey {
 public:
  // By pid (unsigned), then guid, user and path.
  bool operator<(CUseUsageKey const& other) const;

  unsigned long long m_nPid = 0;
  String m_strGuid;
  String m_strUser;
  String m_strPath;
};

// Seconds since 1970-01-01 00:00 UTC.
class CUseUsageTimestamps {
 public:
  unsigned long long m_nStartTime = 0;  // first seen, or end of the last report
  unsigned long long m_nEndTime = 0;    // last seen by a snapshot
};

// The open usage records, as usage.dat holds them.
using CUseUsageMap = std::map<CUseUsageKey, CUseUsageTimestamps>;

// Key record (the pid last on disk):
//   1  record version, always 1
//   *  m_strGuid, m_strUser, m_strPath
//   8  m_nPid
// Timestamps record, 17 bytes:
//   1  record version, always 1
//   8  m_nStartTime
//   8  m_nEndTime
CUseSerializer& operator<<(CUseSerializer& s, CUseUsageKey const& key);
CUseSerializer& operator>>(CUseSerializer& s, CUseUsageKey& key);
CUseSerializer& operator<<(CUseSerializer& s, CUseUsageTimestamps const& ts);
CUseSerializer& operator>>(CUseSerializer& s, CUseUsageTimestamps& ts);

// The usage files (big-endian, strings as in UseSerializer.h):
//   usage.dat     1 version (1), 4 count N, N pairs of key record and
//                 timestamps record in key order
//   usageend.dat  entries up to the end of the file, each 1 entry version
//                 (1), a key record and a timestamps record
// Readers read exactly the counted records and ignore what follows.
//
// usage.dat into `usage` (save false) or `usage` as usage.dat. A load is all
// or nothing: a damaged file adds none of its records (the MIN warning, and
// success); a read the system failed is eUseErrOutputFileReading. Loaded
// records overwrite the keys `usage` holds already. Traced as the scanner's
// SerializeUsage, the name its callers know.
eUseResult SerializeUsageFile(CUseSerializer& s, CUseUsageMap& usage, bool save);
// One usageend.dat entry. Traced as the scanner's SerializeUsageEnd.
eUseResult SerializeUsageEndEntry(CUseSerializer& s, CUseUsageKey& key, CUseUsageTimestamps& ts,
                                  bool save);

// The head of signatures.dat and usage.dat: the file version and the count.
// Transfer failures throw; another version is eUseSerializeUnknownVersion.
// Traced through the caller's scope.
void WriteCountedHead(CUseSerializer& s, size_t records, CUseLogger& log);
eUseResult ReadCountedHead(CUseSerializer& s, unsigned int& count, CUseLogger& log);
// What a failed transfer means for the mode.
eUseResult TransferResult(CUseSerializerException const& e);

#endif
