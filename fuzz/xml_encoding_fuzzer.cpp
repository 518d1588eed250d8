// Any text through the report's attribute encoding: the result must be
// UTF-8 that can stand inside a double-quoted attribute, and a parser must
// read back the text with only the characters XML cannot carry replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Xml.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool xmlChar(uint32_t c) {
  return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c < 0xFFFE) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The text as wide characters: the bytes decoded from UTF-8 as String does,
// or (after a first byte 0x01) taken four at a time as raw wchar_t values.
String textOf(uint8_t const* data, size_t size) {
  if (size > 0 && data[0] == 0x01) {
    std::wstring wide((size - 1) / sizeof(wchar_t), L'\0');
    if (!wide.empty()) std::memcpy(&wide[0], data + 1, wide.size() * sizeof(wchar_t));
    return String(std::move(wide));
  }
  return String(reinterpret_cast<char const*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 64 * 1024) return 0;
  String text = textOf(data, size);
  UTF8XMLEncoding encoded(text, true);
  std::string const out(encoded, encoded.size());
  check(std::strlen(encoded) == out.size());
  check(out.find_first_of("<>\"'\t\n\r") == std::string::npos);

  std::string const doc = "<r a=\"" + out + "\"/>";
  ParseNodeSink sink;
  XmlVexParser parser(doc.data(), doc.size(), sink);
  check(parser.getErrorCount() == 0);
  String value;
  check(sink.root()->getAttributes().getEntry(String("a"), value) == 0);
  std::wstring expected;
  for (wchar_t c : text.wide()) expected.push_back(xmlChar(static_cast<uint32_t>(c)) ? c : 0xFFFD);
  check(value.wide() == expected);

  // Unescaped, bytes pass as they are.
  std::string const bytes(reinterpret_cast<char const*>(data), size);
  check(std::string(UTF8XMLEncoding(bytes.c_str(), false)) == bytes.c_str());
  return 0;
}
