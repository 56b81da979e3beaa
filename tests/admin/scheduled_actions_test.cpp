// Scheduled actions end to end on the fake engine, run by a scheduler thread whose clock the
// test moves: stopping every service but the consoles' (a console stays connected and served)
// and starting them again, dial and hang-up requests (and what is logged when the dialer does
// not take them) and the cache purge, logs and audit files rolled over to the new day, accounts exported
// and reset, old history purged, every session ended, and a command line whose arguments reach
// the program literally, with only its standard descriptors, reaped when it ends.
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "admin/console_test_support.h"
#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "admin/scheduler.h"
#include "engine/time_helpers.h"
#include "framework/tcp_service.h"
#include "platform/file_system.h"
#include "platform/system_time.h"
#include "support/files.h"
#include "support/test_history.h"
#include "support/test_scheduler_clock.h"

namespace {

using console_client::Console;
using console_client::Message;

// A service that takes connections and lets them go.
class CIdleService : public CTCPService {
 public:
  // Giving no session for a socket keeps this service down to a name, a port and a binding, which
  // is all the stop and start actions below need from a service that is not the consoles'.
  CSession* CreateSession(SOCKET) override { return nullptr; }
};

// Each test here hands a list of actions to RunAtNextMinute, then checks the result through the
// fake engine, the registry, files in the test home or the scheduler's log.
class ScheduledActionsTest : public ConsoleSessionTest {
 protected:
  void SetUp() override {
    ConsoleSessionTest::SetUp();
    // The fake engine's dialer and cache are reset in every SetUp, so dial requests and purge
    // counts left by an earlier test do not carry over.
    FakeEngine().m_Dialer.ForgetDialRequests();
    // The dialer starts out refusing requests; the first half of the dial test relies on this to
    // get its "cannot run" line.
    FakeEngine().m_Dialer.m_bAnswers = FALSE;
    FakeEngine().m_Cache.m_nPurges = 0;
    // The clock starts 30 seconds into 10:00, so RunAtNextMinute's first event falls at 10:01:00,
    // a minute the thread has not yet reached.
    clock_.Set(2026, 12, 14, 10, 0, 30);
    scheduler_.SetClock(&clock_);
    // 63 is the log level under which scheduler_test finds a caught action failure written; here
    // the "cannot run" and "Command line not started" lines are looked for in the log.
    scheduler_.LogOptions = 63;
    ASSERT_TRUE(scheduler_.CreateThread());
    // The thread counts minutes from the clock's when it starts: the test moves it only after.
    ASSERT_TRUE(WaitUntil(
        [&] { return LogText().find("Scheduler thread started") != std::string::npos; }, 10000));
  }
  void TearDown() override {
    // The scheduler's thread is stopped before the faked system time is cleared, so it does not go
    // on running against a clock that changes under it.
    scheduler_.Stop();
    ClearSystemTimeForTests();
    ConsoleSessionTest::TearDown();
  }

  // Runs the actions as one event due at the next minute of the test's clock, and waits until
  // the scheduler has processed it.
  void RunAtNextMinute(std::vector<CScheduleEventAction*> actions) {
    auto event = std::make_unique<CScheduleEvent>();
    // A one-time event is due only when the clock's minute equals AtTime with zero seconds, which
    // is why next is built below with 0 seconds.
    event->Every = FALSE;
    const COleDateTime now = clock_.Now();
    // Example: with the clock at 10:00:30, next is 10:01:00; after that event the clock reads
    // 10:01:05, so the following call gives 10:02:00.
    const COleDateTime next(now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(),
                            now.GetMinute() + 1, 0);
    event->AtTime = next;
    // The numbered description makes each "Event processed" line unique, so the wait below cannot
    // be met by the line of an earlier event in the same log.
    event->Description = "event " + std::to_string(++events_);
    for (CScheduleEventAction* pAction : actions) event->AddAction(pAction);
    const std::string processed = "Event processed: " + event->Description + "\r\n";
    // The scheduler receives the raw pointer and keeps the event; release stops the unique_ptr
    // from deleting it at the end of this function.
    scheduler_.AddEvent(event.release());
    // The clock is set 5 seconds into the due minute; Wake then makes the thread check at once,
    // without waiting for its own timer.
    clock_.Set(next.GetYear(), next.GetMonth(), next.GetDay(), next.GetHour(), next.GetMinute(),
               5);
    scheduler_.Wake();
    ASSERT_TRUE(WaitUntil([&] { return LogText().find(processed) != std::string::npos; }, 10000))
        << LogText();
  }
  // The file is named after the current local date, so during the roll-over test this reads the
  // file of the faked day.
  std::string LogText() {
    return ReadWholeFile(home_.File("Logs/Scheduler." + GetCurrentLocalTime().Format("%d%b%y") +
                                    ".log"));
  }

