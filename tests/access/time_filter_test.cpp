/*
 * Tests time slices and time filters: whether a slice contains a moment, its next start and end,
 * whether a filter matches and when its answer next changes. It also checks the English
 * descriptions and the registry and stream forms. The fixture sets local time to UTC and pins the
 * clock to a fixed Wednesday at 09:30 in a week that runs Monday to Sunday. SetNow moves the clock
 * for tests that need another moment. EveryWhat is a weekday bit mask in which day n of
 * COleDateTime::GetDayOfWeek is bit n-1. The description table shows the pattern: Sunday 1, Monday
 * 2, Saturday 64, and 42 stands for Monday, Wednesday and Friday.
 */
#include "access/time_filter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/object_bytes.h"
#include "access/time_slice.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "platform/system_time.h"
#include "support/test_home.h"

namespace {

// The week the cases live in: Monday 1999-03-01 to Sunday 1999-03-07.
constexpr int kMonday = 1;
// Each constant is that weekday's day of the month in the test week. At(8, ...) is the Monday that
// follows.
constexpr int kTuesday = 2;
constexpr int kWednesday = 3;
constexpr int kThursday = 4;
constexpr int kFriday = 5;
constexpr int kSaturday = 6;
constexpr int kSunday = 7;
// The day numbers of COleDateTime::GetDayOfWeek run 1 Sunday .. 7 Saturday.
constexpr int kSaturdayBit = 7;

// A full date and time in the test week, given a day of the month.
COleDateTime At(int day, int hour, int minute, int second) {
  return COleDateTime(1999, 3, day, hour, minute, second);
}

// Sets only the time of day, with no date part. A weekly slice is compared on this part alone.
COleDateTime TimeOnly(int hour, int minute, int second) {
  COleDateTime time;
  time.SetTime(hour, minute, second);
  return time;
}

// Formats to whole seconds, so comparisons do not depend on tiny differences in the stored double.
std::string Text(const COleDateTime& t) { return t.Format("%Y-%m-%d %H:%M:%S"); }

using SlicePtr = std::unique_ptr<CTimeSlice>;

// With CheckTime off, the slice covers whole days from 00:00:00 to 23:59:59, whatever its start
// and end hold.
SlicePtr Weekly(DWORD days) {
  auto pSlice = std::make_unique<CTimeSlice>();
  pSlice->Every = TRUE;
  pSlice->CheckTime = FALSE;
  pSlice->EveryWhat = days;
  return pSlice;
}

// A weekly slice limited to the hours from start to end.
SlicePtr WeeklyFrom(DWORD days, const COleDateTime& start, const COleDateTime& end) {
  SlicePtr pSlice = Weekly(days);
  pSlice->CheckTime = TRUE;
  pSlice->StartTime = start;
  pSlice->EndTime = end;
  return pSlice;
}

// Every is off, so start and end are full dates: one span of time, not a repeating window.
SlicePtr Absolute(const COleDateTime& start, const COleDateTime& end) {
  auto pSlice = std::make_unique<CTimeSlice>();
  pSlice->Every = FALSE;
  pSlice->CheckTime = TRUE;
  pSlice->StartTime = start;
  pSlice->EndTime = end;
  return pSlice;
}

template <class T>
T* Load(const std::vector<BYTE>& bytes) {
  // Reads one object with its class header. The caller owns the result.
  CArchive ar = CArchive::ForLoading(bytes);
  return ar.ReadObjectOf<T>();
}

class TimeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    // The default now for tests that do not move the clock.
    SetNow(At(kWednesday, 9, 30, 0));
  }
  void TearDown() override {
    ClearSystemTimeForTests();
    unsetenv("TZ");
    tzset();
  }

  // Moves the current local time (local is UTC here).
  static void SetNow(const COleDateTime& now) {
    // The moment goes into the test clock as Unix seconds. Local time is UTC here, so they match
    // the wall time of `now`.
    LONGLONG seconds = 0;
    ASSERT_TRUE(now.GetAsUnixTime(seconds));
    SetSystemTimeForTests(static_cast<double>(seconds));
  }
};

