#ifndef RUNTALLY_PLATFORM_STRING_H
#define RUNTALLY_PLATFORM_STRING_H

#include <string>

// Text held as wide characters (UTF-32 code points) in one contiguous,
// null-terminated array.
//
// The narrow form is UTF-8 whatever the locale. A byte that is not part of
// valid UTF-8 maps to the code point U+DC00 + byte and back, so
// narrow -> wide -> narrow returns the same bytes for any path or user name.
class String {
 public:
  String() = default;
  String(char const* narrow);     // null is the empty text
  String(wchar_t const* wide);    // null is the empty text
  explicit String(std::wstring wide) : m_wide(std::move(wide)) {}
  String(char const* narrow, size_t bytes);

  String(String const& other) : m_wide(other.m_wide) {}
  String(String&& other) noexcept : m_wide(std::move(other.m_wide)) {}
  String& operator=(String const& other);
  String& operator=(String&& other) noexcept;
  ~String() = default;

  // The narrow (UTF-8) form. The pointer stays valid while this String lives
  // unchanged.
  operator char const*() const;
  // The wide text: length() characters followed by a null character.
  wchar_t const* wstr() const { return m_wide.c_str(); }
  std::wstring const& wide() const { return m_wide; }

  int length() const { return static_cast<int>(m_wide.size()); }
  // The character at index, or 0 outside the text.
  wchar_t charAt(int index) const;
  void deleteCharAt(int index);
  void concat(wchar_t const* wide);
  void concat(char const* narrow);

  // Orders by code point. The mode argument is accepted and ignored.
  int compareTo(String const& other, int mode) const;
  // Exact comparison, no case folding.
  int compareTo(wchar_t const* other) const;
  bool equalsIgnoreCase(String const& other) const;
  bool endsWith(String const& suffix) const;
  // Removes trailing blanks, tabs, CR, LF, VT and FF.
  void trimTrailing();

 private:
  void invalidateNarrow() { m_narrowValid = false; }

  std::wstring m_wide;
  mutable std::string m_narrow;
  mutable bool m_narrowValid = false;
};

// Strict-weak order for ordered containers keyed by String.
struct StringLess {
  bool operator()(String const& a, String const& b) const { return a.compareTo(b, 0) < 0; }
};

namespace utf8 {
// Appends the wide form of bytes [data, data + size) to out.
void decode(char const* data, size_t size, std::wstring& out);
// Appends the narrow form of wide characters [data, data + size) to out.
void encode(wchar_t const* data, size_t size, std::string& out);
}  // namespace utf8

#endif
