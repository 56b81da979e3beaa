/*
 * Implements the date-time, span and currency value types. A COleDateTime day count is mapped onto
 * a linear time line (ToLinear and FromLinear), because a negative count keeps its fraction
 * running forward; arithmetic, comparison and range checks all work on that line. Break turns a
 * valid date-time into calendar fields through whole seconds and the Gregorian day-number
 * routines, and every getter, Format and GetAsUnixTime go through it. Currency arithmetic detects
 * 64-bit overflow and marks the result invalid.
 */
#include "platform/ole_types.h"

#include <cmath>

namespace {

constexpr LONGLONG kSecondsPerDay = 86400;
// 1970-01-01 counted in days from 1899-12-30.
constexpr LONGLONG kUnixEpochDay = 25569;
// The supported range on the time line: 0100-01-01 00:00:00 up to the end of 9999-12-31.
constexpr double kMinLinearDay = -657434.0;
// The range is half-open: InRange uses < against kEndLinearDay, so that value itself is outside.
constexpr double kEndLinearDay = 2958466.0;

const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

// Rounds the quotient toward negative infinity, where C++ division truncates. FloorDiv(-7, 2)
// truncates to -3, the remainder -1 has a sign different from the divisor, so the result is -4.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) {
  LONGLONG q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
LONGLONG DaysFromCivil(LONGLONG year, int month, int day) {
  // Years are counted from March, so January and February belong to the previous year and the leap
  // day comes last. An era is 400 years, or 146097 days.
  year -= month <= 2 ? 1 : 0;
  const LONGLONG era = FloorDiv(year, 400);
  const LONGLONG yearOfEra = year - era * 400;
  // This is the day of the year counted from March 1; for January it is (153*10+2)/5 = 306.
  const LONGLONG dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Trace for 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The date of the proleptic Gregorian calendar that lies `days` after 1970-01-01.
void CivilFromDays(LONGLONG days, int& year, int& month, int& day) {
  // This is the inverse of DaysFromCivil. For days 0 it finds era 4, dayOfEra 135080, yearOfEra
  // 369, dayOfYear 306 and mp 10, which give day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const LONGLONG era = FloorDiv(days, 146097);
  const LONGLONG dayOfEra = days - era * 146097;
  const LONGLONG yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const LONGLONG mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The stored day count as a point on the time line (negative counts keep a forward fraction).
double ToLinear(double dt) {
  // For example, -1.25 truncates to -1 and gives -1 + 0.25 = -0.75, so a later time always has a
  // larger linear value.
  if (dt >= 0.0) return dt;
  const double whole = std::trunc(dt);
  return whole + (whole - dt);
}

double FromLinear(double linear) {
  // This is the inverse of ToLinear: -0.75 floors to -1 and gives -1 - 0.25 = -1.25.
  if (linear >= 0.0) return linear;
  const double day = std::floor(linear);
  return day - (linear - day);
}

bool InRange(double linear) { return linear >= kMinLinearDay && linear < kEndLinearDay; }

// A date-time broken into its fields; ok is false for an invalid, null or unusable value.
struct Fields {
  bool ok = false;
  LONGLONG dayNumber = 0;  // days from 1899-12-30
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday
  int dayOfYear = 0;  // 0-based
};

Fields Break(const COleDateTime& dt) {
  Fields f;
  if (dt.m_status != COleDateTime::valid || !std::isfinite(dt.m_dt)) return f;
  const double linear = ToLinear(dt.m_dt);
  if (!InRange(linear)) return f;
  // Rounds to whole seconds before splitting. A count just below midnight, such as 0.999999999,
  // then carries into the next day as 00:00:00.
  const LONGLONG total = std::llround(linear * kSecondsPerDay);
  // FloorDiv keeps secondOfDay within 0..86399 for negative totals as well.
  f.dayNumber = FloorDiv(total, kSecondsPerDay);
  const LONGLONG secondOfDay = total - f.dayNumber * kSecondsPerDay;
  CivilFromDays(f.dayNumber - kUnixEpochDay, f.year, f.month, f.day);
  f.hour = static_cast<int>(secondOfDay / 3600);
  f.minute = static_cast<int>(secondOfDay / 60 % 60);
  f.second = static_cast<int>(secondOfDay % 60);
  // 1899-12-30 was a Saturday.
  f.dayOfWeek = static_cast<int>((f.dayNumber % 7 + 7 + 6) % 7);
  // Counts the days since January 1 of the same year, with both sides measured from 1899-12-30.
  f.dayOfYear = static_cast<int>(f.dayNumber - (DaysFromCivil(f.year, 1, 1) + kUnixEpochDay));
  f.ok = true;
  return f;
}

COleDateTime FromLinearChecked(double linear) {
  COleDateTime result;
  // A non-finite or out-of-range result is stored as 0 with invalid status, not as the bad value.
  if (!std::isfinite(linear) || !InRange(linear)) {
    result.m_dt = 0.0;
    result.m_status = COleDateTime::invalid;
    return result;
  }
  result.m_dt = FromLinear(linear);
  return result;
}

LONGLONG RoundedSeconds(double spanDays) {
  // Non-finite spans and spans over 1e12 days answer 0. The bound keeps the seconds, at most
  // 8.64e16, inside LONGLONG.
  if (!std::isfinite(spanDays) || std::fabs(spanDays) > 1e12) return 0;
  return std::llround(spanDays * kSecondsPerDay);
}

void AppendNumber(std::string& out, LONGLONG value, int width) {
  // Pads the digits after the sign, so -5 at width 2 gives "-05".
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

// ---- COleDateTimeSpan ----

COleDateTimeSpan::COleDateTimeSpan(double dblSpanDays) : m_span(dblSpanDays) {}

COleDateTimeSpan::COleDateTimeSpan(LONG lDays, int nHours, int nMinutes, int nSeconds) {
  SetDateTimeSpan(lDays, nHours, nMinutes, nSeconds);
}

void COleDateTimeSpan::SetDateTimeSpan(LONG lDays, int nHours, int nMinutes, int nSeconds) {
  // Fields are not range-checked and may carry over, so (1, 12, 0, 0) gives 1.5. Hours are summed
  // as double so that large values do not overflow int.
  m_span =
      lDays + (static_cast<double>(nHours) * 3600.0 + nMinutes * 60.0 + nSeconds) / kSecondsPerDay;
  m_status = valid;
}

double COleDateTimeSpan::GetTotalSeconds() const {
  return static_cast<double>(RoundedSeconds(m_span));
}

LONG COleDateTimeSpan::GetDays() const {
  // Truncating division and remainder give each component the span's sign. For example, -1.5 days
  // is -129600 s, so GetDays answers -1 and GetHours answers -12.
  return static_cast<LONG>(RoundedSeconds(m_span) / kSecondsPerDay);
}

LONG COleDateTimeSpan::GetHours() const {
  return static_cast<LONG>(RoundedSeconds(m_span) % kSecondsPerDay / 3600);
}

LONG COleDateTimeSpan::GetMinutes() const {
  return static_cast<LONG>(RoundedSeconds(m_span) % 3600 / 60);
}

LONG COleDateTimeSpan::GetSeconds() const { return static_cast<LONG>(RoundedSeconds(m_span) % 60); }

COleDateTimeSpan COleDateTimeSpan::operator+(const COleDateTimeSpan& other) const {
  COleDateTimeSpan result(m_span + other.m_span);
  // The sum is computed even when an operand is invalid; only the status records that.
  if (m_status != valid || other.m_status != valid) result.m_status = invalid;
  return result;
}

COleDateTimeSpan COleDateTimeSpan::operator-(const COleDateTimeSpan& other) const {
  COleDateTimeSpan result(m_span - other.m_span);
  if (m_status != valid || other.m_status != valid) result.m_status = invalid;
  return result;
}

COleDateTimeSpan COleDateTimeSpan::operator-() const {
  COleDateTimeSpan result(-m_span);
  // The status is kept, so subtracting an invalid span through negation still gives an invalid
  // result.
  result.m_status = m_status;
  return result;
}

// ---- COleDateTime ----

COleDateTime::COleDateTime(double dtSrc) : m_dt(dtSrc) {
  // The raw count is stored even when it is marked invalid.
  if (!std::isfinite(dtSrc) || !InRange(ToLinear(dtSrc))) m_status = invalid;
}

COleDateTime::COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) {
  SetDateTime(nYear, nMonth, nDay, nHour, nMin, nSec);
}

COleDateTime COleDateTime::FromUnixTime(LONGLONG seconds) {
  // FloorDiv keeps the time of day running forward before 1970. For example, -1 gives day -1 and
  // second 86399, so the linear value is 25568 + 86399/86400.
  const LONGLONG days = FloorDiv(seconds, kSecondsPerDay);
  const LONGLONG secondOfDay = seconds - days * kSecondsPerDay;
  const double linear =
      static_cast<double>(days + kUnixEpochDay) + static_cast<double>(secondOfDay) / kSecondsPerDay;
  return FromLinearChecked(linear);
}

BOOL COleDateTime::GetAsUnixTime(LONGLONG& seconds) const {
  const Fields f = Break(*this);
  if (!f.ok) return FALSE;
  seconds =
      (f.dayNumber - kUnixEpochDay) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  return TRUE;
}

int COleDateTime::SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) {
  // Years outside 100..9999 are refused along with out-of-range fields.
  const bool fieldsOk = nYear >= 100 && nYear <= 9999 && nMonth >= 1 && nMonth <= 12 && nDay >= 1 &&
                        nDay <= DaysInMonth(nYear, nMonth) && nHour >= 0 && nHour <= 23 &&
                        nMin >= 0 && nMin <= 59 && nSec >= 0 && nSec <= 59;
  if (!fieldsOk) {
    m_dt = 0.0;
    m_status = invalid;
    return 1;
  }
  const LONGLONG dayNumber = DaysFromCivil(nYear, nMonth, nDay) + kUnixEpochDay;
  const double linear =
      static_cast<double>(dayNumber) + (nHour * 3600.0 + nMin * 60.0 + nSec) / kSecondsPerDay;
  m_dt = FromLinear(linear);
  m_status = valid;
  return 0;
}

int COleDateTime::SetDate(int nYear, int nMonth, int nDay) {
  return SetDateTime(nYear, nMonth, nDay, 0, 0, 0);
}

int COleDateTime::SetTime(int nHour, int nMin, int nSec) {
  // Uses day 0 of the count, so the stored value is a pure fraction of a day.
  return SetDateTime(1899, 12, 30, nHour, nMin, nSec);
}

int COleDateTime::GetYear() const {
  const Fields f = Break(*this);
  return f.ok ? f.year : -1;
}

int COleDateTime::GetMonth() const {
  const Fields f = Break(*this);
  return f.ok ? f.month : -1;
}

int COleDateTime::GetDay() const {
  const Fields f = Break(*this);
  return f.ok ? f.day : -1;
}

int COleDateTime::GetHour() const {
  const Fields f = Break(*this);
  return f.ok ? f.hour : -1;
}

int COleDateTime::GetMinute() const {
  const Fields f = Break(*this);
  return f.ok ? f.minute : -1;
}

int COleDateTime::GetSecond() const {
  const Fields f = Break(*this);
  return f.ok ? f.second : -1;
}

int COleDateTime::GetDayOfWeek() const {
  const Fields f = Break(*this);
  return f.ok ? f.dayOfWeek + 1 : -1;
}

int COleDateTime::GetDayOfYear() const {
  const Fields f = Break(*this);
  return f.ok ? f.dayOfYear + 1 : -1;
}

COleDateTime COleDateTime::operator+(const COleDateTimeSpan& span) const {
  if (m_status != valid || span.m_status != COleDateTimeSpan::valid) {
    COleDateTime result;
    result.m_status = invalid;
    return result;
  }
  // The span is added on the time line. For example, -1.25 (1899-12-29 06:00) plus 0.5 gives
  // linear -0.25, stored as -1.75, which is 1899-12-29 18:00.
  return FromLinearChecked(ToLinear(m_dt) + span.m_span);
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan& span) const { return *this + (-span); }

COleDateTimeSpan COleDateTime::operator-(const COleDateTime& other) const {
  COleDateTimeSpan result(ToLinear(m_dt) - ToLinear(other.m_dt));
  if (m_status != valid || other.m_status != valid) result.m_status = COleDateTimeSpan::invalid;
  return result;
}

bool COleDateTime::operator==(const COleDateTime& other) const {
  return ToLinear(m_dt) == ToLinear(other.m_dt);
}

bool COleDateTime::operator<(const COleDateTime& other) const {
  return ToLinear(m_dt) < ToLinear(other.m_dt);
}

std::string COleDateTime::Format(const char* pFormat) const {
  std::string out;
  const Fields f = Break(*this);
  if (!f.ok || pFormat == nullptr) return out;
  // Midnight and noon show as 12; for example, hour 0 gives 12 and hour 13 gives 1.
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  for (const char* p = pFormat; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Advancing here and again at the end of the loop consumes both the "%" and its conversion
    // letter.
    const char conversion = *++p;
    switch (conversion) {
      case 'a': out.append(kDayNames[f.dayOfWeek], 3); break;
      case 'A': out += kDayNames[f.dayOfWeek]; break;
      case 'b': out.append(kMonthNames[f.month - 1], 3); break;
      case 'B': out += kMonthNames[f.month - 1]; break;
      case 'c': out += Format("%m/%d/%y %H:%M:%S"); break;
      case 'd': AppendNumber(out, f.day, 2); break;
      case 'H': AppendNumber(out, f.hour, 2); break;
      case 'I': AppendNumber(out, hour12, 2); break;
      case 'j': AppendNumber(out, f.dayOfYear + 1, 3); break;
      case 'm': AppendNumber(out, f.month, 2); break;
      case 'M': AppendNumber(out, f.minute, 2); break;
      case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
      case 'S': AppendNumber(out, f.second, 2); break;
      // Week of the year with Sunday as its first day; days before the first Sunday fall in week
      // 0. For example, if January 1 is a Sunday, it gives (0 + 7 - 0) / 7 = 1.
      case 'U': AppendNumber(out, (f.dayOfYear + 7 - f.dayOfWeek) / 7, 2); break;
      case 'w': AppendNumber(out, f.dayOfWeek, 1); break;
      // The same count with Monday first: (dayOfWeek + 6) % 7 makes Monday 0 and Sunday 6.
      case 'W': AppendNumber(out, (f.dayOfYear + 7 - (f.dayOfWeek + 6) % 7) / 7, 2); break;
      case 'x': out += Format("%m/%d/%y"); break;
      case 'X': out += Format("%H:%M:%S"); break;
      case 'y': AppendNumber(out, f.year % 100, 2); break;
      case 'Y': AppendNumber(out, f.year, 1); break;
      case '%': out += '%'; break;
      // Returning here is required, because the loop's ++p would otherwise step past the
      // terminator.
      case '\0': out += '%'; return out;  // a lone "%" at the end
      default:
        out += '%';
        out += conversion;
        break;
    }
  }
  return out;
}

// ---- COleCurrency ----

COleCurrency::COleCurrency(LONG nUnits, LONG nFractionalUnits) {
  SetCurrency(nUnits, nFractionalUnits);
}

COleCurrency COleCurrency::FromAmount(LONGLONG amount) {
  COleCurrency result;
  result.m_cur = amount;
  return result;
}

COleCurrency COleCurrency::FromParts(LONG high, DWORD low) {
  // Rebuilds the 64-bit pattern and reads it as signed. For example, high -1 with low 0xFFFFFFFF
  // gives -1.
  const ULONGLONG bits = (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
  return FromAmount(static_cast<LONGLONG>(bits));
}

void COleCurrency::SetCurrency(LONG nUnits, LONG nFractionalUnits) {
  // Both fit in 64 bits whatever their values, so no overflow check is needed.
  m_cur = static_cast<LONGLONG>(nUnits) * 10000 + nFractionalUnits;
  m_status = valid;
}

namespace {

COleCurrency Checked(bool overflow, LONGLONG amount, bool operandsValid) {
  // An overflowed result is stored as 0. An invalid operand keeps the computed amount but marks
  // the result invalid.
  COleCurrency result = COleCurrency::FromAmount(overflow ? 0 : amount);
  if (overflow || !operandsValid) result.m_status = COleCurrency::invalid;
  return result;
}

}  // namespace

COleCurrency COleCurrency::operator+(const COleCurrency& other) const {
  LONGLONG sum = 0;
  const bool overflow = __builtin_add_overflow(m_cur, other.m_cur, &sum);
  return Checked(overflow, sum, m_status == valid && other.m_status == valid);
}

COleCurrency COleCurrency::operator-(const COleCurrency& other) const {
  LONGLONG difference = 0;
  const bool overflow = __builtin_sub_overflow(m_cur, other.m_cur, &difference);
  return Checked(overflow, difference, m_status == valid && other.m_status == valid);
}

COleCurrency COleCurrency::operator-() const {
  LONGLONG negated = 0;
  // Negating the most negative amount overflows, so it gives an invalid result.
  const bool overflow = __builtin_sub_overflow(LONGLONG{0}, m_cur, &negated);
  return Checked(overflow, negated, m_status == valid);
}

COleCurrency COleCurrency::operator*(LONG nOperand) const {
  LONGLONG product = 0;
  const bool overflow = __builtin_mul_overflow(m_cur, static_cast<LONGLONG>(nOperand), &product);
  return Checked(overflow, product, m_status == valid);
}

COleCurrency COleCurrency::operator/(LONG nOperand) const {
  // INT64_MIN / -1 has no 64-bit result, so it fails like division by zero, and the division is
  // never performed in either case.
  const bool fails = nOperand == 0 || (nOperand == -1 && m_cur == INT64_MIN);
  return Checked(fails, fails ? 0 : m_cur / nOperand, m_status == valid);
}
