/*
 * Checks the date, span and currency types against fixed values. A date is a count of days from
 * 1899-12-30 and is valid from year 100 to 9999. Its whole part gives the day, and its fraction
 * gives the time of day counted forward, even for negative counts. The tests build dates from
 * fields and from counts, round-trip Unix seconds, add and compare spans, and compare Format with
 * the C library's strftime. They also check that currency arithmetic marks overflow and division
 * by zero invalid.
 */
#include "platform/ole_types.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <ctime>
#include <string>

namespace {

// One date both as fields and as its day count, with the weekday and day of year that the count
// must give.
struct DateCase {
  int year, month, day, hour, minute, second;
  double days;     // the stored day count
  int dayOfWeek;   // 1 Sunday .. 7 Saturday
  int dayOfYear;
};

// Day 2.0 is 1900-01-01 because day 0 is 1899-12-30; the rows for year 100 and year 9999 are the
// two ends of the valid range.
const DateCase kDates[] = {
    {1899, 12, 30, 0, 0, 0, 0.0, 7, 364},
    {1900, 1, 1, 0, 0, 0, 2.0, 2, 1},
    {1970, 1, 1, 0, 0, 0, 25569.0, 5, 1},
    {1997, 3, 5, 12, 0, 0, 35494.5, 4, 64},
    {2000, 2, 29, 6, 0, 0, 36585.25, 3, 60},  // a leap day, at a quarter of the day
    {2000, 12, 31, 18, 0, 0, 36891.75, 1, 366},
    {1899, 12, 29, 6, 0, 0, -1.25, 6, 363},   // before day 0 the fraction still runs forward
    {100, 1, 1, 0, 0, 0, -657434.0, 6, 1},
    {9999, 12, 31, 0, 0, 0, 2958465.0, 6, 365},
};

TEST(OleDateTime, FieldsAndDayCountsAgree) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.days);
    COleDateTime built(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_EQ(built.GetStatus(), COleDateTime::valid);
    // m_dt is read directly, so the stored count itself is checked, not just the fields it yields.
    EXPECT_DOUBLE_EQ(built.m_dt, c.days);

    COleDateTime fromCount(c.days);
    EXPECT_EQ(fromCount.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(fromCount.GetYear(), c.year);
    EXPECT_EQ(fromCount.GetMonth(), c.month);
    EXPECT_EQ(fromCount.GetDay(), c.day);
    EXPECT_EQ(fromCount.GetHour(), c.hour);
    EXPECT_EQ(fromCount.GetMinute(), c.minute);
    EXPECT_EQ(fromCount.GetSecond(), c.second);
    EXPECT_EQ(fromCount.GetDayOfWeek(), c.dayOfWeek);
    EXPECT_EQ(fromCount.GetDayOfYear(), c.dayOfYear);
  }
}

TEST(OleDateTime, TimeOfDayRoundsToTheNearestSecond) {
  COleDateTime t(1997, 3, 5, 23, 59, 59);
  // 23:59:59 is 86399 seconds into the day, so the fraction is 86399/86400.
  EXPECT_NEAR(t.m_dt - 35494.0, (86400.0 - 1.0) / 86400.0, 1e-9);
  // Just under half a second before midnight stays on the same day; just over goes to the next.
  EXPECT_EQ(COleDateTime(35494.0 + 86399.4 / 86400.0).GetSecond(), 59);
  COleDateTime nextDay(35494.0 + 86399.6 / 86400.0);
  EXPECT_EQ(nextDay.GetDay(), 6);
  EXPECT_EQ(nextDay.GetHour(), 0);
  // A third of a day is eight hours.
  EXPECT_EQ(COleDateTime(0.0 + 1.0 / 3.0).GetHour(), 8);
}

TEST(OleDateTime, OutOfRangeFieldsAndCountsAreInvalid) {
  // 1900 is not a leap year; month 13, April 31, hour 24, minute 60 and the years 99 and 10000 are
  // all outside the accepted ranges.
  const int bad[][6] = {{1900, 2, 29, 0, 0, 0}, {2001, 13, 1, 0, 0, 0}, {2001, 4, 31, 0, 0, 0},
                        {2001, 1, 1, 24, 0, 0}, {2001, 1, 1, 0, 60, 0}, {99, 12, 31, 0, 0, 0},
                        {10000, 1, 1, 0, 0, 0}};
  for (const auto& f : bad) {
    COleDateTime t(f[0], f[1], f[2], f[3], f[4], f[5]);
    EXPECT_EQ(t.GetStatus(), COleDateTime::invalid) << f[0] << "-" << f[1] << "-" << f[2];
  }
  // The counts sit one past each end of the valid range (-657434 and 2958465), followed by NaN and
  // infinity; an invalid date answers -1 and formats as empty.
  for (double days : {-657435.0, 2958466.0, double(NAN), double(INFINITY)}) {
    COleDateTime t(days);
    EXPECT_EQ(t.GetStatus(), COleDateTime::invalid) << days;
    EXPECT_EQ(t.GetYear(), -1);
    EXPECT_EQ(t.Format("%d%b%y"), "");
  }
  // A stored count that a stream marked valid but that is unusable still answers -1.
  COleDateTime forced;
  forced.m_dt = NAN;
  EXPECT_EQ(forced.GetDayOfWeek(), -1);
  COleDateTime null;
  null.SetStatus(COleDateTime::null);
  EXPECT_EQ(null.GetMonth(), -1);
}