// --- CTimeSlice::Contains ---------------------------------------------------------------------

struct ContainsCase {
  const char* what;
  BOOL every;
  BOOL checkTime;
  DWORD days;
  COleDateTime start;
  COleDateTime end;
  COleDateTime t;
  BOOL expected;
};

// A weekly window is compared by time of day alone, even when start and end carry dates. One that
// runs from 22:00 to 02:00 contains nothing. Both ends of every window count as inside.
TEST_F(TimeFilterTest, ContainsTable) {
  const COleDateTime eight = TimeOnly(8, 0, 0);
  const COleDateTime five = TimeOnly(17, 0, 0);
  const COleDateTime from = At(kMonday, 12, 0, 0);
  const COleDateTime to = At(kWednesday, 12, 0, 0);
  const ContainsCase cases[] = {
      {"weekend, whole Saturday start", TRUE, FALSE, kEveryWeekend, eight, five,
       At(kSaturday, 0, 0, 0), TRUE},
      {"weekend, Saturday noon", TRUE, FALSE, kEveryWeekend, eight, five, At(kSaturday, 12, 0, 0),
       TRUE},
      {"weekend, last second of Sunday", TRUE, FALSE, kEveryWeekend, eight, five,
       At(kSunday, 23, 59, 59), TRUE},
      {"weekend, Monday midnight", TRUE, FALSE, kEveryWeekend, eight, five, At(8, 0, 0, 0), FALSE},
      {"weekend, Friday evening", TRUE, FALSE, kEveryWeekend, eight, five, At(kFriday, 23, 59, 59),
       FALSE},
      {"weekdays 8-17, start is inclusive", TRUE, TRUE, kEveryWeekday, eight, five,
       At(kFriday, 8, 0, 0), TRUE},
      {"weekdays 8-17, before the start", TRUE, TRUE, kEveryWeekday, eight, five,
       At(kFriday, 7, 59, 59), FALSE},
      {"weekdays 8-17, Friday 17:00:00 is inclusive", TRUE, TRUE, kEveryWeekday, eight, five,
       At(kFriday, 17, 0, 0), TRUE},
      {"weekdays 8-17, Friday 17:00:01", TRUE, TRUE, kEveryWeekday, eight, five,
       At(kFriday, 17, 0, 1), FALSE},
      {"weekdays 8-17, Saturday noon", TRUE, TRUE, kEveryWeekday, eight, five,
       At(kSaturday, 12, 0, 0), FALSE},
      {"weekly ends on another day count only by time", TRUE, TRUE, kEveryDay, At(kMonday, 8, 0, 0),
       At(kMonday, 17, 0, 0), At(kSunday, 12, 0, 0), TRUE},
      {"22:00 to 02:00 contains nothing, late", TRUE, TRUE, kEveryDay, TimeOnly(22, 0, 0),
       TimeOnly(2, 0, 0), At(kFriday, 23, 0, 0), FALSE},
      {"22:00 to 02:00 contains nothing, early", TRUE, TRUE, kEveryDay, TimeOnly(22, 0, 0),
       TimeOnly(2, 0, 0), At(kFriday, 1, 0, 0), FALSE},
      {"no weekdays", TRUE, FALSE, 0, eight, five, At(kFriday, 12, 0, 0), FALSE},
      {"absolute, the start", FALSE, TRUE, 0, from, to, from, TRUE},
      {"absolute, the end is inclusive", FALSE, TRUE, 0, from, to, to, TRUE},
      {"absolute, a second later", FALSE, TRUE, 0, from, to, At(kWednesday, 12, 0, 1), FALSE},
      {"absolute, a second early", FALSE, TRUE, 0, from, to, At(kMonday, 11, 59, 59), FALSE},
      {"absolute without a time test holds every moment", FALSE, FALSE, 0, from, to,
       At(kSunday, 0, 0, 0), TRUE},
  };
  // Each row gets a fresh slice built field by field, with no helper involved.
  for (const ContainsCase& c : cases) {
    CTimeSlice slice;
    slice.Every = c.every;
    slice.CheckTime = c.checkTime;
    slice.EveryWhat = c.days;
    slice.StartTime = c.start;
    slice.EndTime = c.end;
    EXPECT_EQ(c.expected, slice.Contains(c.t)) << c.what;
  }
}

