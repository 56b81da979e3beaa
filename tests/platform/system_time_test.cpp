/*
 * Tests the time functions against the process environment: time-zone information is read after TZ
 * is set to POSIX zone strings, and the FILETIME clock is compared with the Unix-seconds clock,
 * both live and while frozen by the test override. Each zone is wrapped in a ScopedTimeZone, so
 * the C library sees the change and later tests get the old TZ back.
 */
#include "platform/system_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Records whether TZ existed at all, so the destructor can tell "unset" apart from "set" and
    // restore the right one.
    if (old != nullptr) previous_ = old, hadPrevious_ = true;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ; without it the lookup would still use the zone read
    // earlier.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadPrevious_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

TEST(TimeZoneTest, FixedZonesGiveTheirBias) {
  const struct {
    const char* zone;
    LONG bias;
  } cases[] = {{"UTC0", 0}, {"<+12>-12", -720}, {"<-05>5", 300}, {"<+0530>-5:30", -330}};
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.zone);
    TIME_ZONE_INFORMATION info;
    // Zones without a daylight rule are expected to report TIME_ZONE_ID_UNKNOWN.
    EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_UNKNOWN) << c.zone;
    EXPECT_EQ(info.Bias, c.bias) << c.zone;
  }
}

TEST(TimeZoneTest, DaylightZoneReportsWhichTimeIsInForce) {
  // Always in daylight time: the rule switches at the very start and end of the year.
  ScopedTimeZone tz("STD3DST,J1/0,J365/25");
  TIME_ZONE_INFORMATION info;
  EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(info.Bias, 180);
  // A DST name with no offset of its own is one hour ahead of the standard offset, so DaylightBias
  // is expected to be -60: 180 - 60 = 120.
  EXPECT_EQ(info.Bias + info.DaylightBias, 120);
}

TEST(SystemTimeTest, FileTimeAndUnixSecondsAgree) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const double unix = GetSystemTimeAsUnixSeconds();
  const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The constant is the distance between the FILETIME and Unix epochs in 100-ns units, and
  // dividing by 1e7 turns the rest into seconds; one second of tolerance covers the gap between
  // the two reads.
  const double fromFileTime = static_cast<double>(value - 116444736000000000ULL) / 1e7;
  EXPECT_NEAR(fromFileTime, unix, 1.0);
}

}  // namespace

namespace {

TEST(SystemTimeTest, TestOverrideFreezesTheClock) {
  SetSystemTimeForTests(913766400.0);  // 1998-12-16 00:00:00 UTC
  EXPECT_EQ(GetSystemTimeAsUnixSeconds(), 913766400.0);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Exact equality: a whole number of seconds times 10^7 plus the epoch distance must come out
  // with no rounding.
  EXPECT_EQ(value, 116444736000000000ULL + 913766400ULL * 10000000ULL);
  ClearSystemTimeForTests();
  // Once cleared, the live clock must be far past the frozen value.
  EXPECT_GT(GetSystemTimeAsUnixSeconds(), 1.7e9);
}

}  // namespace
