/*
 * Folds case, compares texts and writes hex digits using the ASCII ranges only, so no result
 * depends on the locale.
 */
#include "platform/ascii_text.h"

char AsciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The sizes were checked first, so each index is valid in both texts.
    if (AsciiToUpper(a[i]) != AsciiToUpper(b[i])) return false;
  }
  return true;
}

bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
  // An empty prefix matches any text, the empty text included.
  return text.size() >= prefix.size() && AsciiEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

char HexDigit(unsigned value, HexLetters letters) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  // Only the low four bits choose the digit: 0xAB gives 'b', or 'B' with kUpper.
  return (letters == HexLetters::kUpper ? kUpper : kLower)[value & 0x0F];
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, const BYTE* bytes, size_t count, HexLetters letters) {
  out.reserve(out.size() + count * 2);
  for (size_t i = 0; i < count; ++i) {
    // High nibble first: the byte 0x3C appends "3c".
    out += HexDigit(bytes[i] >> 4, letters);
    out += HexDigit(bytes[i], letters);
  }
}
