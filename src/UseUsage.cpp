/*
 * Orders usage keys and moves keys and timestamps through the serializer, each record led by its
 * version.
 */
#include "UseUsage.h"

#include "UseSerializer.h"

bool CUseUsageKey::operator<(CUseUsageKey const& other) const {
  if (m_nPid != other.m_nPid) return m_nPid < other.m_nPid;
  // A later field decides only when the earlier ones tie, so two keys are duplicates only if all
  // four match.
  int c = m_strGuid.compareTo(other.m_strGuid, 0);
  if (c != 0) return c < 0;
  c = m_strUser.compareTo(other.m_strUser, 0);
  if (c != 0) return c < 0;
  return m_strPath.compareTo(other.m_strPath, 0) < 0;
}

CUseSerializer& operator<<(CUseSerializer& s, CUseUsageKey const& key) {
  return s << kUseCacheVersion << key.m_strGuid << key.m_strUser << key.m_strPath << key.m_nPid;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseUsageKey& key) {
  // Read first, as the writer puts it first; a throw partway leaves the key partly filled.
  s.ReadRecordVersion();
  return s >> key.m_strGuid >> key.m_strUser >> key.m_strPath >> key.m_nPid;
}

CUseSerializer& operator<<(CUseSerializer& s, CUseUsageTimestamps const& ts) {
  return s << kUseCacheVersion << ts.m_nStartTime << ts.m_nEndTime;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseUsageTimestamps& ts) {
  s.ReadRecordVersion();
  return s >> ts.m_nStartTime >> ts.m_nEndTime;
}
