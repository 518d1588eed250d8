#include "UseUsageStream.h"

#include <endian.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "UseCache.h"

namespace {

constexpr size_t kPiece = 1024 * 1024;

unsigned long long Big64(unsigned char const* p) {
  uint64_t value;
  std::memcpy(&value, p, 8);
  return be64toh(value);
}

unsigned int Big32(unsigned char const* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return be32toh(value);
}

// As String::compareTo orders the loaded strings: by code point (which the
// big-endian units give byte by byte), then by length.
int Compare(CUseStoredText const& a, CUseStoredText const& b) {
  size_t n = a.m_nCount < b.m_nCount ? a.m_nCount : b.m_nCount;
  int c = std::memcmp(a.m_pUnits, b.m_pUnits, 4 * n);
  if (c != 0 || a.m_nCount == b.m_nCount) return c;
  return a.m_nCount < b.m_nCount ? -1 : 1;
}

bool HasZero(CUseStoredText const& text) {
  for (size_t i = 0; i < text.m_nCount; ++i) {
    uint32_t unit;
    std::memcpy(&unit, text.m_pUnits + 4 * i, 4);
    if (unit == 0) return true;
  }
  return false;
}

// The three texts of a key record (version, guid, user, path, pid).
void Texts(unsigned char const* key, CUseStoredText (&texts)[3]) {
  size_t at = 1;
  for (CUseStoredText& t : texts) {
    t.m_nCount = static_cast<size_t>(Big64(key + at));
    t.m_pUnits = key + at + 8;
    at += 8 + 4 * t.m_nCount;
  }
}

}  // namespace

eUseResult CUseUsageStream::Open(CUseCache& cache) {
  eUseResult rc = cache.Open(m_in, CUseCache::kUsage, "rb");
  m_nLeft = m_in.Size();
  m_buffer.resize(kPiece);
  return rc;
}

eUseResult CUseUsageStream::OpenMemory(void const* data, size_t size) {
  m_nLeft = -1;
  m_buffer.resize(kPiece);
  return m_in.OpenMemory(data, size);
}

// At least `size` bytes from m_nAt on in the buffer; false when the file
// ends first or cannot be read. A record bigger than a piece grows it,
// bounded by what the file holds.
bool CUseUsageStream::Need(size_t size) {
  if (m_nEnd - m_nAt >= size) return true;
  if (m_nLeft >= 0 && static_cast<unsigned long long>(size) >
                          static_cast<unsigned long long>(m_nLeft) + (m_nEnd - m_nAt)) {
    return false;
  }
  // The record before stays where the order check can see it.
  size_t from = m_nPrevious != kNone ? m_nPrevious : m_nAt;
  std::memmove(m_buffer.data(), m_buffer.data() + from, m_nEnd - from);
  m_nEnd -= from;
  m_nAt -= from;
  if (m_nPrevious != kNone) m_nPrevious = 0;
  while (m_nEnd < m_nAt + size) {
    // Grows only with bytes that arrive, also where the size is not known.
    if (m_nEnd == m_buffer.size()) {
      m_buffer.resize(std::min(m_nAt + size, std::max(kPiece, 2 * m_buffer.size())));
    }
    long long n = m_in.ReadChunk(m_buffer.data() + m_nEnd, m_buffer.size() - m_nEnd);
    if (n <= 0) return false;
    m_nEnd += static_cast<size_t>(n);
    if (m_nLeft >= 0) m_nLeft -= n;
  }
  return true;
}

bool CUseUsageStream::ReadHead(unsigned int& count) {
  if (!Need(5) || m_buffer[0] != kUseCacheVersion) return false;
  count = Big32(m_buffer.data() + 1);
  m_nAt = 5;
  return true;
}

// One text of the record starting at m_nAt, at offset `at` in it.
bool CUseUsageStream::Text(size_t& at, CUseStoredText& text) {
  if (!Need(at + 8)) return false;
  unsigned long long count = Big64(m_buffer.data() + m_nAt + at);
  if ((count >> 32) != 0 || !Need(at + 8 + 4 * count)) return false;
  text.m_nCount = static_cast<size_t>(count);
  at += 8 + 4 * text.m_nCount;
  return true;
}

bool CUseUsageStream::Next(CUseStoredRecord& record) {
  // Key record: 1 version, guid, user, path, 8 pid; timestamps: 1 version,
  // 8 start, 8 end.
  size_t at = 1;
  CUseStoredText texts[3];
  if (!Need(1) || m_buffer[m_nAt] != kUseCacheVersion) return false;
  for (CUseStoredText& t : texts) {
    if (!Text(at, t)) return false;
  }
  if (!Need(at + 25)) return false;
  unsigned char const* key = m_buffer.data() + m_nAt;
  if (key[at + 8] != kUseCacheVersion) return false;
  Texts(key, texts);
  record.m_pKey = key;
  record.m_nKeySize = at + 8;
  record.m_guid = texts[0];
  record.m_user = texts[1];
  record.m_path = texts[2];
  record.m_nPid = Big64(key + at);
  record.m_nStartTime = Big64(key + at + 9);
  record.m_nEndTime = Big64(key + at + 17);
  if (m_bCheck) {
    for (CUseStoredText const& t : texts) {
      if (HasZero(t)) return false;
    }
    // Keys rise by pid first: the texts decide only between equal pids.
    if (m_nPrevious != kNone && record.m_nPid <= m_nPreviousPid) {
      int c = record.m_nPid < m_nPreviousPid ? 1 : 0;
      if (c == 0) {
        CUseStoredText before[3];
        Texts(m_buffer.data() + m_nPrevious, before);
        for (int i = 0; c == 0 && i < 3; ++i) c = Compare(before[i], texts[i]);
      }
      if (c >= 0) return false;  // out of order, or the same key again
    }
    m_nPrevious = m_nAt;
    m_nPreviousPid = record.m_nPid;
  }
  m_nAt += at + 25;
  return true;
}
