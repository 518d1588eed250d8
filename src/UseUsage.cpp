#include "UseUsage.h"

#include "UseSerializer.h"

bool CUseUsageKey::operator<(CUseUsageKey const& other) const {
  if (m_nPid != other.m_nPid) return m_nPid < other.m_nPid;
  int c = m_strGuid.compareTo(other.m_strGuid, 0);
  if (c != 0) return c < 0;
  c = m_strUser.compareTo(other.m_strUser, 0);
  if (c != 0) return c < 0;
  return m_strPath.compareTo(other.m_strPath, 0) < 0;
}

namespace {
void ReadVersion(CUseSerializer& s) {
  unsigned char version = 0;
  s >> version;
  if (version != 1) throw CUseSerializerException(CUseSerializerException::eSerializeWrongVersion);
}
unsigned char const kVersion = 1;
}  // namespace

CUseSerializer& operator<<(CUseSerializer& s, CUseUsageKey const& key) {
  return s << kVersion << key.m_strGuid << key.m_strUser << key.m_strPath << key.m_nPid;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseUsageKey& key) {
  ReadVersion(s);
  return s >> key.m_strGuid >> key.m_strUser >> key.m_strPath >> key.m_nPid;
}

CUseSerializer& operator<<(CUseSerializer& s, CUseUsageTimestamps const& ts) {
  return s << kVersion << ts.m_nStartTime << ts.m_nEndTime;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseUsageTimestamps& ts) {
  ReadVersion(s);
  return s >> ts.m_nStartTime >> ts.m_nEndTime;
}