TEST_F(TimeFilterTest, ContainsComparesWholeSeconds) {
  // An end a hair below 17:00:00 in its day count is still 17:00:00.
  SlicePtr pSlice = Absolute(At(kMonday, 8, 0, 0), COleDateTime(At(kFriday, 17, 0, 0).m_dt - 1e-9));
  EXPECT_TRUE(pSlice->Contains(At(kFriday, 17, 0, 0)));
}

// --- CTimeSlice::NextStart and NextEnd ------------------------------------------------------

struct NextStartCase {
  const char* what;
  SlicePtr (*make)();
  COleDateTime now;
  const char* expected;  // nullptr: no start
};

// NextStart can answer with a start already passed. On Friday at 17:00 the window has not closed,
// so today's 08:00 is returned. A whole-day slice starts at today's midnight, and an absolute
// slice gives its own start.
TEST_F(TimeFilterTest, NextStartTable) {
  const NextStartCase cases[] = {
      {"Friday 18:00, weekdays 8-17: Monday 08:00",
       [] { return WeeklyFrom(kEveryWeekday, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0)); },
       At(kFriday, 18, 0, 0), "1999-03-08 08:00:00"},
      {"Friday 17:00, the end not passed yet: today's start",
       [] { return WeeklyFrom(kEveryWeekday, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0)); },
       At(kFriday, 17, 0, 0), "1999-03-05 08:00:00"},
      {"Saturday only, today's window has passed: next Saturday",
       [] { return WeeklyFrom(1u << (kSaturdayBit - 1), TimeOnly(9, 0, 0), TimeOnly(12, 0, 0)); },
       At(kSaturday, 13, 0, 0), "1999-03-13 09:00:00"},
      {"whole weekend days from a Wednesday: Saturday midnight",
       [] { return Weekly(kEveryWeekend); }, At(kWednesday, 10, 0, 0), "1999-03-06 00:00:00"},
      {"whole days start today even late in the day", [] { return Weekly(kEveryDay); },
       At(kWednesday, 23, 59, 59), "1999-03-03 00:00:00"},
      {"absolute: its start, even when passed",
       [] { return Absolute(At(kMonday, 12, 0, 0), At(kMonday, 13, 0, 0)); }, At(kFriday, 10, 0, 0),
       "1999-03-01 12:00:00"},
      {"no weekdays: none", [] { return Weekly(0); }, At(kFriday, 10, 0, 0), nullptr},
  };
  for (const NextStartCase& c : cases) {
    // The clock is moved before NextStart, which reads the current time rather than taking a
    // moment.
    SetNow(c.now);
    SlicePtr pSlice = c.make();
    COleDateTime start;
    const BOOL found = pSlice->NextStart(start);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << c.what;
    } else {
      ASSERT_TRUE(found) << c.what;
      EXPECT_EQ(c.expected, Text(start)) << c.what;
    }
  }
}

// For whole days the end is the first midnight outside the set of days. From Saturday the weekend
// runs through Sunday, so the end is Monday 00:00. From Friday there is no end, because Friday is
// outside.
TEST_F(TimeFilterTest, NextEndOfWholeDaysIsTheFirstDayOutside) {
  SlicePtr pWeekend = Weekly(kEveryWeekend);
  COleDateTime end;
  ASSERT_TRUE(pWeekend->NextEnd(At(kSaturday, 10, 0, 0), end));
  EXPECT_EQ("1999-03-08 00:00:00", Text(end));
  EXPECT_FALSE(pWeekend->NextEnd(At(kFriday, 10, 0, 0), end));
}

