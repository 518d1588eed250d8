/*
 * Converts text between UTF-8 and wide characters and implements String on top of that. The wide
 * text is the master copy; the narrow form is a cache, built by the conversion operator on demand
 * and dropped through invalidateNarrow() by the methods that edit the text. decode and encode both
 * append to their output, so concat can decode straight onto the existing text, while the
 * conversion operator has to clear the cache first.
 */
#include "String.h"

#include <cstdint>
#include <cstring>
#include <cwctype>

namespace utf8 {
namespace {

constexpr uint32_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF carry one bad byte
constexpr uint32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at p (at most `left` bytes), or 0.
size_t validSequence(unsigned char const* p, size_t left, uint32_t& cp) {
  unsigned char b = p[0];
  // Leads C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  // Example: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (b >= 0xC2 && b <= 0xDF) {
    if (left < 2 || !isContinuation(p[1])) return 0;
    cp = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would encode something under U+0800, which has a shorter
    // form.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
    cp = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Below 90 the sequence after F0 would be overlong; above 8F the one after F4 would pass
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
    cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

void put(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void decode(char const* data, size_t size, std::wstring& out) {
  auto const* p = reinterpret_cast<unsigned char const*>(data);
  // No input byte yields more than one character, so size is an upper bound.
  out.reserve(out.size() + size);
  size_t i = 0;
  while (i < size) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = validSequence(p + i, size - i, cp);
    if (n == 0) {
      // Consumes just the one byte, so decoding resumes right behind it: E2 82 41 becomes U+DCE2,
      // U+DC82, 'A'.
      out.push_back(static_cast<wchar_t>(kEscapeBase + b));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += n;
    }
  }
}

void encode(wchar_t const* data, size_t size, std::string& out) {
  out.reserve(out.size() + size);
  for (size_t i = 0; i < size; ++i) {
    // As unsigned, a negative wchar_t lands above 0x10FFFF and is replaced below.
    auto cp = static_cast<uint32_t>(data[i]);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(cp - kEscapeBase));
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      put(kReplacement, out);  // cannot be written as UTF-8
    } else {
      put(cp, out);
    }
  }
}

}  // namespace utf8

String::String(char const* narrow) {
  if (narrow != nullptr) utf8::decode(narrow, std::strlen(narrow), m_wide);
}

String::String(char const* narrow, size_t bytes) {
  if (narrow != nullptr) utf8::decode(narrow, bytes, m_wide);
}

String::String(wchar_t const* wide) {
  if (wide != nullptr) m_wide = wide;
}

String& String::operator=(String const& other) {
  if (this != &other) {
    m_wide = other.m_wide;
    invalidateNarrow();
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  m_wide = std::move(other.m_wide);
  invalidateNarrow();
  return *this;
}

// Writes the mutable cache although const, so threads sharing one String must synchronize even
// when they only read it.
String::operator char const*() const {
  if (!m_narrowValid) {
    m_narrow.clear();
    utf8::encode(m_wide.data(), m_wide.size(), m_narrow);
    m_narrowValid = true;
  }
  return m_narrow.c_str();
}

wchar_t String::charAt(int index) const {
  if (index < 0 || index >= length()) return 0;
  return m_wide[static_cast<size_t>(index)];
}

void String::deleteCharAt(int index) {
  if (index < 0 || index >= length()) return;
  m_wide.erase(static_cast<size_t>(index), 1);
  invalidateNarrow();
}

void String::concat(wchar_t const* wide) {
  if (wide == nullptr) return;
  m_wide += wide;
  invalidateNarrow();
}

void String::concat(char const* narrow) {
  if (narrow == nullptr) return;
  // The argument may be this String's own narrow form: m_narrow is a separate buffer and stays
  // untouched until the next conversion.
  utf8::decode(narrow, std::strlen(narrow), m_wide);
  invalidateNarrow();
}

namespace {
// Compares as unsigned values, and a prefix sorts before the longer text: "ab" against "abc" gives
// -1. StringLess relies on this order.
int compareUnits(wchar_t const* a, size_t na, wchar_t const* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<uint32_t>(a[i]);
    auto y = static_cast<uint32_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}
}  // namespace

int String::compareTo(String const& other, int /*mode*/) const {
  return compareUnits(m_wide.data(), m_wide.size(), other.m_wide.data(), other.m_wide.size());
}

int String::compareTo(wchar_t const* other) const {
  if (other == nullptr) other = L"";
  return compareUnits(m_wide.data(), m_wide.size(), other, std::wcslen(other));
}

// Folds one character at a time under the current C locale, so texts of different length can't
// match.
bool String::equalsIgnoreCase(String const& other) const {
  if (m_wide.size() != other.m_wide.size()) return false;
  for (size_t i = 0; i < m_wide.size(); ++i) {
    wchar_t a = m_wide[i], b = other.m_wide[i];
    if (a == b) continue;
    if (std::towlower(static_cast<wint_t>(a)) != std::towlower(static_cast<wint_t>(b))) {
      return false;
    }
  }
  return true;
}

bool String::endsWith(String const& suffix) const {
  size_t n = suffix.m_wide.size();
  // The length test comes first because the subtraction would wrap for a longer suffix; an empty
  // suffix matches.
  return n <= m_wide.size() && m_wide.compare(m_wide.size() - n, n, suffix.m_wide) == 0;
}

void String::trimTrailing() {
  size_t end = m_wide.size();
  while (end > 0) {
    wchar_t c = m_wide[end - 1];
    if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n' && c != L'\v' && c != L'\f') break;
    --end;
  }
  // When nothing was trimmed, the cached narrow form and pointers to it stay valid.
  if (end != m_wide.size()) {
    m_wide.resize(end);
    invalidateNarrow();
  }
}
