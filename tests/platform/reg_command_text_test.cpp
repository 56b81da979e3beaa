/*
 * Checks the text conversions for registry values given on a command line: type names to and from
 * their REG_ spellings, the one-line display of value data, and parsing typed text into stored
 * bytes, with an error message for bad input. Each test runs a table of cases through the static
 * RegCommandText functions.
 */
#include "platform/reg_command_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(RegCommandText, TypeNames) {
  // Every listed type's name starts with REG_, and each type but REG_NONE parses back to itself.
  // REG_NONE therefore has a name but cannot be chosen by name.
  for (DWORD type : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ}) {
    const std::string name = RegCommandText::TypeName(type);
    EXPECT_EQ(0u, name.rfind("REG_", 0)) << name;
    if (type != REG_NONE) {
      EXPECT_EQ(type, RegCommandText::ParseTypeName(name)) << name;
    }
  }
  EXPECT_EQ("REG_MULTI_SZ", RegCommandText::TypeName(REG_MULTI_SZ));
  // A type without a name shows its number in hex, as the 0x says.
  EXPECT_EQ("REG_0xb", RegCommandText::TypeName(11));
  EXPECT_EQ("REG_0x1f", RegCommandText::TypeName(31));
  // Name parsing ignores case. REG_QWORD and the empty string are refused.
  EXPECT_EQ(REG_DWORD, RegCommandText::ParseTypeName("reg_dword"));
  EXPECT_FALSE(RegCommandText::ParseTypeName("REG_NONE"));
  EXPECT_FALSE(RegCommandText::ParseTypeName("REG_QWORD"));
  EXPECT_FALSE(RegCommandText::ParseTypeName(""));
}

// Display shows REG_SZ and REG_EXPAND_SZ up to the first NUL and a 4-byte DWORD in 0x-prefixed
// hex. REG_MULTI_SZ strings are joined by a literal \0 and stop at the first empty string, so
// "a\0\0after" shows only a. Anything else, including a two-byte DWORD, appears as upper-case hex
// pairs.
TEST(RegCommandText, DisplayAsQueryShowsIt) {
  struct Case {
    RegValue value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"", REG_SZ, std::string("two\0parts\0", 10)}, "two"},
      {{"", REG_EXPAND_SZ, std::string("%HOME%\0", 7)}, "%HOME%"},
      {{"", REG_SZ, "no nul"}, "no nul"},
      {{"", REG_DWORD, std::string("\x1e\0\0\0", 4)}, "0x1e"},
      {{"", REG_DWORD, "\x01\x02"}, "0102"},
      {{"", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)}, "a\\0bc"},
      {{"", REG_MULTI_SZ, std::string("a\0\0after\0", 9)}, "a"},
      {{"", REG_MULTI_SZ, "unended"}, "unended"},
      {{"", REG_BINARY, "\x01\xab"}, "01AB"},
      {{"", REG_BINARY, ""}, ""},
      {{"", REG_NONE, "\x05"}, "05"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, RegCommandText::Display(c.value)) << c.shown;
}

// ParseData gives the bytes stored for each type. Strings get a closing NUL, an empty DWORD is
// zero, and DWORDs take decimal or 0x hex in any case. Binary takes hex pairs. Multi-strings split
// on the given separator and end with an extra NUL, while an empty text gives a single NUL.
TEST(RegCommandText, DataOfAddD) {
  struct Case {
    DWORD type;
    std::string text;
    std::string separator;
    std::string bytes;
  };
  const std::vector<Case> good = {
      {REG_SZ, "text", "", std::string("text\0", 5)},
      {REG_EXPAND_SZ, "", "", std::string("\0", 1)},
      {REG_DWORD, "", "", std::string(4, '\0')},
      {REG_DWORD, "80", "", std::string("\x50\0\0\0", 4)},
      {REG_DWORD, "4294967295", "", "\xff\xff\xff\xff"},
      {REG_DWORD, "0XfFfFfFfF", "", "\xff\xff\xff\xff"},
      {REG_BINARY, "0102fF", "", "\x01\x02\xff"},
      {REG_BINARY, "", "", ""},
      {REG_MULTI_SZ, "a\\0b\\0c", "\\0", std::string("a\0b\0c\0\0", 7)},
      {REG_MULTI_SZ, "x;y", ";", std::string("x\0y\0\0", 5)},
      {REG_MULTI_SZ, "", "\\0", std::string("\0", 1)},
  };
  for (const Case& c : good) {
    std::string error;
    EXPECT_EQ(c.bytes, RegCommandText::ParseData(c.type, c.text, c.separator, &error)) << c.text;
  }

  // Here the bytes field holds the expected error message. A number above 32 bits, even one of 23
  // digits, gets the does-not-fit message rather than the invalid one. An empty piece between
  // separators, or at the start, is refused.
  const std::vector<Case> bad = {
      {REG_DWORD, "12a", "", "Invalid REG_DWORD data \"12a\"."},
      {REG_DWORD, "-1", "", "Invalid REG_DWORD data \"-1\"."},
      {REG_DWORD, "0x", "", "Invalid REG_DWORD data \"0x\"."},
      {REG_DWORD, "0x1FFFFFFFF", "", "REG_DWORD data \"0x1FFFFFFFF\" does not fit in 32 bits."},
      {REG_DWORD, "4294967296", "", "REG_DWORD data \"4294967296\" does not fit in 32 bits."},
      {REG_DWORD, "99999999999999999999999", "",
       "REG_DWORD data \"99999999999999999999999\" does not fit in 32 bits."},
      {REG_BINARY, "123", "", "REG_BINARY data needs two hex digits per byte."},
      {REG_BINARY, "0g", "", "Invalid REG_BINARY data \"0g\"."},
      {REG_MULTI_SZ, "a;;b", ";", "REG_MULTI_SZ data must not hold an empty string."},
      {REG_MULTI_SZ, ";a", ";", "REG_MULTI_SZ data must not hold an empty string."},
  };
  for (const Case& c : bad) {
    std::string error;
    EXPECT_FALSE(RegCommandText::ParseData(c.type, c.text, c.separator, &error)) << c.text;
    EXPECT_EQ(c.bytes, error);
  }
}