  CTestSchedulerClock clock_;
  CScheduler scheduler_;
  int events_ = 0;
};

TEST_F(ScheduledActionsTest, StoppingAllServicesLeavesTheConsoleServedAndStartingBringsThemBack) {
  auto* pOther = new CIdleService;
  pOther->SetName("Other");
  pOther->PortNumber = 0;
  pOther->BindingOption = kBindSpecific;
  pOther->SpecificBinding = "127.0.0.1";
  DestroyService(FakeEngine().m_Services.Add(pOther));
  pOther->Launch();
  ASSERT_EQ(pOther->RunState, kServiceStarted);
  Console console;
  ASSERT_TRUE(LogIn(console, "Administrator", kAdminPassword));

  // Stop-all stops Other but leaves service_, the consoles' service, running, and the logged-in
  // console still gets its reply.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_SERVICE_STOPALL, "")});
  EXPECT_EQ(pOther->RunState, kServiceStopped);
  EXPECT_EQ(service_->RunState, kServiceStarted);
  EXPECT_EQ(console.Request(Message(70)).last, 3);  // the console goes on being served

  // The actions of one event run in list order: Other is started by start-all and then stopped by
  // name, so it ends up stopped.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_SERVICE_STARTALL, ""),
                   new CScheduleEventAction(KV_ACTION_SERVICE_STOP, "Other")});
  EXPECT_EQ(pOther->RunState, kServiceStopped);  // started, then stopped by name
  // A stop for a name that no service has leaves the start of Other, run just before it, in place.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_SERVICE_START, "Other"),
                   new CScheduleEventAction(KV_ACTION_SERVICE_STOP, "No such service")});
  EXPECT_EQ(pOther->RunState, kServiceStarted);
  EXPECT_EQ(console.Request(Message(70)).last, 3);
}

TEST_F(ScheduledActionsTest, DialHangUpAndCachePurgeGoToTheirPartsOrSayTheyCannotRun) {
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_DIALER_DIALPROFILE, "Modem"),
                   new CScheduleEventAction(KV_ACTION_CACHE_PURGE, "")});
  EXPECT_NE(LogText().find("Action \"Dial profile\" Modem cannot run: the dialer did not take "
                           "the request"),
            std::string::npos)
      << LogText();

  // A dialer with a simulated profile takes both requests; the cache starts its purge.
  FakeEngine().m_Dialer.m_bAnswers = TRUE;
  // The current size of the log is used as an offset, so only lines written by the second event
  // are searched for "cannot run".
  const size_t linesBefore = LogText().size();
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_DIALER_DIALPROFILE, "Modem"),
                   new CScheduleEventAction(KV_ACTION_DIALER_HANGUPPROFILE, "Modem"),
                   new CScheduleEventAction(KV_ACTION_CACHE_PURGE, "")});
  // The refused dial from the first event is recorded as well, which gives two dials, then the
  // hang-up.
  EXPECT_EQ(FakeEngine().m_Dialer.DialRequests(),
            (std::vector<std::string>{"dial Modem", "dial Modem", "hang up Modem"}));
  // One purge from each of the two events.
  EXPECT_EQ(FakeEngine().m_Cache.m_nPurges, 2);
  EXPECT_EQ(LogText().find("cannot run", linesBefore), std::string::npos) << LogText();
}

