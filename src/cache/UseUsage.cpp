/*
 * Turns usage records into bytes and back through CUseSerializer, for a whole counted map or for
 * one entry at a time. Both paths share the key and timestamp operators, so the two layouts agree
 * on what a record looks like. The operators throw on failure, and the two Serialize functions
 * turn that into result codes.
 */
#include "UseUsage.h"

#include <iterator>
#include <utility>

#include "UseLogger.h"
#include "UseSerializer.h"

// The pid decides first: pid 7 sorts before pid 12 whatever the strings hold. The loading loop in
// SerializeUsageFile compares keys with this too.
bool CUseUsageKey::operator<(CUseUsageKey const& other) const {
  if (m_nPid != other.m_nPid) return m_nPid < other.m_nPid;
  int c = m_strGuid.compareTo(other.m_strGuid, 0);
  if (c != 0) return c < 0;
  c = m_strUser.compareTo(other.m_strUser, 0);
  if (c != 0) return c < 0;
  return m_strPath.compareTo(other.m_strPath, 0) < 0;
}

// Field order here is the file format and must match operator>>. The pid is written last although
// it sorts first.
CUseSerializer& operator<<(CUseSerializer& s, CUseUsageKey const& key) {
  return s << kUseCacheVersion << key.m_strGuid << key.m_strUser << key.m_strPath << key.m_nPid;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseUsageKey& key) {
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

// A wrong record version counts as a reading error here, like a short read.
eUseResult TransferResult(CUseSerializerException const& e) {
  return e.m_eCode == CUseSerializerException::eSerializeWriteFailed ? eUseErrOutputFileWriting
                                                                     : eUseErrOutputFileReading;
}

// Two records give the five bytes 01 00 00 00 02.
void WriteCountedHead(CUseSerializer& s, size_t records, CUseLogger& log) {
  auto count = static_cast<unsigned int>(records);
  s << kUseCacheVersion;
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
  s << count;
}

eUseResult ReadCountedHead(CUseSerializer& s, unsigned int& count, CUseLogger& log) {
  unsigned char version = 0;
  s >> version;
  log.traceMAX(__LINE__, "Version=%d", version);
  if (version != kUseCacheVersion) return eUseSerializeUnknownVersion;
  s >> count;
  log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
  return eUseOk;
}

eUseResult SerializeUsageFile(CUseSerializer& s, CUseUsageMap& usage, bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeUsage", "save=%d", save ? 1 : 0);
  if (save) {
    try {
      WriteCountedHead(s, usage.size(), log);
      for (auto const& record : usage) s << record.first << record.second;
      // Bytes may still sit in the serializer's buffer, so the caller's Close() has the final
      // word.
      return eUseOk;
    } catch (CUseSerializerException const& e) {
      return TransferResult(e);
    }
  }
  // Records gather here first, so a failure part way leaves `usage` untouched.
  CUseUsageMap loaded;
  try {
    unsigned int count = 0;
    eUseResult rc = ReadCountedHead(s, count, log);
    if (rc != eUseOk) return rc;
    // A count larger than the file holds ends in a throw at the first missing record.
    for (unsigned int i = 0; i < count; ++i) {
      CUseUsageKey key;
      CUseUsageTimestamps ts;
      s >> key >> ts;
      // Stored in key order, so each key usually goes last: no search.
      if (loaded.empty() || std::prev(loaded.end())->first < key) {
        loaded.emplace_hint(loaded.end(), std::move(key), ts);
      } else {
        // Reached by an out-of-order or repeated key; for a repeated one the later timestamps win.
        loaded[std::move(key)] = ts;
      }
    }
  } catch (CUseSerializerException const&) {
    // A disk that fails is no damage: the records are still there.
    if (s.ReadFailed()) return eUseErrOutputFileReading;
    log.traceMIN(__LINE__, "Warning! Corrupted %s file, discarding all use records", "usage.dat");
    return eUseOk;
  }
  if (usage.empty()) {
    usage.swap(loaded);
  } else {
    // Where both maps hold a key, the file's timestamps replace those in `usage`.
    for (auto const& record : loaded) usage[record.first] = record.second;
  }
  return eUseOk;
}

eUseResult SerializeUsageEndEntry(CUseSerializer& s, CUseUsageKey& key, CUseUsageTimestamps& ts,
                                  bool save) {
  CUseLogger log(__LINE__, __FILE__, "CUseScanner::SerializeUsageEnd", "save=%d", save ? 1 : 0);
  try {
    if (save) {
      // An entry carries three version bytes: its own, the key's and the timestamps'.
      s << kUseCacheVersion << key << ts;
      return eUseOk;
    }
    unsigned char version = 0;
    s >> version;
    log.traceMAX(__LINE__, "Version=%d", version);
    if (version != kUseCacheVersion) return eUseSerializeUnknownVersion;
    s >> key >> ts;
    return eUseOk;
  } catch (CUseSerializerException const& e) {
    return TransferResult(e);
  }
}
