#ifndef RUNTALLY_USESERIALIZER_H
#define RUNTALLY_USESERIALIZER_H

#include <cstdio>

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
class CUseSerializer {
 public:
  CUseSerializer() = default;
  ~CUseSerializer();
  CUseSerializer(CUseSerializer const&) = delete;
  CUseSerializer& operator=(CUseSerializer const&) = delete;

  eUseResult Open(char const* path, char const* mode);
  eUseResult Close();
  bool Eof() const;

  CUseSerializer& operator<<(unsigned char const& value);
  CUseSerializer& operator<<(unsigned int const& value);
  CUseSerializer& operator<<(unsigned long long const& value);
  CUseSerializer& operator<<(String const& value);
  CUseSerializer& operator>>(unsigned char& value);
  CUseSerializer& operator>>(unsigned int& value);
  CUseSerializer& operator>>(unsigned long long& value);
  CUseSerializer& operator>>(String& value);

 private:
  FILE* m_pFile = nullptr;
};

#endif