TEST(OleDateTime, UnixTimeConversion) {
  // Unix second 0 is day 25569, and 951782400 is 2000-02-29 at midnight, so 21600 more seconds is
  // 06:00, day 36585.25.
  EXPECT_DOUBLE_EQ(COleDateTime::FromUnixTime(0).m_dt, 25569.0);
  EXPECT_DOUBLE_EQ(COleDateTime::FromUnixTime(951782400 + 21600).m_dt, 36585.25);
  // Eighteen hours before day 0 is 1899-12-29 06:00, stored as -1.25.
  EXPECT_DOUBLE_EQ(COleDateTime::FromUnixTime(-(25569LL * 86400) - 64800).m_dt, -1.25);
  // The round trips include one second before the epoch, the last second of a leap day, and
  // 1900-01-01, which is 25567 days before the epoch.
  for (LONGLONG seconds : {0LL, 1LL, 951782400LL + 86399, -1LL, 4102444799LL, -2208988800LL}) {
    LONGLONG back = 0;
    ASSERT_TRUE(COleDateTime::FromUnixTime(seconds).GetAsUnixTime(back)) << seconds;
    EXPECT_EQ(back, seconds);
  }
  // 300000000000 seconds lands past year 9999.
  EXPECT_EQ(COleDateTime::FromUnixTime(300000000000LL).GetStatus(), COleDateTime::invalid);
  LONGLONG unused = 0;
  EXPECT_FALSE(COleDateTime(NAN).GetAsUnixTime(unused));
}

TEST(OleDateTime, ArithmeticAndComparisonFollowTheTimeLine) {
  COleDateTime lastOfFeb(2000, 2, 28, 22, 0, 0);
  // One day and three hours after Feb 28 22:00 in a leap year crosses Feb 29 and reaches March 1
  // at 01:00.
  COleDateTime later = lastOfFeb + COleDateTimeSpan(1, 3, 0, 0);
  EXPECT_EQ(later.GetMonth(), 3);
  EXPECT_EQ(later.GetDay(), 1);
  EXPECT_EQ(later.GetHour(), 1);

  // From 23:00 to 00:00:01 on the next day is one hour and one second, or 3601 seconds.
  COleDateTimeSpan gap = COleDateTime(2000, 1, 1, 0, 0, 1) - COleDateTime(1999, 12, 31, 23, 0, 0);
  EXPECT_EQ(gap.GetTotalSeconds(), 3601.0);
  EXPECT_EQ(gap.GetDays(), 0);
  EXPECT_EQ(gap.GetHours(), 1);
  EXPECT_EQ(gap.GetMinutes(), 0);
  EXPECT_EQ(gap.GetSeconds(), 1);
  EXPECT_EQ((-gap).GetHours(), -1);

  // Crossing day 0 backwards gives the negative form with a forward fraction.
  COleDateTime before = COleDateTime(0.0) - COleDateTimeSpan(0, 18, 0, 0);
  EXPECT_DOUBLE_EQ(before.m_dt, -1.25);
  EXPECT_EQ(before.GetHour(), 6);
  // 1899-12-29 06:00 (-1.25) comes before 1899-12-29 18:00 (-1.75).
  EXPECT_LT(COleDateTime(-1.25), COleDateTime(-1.75));
  EXPECT_GT(COleDateTime(0.25), COleDateTime(-1.75));
  // -0.5 and 0.5 both mean 12:00 on 1899-12-30, so they compare equal.
  EXPECT_EQ(COleDateTime(-0.5), COleDateTime(0.5));

  // Adding past the last valid day gives an invalid date, and so does adding an invalid span.
  EXPECT_EQ((COleDateTime(9999, 12, 31, 0, 0, 0) + COleDateTimeSpan(1.0)).GetStatus(),
            COleDateTime::invalid);
  COleDateTimeSpan badSpan(1.0);
  badSpan.SetStatus(COleDateTimeSpan::invalid);
  EXPECT_EQ((lastOfFeb + badSpan).GetStatus(), COleDateTime::invalid);
}

