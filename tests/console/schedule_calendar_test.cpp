// The scheduler's calendar: each kind of event runs in the minutes its own due test gives over
// a period (monthly, weekly, daily, hourly, once; disabled and never-due events not at all),
// in time order; the runs match what the scheduler really does when its clock is stepped
// through the same minutes; bad periods are refused in words; a long list stops, marked.
#include "console/schedule_calendar.h"

#include <gtest/gtest.h>

#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "framework/service_test_support.h"
#include "support/fake_engine.h"
#include "support/test_home.h"
#include "support/test_scheduler_clock.h"

namespace {

CScheduleEvent* Event(const char* description, BOOL every, DWORD what, int hour, int minute,
                      int second = 0, LONG dayOfMonth = 1, LONG dayOfWeek = 1) {
  auto* event = new CScheduleEvent;
  event->Description = description;
  event->Every = every;
  event->EveryWhat = what;
  event->AtTime.SetTime(hour, minute, second);
  event->DayOfMonth = dayOfMonth;
  event->DayOfWeek = dayOfWeek;
  event->AddAction(new CScheduleEventAction(KV_ACTION_DIALER_DIALPROFILE, description));
  return event;
}

class ScheduleCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    FakeEngine().m_Dialer.ForgetDialRequests();
    scheduler_.SetClock(&clock_);
    scheduler_.AddEvent(Event("monthly on the 15th at 06:30", TRUE, kEveryMonth, 6, 30, 0, 15));
    scheduler_.AddEvent(Event("weekly on Tuesday at 23:59", TRUE, kEveryWeek, 23, 59, 0, 1, 3));
    scheduler_.AddEvent(Event("daily at 08:00", TRUE, kEveryDay, 8, 0));
    scheduler_.AddEvent(Event("hourly at :45", TRUE, kEveryHour, 0, 45));
    CScheduleEvent* once = Event("once", FALSE, 0, 0, 0);
    once->AtTime = COleDateTime(2026, 12, 15, 12, 0, 0);
    scheduler_.AddEvent(once);
    CScheduleEvent* off = Event("disabled", TRUE, kEveryDay, 9, 0);
    off->Enabled = FALSE;
    scheduler_.AddEvent(off);
    scheduler_.AddEvent(Event("daily with seconds: never", TRUE, kEveryDay, 10, 0, 30));
  }
  void TearDown() override { scheduler_.Stop(); }

  TestHome home_;
  CTestSchedulerClock clock_;
  CScheduler scheduler_;
};

// Runs of "hourly at :45" are left out of the list below and counted apart.
TEST_F(ScheduleCalendarTest, EachEventRunsInTheMinutesItsOwnTestGives) {
  nlohmann::ordered_json calendar;
  std::string why;
  // Monday 2026-12-14 07:50 up to Wednesday 2026-12-16 00:00.
  ASSERT_TRUE(ScheduleCalendar(scheduler_, COleDateTime(2026, 12, 14, 7, 50, 20),
                               COleDateTime(2026, 12, 16, 0, 0, 0), calendar, why))
      << why;
  EXPECT_EQ(calendar["From"], "2026-12-14 07:50");
  EXPECT_EQ(calendar["To"], "2026-12-16 00:00");
  EXPECT_EQ(calendar["Truncated"], false);
  std::vector<std::string> runs;
  int hourly = 0;
  for (const auto& run : calendar["Runs"]) {
    if (run["Description"] == "hourly at :45") {
      ++hourly;
      continue;
    }
    runs.push_back(run["At"].get<std::string>() + " " + run["Description"].get<std::string>());
  }
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "2026-12-14 08:00 daily at 08:00",
                      "2026-12-15 06:30 monthly on the 15th at 06:30",
                      "2026-12-15 08:00 daily at 08:00",
                      "2026-12-15 12:00 once",
                      "2026-12-15 23:59 weekly on Tuesday at 23:59",
                  }));
  EXPECT_EQ(hourly, 16 + 24);  // 07:45 is before the period
  for (size_t i = 1; i < calendar["Runs"].size(); ++i)
    EXPECT_LE(calendar["Runs"][i - 1]["At"], calendar["Runs"][i]["At"]);
}

// Stepping the scheduler's clock through every minute of a day runs exactly the events the
// calendar lists for that day.
TEST_F(ScheduleCalendarTest, TheSchedulerRunsWhatTheCalendarShows) {
  nlohmann::ordered_json calendar;
  std::string why;
  ASSERT_TRUE(ScheduleCalendar(scheduler_, COleDateTime(2026, 12, 15, 0, 0, 0),
                               COleDateTime(2026, 12, 16, 0, 0, 0), calendar, why))
      << why;
  std::vector<std::string> listed;
  for (const auto& run : calendar["Runs"])
    listed.push_back("dial " + run["Description"].get<std::string>());
  clock_.Set(2026, 12, 14, 23, 59, 30);
  scheduler_.OnTimer();
  for (int m = 0; m < 1440; ++m) {
    clock_.Set(2026, 12, 15, m / 60, m % 60, 1);
    scheduler_.OnTimer();
  }
  std::vector<std::string> dialled;
  for (const auto& request : FakeEngine().m_Dialer.DialRequests()) dialled.push_back(request);
  EXPECT_EQ(dialled, listed);
}

TEST_F(ScheduleCalendarTest, BadPeriodsAreRefusedAndLongListsStop) {
  nlohmann::ordered_json calendar;
  std::string why;
  COleDateTime invalid;
  invalid.SetStatus(COleDateTime::invalid);
  struct Case {
    COleDateTime from, to;
    const char* error;
  } cases[] = {
      {invalid, COleDateTime(2026, 12, 16, 0, 0, 0), "a valid start and end"},
      {COleDateTime(2026, 12, 16, 0, 0, 0), COleDateTime(2026, 12, 15, 0, 0, 0),
       "the period ends (2026-12-15 00:00) before it starts (2026-12-16 00:00)"},
      {COleDateTime(2026, 11, 1, 0, 0, 0), COleDateTime(2026, 12, 31, 0, 0, 0),
       "longer than 42 days"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ScheduleCalendar(scheduler_, c.from, c.to, calendar, why)) << c.error;
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
  }
  for (int i = 0; i < 10; ++i) scheduler_.AddEvent(Event("hourly", TRUE, kEveryHour, 0, i));
  ASSERT_TRUE(ScheduleCalendar(scheduler_, COleDateTime(2026, 11, 20, 0, 0, 0),
                               COleDateTime(2026, 12, 31, 0, 0, 0), calendar, why))
      << why;
  EXPECT_EQ(calendar["Truncated"], true);
  EXPECT_EQ(calendar["Runs"].size(), kCalendarMaxRuns);
}

}  // namespace