TEST_F(ScheduledActionsTest, LogsAndAuditFilesRollOverToTheNewDay) {
  auto* pOther = new CIdleService;
  pOther->SetName("Other");
  DestroyService(FakeEngine().m_Services.Add(pOther));
  {
    // The user database is locked while plain is changed; with AuditUser set, the audit roll-over
    // gives plain a file in Audit.
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    FakeEngine().m_UserDatabase.FindUser("plain")->AuditUser = TRUE;
  }
  // From here on, LogText, and with it the wait in RunAtNextMinute, reads the log file named after
  // the faked day.
  SetSystemTimeForTests(1797206400.0 + 12 * 3600, true);  // 2026-12-14 12:00 UTC
  const std::string day = GetCurrentLocalTime().Format("%d%b%y");
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_LOGFILE_ROLLOVER, ""),
                   new CScheduleEventAction(KV_ACTION_AUDITFILES_ROLLOVER, "")});
  EXPECT_TRUE(FileExists(home_.File("Logs/Other." + day + ".log")));
  EXPECT_TRUE(FileExists(home_.File("Logs/Scheduler." + day + ".log")));
  EXPECT_TRUE(FileExists(home_.File("Audit/plain." + day + ".log")));
  SetSystemTimeForTests(1797206400.0 + 36 * 3600, true);  // the next day
  const std::string nextDay = GetCurrentLocalTime().Format("%d%b%y");
  // The two fake times are 24 hours apart, and this check makes sure they also fall on two
  // different local dates.
  ASSERT_NE(day, nextDay);
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_LOGFILE_ROLLOVER, ""),
                   new CScheduleEventAction(KV_ACTION_AUDITFILES_ROLLOVER, "")});
  EXPECT_TRUE(FileExists(home_.File("Logs/Other." + nextDay + ".log")));
  EXPECT_TRUE(FileExists(home_.File("Logs/Scheduler." + nextDay + ".log")));
  EXPECT_TRUE(FileExists(home_.File("Audit/plain." + nextDay + ".log")));
}

TEST_F(ScheduledActionsTest, AccountsAreExportedAndReset) {
  {
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    CUser* pUser = FakeEngine().m_UserDatabase.FindUser("plain");
    pUser->RealName = "Plain User";
    pUser->ClientSendTraffic = 1000;
    pUser->ClientRecvTraffic = 2000;
    pUser->NonClientSendTraffic = 3000;
    pUser->NonClientRecvTraffic = 4000;
    pUser->TimeOnLine = 60;
    // COleCurrency keeps ten-thousandths: 12 units plus 5000 is exported as 12.5, and -35000 as
    // -3.5.
    pUser->OpeningBalance = COleCurrency(12, 5000);
    pUser->ClosingBalance = COleCurrency::FromAmount(-35000);
  }
  const std::string file = home_.File("accounts.txt");
  // Both exports append to the same file: the header is written once, followed by plain's line
  // twice.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_ACCOUNTS_EXPORT, file, TRUE),
                   new CScheduleEventAction(KV_ACTION_ACCOUNTS_EXPORT, file, TRUE)});
  const std::string text = ReadWholeFile(file);
  const std::string header =
      "Timestamp\tUsername\tReal Name\tClient Send (b)\tClient Recv (b)\tServer Send (b)\tServer "
      "Recv (b)\tTime (s)\tOpening\tClosing\r\n";
  EXPECT_EQ(text.find(header), 0u) << text;
  EXPECT_EQ(text.find(header, 1), std::string::npos) << "one header for two appended lists";
  const std::string line = "\tplain\tPlain User\t1000\t2000\t3000\t4000\t60\t12.5\t-3.5\r\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("\tAdministrators\t"), std::string::npos) << "groups are not exported";

  // Resetting plain zeroes its traffic and time and carries the closing balance over as the
  // opening one; the export without append then rewrites the file.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_ACCOUNTS_RESET, "plain"),
                   new CScheduleEventAction(KV_ACTION_ACCOUNTS_RESET, "Administrators"),
                   new CScheduleEventAction(KV_ACTION_ACCOUNTS_EXPORT, file, FALSE)});
  {
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    CUser* pUser = FakeEngine().m_UserDatabase.FindUser("plain");
    EXPECT_EQ(pUser->ClientSendTraffic, 0u);
    EXPECT_EQ(pUser->TimeOnLine, 0u);
    EXPECT_EQ(pUser->OpeningBalance.m_cur, -35000);
    EXPECT_EQ(pUser->ClosingBalance.m_cur, -35000);
  }
  // A default of 99 means a missing registry value would fail the check; only a stored 0 passes.
  EXPECT_EQ(RegGetInt("UserDatabase\\plain", "ClientRecvTraffic", 99), 0u);
  EXPECT_TRUE(RegValueExists("UserDatabase\\plain", "ClosingBalanceHi"));
  const std::string after = ReadWholeFile(file);
  EXPECT_EQ(after.find(header), 0u);
  EXPECT_NE(after.find("\tplain\tPlain User\t0\t0\t0\t0\t0\t-3.5\t-3.5\r\n"), std::string::npos)
      << after;
  EXPECT_EQ(after.find("1000"), std::string::npos) << "without append only the last list";
}

