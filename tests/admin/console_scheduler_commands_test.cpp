// The console's scheduler and history commands against the fake engine: 150 sends the
// scheduler, 151 takes one (saved and relayed, with its "Config changed" line), 152 runs an
// event on the scheduler's thread (a "Terminate all sessions" event ends the console that
// asked), 160 and 161 send and take the history settings (LastID never lowered).
#include <string>

#include "admin/console_frame.h"
#include "admin/console_test_support.h"
#include "admin/history_database.h"
#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "admin/scheduler.h"
#include "engine/time_helpers.h"
#include "framework/interface.h"
#include "support/files.h"
#include "support/test_scheduler_clock.h"

namespace {

using console_client::Console;
using console_client::Message;

// Turns payload bytes into the string form that SendFrame takes.
std::string Bytes(const std::vector<BYTE>& payload) { return std::string(payload.begin(), payload.end()); }

class ConsoleSchedulerCommandsTest : public ConsoleSessionTest {
 protected:
  // Stops the scheduler thread, empties its events and turns auto-save off, so that the next test
  // starts with an idle, empty scheduler that does not write to the registry.
  void TearDown() override {
    // The thread is stopped before the events are deleted, so no event is removed while the thread
    // is still running.
    FakeEngine().m_Scheduler.Stop();
    FakeEngine().m_Scheduler.DeleteAllEvents();
    FakeEngine().m_bAutoSave = FALSE;
    ConsoleSessionTest::TearDown();
  }
};

TEST_F(ConsoleSchedulerCommandsTest, TheSchedulerIsSentTakenSavedAndRelayed) {
  // Auto-save is on here so that taking a scheduler writes it to the registry, which is checked
  // below.
  FakeEngine().m_bAutoSave = TRUE;
  CScheduler& scheduler = FakeEngine().m_Scheduler;
  // Logging is on and the log is open, so the "Config changed" line can reach the day's log file.
  scheduler.LoggingEnabled = TRUE;
  scheduler.LogOptions = 47;
  scheduler.OpenLog();
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  // Code 80 is answered before the upload, so this console is among the registered consoles the
  // upload is relayed to.
  ASSERT_EQ(admin.Request(Message(80)).last, 3);

  // The uploaded scheduler holds one event with ID 4 and LogOptions 63, which differs from the
  // engine's 47, so the change can be seen.
  CScheduler upload;
  auto event = std::make_unique<CScheduleEvent>();
  event->ID = 4;
  event->Description = "nightly";
  event->AddAction(new CScheduleEventAction(KV_ACTION_HISTORY_PURGE, ""));
  upload.AddEvent(event.release());
  upload.LogOptions = 63;
  // Code 151 is sent first, and the scheduler follows as a frame of its own.
  ASSERT_TRUE(admin.Send(151));
  ASSERT_TRUE(admin.SendFrame(Bytes(StorePlainPayload(upload))));
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  EXPECT_EQ(scheduler.LogOptions, 63u);
  EXPECT_EQ(scheduler.EventCount(), 1u);
  // The event is saved under its ID, padded to ten digits.
  EXPECT_EQ(RegGetString("Scheduler\\Events\\0000000004", "Description", ""), "nightly");
  // Relayed to the registered consoles with the scheduler after it.
  auto relayed = admin.WaitFor(151);
  ASSERT_TRUE(relayed.has_value());
  ASSERT_EQ(relayed->objects.size(), 1u);
  // The day's log is named by the local date as %d%b%y, under Logs in the test home.
  const std::string log = home_.File("Logs/Scheduler." + GetCurrentLocalTime().Format("%d%b%y") + ".log");
  // The file is polled for up to 5000 ms, because the line may appear after the answer has
  // arrived.
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(log).find("\tConfig changed\r\n") != std::string::npos; }, 5000))
      << ReadWholeFile(log);

  const auto answer = admin.Request(Message(150), 1);
  ASSERT_EQ(answer.last, 3);
  ASSERT_EQ(answer.objects.size(), 1u);
  CScheduler sent;
  LoadPlainPayload(std::span(reinterpret_cast<const BYTE*>(answer.objects[0].data()),
                             answer.objects[0].size()),
                   sent);
  EXPECT_EQ(sent.EventCount(), 1u);

  // An upload that does not read changes nothing.
  ASSERT_TRUE(admin.Send(151));
  // Only 12 bytes of the scheduler are sent, so it cannot be read: the answer is 4 and the single
  // event is kept.
  ASSERT_TRUE(admin.SendFrame(Bytes(StorePlainPayload(upload)).substr(0, 12)));
  EXPECT_EQ(admin.ReadAnswer().last, 4);
  EXPECT_EQ(scheduler.EventCount(), 1u);
}

