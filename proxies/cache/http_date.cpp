/*
 * Turns HTTP date text into seconds since 1970-01-01 UTC and back by plain calendar arithmetic,
 * with no time-zone functions. ParseHTTPDate picks one of three readers by the character at index
 * 3, and each reader fills a CivilTime. Valid bounds its fields, and DaysFromCivil turns the date
 * into a day count. FormatHTTPDate goes the other way: CivilFromSeconds gives the date and time,
 * and the weekday comes from the same day count.
 */
#include "proxies/cache/http_date.h"

#include <cctype>
#include <cstdio>

namespace {

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Thursday because 1970-01-01 was one; FormatHTTPDate indexes this by the day count
// modulo 7.
const char* const kDayNames[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01

struct CivilTime {
  long year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(long year, int month, int day) {
  // Years are counted from March so that the leap day falls last, which puts January and February
  // in the year before. Trace 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds the 400-year era toward minus infinity for negative years, where plain division would
  // round toward zero.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilTime CivilFromSeconds(int64_t seconds) {
  // Division truncates toward zero, so a negative remainder moves into the day before: -1 gives
  // day -1 and rest 86399, that is 23:59:59 on 1969-12-31.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime t;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  // Adding 719468 undoes the shift that DaysFromCivil subtracts, so day 0 of the era arithmetic is
  // a March 1.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  t.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, and these push the year on
  // by one.
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<long>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

// A decimal number from at most `width` characters at `at`: leading blanks skipped, stopped at
// the first non-digit; -1 when no digit came.
long NumberAt(const std::string& text, size_t at, size_t width) {
  size_t i = at;
  // The window is clipped to the text, so a field near or past its end yields -1 and never reads
  // beyond it.
  const size_t end = at + width < text.size() ? at + width : text.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  long value = -1;
  for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i)
    value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
  return value;
}

int MonthAt(const std::string& text, size_t at) {
  // With fewer than three characters left, the month is 0, which Valid then rejects.
  return at + 3 <= text.size() ? MonthFromName(text.substr(at, 3)) : 0;
}

// The RFC 850 form: "%*[^ ] %u-%[^-]-%u %u:%u:%u", all six fields.
bool ReadRFC850(const std::string& text, CivilTime& t) {
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[16] = {0};
  if (std::sscanf(text.c_str(), "%*[^ ] %u-%15[^-]-%u %u:%u:%u", &day, month, &year, &hour,
                  &minute, &second) != 6)
    return false;
  // Each field is bounded before the narrowing casts. An unknown month name leaves 0 for Valid to
  // reject.
  if (year > 9999 || day > 99 || hour > 99 || minute > 99 || second > 99) return false;
  t.day = static_cast<int>(day);
  t.month = MonthFromName(month);
  // Two-digit years: "94" gives 1994 and "07" gives 2007.
  t.year = static_cast<long>(year) + (year < 50 ? 2000 : 1900);
  t.hour = static_cast<int>(hour);
  t.minute = static_cast<int>(minute);
  t.second = static_cast<int>(second);
  return true;
}

bool Valid(const CivilTime& t) {
  return t.year >= 1900 && t.year <= 3000 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59;
}

}  // namespace

int MonthFromName(const std::string& text) {
  if (text.size() != 3) return 0;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i]) return i + 1;
  return 0;
}

bool ParseHTTPDate(const std::string& text, int64_t& seconds) {
  if (text.size() < 4) return false;
  CivilTime t;
  if (text[3] == ' ') {  // asctime
    t.month = MonthAt(text, 4);
    // Fixed offsets of "Sun Nov  6 08:49:37 1994": index 8 is the blank before a one-digit day,
    // which NumberAt skips, so the day reads 6.
    t.day = static_cast<int>(NumberAt(text, 8, 2));
    t.hour = static_cast<int>(NumberAt(text, 11, 2));
    t.minute = static_cast<int>(NumberAt(text, 14, 2));
    t.second = static_cast<int>(NumberAt(text, 17, 2));
    t.year = NumberAt(text, 20, 4);
  } else if (text[3] == ',') {  // RFC 1123
    // Offsets of "Sun, 06 Nov 1994 08:49:37 GMT". A missing field gives -1 and fails Valid.
    t.day = static_cast<int>(NumberAt(text, 5, 2));
    t.month = MonthAt(text, 8);
    t.year = NumberAt(text, 12, 4);
    t.hour = static_cast<int>(NumberAt(text, 17, 2));
    t.minute = static_cast<int>(NumberAt(text, 20, 2));
    t.second = static_cast<int>(NumberAt(text, 23, 2));
  } else if (!ReadRFC850(text, t)) {
    return false;
  }
  if (!Valid(t)) return false;
  seconds = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
            t.second;
  return true;
}

std::string FormatHTTPDate(int64_t seconds) {
  const CivilTime t = CivilFromSeconds(seconds);
  int64_t days = seconds / 86400;
  // Rounds the day count down as CivilFromSeconds does: seconds -1 give day -1, and the weekday is
  // ((-1 % 7) + 7) % 7 = 6, Wednesday.
  if (seconds % 86400 < 0) --days;
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04ld %02d:%02d:%02d GMT", kDayNames[weekday], t.day,
                kMonthNames[t.month - 1], t.year, t.hour, t.minute, t.second);
  return text;
}
