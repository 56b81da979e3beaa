// The class library's value types that configuration objects and object streams carry:
// a date-time as a day count (COleDateTime) with its span, a date-time in whole seconds
// since 1970 (CTime) and a currency amount in units of 1/10000 (COleCurrency).
// All three are small value classes; none of them reads a clock or a time zone (the
// current local time is made by the time helpers from the system time and the zone bias).
#pragma once

#include <string>

#include "platform/win_types.h"

// A length of time in days (the fraction is the part of a day), with a validity status.
class COleDateTimeSpan {
 public:
  enum DateTimeSpanStatus { valid = 0, invalid = 1, null = 2 };

  COleDateTimeSpan() = default;
  COleDateTimeSpan(double dblSpanDays);  // NOLINT: a day count converts implicitly
  COleDateTimeSpan(LONG lDays, int nHours, int nMinutes, int nSeconds);

  void SetDateTimeSpan(LONG lDays, int nHours, int nMinutes, int nSeconds);
  DateTimeSpanStatus GetStatus() const { return m_status; }
  void SetStatus(DateTimeSpanStatus status) { m_status = status; }

  double GetTotalDays() const { return m_span; }
  double GetTotalHours() const { return m_span * 24.0; }
  double GetTotalMinutes() const { return m_span * 24.0 * 60.0; }
  // Whole seconds, rounded to the nearest: date-times have a resolution of one second, so a
  // difference of two of them is a whole number of seconds up to the error of the day count.
  double GetTotalSeconds() const;

  // The span's components (of the span rounded to whole seconds); each carries the span's sign.
  LONG GetDays() const;
  LONG GetHours() const;    // -23..23
  LONG GetMinutes() const;  // -59..59
  LONG GetSeconds() const;  // -59..59

  COleDateTimeSpan operator+(const COleDateTimeSpan& other) const;
  COleDateTimeSpan operator-(const COleDateTimeSpan& other) const;
  COleDateTimeSpan operator-() const;
  COleDateTimeSpan& operator+=(const COleDateTimeSpan& other) { return *this = *this + other; }
  COleDateTimeSpan& operator-=(const COleDateTimeSpan& other) { return *this = *this - other; }

  bool operator==(const COleDateTimeSpan& other) const { return m_span == other.m_span; }
  auto operator<=>(const COleDateTimeSpan& other) const { return m_span <=> other.m_span; }

  double m_span = 0.0;
  DateTimeSpanStatus m_status = valid;
};

// A date and time as a day count from 1899-12-30 00:00:00 whose fraction is the time of day.
// Before that day the count is negative and the fraction still runs forward from midnight
// (-1.25 is 1899-12-29 06:00). Valid dates lie between the years 100 and 9999; anything
// outside, and any arithmetic that leaves that range, gives an invalid date-time. The getters
// of an invalid or null date-time answer -1.
class COleDateTime {
 public:
  enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

