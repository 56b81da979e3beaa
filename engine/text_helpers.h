// Small text helpers that many parts of the engine share: printf-style formatting, the two
// hexadecimal renderings of byte strings, URL decoding, space escaping and slash conversion.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win_types.h"

// printf-style formatting into a text of any length; the output is never cut.
void FormatString(std::string& out, const char* format, va_list args);
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Each byte as "%x" formats it: lower-case hex without a leading zero (0x0A -> "a"), nothing
// between bytes. The secure channel's login response is this exact text, so a peer must
// produce the same characters.
void BytesToShortHex(std::string& out, const BYTE* bytes, size_t count);
// Each byte as "%02X": two upper-case hex digits.
void BytesToHex(std::string& out, const BYTE* bytes, size_t count);

// "%hh" becomes the byte with that hex value and "+" a space; every other character is copied.
// A "%" that is not followed by two hex digits is copied as it stands.
void URLDecode(const std::string& in, std::string& out);
// The same without the "+": only "%hh" is decoded (as in the path of a URL, where "+" is a "+").
void PercentDecode(const std::string& in, std::string& out);
// A copy with every space replaced by "%20"; nothing else is escaped.
void EncodeSpaces(const std::string& in, std::string& out);
// A text from the configuration that is written like a printf format: its first "%s" becomes
// `text`, its first "%u" becomes `number` (when one is given) and "%%" one "%"; every other mark
// stays as written, so no configured text is ever read as a format with further arguments.
std::string FillConfiguredText(const std::string& format, const std::string& text,
                               const UINT* number = nullptr);
// Every "\" becomes "/".
void BackslashesToSlashes(std::string& text);
// Whether two texts are equal without regard to ASCII case.
bool TextEqualsNoCase(const std::string& a, const std::string& b);
// The text with its ASCII letters in upper case.
std::string TextUpperCase(std::string text);
