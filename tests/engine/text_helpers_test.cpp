#include "engine/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Short(std::initializer_list<BYTE> bytes) {
  std::string out = "junk";
  BytesToShortHex(out, std::data(bytes), bytes.size());
  return out;
}

std::string Full(std::initializer_list<BYTE> bytes) {
  std::string out = "junk";
  BytesToHex(out, std::data(bytes), bytes.size());
  return out;
}

std::string Decoded(const std::string& in) {
  std::string out = "junk";
  URLDecode(in, out);
  return out;
}

TEST(FormatStringTest, OutputIsNeverCut) {
  const std::string big(5000, 'x');
  EXPECT_EQ(FormatString("[%s|%05d|%.3f]", big.c_str(), 42, 1.5), "[" + big + "|00042|1.500]");
  EXPECT_EQ(FormatString("%s", ""), "");
  // Around the length that short texts are first formatted into.
  for (size_t length : {254, 255, 256, 257, 511, 512}) {
    const std::string text(length, 'y');
    EXPECT_EQ(FormatString("%s", text.c_str()), text) << length;
    EXPECT_EQ(FormatString("%s!", text.c_str()), text + "!") << length;
  }
  // A text passed as an argument is never taken for a format.
  EXPECT_EQ(FormatString("%s", "100%s %n"), "100%s %n");
}

TEST(HexTest, ShortAndFullForms) {
  EXPECT_EQ(Short({0x00, 0x0F, 0x10}), "0f10");
  EXPECT_EQ(Full({0x00, 0x0F, 0x10}), "000F10");
  EXPECT_EQ(Short({0x0A, 0xFF}), "aff");
  EXPECT_EQ(Full({0xAB, 0xCD}), "ABCD");
  EXPECT_EQ(Short({}), "");
  EXPECT_EQ(Full({}), "");
}

TEST(URLDecodeTest, Cases) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b%2Fc", "a b/c"},
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},        // nothing after the percent sign
      {"%4", "%4"},            // one digit only
      {"%zz1", "%zz1"},        // not hexadecimal
      {"%%41", "%A"},          // the first percent is literal, the second starts an escape
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.in), c.out) << c.in;
  EXPECT_EQ(Decoded("a%00b"), std::string("a\0b", 3));
}

TEST(EncodeSpacesTest, OnlySpacesAreEscaped) {
  std::string out;
  EncodeSpaces("my file+name%.txt", out);
  EXPECT_EQ(out, "my%20file+name%.txt");
  EncodeSpaces("  ", out);
  EXPECT_EQ(out, "%20%20");
}

TEST(BackslashesToSlashesTest, EveryBackslash) {
  std::string path = "Logs\\sub\\\\x.log";
  BackslashesToSlashes(path);
  EXPECT_EQ(path, "Logs/sub//x.log");
}

}  // namespace
