// The ASCII primitives that every layer's texts are built on: case-blind comparison and hex
// digits. Only the letters A-Z and a-z fold; every other byte (0x80 and above too) compares as
// it is, so no answer depends on the locale. The engine's text helpers build on these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_types.h"

// An ASCII letter in upper (lower) case; every other byte as it is.
char AsciiToUpper(char c);
char AsciiToLower(char c);
// Whether two texts are equal without regard to ASCII case.
bool AsciiEqualsNoCase(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix` without regard to ASCII case.
bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix);

enum class HexLetters { kLower, kUpper };

// The hex digit of the low four bits of `value`.
char HexDigit(unsigned value, HexLetters letters);
// The value of a hex digit of either case; -1 for any other character.
int HexDigitValue(char c);
// Each byte as two hex digits, appended to `out` with nothing between them.
void AppendHex(std::string& out, const BYTE* bytes, size_t count, HexLetters letters);