// Our formatting must match the C library's in the "C" locale for every conversion they share.
TEST(OleDateTime, FormatMatchesTheCLocale) {
  // A separate C locale object lets strftime_l produce the reference output without changing the
  // process locale.
  locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(cLocale, static_cast<locale_t>(0));
  const char* formats[] = {"%a %A %b %B %d %H %I %j %m %M %p %S", "%U %w %W %y %Y %%",
                           "%d%b%y", "%x %X"};
  // 1899-12-30 to 2038, every 37 days at a changing hour: all weekdays, leap years, week edges.
  for (LONGLONG day = 0; day < 50000; day += 37) {
    // The hour follows day modulo 24, and 61 seconds adds one minute and one second, so day 37
    // gives 13:01:01.
    const LONGLONG seconds = (day - 25569) * 86400 + (day % 24) * 3600 + 61;
    const COleDateTime date = COleDateTime::FromUnixTime(seconds);
    std::tm fields{};
    const time_t t = static_cast<time_t>(seconds);
    ASSERT_NE(gmtime_r(&t, &fields), nullptr);
    for (const char* format : formats) {
      char expected[256];
      // strftime_l returns 0 for an empty or overlong result, so each reference string must be
      // nonempty.
      ASSERT_GT(strftime_l(expected, sizeof expected, format, &fields, cLocale), 0u);
      ASSERT_EQ(date.Format(format), expected) << "day " << day << " format " << format;
    }
  }
  freelocale(cLocale);
}

TEST(OleDateTime, FormatUsesEnglishNamesWhateverTheLocale) {
  // The current locale is saved so it can be restored after the checks, including when no German
  // locale exists.
  const std::string previous = setlocale(LC_ALL, nullptr);
  const char* german = setlocale(LC_ALL, "de_DE.UTF-8");
  if (german == nullptr) german = setlocale(LC_ALL, "de_DE");
  COleDateTime date(1997, 3, 5, 14, 7, 9);
  EXPECT_EQ(date.Format("%d%b%y"), "05Mar97");
  EXPECT_EQ(date.Format("%A %B %p"), "Wednesday March PM");
  // %c is month/day/two-digit year followed by 24-hour time.
  EXPECT_EQ(date.Format("%c"), "03/05/97 14:07:09");
  // %% gives one percent sign, while an unknown conversion and a trailing % are copied unchanged.
  EXPECT_EQ(date.Format("100%% %q%"), "100% %q%");
  EXPECT_EQ(COleDateTime(1998, 12, 16, 0, 0, 0).Format("%d%b%y"), "16Dec98");
  setlocale(LC_ALL, previous.c_str());
  // The checks above still ran in whatever locale was current; the skip only records that German
  // was unavailable.
  if (german == nullptr) GTEST_SKIP() << "no German locale installed; checked in the C locale";
}

TEST(OleCurrency, PartsAndArithmetic) {
  // -1 in 64 bits is all ones, so the high part is -1 and the low part is 0xFFFFFFFF.
  const COleCurrency minusOne = COleCurrency::FromAmount(-1);
  EXPECT_EQ(minusOne.GetHighPart(), -1);
  EXPECT_EQ(minusOne.GetLowPart(), 0xFFFFFFFFu);
  EXPECT_EQ(COleCurrency::FromParts(-1, 0xFFFFFFFF), minusOne);
  // The high part is the upper 32 bits, so parts (1, 2) give 0x100000002.
  EXPECT_EQ(COleCurrency::FromParts(1, 2).m_cur, 0x100000002LL);
  // The two-argument constructor counts whole units and ten-thousandths: 3 and 2500 give 32500,
  // and doubling that and subtracting one unit gives 55000.
  EXPECT_EQ(COleCurrency(3, 2500).m_cur, 32500);
  EXPECT_EQ((COleCurrency(3, 2500) * 2 - COleCurrency(1, 0)).m_cur, 55000);
  EXPECT_EQ((COleCurrency::FromAmount(-7) / 2).m_cur, -3);  // cut toward zero

  // Each result is computed once in the initializer, and every case must come out invalid rather
  // than wrap around.
  struct Overflow {
    COleCurrency result;
    const char* what;
  } overflows[] = {
      {COleCurrency::FromAmount(INT64_MAX) + COleCurrency::FromAmount(1), "sum"},
      {COleCurrency::FromAmount(INT64_MIN) - COleCurrency::FromAmount(1), "difference"},
      {-COleCurrency::FromAmount(INT64_MIN), "negation"},
      {COleCurrency::FromAmount(INT64_MAX / 2 + 1) * 2, "product"},
      {COleCurrency::FromAmount(5) / 0, "division by zero"},
      {COleCurrency::FromAmount(INT64_MIN) / -1, "quotient"},
  };
  for (const Overflow& o : overflows) {
    EXPECT_EQ(o.result.GetStatus(), COleCurrency::invalid) << o.what;
  }
}

}  // namespace