TEST_F(ConsoleSchedulerCommandsTest, AForcedEventThatEndsAllSessionsEndsTheConsoleThatAsked) {
  CScheduler& scheduler = FakeEngine().m_Scheduler;
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  // Without a scheduler thread the command fails; it never looks done.
  EXPECT_EQ(admin.Request(Message(152, "0000000001")).last, 4);

  CTestSchedulerClock clock;
  scheduler.SetClock(&clock);
  auto event = std::make_unique<CScheduleEvent>();
  // The event is disabled, so the run seen below comes from the 152 request.
  event->Enabled = FALSE;
  event->AddAction(new CScheduleEventAction(KV_ACTION_SESSIONS_TERMINATEALL, ""));
  scheduler.AddEvent(event.release());
  ASSERT_TRUE(scheduler.CreateThread());
  // An ID that no event has still gets answer 3, but nothing runs and the console stays connected.
  EXPECT_EQ(admin.Request(Message(152, "0000000077")).last, 3);  // no such event: nothing
  EXPECT_EQ(admin.Request(Message(152, "0000000001")).last, 3);
  // No frame arrives within 5000 ms, because running the event ends this console's connection.
  EXPECT_FALSE(admin.ReadFrame(5000).has_value()) << "the console was not ended";
  EXPECT_TRUE(WaitUntil(
      [] {
        // The machine map is locked while IsEmpty is checked.
        CLockGuard<CMachineMap> guard(FakeEngine().m_Machines);
        return FakeEngine().m_Machines.IsEmpty();
      },
      5000));
  scheduler.Stop();
  // The system clock is put back, because the test clock is a local object that stops existing
  // when the test ends.
  scheduler.SetClock(&SystemSchedulerClock());
}

TEST_F(ConsoleSchedulerCommandsTest, TheHistorySettingsAreSentAndTakenWithoutLoweringLastID) {
  CHistoryDatabase& history = FakeEngine().m_History;
  history.SetMaxSize(10);
  history.SetPath(home_.File("h"));
  ASSERT_TRUE(history.Open());
  // Three records raise LastID above 0, so the check below can show that an upload does not lower
  // it.
  for (int i = 0; i < 3; ++i) history.AddRecord(CHistoryRecord());
  const DWORD lastID = history.GetLastID();
  // The console's machine address is the engine's own: 160 and 161 are for local consoles.
  {
    // The interface map is locked while it is checked and the loopback address is added.
    CLockGuard<CLockableMap> guard(FakeEngine().m_SysInfo.m_Interfaces);
    if (FakeEngine().m_SysInfo.m_Interfaces.IsEmpty())
      FakeEngine().m_SysInfo.m_Interfaces.SetAt(
          "127.0.0.1", new CInterface(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
  }
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  const auto answer = admin.Request(Message(160), 1);
  ASSERT_EQ(answer.last, 3);
  ASSERT_EQ(answer.objects.size(), 1u);
  CHistoryDatabase sent;
  LoadPlainPayload(std::span(reinterpret_cast<const BYTE*>(answer.objects[0].data()),
                             answer.objects[0].size()),
                   sent);
  EXPECT_EQ(sent.GetLastID(), lastID);
  EXPECT_EQ(sent.GetMaxSize(), 10u);

  // This upload has LastID 0: taking it changes MaxSize and MaxDays, while the engine's LastID
  // stays as it was.
  CHistoryDatabase upload;  // LastID 0
  upload.SetMaxSize(2);
  upload.SetMaxDays(30);
  // The same path is given, so taking the upload keeps the open database where it is.
  upload.SetPath(history.GetPath());
  ASSERT_TRUE(admin.Send(161));
  ASSERT_TRUE(admin.SendFrame(Bytes(StorePlainPayload(upload))));
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  EXPECT_EQ(history.GetMaxSize(), 2u);
  EXPECT_EQ(history.GetMaxDays(), 30u);
  EXPECT_FALSE(RegValueExists("HistoryDB", "MaxSize"));  // auto-save is off
  // The next record gets lastID + 1; for example, a LastID of 3 gives 4, which shows the upload's
  // 0 did not replace it.
  EXPECT_EQ(history.AddRecord(CHistoryRecord()), static_cast<LONGLONG>(lastID) + 1);
  history.Close();
}

}  // namespace
