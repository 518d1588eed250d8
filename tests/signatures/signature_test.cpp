#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "UseSerializer.h"
#include "UseSignature.h"
#include "Xml.h"

using testutil::hex;
using testutil::readFile;
using testutil::TempDir;
using testutil::toHex;
using testutil::writeFile;

namespace {

struct Child {
  wchar_t const* name;
  wchar_t const* nameAttr;  // null: absent
  wchar_t const* sizeAttr;  // null: absent
};

// A UseSignature element with the guid (null: absent) and these children.
std::unique_ptr<Node> Element(wchar_t const* guid, std::vector<Child> const& children) {
  auto element = std::make_unique<Node>(String(L"UseSignature"));
  if (guid != nullptr) element->attributes().put(L"guid", guid);
  for (Child const& c : children) {
    Node* child = new Node(String(c.name));
    if (c.nameAttr != nullptr) child->attributes().put(L"name", c.nameAttr);
    if (c.sizeAttr != nullptr) child->attributes().put(L"size", c.sizeAttr);
    element->addChild(child);
  }
  return element;
}

TEST(SignatureTest, ParsesOneChildElement) {
  struct Case {
    wchar_t const* guid;
    std::vector<Child> children;
    eUseResult rc;
    eSigType type;
    wchar_t const* name;
    unsigned long long size;
    bool ok;
  } const cases[] = {
      {L"g1", {{L"Executable", L"/bin/x", L"12"}}, eUseOk, eSigExecutable, L"/bin/x", 12, true},
      {L"g2", {{L"JarFile", L"/a.jar", nullptr}}, eUseOk, eSigJarFile, L"/a.jar", 0, true},
      {L"g3", {{L"ClassName", L"a.B", nullptr}}, eUseOk, eSigClassName, L"a.B", 0, true},
      {L"g", {{L"Executable", nullptr, nullptr}}, eUseOk, eSigExecutable, L"", 0, false},
      {L"", {{L"Executable", L"/x", nullptr}}, eUseOk, eSigExecutable, L"/x", 0, false},
      {L"g", {{L"Executable", L"/x", L"-1"}}, eUseOk, eSigExecutable, L"/x", ~0ull, true},
      {L"g", {{L"executable", L"/x", nullptr}}, eUseXmlFileIllegalOption, eSigNone, L"", 0, false},
      {L"g", {{L"Script", L"/x", nullptr}}, eUseXmlFileIllegalOption, eSigNone, L"", 0, false},
      {L"g", {}, eUseXmlFileEmptyElement, eSigNone, L"", 0, false},
      {L"g",
       {{L"Executable", L"/x", nullptr}, {L"Executable", L"/y", nullptr}},
       eUseXmlFileEmptyElement,
       eSigNone,
       L"",
       0,
       false},
      {nullptr,
       {{L"Executable", L"/x", nullptr}},
       eUseXmlFileInvalidAttribute,
       eSigNone,
       L"",
       0,
       false},
      {nullptr, {}, eUseXmlFileInvalidAttribute, eSigNone, L"", 0, false},
  };
  int row = 0;
  for (Case const& c : cases) {
    std::unique_ptr<Node> element = Element(c.guid, c.children);
    CUseSignature sig;
    EXPECT_EQ(sig.ParseXmlSignature(element.get()), c.rc) << "row " << row;
    EXPECT_EQ(sig.m_eType, c.type) << "row " << row;
    EXPECT_EQ(sig.m_strName.wide(), c.name) << "row " << row;
    EXPECT_EQ(sig.m_nSize, c.size) << "row " << row;
    if (c.rc == eUseOk || c.rc == eUseXmlFileIllegalOption) {
      EXPECT_EQ(sig.m_strGuid.wide(), c.guid) << "row " << row;
    }
    EXPECT_EQ(sig.IsOk(), c.ok) << "row " << row;
    ++row;
  }
}

TEST(SignatureTest, SetSizeReadsLikeStrtolClampedTo32Bits) {
  struct Case {
    wchar_t const* text;
    unsigned long long size;
  } const cases[] = {
      {L"abc", 0},
      {L"", 0},
      {L"12abc", 12},
      {L" 42", 42},
      {L"\t+7", 7},
      {L"2147483647", 2147483647ull},
      {L"4294967296", 2147483647ull},
      {L"99999999999999999999999", 2147483647ull},
      {L"-1", 18446744073709551615ull},
      {L"-2147483648", 0xffffffff80000000ull},
      {L"-99999999999", 0xffffffff80000000ull},
      {L"0x10", 0},
  };
  for (auto const& c : cases) {
    CUseSignature sig;
    sig.m_nSize = 5;
    sig.SetSize(String(c.text));
    EXPECT_EQ(sig.m_nSize, c.size) << static_cast<char const*>(String(c.text));
  }
}

TEST(SignatureTest, OrdersByTypeSizeNameGuid) {
  auto make = [](eSigType type, unsigned long long size, wchar_t const* name, wchar_t const* guid) {
    CUseSignature s;
    s.m_eType = type;
    s.m_nSize = size;
    s.m_strName = name;
    s.m_strGuid = guid;
    return s;
  };
  // Each strictly before the next.
  std::vector<CUseSignature> const ordered = {
      make(eSigNone, ~0ull, L"z", L"z"),       make(eSigExecutable, 0, L"z", L"z"),
      make(eSigExecutable, 1, L"a", L"z"),     make(eSigExecutable, ~0ull, L"a", L"z"),
      make(eSigExecutable, ~0ull, L"b", L"a"), make(eSigExecutable, ~0ull, L"b", L"b"),
      make(eSigClassName, 0, L"", L""),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_FALSE(ordered[i] < ordered[i]) << i;
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_TRUE(ordered[i] < ordered[j]) << i << "<" << j;
      EXPECT_FALSE(ordered[j] < ordered[i]) << j << "<" << i;
    }
  }
}

