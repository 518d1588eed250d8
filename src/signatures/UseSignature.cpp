/*
 * Fills a signature from an XML element or a cache record, tests it for completeness and orders it
 * against others. Parsing takes the guid from the element and the type, name and size from its
 * only child. It accepts a missing name, so IsOk has to be asked afterwards.
 */
#include "UseSignature.h"

#include <climits>
#include <cstdlib>
#include <list>

#include "UseLogger.h"
#include "UseSerializer.h"
#include "Xml.h"

namespace {

struct TypeName {
  wchar_t const* name;
  eSigType type;
};

// Tested in this order.
TypeName const kTypeNames[] = {
    {L"Executable", eSigExecutable},
    {L"JarFile", eSigJarFile},
    {L"ClassName", eSigClassName},
};

}  // namespace

eUseResult CUseSignature::ParseXmlSignature(Node const* element) {
  CUseLogger log(__LINE__, __FILE__, "CUseSignature::ParseXmlSignature");
  if (element->getAttributes().getEntry(L"guid", m_strGuid) != 0) {
    return eUseXmlFileInvalidAttribute;
  }
  std::list<Node*> const* children = nullptr;
  element->getChildren(&children);
  // A failure from here on leaves the guid already stored, so a signature whose parse failed is
  // partly filled.
  if (children == nullptr || children->size() != 1) return eUseXmlFileEmptyElement;
  Node const* child = children->front();
  String name = child->getName();
  bool known = false;
  for (TypeName const& entry : kTypeNames) {
    if (name.compareTo(entry.name) == 0) {
      m_eType = entry.type;
      known = true;
      break;
    }
  }
  if (!known) return eUseXmlFileIllegalOption;
  StringMap const& attributes = child->getAttributes();
  attributes.getEntry(L"name", m_strName);
  String size;
  // Without a size attribute m_nSize keeps its value, which is 0 in a fresh object.
  if (attributes.getEntry(L"size", size) == 0) SetSize(size);
  return eUseOk;
}

// strtol semantics, clamped to 32 bits and widened with the sign: "-1" is
// 2^64 - 1, as the stored files have always held it.
void CUseSignature::SetSize(String text) {
  CUseLogger log(__LINE__, __FILE__, "CUseSignature::SetSize", "%s",
                 static_cast<char const*>(text));
  // Text that does not start with a number gives 0, and so matches any size; "3000000000" is
  // clamped to 2147483647.
  long value = std::strtol(static_cast<char const*>(text), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  m_nSize = static_cast<unsigned long long>(static_cast<long long>(static_cast<int>(value)));
}

bool CUseSignature::IsOk() const {
  return m_eType != eSigNone && m_strName.length() > 0 && m_strGuid.length() > 0;
}

// Sizes compare unsigned, so one set from "-1" sorts last within its type. The guid decides only
// when type, size and name are equal.
bool CUseSignature::operator<(CUseSignature const& other) const {
  if (m_eType != other.m_eType) return static_cast<int>(m_eType) < static_cast<int>(other.m_eType);
  if (m_nSize != other.m_nSize) return m_nSize < other.m_nSize;
  int byName = m_strName.compareTo(other.m_strName, 0);
  if (byName != 0) return byName < 0;
  return m_strGuid.compareTo(other.m_strGuid, 0) < 0;
}

CUseSerializer& operator<<(CUseSerializer& s, CUseSignature const& sig) {
  auto type = static_cast<unsigned int>(sig.m_eType);
  return s << kUseCacheVersion << type << sig.m_nSize << sig.m_strGuid << sig.m_strName;
}

CUseSerializer& operator>>(CUseSerializer& s, CUseSignature& sig) {
  s.ReadRecordVersion();
  unsigned int type = 0;
  s >> type;
  // The number is not checked: one outside eSigType is kept, and IsOk rejects only eSigNone.
  sig.m_eType = static_cast<eSigType>(static_cast<int>(type));
  return s >> sig.m_nSize >> sig.m_strGuid >> sig.m_strName;
}