// Every day of the week never ends, so the reported end is 10000 days after the midnight of the
// given moment.
TEST_F(TimeFilterTest, NextEndOfEveryDayLiesTenThousandDaysAhead) {
  SlicePtr pEveryDay = Weekly(kEveryDay);
  COleDateTime end;
  ASSERT_TRUE(pEveryDay->NextEnd(At(kSaturday, 10, 0, 0), end));
  EXPECT_EQ(Text(At(kSaturday, 0, 0, 0) + COleDateTimeSpan(10000, 0, 0, 0)), Text(end));
}

// A timed window ends at its end time on the same day, and after that time there is no end. An
// absolute span ends at its end date.
TEST_F(TimeFilterTest, NextEndOfTimedAndAbsoluteWindows) {
  SlicePtr pWorkHours = WeeklyFrom(kEveryWeekday, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0));
  COleDateTime end;
  ASSERT_TRUE(pWorkHours->NextEnd(At(kFriday, 9, 0, 0), end));
  EXPECT_EQ("1999-03-05 17:00:00", Text(end));
  EXPECT_FALSE(pWorkHours->NextEnd(At(kFriday, 18, 0, 0), end));

  SlicePtr pSpan = Absolute(At(kMonday, 12, 0, 0), At(kWednesday, 12, 0, 0));
  ASSERT_TRUE(pSpan->NextEnd(At(kTuesday, 0, 0, 0), end));
  EXPECT_EQ("1999-03-03 12:00:00", Text(end));
}

// --- CTimeFilter::Match and NextChange ------------------------------------------------------

TEST_F(TimeFilterTest, NoInclusionsNeverMatch) {
  CTimeFilter filter;
  // The exclusion has no days, so the refusal comes from the empty inclusion list alone.
  filter.AddExclusion(Weekly(0).release());
  EXPECT_FALSE(filter.Match(At(kWednesday, 10, 0, 0)));
}

// The excluded window counts as excluded at both 12:00:00 and 13:00:00. The inclusion wins again
// one second later.
TEST_F(TimeFilterTest, AnExclusionThatContainsTheTimeWins) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryDay).release());
  filter.AddExclusion(WeeklyFrom(kEveryDay, TimeOnly(12, 0, 0), TimeOnly(13, 0, 0)).release());
  EXPECT_TRUE(filter.Match(At(kWednesday, 11, 59, 59)));
  EXPECT_FALSE(filter.Match(At(kWednesday, 12, 0, 0)));
  EXPECT_FALSE(filter.Match(At(kWednesday, 13, 0, 0)));
  EXPECT_TRUE(filter.Match(At(kWednesday, 13, 0, 1)));
}

// Passing the same pointer twice keeps one entry in the list.
TEST_F(TimeFilterTest, AddingTheSameSliceTwiceListsItOnce) {
  CTimeFilter filter;
  CTimeSlice* pSlice = Weekly(kEveryDay).release();
  filter.AddInclusion(pSlice);
  filter.AddInclusion(pSlice);
  EXPECT_EQ(1u, filter.Inclusions.GetCount());
}

// Whole weekdays from Wednesday run until Saturday at 00:00.
TEST_F(TimeFilterTest, NextChangeOfWeekdaysIsSaturdayMidnight) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  SetNow(At(kWednesday, 9, 30, 0));
  EXPECT_EQ("1999-03-06 00:00:00", Text(filter.NextChange()));
}

// The lunch exclusion starts before the inclusion ends, so the next change is its start.
TEST_F(TimeFilterTest, NextChangeStopsAtTheLunchExclusion) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  filter.AddExclusion(WeeklyFrom(kEveryDay, TimeOnly(12, 0, 0), TimeOnly(13, 0, 0)).release());
  SetNow(At(kWednesday, 9, 30, 0));
  EXPECT_EQ("1999-03-03 12:00:00", Text(filter.NextChange()));
  // After lunch the exclusion's next start is tomorrow's.
  SetNow(At(kWednesday, 14, 0, 0));
  EXPECT_EQ("1999-03-04 12:00:00", Text(filter.NextChange()));
}

