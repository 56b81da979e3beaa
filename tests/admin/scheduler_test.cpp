// The scheduler on a clock the test sets: when each kind of event is due, the minutes run once
// each across a clock stepped back and forward, numbering and keys, the registry and the
// object stream, the log's levels, and a forced event run by the scheduler's own thread.
#include "admin/scheduler.h"

#include <gtest/gtest.h>

#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "engine/registry_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"
#include "framework/service_test_support.h"
#include "platform/thread_messages.h"
#include "support/child_process.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"
#include "support/test_scheduler_clock.h"

namespace {

COleDateTime At(int year, int month, int day, int hour, int minute, int second = 0) {
  return COleDateTime(year, month, day, hour, minute, second);
}
// SetTime on a default COleDateTime gives a time with no date part; repeating events need this, as
// the "daily with a date in AtTime" case shows.
COleDateTime TimeOfDay(int hour, int minute, int second = 0) {
  COleDateTime t;
  t.SetTime(hour, minute, second);
  return t;
}

// dayOfMonth is read by monthly events and dayOfWeek by weekly ones; both default to 1.
std::unique_ptr<CScheduleEvent> Event(BOOL every, DWORD what, const COleDateTime& at,
                                      LONG dayOfMonth = 1, LONG dayOfWeek = 1) {
  auto event = std::make_unique<CScheduleEvent>();
  event->Every = every;
  event->EveryWhat = what;
  event->AtTime = at;
  event->DayOfMonth = dayOfMonth;
  event->DayOfWeek = dayOfWeek;
  return event;
}

TEST(ScheduleEventTest, WhenEachKindOfEventIsDue) {
  struct Case {
    const char* what;
    std::unique_ptr<CScheduleEvent> event;
    COleDateTime t;
    bool due;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::unique_ptr<CScheduleEvent> e, COleDateTime t, bool due) {
    cases.push_back({what, std::move(e), t, due});
  };
  add("daily at midnight", Event(TRUE, kEveryDay, TimeOfDay(0, 0)), At(2026, 12, 14, 0, 0), true);
  add("daily at midnight, at 00:01", Event(TRUE, kEveryDay, TimeOfDay(0, 0)),
      At(2026, 12, 14, 0, 1), false);
  auto disabled = Event(TRUE, kEveryDay, TimeOfDay(0, 0));
  disabled->Enabled = FALSE;
  add("disabled", std::move(disabled), At(2026, 12, 14, 0, 0), false);
  add("once, its minute", Event(FALSE, 0, At(2026, 12, 14, 10, 30)), At(2026, 12, 14, 10, 30),
      true);
  add("once, the next day", Event(FALSE, 0, At(2026, 12, 14, 10, 30)),
      At(2026, 12, 15, 10, 30), false);
  // A one-time event with seconds in AtTime is not due at its whole minute.
  add("once, with 15 seconds", Event(FALSE, 0, At(2026, 12, 14, 10, 30, 15)),
      At(2026, 12, 14, 10, 30), false);
  add("hourly at :15", Event(TRUE, kEveryHour, TimeOfDay(0, 15)), At(2026, 12, 14, 7, 15), true);
  add("hourly at :15, at 07:16", Event(TRUE, kEveryHour, TimeOfDay(0, 15)),
      At(2026, 12, 14, 7, 16), false);
  // An hourly event looks only at the minute of AtTime: hour 3 and 30 seconds still make it due at
  // 23:15.
  add("hourly, seconds do not count", Event(TRUE, kEveryHour, TimeOfDay(3, 15, 30)),
      At(2026, 12, 14, 23, 15), true);
  add("monthly on the 31st, in December", Event(TRUE, kEveryMonth, TimeOfDay(6, 0), 31),
      At(2026, 12, 31, 6, 0), true);
  // November has no 31st, so an event for the 31st is never due in that month.
  add("monthly on the 31st, never on the 30th", Event(TRUE, kEveryMonth, TimeOfDay(6, 0), 31),
      At(2026, 11, 30, 6, 0), false);
  // 2026-12-14 is a Monday: day 2.
  add("weekly on Monday", Event(TRUE, kEveryWeek, TimeOfDay(8, 5), 1, 2), At(2026, 12, 14, 8, 5),
      true);
  add("weekly on Sunday, on a Monday", Event(TRUE, kEveryWeek, TimeOfDay(8, 5), 1, 1),
      At(2026, 12, 14, 8, 5), false);
  add("daily with a date in AtTime", Event(TRUE, kEveryDay, At(2026, 12, 14, 8, 5)),
      At(2026, 12, 14, 8, 5), false);
  // Unlike the hourly case, a daily event with seconds in AtTime is never due.
  add("daily with seconds in AtTime", Event(TRUE, kEveryDay, TimeOfDay(8, 5, 1)),
      At(2026, 12, 14, 8, 5), false);
  add("an unknown EveryWhat", Event(TRUE, 7, TimeOfDay(8, 5)), At(2026, 12, 14, 8, 5), false);
  // IsDue returns a BOOL, so it is compared with FALSE before being matched against the expected
  // bool.
  for (const Case& c : cases) EXPECT_EQ(c.due, c.event->IsDue(c.t) != FALSE) << c.what;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // No thread is started here; each test calls OnTimer itself, on the test's thread, after setting
  // the clock.
  void SetUp() override {
    PrepareServiceTest();
    FakeEngine().m_Dialer.ForgetDialRequests();
    scheduler_.SetClock(&clock_);
  }
  void TearDown() override { scheduler_.Stop(); }

  // An event whose one action asks the (fake) dialer to dial `profile`.
  void AddDialEvent(std::unique_ptr<CScheduleEvent> event, const std::string& profile) {
    event->AddAction(new CScheduleEventAction(KV_ACTION_DIALER_DIALPROFILE, profile));
    event->Description = profile;
    scheduler_.AddEvent(event.release());
  }
  size_t Dials() { return FakeEngine().m_Dialer.DialRequests().size(); }
  std::string LogText() {
    const std::string path =
        home_.File("Logs/Scheduler." + GetCurrentLocalTime().Format("%d%b%y") + ".log");
    return ReadWholeFile(path);
  }

  TestHome home_;
  CTestSchedulerClock clock_;
  CScheduler scheduler_;
};

// The event is due at minute 0 of each hour; the dial count shows each due minute running exactly
// once.
TEST_F(SchedulerTest, EveryMinuteRunsOnceAcrossClockSteps) {
  AddDialEvent(Event(TRUE, kEveryHour, TimeOfDay(0, 0)), "p");
  clock_.Set(2026, 12, 14, 9, 59, 10);
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 0u);
  clock_.Set(2026, 12, 14, 10, 0, 2);
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 1u);
  clock_.Set(2026, 12, 14, 10, 0, 40);  // the same minute again
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 1u);
  clock_.Set(2026, 12, 14, 9, 58, 0);  // stepped back: nothing runs again
  scheduler_.OnTimer();
  clock_.Set(2026, 12, 14, 10, 0, 5);
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 1u);
  // From 10:00 to 12:30, the minutes 11:00 and 12:00 are both run, so the count goes from 1 to 3.
  clock_.Set(2026, 12, 14, 12, 30, 0);  // stepped forward: 11:00 and 12:00 are not skipped
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 3u);
  // When the clock jumps six days ahead, the minutes in between are not run; only 13:00 is, giving
  // 4.
  clock_.Set(2026, 12, 20, 13, 0, 0);  // set days ahead: only the new minute runs
  scheduler_.OnTimer();
  EXPECT_EQ(Dials(), 4u);
}