  // 1899-12-30 00:00:00, valid.
  COleDateTime() = default;
  // A raw day count; valid when it lies in the supported range.
  COleDateTime(double dtSrc);  // NOLINT: a day count converts implicitly
  COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);

  // A Unix time: seconds since 1970-01-01 00:00:00, taken as they are (no time zone).
  static COleDateTime FromUnixTime(LONGLONG seconds);
  // The same Unix time back (rounded to the nearest second); FALSE for an invalid date-time.
  BOOL GetAsUnixTime(LONGLONG& seconds) const;

  // Each setter answers 0 and makes the value valid, or answers 1 and makes it invalid when a
  // field is out of range (month 1-12, day within the month, hour 0-23, minute and second 0-59).
  int SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);
  int SetDate(int nYear, int nMonth, int nDay);  // at 00:00:00
  int SetTime(int nHour, int nMin, int nSec);    // on day 0, 1899-12-30

  DateTimeStatus GetStatus() const { return m_status; }
  void SetStatus(DateTimeStatus status) { m_status = status; }

  int GetYear() const;
  int GetMonth() const;      // 1..12
  int GetDay() const;        // 1..31
  int GetHour() const;       // 0..23
  int GetMinute() const;     // 0..59
  int GetSecond() const;     // 0..59
  int GetDayOfWeek() const;  // 1 Sunday .. 7 Saturday
  int GetDayOfYear() const;  // 1..366

  COleDateTime operator+(const COleDateTimeSpan& span) const;
  COleDateTime operator-(const COleDateTimeSpan& span) const;
  COleDateTime& operator+=(const COleDateTimeSpan& span) { return *this = *this + span; }
  COleDateTime& operator-=(const COleDateTimeSpan& span) { return *this = *this - span; }
  COleDateTimeSpan operator-(const COleDateTime& other) const;

  // Comparisons follow the time line (for dates before 1899-12-30 that differs from comparing
  // the raw counts). Status is not compared.
  bool operator==(const COleDateTime& other) const;
  bool operator!=(const COleDateTime& other) const { return !(*this == other); }
  bool operator<(const COleDateTime& other) const;
  bool operator>(const COleDateTime& other) const { return other < *this; }
  bool operator<=(const COleDateTime& other) const { return !(other < *this); }
  bool operator>=(const COleDateTime& other) const { return !(*this < other); }

  // Formats like strftime with English day and month names whatever the locale. Conversions:
  // %a %A %b %B %c %d %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %%, where %x is "%m/%d/%y",
  // %X is "%H:%M:%S" and %c is "%x %X". Any other character after "%" is copied with the "%".
  // An invalid or null date-time formats as the empty text.
  std::string Format(const char* pFormat) const;

  double m_dt = 0.0;
  DateTimeStatus m_status = valid;
};

// A date-time in whole seconds since 1970-01-01 00:00:00 UTC.
class CTime {
 public:
  CTime() = default;
  explicit CTime(LONGLONG seconds) : m_time(seconds) {}

  LONGLONG GetTime() const { return m_time; }

  CTime operator+(LONGLONG seconds) const { return CTime(m_time + seconds); }
  CTime operator-(LONGLONG seconds) const { return CTime(m_time - seconds); }
  // Seconds from `other` to this time.
  LONGLONG operator-(const CTime& other) const { return m_time - other.m_time; }
  bool operator==(const CTime& other) const = default;
  auto operator<=>(const CTime& other) const = default;

 private:
  LONGLONG m_time = 0;
};

// A currency amount: a 64-bit count of 1/10000 units with a validity status. Arithmetic that
// overflows 64 bits, and a division by zero, give an invalid amount.
class COleCurrency {
 public:
  enum CurrencyStatus { valid = 0, invalid = 1, null = 2 };

  COleCurrency() = default;
  // nUnits whole units plus nFractionalUnits ten-thousandths.
  COleCurrency(LONG nUnits, LONG nFractionalUnits);
  // The raw amount in ten-thousandths.
  static COleCurrency FromAmount(LONGLONG amount);
  // The amount from its high (signed) and low 32 bits, as stored in pairs of DWORDs.
  static COleCurrency FromParts(LONG high, DWORD low);

  LONG GetHighPart() const { return static_cast<LONG>(static_cast<ULONGLONG>(m_cur) >> 32); }
  DWORD GetLowPart() const { return static_cast<DWORD>(static_cast<ULONGLONG>(m_cur)); }

  void SetCurrency(LONG nUnits, LONG nFractionalUnits);
  CurrencyStatus GetStatus() const { return m_status; }
  void SetStatus(CurrencyStatus status) { m_status = status; }

  COleCurrency operator+(const COleCurrency& other) const;
  COleCurrency operator-(const COleCurrency& other) const;
  COleCurrency operator-() const;
  COleCurrency operator*(LONG nOperand) const;
  COleCurrency operator/(LONG nOperand) const;  // cut toward zero
  COleCurrency& operator+=(const COleCurrency& other) { return *this = *this + other; }
  COleCurrency& operator-=(const COleCurrency& other) { return *this = *this - other; }

  bool operator==(const COleCurrency& other) const { return m_cur == other.m_cur; }
  auto operator<=>(const COleCurrency& other) const { return m_cur <=> other.m_cur; }

  LONGLONG m_cur = 0;
  CurrencyStatus m_status = valid;
};
