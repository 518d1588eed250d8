#ifndef RUNTALLY_USESERIALIZER_H
#define RUNTALLY_USESERIALIZER_H

#include <cstdio>
#include <memory>
#include <string>

#include "String.h"
#include "UseResult.h"

// Thrown by value by the transfer operators, caught by reference.
class CUseSerializerException {
 public:
  enum eCode {
    eSerializeWriteFailed = 0,
    eSerializeReadFailed = 1,
    eSerializeWrongVersion = 2,
  };
  explicit CUseSerializerException(eCode code) : m_eCode(code) {}
  int m_eCode;
};

// The binary stream over one cache file. All integers are big-endian:
//   unsigned char        1 byte
//   unsigned int         4 bytes, most significant first
//   unsigned long long   8 bytes, most significant first
//   String               8-byte character count, then each character as a
//                        4-byte code point; no terminator, no padding
// so "abc" is 00 00 00 00 00 00 00 03 00 00 00 61 00 00 00 62 00 00 00 63.
//
// Files are opened without following a symbolic link at the file itself;
// new files get mode 0644 before the umask. The modes:
//   "rb"  reads the file.
//   "ab"  appends to it, creating it when missing.
//   "wb"  replaces it whole. The bytes go to a new `<file>.tmp.<random>` in
//         the same directory (stale ones of a killed run are removed first);
//         only a successful Close() syncs it and renames it over <file>.
//
// Contract for writers: call Close() explicitly and check it. For "wb" a
// failure at flush, sync, close or rename, or any earlier failed write,
// makes Close() return eUseSerializeUnableToCloseFile, removes the temporary
// and leaves the old file as it was; callers report it as
// eUseErrOutputFileWriting. A "wb" serializer destroyed without a successful
// Close() discards its temporary and never replaces the old file. Other modes
// are closed by the destructor, ignoring the result.
class CUseSerializer {
 public:
  CUseSerializer() = default;
  ~CUseSerializer();
  CUseSerializer(CUseSerializer const&) = delete;
  CUseSerializer& operator=(CUseSerializer const&) = delete;

  eUseResult Open(char const* path, char const* mode);
  // Reads from a stream opened elsewhere (tests, fuzzers: fmemopen); the
  // serializer owns it from now on.
  eUseResult Attach(FILE* stream);
  eUseResult Close();
  // True with no file open, at end of file, or when one more byte cannot be
  // read because the file ends (the byte read is pushed back). A read error
  // is not end of file: the next read throws instead.
  bool Eof() const;

  // For appends that must be all or nothing. Tell() gives the file's length
  // ("ab") or the position (other modes) after flushing, -1 on failure.
  // TruncateTo drops buffered bytes and cuts the file back to `offset`; it
  // clears an earlier write failure. Flush() hands buffered bytes to the
  // system; Sync() also makes them durable. Failures: eUseErrOutputFileWriting.
  long long Tell();
  eUseResult TruncateTo(long long offset);
  eUseResult Flush();
  eUseResult Sync();

  CUseSerializer& operator<<(unsigned char const& value);
  CUseSerializer& operator<<(unsigned int const& value);
  CUseSerializer& operator<<(unsigned long long const& value);
  CUseSerializer& operator<<(String const& value);
  CUseSerializer& operator>>(unsigned char& value);
  CUseSerializer& operator>>(unsigned int& value);
  CUseSerializer& operator>>(unsigned long long& value);
  CUseSerializer& operator>>(String& value);

 private:
  enum eOpenMode { eModeNone, eModeRead, eModeWrite, eModeAppend };

  void WriteBytes(void const* data, size_t size);
  void ReadBytes(void* data, size_t size);
  void ReleaseStream();
  void DiscardTemporary();

  static constexpr size_t kReadBufferSize = 64 * 1024;

  FILE* m_pFile = nullptr;
  std::unique_ptr<char[]> m_pReadBuffer;  // the stream's buffer for big reads
  eOpenMode m_eMode = eModeNone;
  bool m_bWriteFailed = false;
  int m_nWriteErrno = 0;
  long long m_nSize = -1;    // of a file read, when known
  long long m_nReadPos = 0;  // bytes consumed by the read operators
  std::string m_strTarget;   // "wb": the file to replace
  std::string m_strTemp;     // "wb": the temporary written instead
};

#endif
