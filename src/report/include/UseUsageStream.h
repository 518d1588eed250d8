#ifndef RUNTALLY_USEUSAGESTREAM_H
#define RUNTALLY_USEUSAGESTREAM_H

#include <string>
#include <vector>

#include "UseReport.h"
#include "UseResult.h"
#include "UseSerializer.h"

class CUseCache;

// One record of usage.dat as its bytes lie in the stream's buffer: valid
// until the next record is read.
struct CUseStoredRecord {
  unsigned char const* m_pKey = nullptr;  // the key record as stored
  size_t m_nKeySize = 0;
  CUseStoredText m_guid{}, m_user{}, m_path{};
  unsigned long long m_nPid = 0;
  unsigned long long m_nStartTime = 0;
  unsigned long long m_nEndTime = 0;
};

// usage.dat read record by record from its bytes, in pieces of about 1 MiB,
// without decoding a string (layout in UseUsage.h): what a report
// needs to write each record and its advanced copy in bounded memory. Only
// a file the map would load to the same records is taken: version 1, every
// record whole, no string holding a zero character (which a load would
// cut), and every key above the one before it.
class CUseUsageStream {
 public:
  // Without `check`, for a file a checking pass took already: neither the
  // order nor zero characters are looked at again.
  explicit CUseUsageStream(bool check) : m_bCheck(check) {}
  eUseResult Open(CUseCache& cache);
  // Bytes in memory, of no known size (fuzzers).
  eUseResult OpenMemory(void const* data, size_t size);
  // The file's count of records; false when its head is not that of a
  // usage.dat of version 1.
  bool ReadHead(unsigned int& count);
  // The next record; false when the bytes are no such record, or cannot be
  // read (ReadFailed()).
  bool Next(CUseStoredRecord& record);
  bool ReadFailed() const { return m_in.ReadFailed(); }

 private:
  bool Need(size_t size);
  bool Text(size_t& at, CUseStoredText& text);

  CUseSerializer m_in;
  std::vector<unsigned char> m_buffer;
  size_t m_nAt = 0;        // the next record's first byte
  size_t m_nEnd = 0;       // bytes in the buffer
  long long m_nLeft = -1;  // bytes of the file not yet in the buffer
  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool m_bCheck;
  size_t m_nPrevious = kNone;  // the record before, kept in the buffer
  unsigned long long m_nPreviousPid = 0;
};

#endif
