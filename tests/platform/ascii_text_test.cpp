/*
 * Checks the ASCII-only text helpers: a case-blind compare and prefix test that fold only A-Z
 * against a-z, single-character case mapping, hex output of a byte buffer in either letter case,
 * and the value of one hex digit.
 */
#include "platform/ascii_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(AsciiText, CaseBlindCompareFoldsAsciiLettersOnly) {
  EXPECT_TRUE(AsciiEqualsNoCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(AsciiEqualsNoCase("", ""));
  EXPECT_FALSE(AsciiEqualsNoCase("abc", "abcd"));
  EXPECT_FALSE(AsciiEqualsNoCase("a", "b"));
  // Only A-Z fold: "@" and "`" sit next to them, and bytes past 0x7F stay as they are.
  EXPECT_FALSE(AsciiEqualsNoCase("@", "`"));
  EXPECT_FALSE(AsciiEqualsNoCase("[", "{"));
  EXPECT_FALSE(AsciiEqualsNoCase("\xC4", "\xE4"));
  // Strings built with an explicit length carry a zero byte inside, so the compare must go by full
  // length and not stop at the first zero.
  EXPECT_TRUE(AsciiEqualsNoCase(std::string("a\0b", 3), std::string("A\0B", 3)));
  EXPECT_FALSE(AsciiEqualsNoCase(std::string("a\0b", 3), std::string("A\0C", 3)));

  EXPECT_TRUE(AsciiStartsWithNoCase("HTTP/1.0 200", "http/1."));
  EXPECT_TRUE(AsciiStartsWithNoCase("x", ""));
  EXPECT_FALSE(AsciiStartsWithNoCase("HTTP", "HTTP/"));
  EXPECT_EQ('Z', AsciiToUpper('z'));
  EXPECT_EQ('{', AsciiToUpper('{'));
  EXPECT_EQ('a', AsciiToLower('A'));
  EXPECT_EQ('@', AsciiToLower('@'));
}

TEST(AsciiText, HexDigits) {
  std::string text = "=";
  const BYTE bytes[] = {0x00, 0x0a, 0xf0, 0xff};
  // AppendHex adds to what text already holds, keeping the "=", and writes two digits per byte,
  // high half first.
  AppendHex(text, bytes, sizeof bytes, HexLetters::kLower);
  EXPECT_EQ("=000af0ff", text);
  text.clear();
  AppendHex(text, bytes, sizeof bytes, HexLetters::kUpper);
  EXPECT_EQ("000AF0FF", text);
  EXPECT_EQ('c', HexDigit(0x1c, HexLetters::kLower));

  // All 256 char values are checked: '0'-'9', 'a'-'f' and 'A'-'F' give 0 to 15, and every other
  // value gives -1.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (ch >= '0' && ch <= '9') expected = ch - '0';
    if (ch >= 'a' && ch <= 'f') expected = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') expected = ch - 'A' + 10;
    EXPECT_EQ(expected, HexDigitValue(ch)) << c;
  }
}