// One inclusion's end joins the next whole-day inclusion. Weekdays flow into Saturday, and the
// change comes only at Sunday 00:00.
TEST_F(TimeFilterTest, NextChangeChainsWholeDaysAcrossInclusions) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  filter.AddInclusion(Weekly(1u << (kSaturdayBit - 1)).release());
  SetNow(At(kThursday, 9, 0, 0));
  EXPECT_EQ("1999-03-07 00:00:00", Text(filter.NextChange()));
}

// A timed inclusion that holds now changes at today's end time, 17:00.
TEST_F(TimeFilterTest, NextChangeOfATimedWindowIsItsEnd) {
  CTimeFilter filter;
  filter.AddInclusion(WeeklyFrom(kEveryWeekday, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0)).release());
  SetNow(At(kFriday, 9, 0, 0));
  EXPECT_EQ("1999-03-05 17:00:00", Text(filter.NextChange()));
}

// On Friday the weekend inclusion does not hold and has no end, so the next change is the current
// moment.
TEST_F(TimeFilterTest, NextChangeWithoutAnEndIsNow) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekend).release());
  SetNow(At(kFriday, 9, 0, 0));
  EXPECT_EQ("1999-03-05 09:00:00", Text(filter.NextChange()));
}

// An exclusion already over adds no change point, so only the weekdays' end at Saturday midnight
// remains.
TEST_F(TimeFilterTest, NextChangeIgnoresAnExclusionThatIsOver) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  filter.AddExclusion(Absolute(At(kMonday, 12, 0, 0), At(kMonday, 13, 0, 0)).release());
  SetNow(At(kWednesday, 9, 30, 0));
  ASSERT_TRUE(filter.Match(At(kWednesday, 9, 30, 0)));
  EXPECT_EQ("1999-03-06 00:00:00", Text(filter.NextChange()));
}

// An exclusion under way started in the past. The next change is reported as now, never as that
// start.
TEST_F(TimeFilterTest, NextChangeOfAnExclusionUnderWayIsNowNeverThePast) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  filter.AddExclusion(Absolute(At(kMonday, 12, 0, 0), At(kFriday, 13, 0, 0)).release());
  SetNow(At(kWednesday, 9, 30, 0));
  EXPECT_EQ("1999-03-03 09:30:00", Text(filter.NextChange()));
}

// An exclusion still ahead gives its own start, Friday at 12:00, as the next change.
TEST_F(TimeFilterTest, NextChangeOfAnExclusionAheadIsItsStart) {
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryDay).release());
  filter.AddExclusion(Absolute(At(kFriday, 12, 0, 0), At(kFriday, 13, 0, 0)).release());
  SetNow(At(kWednesday, 9, 30, 0));
  EXPECT_EQ("1999-03-05 12:00:00", Text(filter.NextChange()));
}

// --- Describe -------------------------------------------------------------------------------

struct DescribeCase {
  BOOL every;
  BOOL checkTime;
  DWORD days;
  COleDateTime start;
  COleDateTime end;
  const char* expected;
};

