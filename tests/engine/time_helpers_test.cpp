/*
 * Checks the time zone bias and conversions to local time against a fixed clock and zones set
 * through the POSIX TZ variable.
 */
#include "engine/time_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class TimeHelpersTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ at once.
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the real clock and zone so later tests run as usual.
  void TearDown() override {
    ClearSystemTimeForTests();
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeHelpersTest, TwelveHoursEastIsTwelveHoursAhead) {
  SetSystemTimeForTests(913766400.0);  // 1998-12-16 00:00:00 UTC
  SetZone("<+12>-12");
  // The bias is in minutes west of UTC: twelve hours east gives -720.
  EXPECT_EQ(GetTimeZoneBias(), -720);
  const COleDateTime local = GetCurrentLocalTime();
  EXPECT_EQ(local.Format("%Y-%m-%d %H:%M:%S"), "1998-12-16 12:00:00");
  EXPECT_EQ(local.Format("%d%b%y"), "16Dec98");
}

TEST_F(TimeHelpersTest, DaylightTimeAddsItsBias) {
  SetSystemTimeForTests(913766400.0);
  // Daylight time is one hour ahead of the standard UTC-3, so the bias is 120 and midnight UTC
  // reads 22:00 the day before.
  SetZone("STD3DST,J1/0,J365/25");  // always in daylight time: UTC-2
  EXPECT_EQ(GetTimeZoneBias(), 120);
  EXPECT_EQ(GetCurrentLocalTime().Format("%d %H:%M"), "15 22:00");
}

TEST_F(TimeHelpersTest, FileTimeToLocalTime) {
  SetZone("UTC0");
  FILETIME ft;
  // FILETIME counts 100 ns ticks; the constant shifts the Unix epoch onto its epoch. The extra 5
  // ticks fall below a second and vanish from the result.
  const ULONGLONG value = 116444736000000000ULL + 913766400ULL * 10000000ULL + 5;
  ft.dwLowDateTime = static_cast<DWORD>(value);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  EXPECT_EQ(FileTimeToLocalTime(ft).Format("%Y-%m-%d %H:%M:%S"), "1998-12-16 00:00:00");
  SetZone("<-05>5");
  EXPECT_EQ(FileTimeToLocalTime(ft).Format("%Y-%m-%d %H:%M:%S"), "1998-12-15 19:00:00");
}

}  // namespace
