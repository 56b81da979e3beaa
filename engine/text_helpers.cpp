/*
 * Implements the shared text helpers over std::string: formatting through vsnprintf, two hex
 * renderings of byte strings, percent decoding through one shared loop, and a fill-in of
 * configured texts that reads only its own marks.
 */
#include "engine/text_helpers.h"

#include <cstdio>
#include <string>

#include "platform/ascii_text.h"

void FormatString(std::string& out, const char* format, va_list args) {
  // Most texts are short: formatted once into the stack, and only a longer one a second time
  // into the string at its full length.
  char shortText[256];
  // The first vsnprintf uses up args, so a copy is kept for the second pass that a long text
  // needs.
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(shortText, sizeof shortText, format, args);
  // A negative result (a format error) and zero (an empty text) both give an empty string.
  if (needed <= 0) {
    va_end(again);
    out.clear();
    return;
  }
  if (static_cast<size_t>(needed) < sizeof shortText) {
    va_end(again);
    out.assign(shortText, static_cast<size_t>(needed));
    return;
  }
  // Room for the terminator that vsnprintf writes: a 300-character text is written into 301 bytes,
  // and the string is then cut back to 300.
  out.resize(static_cast<size_t>(needed) + 1);
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(static_cast<size_t>(needed));
}

std::string FormatString(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  FormatString(out, format, args);
  va_end(args);
  return out;
}

void BytesToShortHex(std::string& out, const BYTE* bytes, size_t count) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    // Bytes below 0x10 get a single digit, so 0x05 0xAB becomes "5ab".
    if (bytes[i] >= 0x10) out += HexDigit(bytes[i] >> 4, HexLetters::kLower);
    out += HexDigit(bytes[i], HexLetters::kLower);
  }
}

void BytesToHex(std::string& out, const BYTE* bytes, size_t count) {
  out.clear();
  AppendHex(out, bytes, count, HexLetters::kUpper);
}

namespace {

void DecodeEscapes(const std::string& in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Both digits must exist and be hex, so a "%4" at the end or a "%zz" is copied as it stands.
    if (c == '%' && i + 2 < in.size() && HexDigitValue(in[i + 1]) >= 0 &&
        HexDigitValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(in[i + 1]) * 16 + HexDigitValue(in[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
}

}  // namespace

void URLDecode(const std::string& in, std::string& out) { DecodeEscapes(in, out, true); }

void PercentDecode(const std::string& in, std::string& out) { DecodeEscapes(in, out, false); }

void EncodeSpaces(const std::string& in, std::string& out) {
  out.clear();
  for (char c : in) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
}

void BackslashesToSlashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

std::string FillConfiguredText(const std::string& format, const std::string& text,
                               const UINT* number) {
  std::string out;
  bool textDone = false;
  // Without a number, "%u" is never filled and stays as written.
  bool numberDone = number == nullptr;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char kind = format[i + 1];
      // Only the first "%s" and the first "%u" are filled: "a %s %s" with "x" gives "a x %s".
      if (kind == 's' && !textDone) {
        out += text;
        textDone = true;
        ++i;
        continue;
      }
      if (kind == 'u' && !numberDone) {
        out += std::to_string(*number);
        numberDone = true;
        ++i;
        continue;
      }
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // Any other mark, and a "%" that ends the format, is copied unchanged.
    out += format[i];
  }
  return out;
}

bool TextEqualsNoCase(const std::string& a, const std::string& b) {
  return AsciiEqualsNoCase(a, b);
}

std::string TextUpperCase(std::string text) {
  for (char& c : text) c = AsciiToUpper(c);
  return text;
}