// The weekday codes list Monday first and Sunday last, as in "MSu". The masks 1|64 and 65 both
// read "weekend". Times appear only when CheckTime is on, and absolute dates are written MM/DD/YY.
TEST_F(TimeFilterTest, DescribeTexts) {
  const COleDateTime eight = TimeOnly(8, 0, 0);
  const COleDateTime five = TimeOnly(17, 0, 0);
  const DescribeCase cases[] = {
      {TRUE, FALSE, kEveryDay, eight, five, "Every day"},
      {TRUE, FALSE, kEveryWeekday, eight, five, "Every weekday"},
      {TRUE, FALSE, kEveryWeekend, eight, five, "Every weekend"},
      {TRUE, FALSE, 20, eight, five, "Every TTh"},
      {TRUE, TRUE, 42, eight, five, "Every MWF from 08:00:00 to 17:00:00"},
      {TRUE, FALSE, 1 | 64, eight, five, "Every weekend"},
      {TRUE, FALSE, 1 | 2, eight, five, "Every MSu"},
      {TRUE, TRUE, kEveryWeekday, eight, TimeOnly(17, 30, 5),
       "Every weekday from 08:00:00 to 17:30:05"},
      {FALSE, TRUE, 0, At(kMonday, 12, 0, 0), At(kFriday, 18, 30, 0),
       "From 03/01/99 12:00:00 to 03/05/99 18:30:00"},
  };
  for (const DescribeCase& c : cases) {
    CTimeSlice slice;
    slice.Every = c.every;
    slice.CheckTime = c.checkTime;
    slice.EveryWhat = c.days;
    slice.StartTime = c.start;
    slice.EndTime = c.end;
    // Describe returns the text and also stores it in Description, so both are checked.
    EXPECT_EQ(c.expected, slice.Describe());
    EXPECT_EQ(c.expected, slice.Description);
  }
}

// Locales not installed are skipped, and the locale from before the loop is put back afterwards.
TEST_F(TimeFilterTest, DescribeIsEnglishUnderAnyLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8", "C.UTF-8", "C"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    SlicePtr pSpan = Absolute(At(kMonday, 12, 0, 0), At(kFriday, 18, 30, 0));
    EXPECT_EQ("From 03/01/99 12:00:00 to 03/05/99 18:30:00", pSpan->Describe()) << locale;
    SlicePtr pWeekly = WeeklyFrom(42, TimeOnly(20, 0, 0), TimeOnly(23, 15, 0));
    EXPECT_EQ("Every MWF from 20:00:00 to 23:15:00", pWeekly->Describe()) << locale;
  }
  std::setlocale(LC_ALL, previous.c_str());
}

// --- Registry -------------------------------------------------------------------------------