TEST_F(SchedulerTest, EventsAreNumberedAndKeyedByTenDigits) {
  for (DWORD id : {3u, 7u}) {
    auto event = std::make_unique<CScheduleEvent>();
    event->ID = id;
    scheduler_.AddEvent(event.release());
  }
  // An event without an ID gets one more than the highest given, 7 + 1 = 8; its key is the ID
  // padded to ten digits.
  scheduler_.AddEvent(new CScheduleEvent());
  // The events map is locked because FindEvent returns pointers into it.
  CLockGuard<CLockableMap> guard(scheduler_.Events());
  ASSERT_NE(scheduler_.FindEvent("0000000008"), nullptr);
  EXPECT_EQ(scheduler_.FindEvent("0000000008")->ID, 8u);
  EXPECT_EQ(scheduler_.EventCount(), 3u);
}

TEST_F(SchedulerTest, TheRegistryKeepsEventsAndActionsAndALoadReplacesByKey) {
  auto event = Event(FALSE, 0, At(2026, 12, 14, 10, 30));
  event->ID = 5;
  event->Description = "nightly";
  event->AddAction(new CScheduleEventAction(KV_ACTION_ACCOUNTS_EXPORT, "/tmp/x", TRUE));
  event->AddAction(new CScheduleEventAction(KV_ACTION_HISTORY_PURGE, ""));
  scheduler_.AddEvent(event.release());
  scheduler_.LogOptions = 63;
  scheduler_.SaveToRegistry("Scheduler");
  EXPECT_EQ(RegGetInt("Scheduler\\Events\\0000000005", "EveryWhat", 99), 0u);
  EXPECT_EQ(RegGetString("Scheduler\\Events\\0000000005\\Action0", "EventData", ""), "/tmp/x");

  CScheduler loaded;
  // Loading twice still leaves one event, because the second load replaces it under the same key.
  loaded.LoadFromRegistry("Scheduler");
  loaded.LoadFromRegistry("Scheduler");
  EXPECT_EQ(loaded.LogOptions, 63u);
  ASSERT_EQ(loaded.EventCount(), 1u);
  CLockGuard<CLockableMap> guard(loaded.Events());
  CScheduleEvent* pEvent = loaded.FindEvent("0000000005");
  ASSERT_NE(pEvent, nullptr);
  EXPECT_EQ(pEvent->Description, "nightly");
  EXPECT_FALSE(pEvent->Every);
  EXPECT_EQ(pEvent->AtTime, At(2026, 12, 14, 10, 30));
  EXPECT_EQ(pEvent->ActionCount(), 2u);
}

