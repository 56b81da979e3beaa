// HTTP dates: the three forms a server or client may send (RFC 1123 "Sun, 06 Nov 1994 08:49:37
// GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994") read
// into seconds since 1970-01-01 00:00 UTC, and the one form the engine writes. Every HTTP date
// is Greenwich time, so both directions are taken as UTC whatever the local zone: a date that
// a server sent in the RFC 1123 form comes back to it byte for byte.
#pragma once

#include <cstdint>
#include <string>

// 1 to 12 for the three-letter English month names in any case ("jan" to "dec"), else 0.
int MonthFromName(const std::string& text);

// TRUE when the text is a date in one of the three forms with 1900 <= year <= 3000, month
// 1-12, day 1-31, hour 0-23, minute and second 0-59; its time then goes to `seconds` (negative
// before 1970). The form is chosen by the character at index 3: a space is asctime, a comma
// RFC 1123, anything else RFC 850 (whose two-digit years below 50 are 20xx, others 19xx).
bool ParseHTTPDate(const std::string& text, int64_t& seconds);

// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the locale, e.g. "Sun, 06 Nov 1994 08:49:37
// GMT".
std::string FormatHTTPDate(int64_t seconds);
