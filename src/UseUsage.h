#ifndef RUNTALLY_USEUSAGE_H
#define RUNTALLY_USEUSAGE_H

#include "String.h"

class CUseSerializer;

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

#endif