TEST(SignatureTest, RecordBytes) {
  TempDir dir;
  std::string path = dir.file("sig");
  CUseSignature sig;
  sig.m_eType = eSigExecutable;
  sig.m_strGuid = L"g";
  sig.m_strName = L"x";
  {
    CUseSerializer s;
    ASSERT_EQ(s.Open(path.c_str(), "wb"), eUseOk);
    s << sig;
    ASSERT_EQ(s.Close(), eUseOk);
  }
  std::string const record =
      hex("01 | 00 00 00 01 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 01 00 00 00 67 | "
          "00 00 00 00 00 00 00 01 00 00 00 78");
  EXPECT_EQ(record.size(), 37u);
  EXPECT_EQ(toHex(readFile(path)), toHex(record));

  CUseSerializer s;
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  CUseSignature back;
  s >> back;
  EXPECT_FALSE(back < sig);
  EXPECT_FALSE(sig < back);
  EXPECT_TRUE(s.Eof());
}

TEST(SignatureTest, ReadingAWrongVersionThrowsBeforeAnythingElse) {
  TempDir dir;
  std::string path = dir.file("sig");
  writeFile(path, hex("02 00 00 00 03"));
  CUseSerializer s;
  ASSERT_EQ(s.Open(path.c_str(), "rb"), eUseOk);
  CUseSignature sig;
  sig.m_strName = L"keep";
  int code = -1;
  try {
    s >> sig;
  } catch (CUseSerializerException const& e) {
    code = e.m_eCode;
  }
  EXPECT_EQ(code, CUseSerializerException::eSerializeWrongVersion);
  EXPECT_EQ(sig.m_eType, eSigNone);
  EXPECT_EQ(sig.m_strName.wide(), L"keep");
  unsigned int next = 0;
  s >> next;  // only the version byte was consumed
  EXPECT_EQ(next, 3u);
}

}  // namespace