TEST_F(SchedulerTest, TheObjectStreamCarriesSettingsEventsAndActions) {
  auto event = Event(TRUE, kEveryWeek, TimeOfDay(8, 5), 1, 3);
  event->AddAction(new CScheduleEventAction(KV_ACTION_SERVICE_STOP, "WWW"));
  scheduler_.AddEvent(event.release());
  scheduler_.LogOptions = 31;
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    scheduler_.Serialize(ar);
  }
  CScheduler copy;
  {
    CArchive ar = CArchive::ForLoading(bytes);
    copy.Serialize(ar);
  }
  EXPECT_EQ(copy.LogOptions, 31u);
  CLockGuard<CLockableMap> guard(copy.Events());
  CScheduleEvent* pEvent = copy.FindEvent("0000000001");
  ASSERT_NE(pEvent, nullptr);
  EXPECT_EQ(pEvent->DayOfWeek, 3);
  EXPECT_EQ(pEvent->ActionCount(), 1u);
  // A stream cut short throws and leaves the events.
  std::vector<BYTE> cut(bytes.begin(), bytes.end() - 3);
  CArchive ar = CArchive::ForLoading(cut);
  EXPECT_ANY_THROW(copy.Serialize(ar));
  EXPECT_EQ(copy.EventCount(), 1u);
}

TEST_F(SchedulerTest, ACaughtActionFailureIsLoggedOnlyWithItsLevel) {
  auto event = Event(TRUE, kEveryDay, TimeOfDay(10, 1));
  event->Description = "export";
  event->AddAction(new CScheduleEventAction(KV_ACTION_ACCOUNTS_EXPORT, "/no/such/folder/x.txt"));
  scheduler_.AddEvent(event.release());
  // Without a thread the log is opened here, so that OnTimer has somewhere to write.
  scheduler_.OpenLog();
  // The same daily minute is run on two days, the 14th with level 47 and the 15th with 63; the
  // marker is found once, so only 63 writes the failure.
  for (DWORD options : {47u, 63u}) {
    scheduler_.LogOptions = options;
    clock_.Set(2026, 12, options == 47 ? 14 : 15, 10, 1, 0);
    scheduler_.OnTimer();
  }
  const std::string marker = "Error:\tCaught exception in CScheduleEventAction::DoAction 9";
  ASSERT_TRUE(WaitUntil([&] { return LogText().find(marker) != std::string::npos; }, 5000))
      << LogText();
  EXPECT_EQ(LogText().find(marker), LogText().rfind(marker)) << "written with 47 too";
  EXPECT_NE(LogText().find("12/14/26 10:01:00\tEvent processed: export\r\n"), std::string::npos)
      << LogText();
}

TEST_F(SchedulerTest, AForcedEventRunsOnTheSchedulersThreadEvenWhenDisabled) {
  auto event = Event(TRUE, kEveryDay, TimeOfDay(3, 0));
  event->Enabled = FALSE;
  AddDialEvent(std::move(event), "forced");
  ASSERT_TRUE(scheduler_.CreateThread());
  // A key that names no event still returns TRUE, and nothing is dialed.
  EXPECT_TRUE(scheduler_.ForceEvent("0000000099"));  // names no event: nothing
  ASSERT_TRUE(scheduler_.ForceEvent("0000000001"));
  ASSERT_TRUE(WaitUntil([&] { return Dials() == 1; }, 5000));
  // The dial request is made on the scheduler's thread, not on the test's.
  EXPECT_EQ(FakeEngine().m_Dialer.m_LastRequestThread, scheduler_.m_nThreadID);
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("Event forced: forced") != std::string::npos; },
                        5000))
      << LogText();
  EXPECT_NE(LogText().find("Scheduler thread started"), std::string::npos);
  scheduler_.Stop();
  // Once the thread is stopped, forcing an event returns FALSE.
  EXPECT_FALSE(scheduler_.ForceEvent("0000000001"));
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("Scheduler thread stopping") != std::string::npos; },
                        5000));
}

}  // namespace
