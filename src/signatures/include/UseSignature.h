#ifndef RUNTALLY_USESIGNATURE_H
#define RUNTALLY_USESIGNATURE_H

// signatures: one piece of software to meter (this file), its stored record,
// and the index that matches a path against many of them (UseSignatureIndex.h).
// It may use common, the cache layer's serializer and the platform layer.

#include "String.h"
#include "UseResult.h"

class CUseSerializer;
class Node;

enum eSigType : int {  // any 32-bit value can come from a stored file
  eSigNone = 0,
  eSigExecutable = 1,
  eSigJarFile = 2,
  eSigClassName = 3,
};

// One piece of software to meter.
class CUseSignature {
 public:
  CUseSignature() = default;

  eUseResult ParseXmlSignature(Node const* element);
  void SetSize(String text);
  bool IsOk() const;
  bool operator<(CUseSignature const& other) const;

  eSigType m_eType = eSigNone;
  String m_strName;
  String m_strGuid;
  unsigned long long m_nSize = 0;  // 0 matches any size
};

// Signature record:
//   1  record version, always 1
//   4  m_eType
//   8  m_nSize
//   *  m_strGuid
//   *  m_strName
CUseSerializer& operator<<(CUseSerializer& s, CUseSignature const& sig);
CUseSerializer& operator>>(CUseSerializer& s, CUseSignature& sig);

#endif
