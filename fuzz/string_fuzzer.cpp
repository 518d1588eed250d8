// Any bytes through String's narrow and wide forms. Narrow -> wide -> narrow
// must give back exactly the bytes (paths and user names are stored and
// compared in wide form and written out again in narrow form); any wide text
// encodes to bytes that survive the same round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "String.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool scalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
bool escapedByte(uint32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

void narrowRoundTrip(std::string const& bytes) {
  std::wstring wide;
  utf8::decode(bytes.data(), bytes.size(), wide);
  check(wide.size() <= bytes.size());
  for (wchar_t c : wide) check(scalarValue(static_cast<uint32_t>(c)) || escapedByte(c));
  std::string back;
  utf8::encode(wide.data(), wide.size(), back);
  check(back == bytes);

  // Through the class, up to the first null byte.
  std::string const text(bytes.c_str());
  String s(text.c_str());
  check(std::strcmp(s, text.c_str()) == 0);
  check(String(text.c_str(), text.size()).compareTo(s, 0) == 0);
  String copy(s.wstr());
  check(copy.compareTo(s, 0) == 0 && copy.equalsIgnoreCase(s));
  check(std::strcmp(static_cast<char const*>(copy), text.c_str()) == 0);
}

// Wide text, four bytes a character: encoding it gives bytes that decode and
// encode to the same bytes; scalar values come back unchanged.
void wideRoundTrip(uint8_t const* data, size_t size) {
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
  // Escaped bytes next to each other may form a valid sequence, so only
  // other scalar values must come back as they were.
  bool plain = true;
  for (wchar_t c : wide) plain = plain && scalarValue(static_cast<uint32_t>(c)) && !escapedByte(c);
  String s{std::wstring(wide)};
  std::string const narrow(static_cast<char const*>(s));
  std::wstring again;
  utf8::decode(narrow.data(), narrow.size(), again);
  std::string twice;
  utf8::encode(again.data(), again.size(), twice);
  check(twice == narrow);
  if (plain) check(again == wide.substr(0, wide.find(L'\0')));
}

// Order and the editing operations keep their contracts on any text.
void operations(String const& a, String const& b) {
  int ab = a.compareTo(b, 0), ba = b.compareTo(a, 0);
  check((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
  check(a.compareTo(a.wstr()) == 0 || a.wide().find(L'\0') != std::wstring::npos);
  check(a.endsWith(String()) && a.charAt(-1) == 0 && a.charAt(a.length()) == 0);
  String joined = a;
  joined.concat(b.wstr());
  if (b.wide().find(L'\0') == std::wstring::npos) check(joined.endsWith(b));
  String trimmed = a;
  trimmed.trimTrailing();
  check(trimmed.length() <= a.length());
  wchar_t last = trimmed.charAt(trimmed.length() - 1);
  check(std::wcschr(L" \t\r\n\v\f", last) == nullptr || last == 0);
  String shorter = a;
  shorter.deleteCharAt(a.length() / 2);
  check(shorter.length() == (a.length() > 0 ? a.length() - 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string const bytes(reinterpret_cast<char const*>(data), size);
  narrowRoundTrip(bytes);
  wideRoundTrip(data, size);
  size_t half = size / 2;
  operations(String(bytes.data(), half), String(bytes.data() + half, size - half));
  return 0;
}
