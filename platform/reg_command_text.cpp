/*
 * Converts registry values to and from command-line text: type names in both directions, stored
 * data shown as text, and typed text parsed into the stored byte layout. Display and ParseData
 * pick a conversion by value type. The file-local parsers report a failure as nullopt, with a
 * message left in *error.
 */
#include "platform/reg_command_text.h"

#include <cstdio>

#include "platform/ascii_text.h"

namespace {

struct TypeNameEntry {
  DWORD type;
  const char* name;
};

// REG_NONE is listed so that TypeName can show it, but ParseTypeName skips it, so "REG_NONE"
// cannot be given as a type.
const TypeNameEntry kTypeNames[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
};

// Lowercase hex without padding; for example, 26 gives "0x1a".
std::string HexText(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Empty text stores 0, and "0x" alone is too short for the hex path, so it fails on its x. The
// bound is checked after every digit, so the value never exceeds 32 bits before the next multiply;
// "4294967296" fails on its last digit.
std::optional<std::string> DwordData(const std::string& text, std::string* error) {
  if (text.empty()) return RegValue::DwordBytes(0);
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long value = 0;
  for (char c : std::string_view(text).substr(hex ? 2 : 0)) {
    int digit = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) {
      *error = "Invalid REG_DWORD data \"" + text + "\".";
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) {
      *error = "REG_DWORD data \"" + text + "\" does not fit in 32 bits.";
      return std::nullopt;
    }
  }
  return RegValue::DwordBytes(static_cast<DWORD>(value));
}

std::optional<std::string> BinaryData(const std::string& text, std::string* error) {
  if (text.size() % 2 != 0) {
    *error = "REG_BINARY data needs two hex digits per byte.";
    return std::nullopt;
  }
  std::string bytes;
  // Each pair of digits becomes one byte, so "ab01" gives two bytes, and empty text gives no
  // bytes.
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      *error = "Invalid REG_BINARY data \"" + text + "\".";
      return std::nullopt;
    }
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Each piece ends with a NUL and the list with one more. With separator ",", "a,b" gives a, NUL,
// b, NUL, NUL and "a," gives a, NUL, NUL; ",a" fails, and an empty separator refuses any non-empty
// text.
std::optional<std::string> MultiStringData(const std::string& text, const std::string& separator,
                                           std::string* error) {
  std::string bytes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end == start) {
      *error = "REG_MULTI_SZ data must not hold an empty string.";
      return std::nullopt;
    }
    bytes += text.substr(start, end - start);
    bytes += '\0';
    start = end == text.size() ? end : end + separator.size();
  }
  return bytes + '\0';
}

}  // namespace

// Unknown types show their number; for example, 11 gives "REG_0xb".
std::string RegCommandText::TypeName(DWORD type) {
  for (const TypeNameEntry& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "REG_" + HexText(type);
}

std::optional<DWORD> RegCommandText::ParseTypeName(std::string_view text) {
  for (const TypeNameEntry& entry : kTypeNames) {
    if (entry.type != REG_NONE && AsciiEqualsNoCase(text, entry.name)) return entry.type;
  }
  return std::nullopt;
}

std::string RegCommandText::Display(const RegValue& value) {
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Cut at the first NUL, which also drops the stored terminator.
      return std::string(value.data.c_str());
    case REG_DWORD:
      // When DwordData gives no number, the value falls through to the hex dump.
      if (std::optional<DWORD> number = value.DwordData()) return HexText(*number);
      break;
    case REG_MULTI_SZ: {
      std::string text;
      size_t start = 0;
      while (start < value.data.size()) {
        size_t end = value.data.find('\0', start);
        if (end == std::string::npos) end = value.data.size();
        // Stops at the first empty string, which ends the list; pieces are joined with a literal
        // backslash-zero.
        if (end == start) break;
        if (!text.empty()) text += "\\0";
        text += value.data.substr(start, end - start);
        start = end + 1;
      }
      return text;
    }
  }
  // REG_BINARY, REG_NONE, unlisted types and DWORDs without a number show as uppercase hex.
  std::string hex;
  AppendHex(hex, reinterpret_cast<const BYTE*>(value.data.data()), value.data.size(),
            HexLetters::kUpper);
  return hex;
}

std::optional<std::string> RegCommandText::ParseData(DWORD type, const std::string& text,
                                                     const std::string& separator,
                                                     std::string* error) {
  switch (type) {
    case REG_DWORD:
      return DwordData(text, error);
    case REG_BINARY:
      return BinaryData(text, error);
    case REG_MULTI_SZ:
      return MultiStringData(text, separator, error);
    // String types store the text followed by a terminating NUL.
    default:  // REG_SZ, REG_EXPAND_SZ
      return text + '\0';
  }
}