TEST_F(ScheduledActionsTest, TheHistoryPurgeRemovesTheOldRecords) {
  // The history is opened in the test home; the purge action removes records that started more
  // than MaxDays days ago.
  CTestHistory history(home_.File("history"));
  ASSERT_TRUE(history.opened()) << history.why();
  FakeEngine().m_History.SetMaxDays(7);
  CHistoryRecord record;
  record.Start = static_cast<DWORD>(GetSystemTimeAsUnixSeconds()) - 8 * 86400;
  FakeEngine().m_History.AddRecord(record);
  // The second record started 6 days ago, inside the 7 days, so it is the only one left.
  record.Start += 2 * 86400;
  FakeEngine().m_History.AddRecord(record);
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_HISTORY_PURGE, "")});
  ASSERT_EQ(history.Records().size(), 1u);
}

TEST_F(ScheduledActionsTest, TerminateAllSessionsEmptiesTheMachines) {
  Console console;
  ASSERT_TRUE(LogIn(console, "Administrator", kAdminPassword));
  {
    // The console's login put an entry in the machine map; the map is locked while it is read.
    CLockGuard<CMachineMap> guard(FakeEngine().m_Machines);
    ASSERT_FALSE(FakeEngine().m_Machines.IsEmpty());
  }
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_SESSIONS_TERMINATEALL, "")});
  {
    CLockGuard<CMachineMap> guard(FakeEngine().m_Machines);
    EXPECT_TRUE(FakeEngine().m_Machines.IsEmpty());
  }
  // After the sessions are ended, no frame arrives on the console within 5 seconds.
  EXPECT_FALSE(console.ReadFrame(5000).has_value()) << "the console's session was not ended";
  // A client that comes afterwards gets a new record.
  Console next;
  ASSERT_TRUE(LogIn(next, "Administrator", kAdminPassword));
}

// The children of this process that still exist, zombies included.
std::vector<std::string> ChildrenOfThisProcess() {
  std::vector<std::string> children;
  // /proc lists children per thread, so the task of every thread is read; a program started from
  // the scheduler's thread is listed under that thread, not the main one.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (dirent* entry = ::readdir(tasks)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    for (std::string pid; in >> pid;) children.push_back(pid);
  }
  ::closedir(tasks);
  return children;
}

TEST_F(ScheduledActionsTest, ACommandLineRunsWithItsArgumentsLiterallyAndIsReaped) {
  const std::string dir = home_.File("out");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // Quoting by the Windows rules; what a shell would expand or split reaches touch unchanged.
  const std::string line = "/usr/bin/touch \"" + dir + "/a b\" \"" + dir + "/$HOME;x\" " + dir +
                           "/c\\\"d \"" + dir + "/e`f`|g\"";
  const std::string fds = home_.File("fds.txt");
  const std::string listing =
      "/usr/bin/python3 -c \"import os,sys; l=sorted(os.listdir('/proc/self/fd'), key=int); "
      "open(sys.argv[1],'w').write(' '.join(l))\" " + fds;
  // The third line names no program; all it should produce is an error in the log.
  RunAtNextMinute({new CScheduleEventAction(KV_ACTION_EXECUTE_COMMANDLINE, line),
                   new CScheduleEventAction(KV_ACTION_EXECUTE_COMMANDLINE, listing),
                   new CScheduleEventAction(KV_ACTION_EXECUTE_COMMANDLINE, "/no/such/program")});
  // The programs can still be running when the event is logged as processed, so each file and the
  // listing are waited for.
  for (const char* name : {"a b", "$HOME;x", "c\"d", "e`f`|g"})
    EXPECT_TRUE(WaitUntil([&] { return FileExists(dir + "/" + name); }, 5000)) << name;
  ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(fds).empty(); }, 10000));
  // Standard input, output and error, and the listing's own descriptor of the folder.
  EXPECT_EQ(ReadWholeFile(fds), "0 1 2 3");
  // Zombies also appear in the children files, so an empty list means every started program has
  // been reaped.
  EXPECT_TRUE(WaitUntil([] { return ChildrenOfThisProcess().empty(); }, 10000))
      << ChildrenOfThisProcess().size() << " children left, not reaped";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return LogText().find("Error:\tCommand line not started: /no/such/program") !=
               std::string::npos;
      },
      5000))
      << LogText();
}

}  // namespace
