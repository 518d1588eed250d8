#include <cstdint>
#include <cstring>

#include "Xml.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// What one character becomes inside a double-quoted attribute value: an
// entity or character reference, or nullptr when it is written as UTF-8.
char const* reference(uint32_t cp) {
  switch (cp) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}

// The code point that goes out: characters XML 1.0 cannot carry become
// U+FFFD. This covers String's U+DC80..U+DCFF stand-ins for bad bytes, which
// lie among the surrogates, and negative wchar_t values.
uint32_t allowed(uint32_t cp) {
  if (cp < 0x20) return kReplacement;  // tab, LF and CR never get here
  if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
  if (cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF) return kReplacement;
  return cp;
}

size_t utf8Length(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

char* putUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// 0x20 to 0x7f but & < > " ', one bit per character.
constexpr uint64_t kPlainBelow40 = 0xafffff3b00000000ULL;

bool plainAscii(uint32_t cp) { return cp < 0x40 ? ((kPlainBelow40 >> cp) & 1) != 0 : cp < 0x80; }

size_t outputLength(uint32_t cp) {
  if (plainAscii(cp)) return 1;
  char const* ref = reference(cp);
  return ref != nullptr ? std::strlen(ref) : utf8Length(allowed(cp));
}

char* put(uint32_t cp, char* out) {
  if (plainAscii(cp)) {
    *out = static_cast<char>(cp);
    return out + 1;
  }
  char const* ref = reference(cp);
  if (ref == nullptr) return putUtf8(allowed(cp), out);
  size_t n = std::strlen(ref);
  std::memcpy(out, ref, n);
  return out + n;
}

// The characters of a String, or of a stored string's 4-byte big-endian
// units read in place.
struct WideUnits {
  wchar_t const* text;
  uint32_t operator[](size_t i) const { return static_cast<uint32_t>(text[i]); }
};
struct StoredUnits {
  unsigned char const* bytes;
  uint32_t operator[](size_t i) const {
    unsigned char const* p = bytes + 4 * i;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
};

// Appends to out: a head of plain ASCII as it is, the rest measured, then
// written. This runs once per value of every report record.
template <typename Units>
void escape(Units text, size_t size, std::string& out) {
  size_t at = out.size();
  out.resize(at + size);
  char* plain = &out[at];
  size_t i = 0;
  while (i < size && plainAscii(text[i])) {
    plain[i] = static_cast<char>(text[i]);
    ++i;
  }
  if (i == size) return;  // the usual value: one byte per character, as it is
  size_t bytes = i;
  for (size_t k = i; k < size; ++k) bytes += outputLength(text[k]);
  out.resize(at + bytes);
  char* p = &out[at + i];
  for (size_t k = i; k < size; ++k) p = put(text[k], p);
}

}  // namespace

UTF8XMLEncoding::UTF8XMLEncoding(char const* text, bool escapeIt) {
  if (text == nullptr) return;
  if (escapeIt) {
    String wide(text);
    escape(WideUnits{wide.wstr()}, static_cast<size_t>(wide.length()), m_text);
  } else {
    m_text = text;
  }
}

UTF8XMLEncoding::UTF8XMLEncoding(String const& text, bool escapeIt) {
  if (escapeIt) {
    escape(WideUnits{text.wstr()}, static_cast<size_t>(text.length()), m_text);
  } else {
    m_text = static_cast<char const*>(text);
  }
}

void UTF8XMLEncoding::appendEscaped(String const& text, std::string& out) {
  escape(WideUnits{text.wstr()}, static_cast<size_t>(text.length()), out);
}

void UTF8XMLEncoding::appendEscapedStored(unsigned char const* units, size_t count,
                                          std::string& out) {
  escape(StoredUnits{units}, count, out);
}