class TimeFilterRegistryTest : public TimeFilterTest {
 protected:
  // Set in the constructor, so the root is ready before SetUp and before any test touches the
  // registry.
  TimeFilterRegistryTest() { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

TEST_F(TimeFilterRegistryTest, SliceValues) {
  SlicePtr pSlice = WeeklyFrom(42, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0));
  pSlice->Name = "Work";
  pSlice->Description = "Office hours";
  pSlice->SaveToRegistry("Test\\Slice");
  EXPECT_EQ("Work", RegGetString("Test\\Slice", "Name", "?"));
  EXPECT_EQ("Office hours", RegGetString("Test\\Slice", "Description", "?"));
  EXPECT_EQ(1u, RegGetInt("Test\\Slice", "Every", 9));
  EXPECT_EQ(1u, RegGetInt("Test\\Slice", "CheckTime", 9));
  EXPECT_EQ(42u, RegGetInt("Test\\Slice", "EveryWhat", 9));
  // StartTime is read back as eight raw bytes and EndTime as a double. The end's day fraction is
  // 17/24.
  BYTE start[8] = {};
  RegGetBinary("Test\\Slice", "StartTime", start, sizeof start);
  EXPECT_EQ("55 55 55 55 55 55 d5 3f", Hex(std::vector<BYTE>(start, start + 8)));
  EXPECT_DOUBLE_EQ(17.0 / 24.0, RegGetDouble("Test\\Slice", "EndTime", 0.0));

  CTimeSlice loaded;
  loaded.LoadFromRegistry("Test\\Slice");
  EXPECT_EQ("Work", loaded.Name);
  EXPECT_EQ("Office hours", loaded.Description);
  EXPECT_EQ(TRUE, loaded.Every);
  EXPECT_EQ(TRUE, loaded.CheckTime);
  EXPECT_EQ(42u, loaded.EveryWhat);
  // "%X" is checked only under the test's locale.
  EXPECT_EQ("08:00:00", loaded.StartTime.Format("%X"));
  EXPECT_EQ("17:00:00", loaded.EndTime.Format("%X"));
}

// A key with only a name gives an every-day weekly slice with no time test. Both times are zero
// and still valid.
TEST_F(TimeFilterRegistryTest, SliceDefaults) {
  RegSetString("Test\\Empty", "Name", "Bare");
  CTimeSlice loaded;
  loaded.LoadFromRegistry("Test\\Empty");
  EXPECT_EQ("Bare", loaded.Name);
  EXPECT_EQ("", loaded.Description);
  EXPECT_EQ(TRUE, loaded.Every);
  EXPECT_EQ(FALSE, loaded.CheckTime);
  EXPECT_EQ(kEveryDay, loaded.EveryWhat);
  EXPECT_EQ(0.0, loaded.StartTime.m_dt);
  EXPECT_EQ(COleDateTime::valid, loaded.StartTime.GetStatus());
  EXPECT_EQ(0.0, loaded.EndTime.m_dt);
  EXPECT_EQ(COleDateTime::valid, loaded.EndTime.GetStatus());
}

TEST_F(TimeFilterRegistryTest, FilterRoundTrip) {
  // Left over from an earlier save: the new save replaces the whole key.
  RegSetInt("Test\\Filter\\Inclusion7", "EveryWhat", 1);

  CTimeFilter filter;
  filter.Name = "Office";
  filter.AddInclusion(Weekly(kEveryWeekday).release());
  filter.AddInclusion(Weekly(kEveryWeekend).release());
  filter.AddExclusion(WeeklyFrom(kEveryDay, TimeOnly(12, 0, 0), TimeOnly(13, 0, 0)).release());
  filter.SaveToRegistry("Test\\Filter");
  EXPECT_EQ("Office", RegGetString("Test\\Filter", "Name", "?"));
  // 62 and 65 are the weekday and weekend masks that kEveryWeekday and kEveryWeekend give.
  EXPECT_EQ(62u, RegGetInt("Test\\Filter\\Inclusion0", "EveryWhat", 0));
  EXPECT_EQ(65u, RegGetInt("Test\\Filter\\Inclusion1", "EveryWhat", 0));
  EXPECT_EQ(1u, RegGetInt("Test\\Filter\\Exclusion0", "CheckTime", 0));
  // The stale subkey is gone, which proves that saving replaced the whole key.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Pelmor Software\\Korvane\\Test\\Filter\\Inclusion7"));
  // A subkey that is neither kind is passed over on load.
  RegSetInt("Test\\Filter\\Other", "EveryWhat", 1);

  CTimeFilter loaded;
  loaded.LoadFromRegistry("Test\\Filter");
  EXPECT_EQ("Office", loaded.Name);
  ASSERT_EQ(2u, loaded.Inclusions.GetCount());
  ASSERT_EQ(1u, loaded.Exclusions.GetCount());
  EXPECT_EQ(62u, static_cast<CTimeSlice*>(loaded.Inclusions.GetHead())->EveryWhat);
  EXPECT_EQ(65u, static_cast<CTimeSlice*>(loaded.Inclusions.GetTail())->EveryWhat);
  // The loaded exclusion keeps its hours, as its description shows.
  EXPECT_EQ("Every day from 12:00:00 to 13:00:00",
            static_cast<CTimeSlice*>(loaded.Exclusions.GetHead())->Describe());
  SetNow(At(kWednesday, 9, 30, 0));
  // The loaded filter gives the same next change as one built in code: the lunch exclusion's
  // start.
  EXPECT_EQ("1999-03-03 12:00:00", Text(loaded.NextChange()));
}

// --- Object stream --------------------------------------------------------------------------

class TimeFilterStreamTest : public TimeFilterTest {
 protected:
  void SetUp() override {
    // The base class first pins the clock, then the classes are registered so streams can be read
    // by class name.
    TimeFilterTest::SetUp();
    RegisterFrameworkClasses();
    RegisterAccessClasses();
  }
};

// "CTimeSlice" Work / "" weekly, Monday to Friday, 08:00:00 to 17:00:00.
const char kSliceFields[] =
    "04 57 6f 72 6b 00 "                    // Name "Work", Description ""
    "01 00 00 00 01 00 00 00 "              // Every 1, CheckTime 1
    "3e 00 00 00 "                          // EveryWhat 62
    "00 00 00 00 55 55 55 55 55 55 d5 3f "  // StartTime valid, 08:00:00 on day 0
    "00 00 00 00 ab aa aa aa aa aa e6 3f";  // EndTime valid, 17:00:00 on day 0

SlicePtr WorkSlice() {
  // A weekday slice from 08:00 to 17:00 named "Work", matching kSliceFields.
  SlicePtr pSlice = WeeklyFrom(kEveryWeekday, TimeOnly(8, 0, 0), TimeOnly(17, 0, 0));
  pSlice->Name = "Work";
  return pSlice;
}

TEST_F(TimeFilterStreamTest, SliceGoldenBytes) {
  SlicePtr pSlice = WorkSlice();
  // StoreObject writes the class header and then the fields, as the expected string shows.
  const std::vector<BYTE> bytes = StoreObject(*pSlice);
  EXPECT_EQ(std::string("ff ff 01 00 0a 00 43 54 69 6d 65 53 6c 69 63 65 ") + kSliceFields,
            Hex(bytes));

  std::unique_ptr<CTimeSlice> pLoaded(Load<CTimeSlice>(bytes));
  ASSERT_NE(nullptr, pLoaded);
  EXPECT_EQ("Work", pLoaded->Name);
  EXPECT_EQ(kEveryWeekday, pLoaded->EveryWhat);
  EXPECT_EQ(TRUE, pLoaded->CheckTime);
  // Storing the loaded slice again must give the same bytes.
  EXPECT_EQ(bytes, StoreObject(*pLoaded));
}

TEST_F(TimeFilterStreamTest, FilterGoldenBytes) {
  CTimeFilter filter;
  filter.Name = "F";
  filter.AddInclusion(WorkSlice().release());
  // The second slice is of a class already written, so the stream refers to it by index and does
  // not repeat the name.
  filter.AddExclusion(WorkSlice().release());
  const std::vector<BYTE> bytes = StoreObject(filter);
  EXPECT_EQ(std::string("ff ff 01 00 0b 00 43 54 69 6d 65 46 69 6c 74 65 72 "  // "CTimeFilter"
                        "01 46 00 "                                            // "F", ""
                        "01 00 "                                               // 1 inclusion
                        "ff ff 01 00 0a 00 43 54 69 6d 65 53 6c 69 63 65 ") +  // "CTimeSlice"
                kSliceFields +
                " 01 00 "   // 1 exclusion
                "03 80 " +  // of the class with index 3
                kSliceFields,
            Hex(bytes));

  std::unique_ptr<CTimeFilter> pLoaded(Load<CTimeFilter>(bytes));
  ASSERT_NE(nullptr, pLoaded);
  EXPECT_EQ("F", pLoaded->Name);
  EXPECT_EQ(1u, pLoaded->Inclusions.GetCount());
  EXPECT_EQ(1u, pLoaded->Exclusions.GetCount());
  EXPECT_EQ(bytes, StoreObject(*pLoaded));
}

TEST_F(TimeFilterStreamTest, AFilterStreamThatStopsShortFailsTheRead) {
  CTimeFilter filter;
  filter.AddInclusion(WorkSlice().release());
  std::vector<BYTE> bytes = StoreObject(filter);
  // Cutting the end off the last slice makes the read fail with an exception rather than return a
  // partial filter.
  bytes.resize(bytes.size() - 5);
  EXPECT_THROW(Load<CTimeFilter>(bytes), CArchiveException);
}

}  // namespace
