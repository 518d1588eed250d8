/*
 * Checks String's two forms, narrow bytes and wide code points, and the conversions between them,
 * including bytes that are not UTF-8. Further cases cover edits, comparison and trimming. The
 * narrow text is read through a conversion to char const*, so the casts pick that form explicitly.
 */
#include "String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(String, NarrowWideNarrowKeepsAnyBytes) {
  // Valid UTF-8 of every length, then bytes that are not UTF-8 at all:
  // a lone continuation, a truncated sequence, an overlong form, an encoded
  // surrogate, a value above U+10FFFF and bytes that never occur.
  std::string const cases[] = {
      "plain /usr/bin/tool",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\x80",
      "abc\xe2\x82",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xfe\xff\xf8",
      "mixed \xff/\xc3\xa9/\xe2",
  };
  for (auto const& bytes : cases) {
    String s(bytes.c_str());
    EXPECT_EQ(std::string(static_cast<char const*>(s)), bytes) << bytes;
    String again(static_cast<char const*>(s));
    EXPECT_EQ(again.compareTo(s, 0), 0);
  }
}

TEST(String, DecodesUtf8ToCodePointsAndEscapesBadBytes) {
  String s("\xc3\xa9\xf0\x9f\x98\x80\xff");
  // C3 A9 becomes U+00E9, the four bytes after it U+1F600, and the stray FF is kept as 0xDC00 +
  // 0xFF = 0xDCFF, a value valid UTF-8 cannot yield, so it can be turned back into the same byte.
  ASSERT_EQ(s.length(), 3);
  EXPECT_EQ(s.charAt(0), L'\u00e9');
  EXPECT_EQ(static_cast<unsigned>(s.charAt(1)), 0x1F600u);
  EXPECT_EQ(static_cast<unsigned>(s.charAt(2)), 0xDCFFu);
}

TEST(String, WideTextWithoutUtf8FormBecomesReplacement) {
  wchar_t const wide[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  String s(wide);
  // Each of the two values that cannot be encoded yields U+FFFD, the three bytes EF BF BD.
  EXPECT_STREQ(static_cast<char const*>(s), "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(String, NullPointersAreEmpty) {
  EXPECT_EQ(String(static_cast<char const*>(nullptr)).length(), 0);
  EXPECT_EQ(String(static_cast<wchar_t const*>(nullptr)).length(), 0);
  EXPECT_STREQ(static_cast<char const*>(String()), "");
}

TEST(String, NarrowPointerFollowsChanges) {
  String s("abc");
  char const* before = s;
  // Checked before the first change and not used again; after each edit the narrow text is asked
  // for anew.
  EXPECT_STREQ(before, "abc");
  s.concat("d");
  EXPECT_STREQ(static_cast<char const*>(s), "abcd");
  s.concat(L"\u00e9");
  EXPECT_STREQ(static_cast<char const*>(s), "abcd\xc3\xa9");
  s.deleteCharAt(0);
  EXPECT_STREQ(static_cast<char const*>(s), "bcd\xc3\xa9");
  String copy = s;
  s = String("x");
  // The copy keeps its text when the original is assigned.
  EXPECT_STREQ(static_cast<char const*>(copy), "bcd\xc3\xa9");
  EXPECT_STREQ(static_cast<char const*>(s), "x");
}

TEST(String, CharAtAndDeleteOutsideTheText) {
  String s("ab");
  EXPECT_EQ(s.charAt(-1), 0);
  EXPECT_EQ(s.charAt(2), 0);
  s.deleteCharAt(5);
  s.deleteCharAt(-1);
  EXPECT_STREQ(static_cast<char const*>(s), "ab");
  String empty;
  empty.deleteCharAt(0);
  EXPECT_EQ(empty.length(), 0);
}

TEST(String, CompareOrdersByCodePoint) {
  struct {
    char const* a;
    char const* b;
    int sign;
  } const cases[] = {
      {"a", "a", 0},
      {"a", "b", -1},
      {"b", "a", 1},
      {"a", "ab", -1},
      {"", "a", -1},
      {"B", "a", -1},
      {"z", "\xc3\xa9", -1},  // U+00E9 sorts after ASCII
      {"\xf0\x9f\x98\x80", "\xef\xbf\xbd", 1},
  };
  for (auto const& c : cases) {
    int r = String(c.a).compareTo(String(c.b), 0);
    // Only the sign is compared: (r > 0) - (r < 0) reduces, say, -5 to 0 - 1 = -1. In the last
    // case U+1F600 follows U+FFFD; comparing UTF-16 units would put 0xD83D first.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(String("setup").compareTo(L"setup"), 0);
  EXPECT_NE(String("Setup").compareTo(L"setup"), 0);  // no case folding
  EXPECT_NE(String("setup").compareTo(L"setupx"), 0);
}

TEST(String, EqualsIgnoreCaseEndsWithTrim) {
  EXPECT_TRUE(String("StdOut").equalsIgnoreCase(String("stdout")));
  EXPECT_FALSE(String("stdou").equalsIgnoreCase(String("stdout")));
  EXPECT_TRUE(String("/lib/libjava.so").endsWith(String("libjava.so")));
  EXPECT_FALSE(String("so").endsWith(String("libjava.so")));
  EXPECT_TRUE(String("x").endsWith(String("")));

  String s("a.jar \t\r\n\v\f");
  s.trimTrailing();
  EXPECT_STREQ(static_cast<char const*>(s), "a.jar");
  String blanks(" \n");
  blanks.trimTrailing();
  EXPECT_EQ(blanks.length(), 0);
}

}  // namespace
