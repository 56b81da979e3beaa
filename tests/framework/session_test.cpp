/*
 * Unit tests for CSession that drive it on a fixed system time and an injected tick count, with no
 * machine attached. A recording subclass notes each end reason and gives fixed byte counts, so
 * time-outs, exchange deadlines and OnTick skips are checked against exact tick values. Log and
 * audit lines are read back from files that the engine's log thread writes, which is why SetUp
 * starts that thread and the checks poll. TearDown restores the real clocks and deletes the
 * accounts that tests add.
 */
#include "framework/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "access/kv_data_object.h"
#include "access/user.h"
#include "support/fake_engine.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "platform/log_file.h"
#include "platform/system_time.h"
#include "platform/tick_for_tests.h"
#include "access/kv_value_expect.h"
#include "engine/log_test_support.h"
#include "support/test_home.h"

namespace {

constexpr double kStart = 1709640000.0;

// A session without a machine that records its ends and passes the rest to the base.
class CRecordingSession : public CSession {
 public:
  // Records the reason before the base runs, so the base's logging of the end still happens.
  void OnEnd(DWORD reason) override {
    m_endReasons.push_back(reason);
    CSession::OnEnd(reason);
  }
  // Counts each call; m_tickAnswer lets a test make the asked pass be skipped.
  BOOL OnTick() override {
    ++m_ticks;
    return m_tickAnswer;
  }
  // These four counts are what the Traffic line prints, as "11\t22\t33\t44".
  DWORD GetClientBytesSent() override { return 11; }
  DWORD GetClientBytesReceived() override { return 22; }
  DWORD GetServerBytesSent() override { return 33; }
  DWORD GetServerBytesReceived() override { return 44; }

  std::vector<DWORD> m_endReasons;
  int m_ticks = 0;
  BOOL m_tickAnswer = TRUE;
};

// Zeroing the offset first makes GetTickCount read unshifted, so the new offset is measured from
// the real count; the unsigned subtraction wraps, so ticks near 0xFFFFFFFF can be set too.
void SetTickTo(DWORD tick) {
  SetTickCountOffsetForTests(0);
  SetTickCountOffsetForTests(tick - GetTickCount());
}

// The lines of a file once it holds `count` of them (the log thread writes them shortly).
std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
  // Up to 200 reads 10 ms apart, about two seconds; a short result is still returned so the
  // caller's size check reports it.
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines = ReadLines(path);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFrameworkClasses();
    // Fresh ids per test, so a session whose id is not set logs as 0000000000.
    CSession::ResetSessionIdsForTests();
    // The frozen system time keeps Stamp() equal to the time written in each line and makes
    // durations "0s".
    SetSystemTimeForTests(kStart);
    ASSERT_TRUE(FakeEngine().m_LogManager.Start());
  }
  void TearDown() override {
    // Later tests must see the real tick and time; DeleteAll removes the users that tests add to
    // the accounts.
    SetTickCountOffsetForTests(0);
    ClearSystemTimeForTests();
    Engine().Accounts().DeleteAll();
  }
  // A log file in the home and the session logging to it with the options.
  LogFileHandle OpenLog(const std::string& name) {
    // EXPECT rather than ASSERT: a failed open gives a null handle and the test goes on.
    LogFileHandle file = CLogFile::Open(home_.File(name));
    EXPECT_TRUE(file);
    return file;
  }
  // Formats the frozen local time the same way the log lines start, so whole lines can be
  // compared.
  std::string Stamp() { return GetCurrentLocalTime().Format("%c"); }

  TestHome home_;
};

struct TimeoutCase {
  const char* name;
  DWORD startTick;
  DWORD timeoutSeconds;
  DWORD advanceMs;
  bool suspended;
  int windowEndsInSeconds;  // 0: no window; negative: ended already
  // The end reasons recorded after two CheckTimeouts passes, in order.
  std::vector<DWORD> expected;
};

TEST_F(SessionTest, CheckTimeoutsEndsByIdleAndWindowOnTheInjectedClock) {
  // Across the wrap, the deadline is 0xFFFFFFFF - 10000 + 60000, which wraps to 49999; 30000 ms
  // later the tick is 19999 (not yet) and 61000 ms later it is 50999 (past). When idle and the
  // window both apply, only one reason, idle, is recorded.
  const TimeoutCase cases[] = {
      {"idle not yet", 1000, 60, 59000, false, 0, {}},
      {"idle past", 1000, 60, 61000, false, 0, {kSessionEndIdle}},
      {"suspended", 1000, 60, 61000, true, 0, {}},
      {"deadline across the wrap, not yet", 0xFFFFFFFF - 10000, 60, 30000, false, 0, {}},
      {"deadline across the wrap, past", 0xFFFFFFFF - 10000, 60, 61000, false, 0,
       {kSessionEndIdle}},
      {"window ended", 1000, 60, 0, false, -1, {kSessionEndTimeWindow}},
      {"window open", 1000, 60, 0, false, 3600, {}},
      {"idle wins over window", 1000, 60, 61000, false, -1, {kSessionEndIdle}},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTickTo(c.startTick);
    CRecordingSession session;
    session.SetTimeout(TRUE, c.timeoutSeconds);
    session.m_ChecksSuspended = c.suspended;
    // The window is set from the frozen local time, so -1 second means it has already closed.
    if (c.windowEndsInSeconds != 0)
      session.SetAllowedUntil(GetCurrentLocalTime() +
                              COleDateTimeSpan(0, 0, 0, c.windowEndsInSeconds));
    SetTickTo(c.startTick + c.advanceMs);
    session.CheckTimeouts();
    session.CheckTimeouts();  // a second pass never ends it again
    EXPECT_EQ(session.m_endReasons, c.expected);
  }
}

// An exchange the client has begun has the time-out from its first byte to be whole: traffic
// puts the idle deadline off but not that one; once it is whole the idle deadline alone counts,
// and the next exchange has its own time.
struct ExchangeStep {
  DWORD atMs;  // after the start
  enum What { kBegin, kFinish, kTraffic } what;
};
struct ExchangeCase {
  const char* name;
  DWORD startTick;
  BOOL timeOutOn;
  std::vector<ExchangeStep> steps;
  DWORD checkAtMs;
  std::vector<DWORD> expected;
};

TEST_F(SessionTest, AnUnfinishedExchangeEndsTheSessionAtTheTimeOutFromItsFirstByte) {
  using S = ExchangeStep;
  // The begins at 30000 and 59000 come while the first exchange is still unfinished, so its time
  // stays counted from 0: checking at 61000 ends the session although the traffic at 59000 put the
  // idle deadline at 119000.
  const std::vector<S> trickle = {{0, S::kBegin},       {0, S::kTraffic},  {30000, S::kBegin},
                                  {30000, S::kTraffic}, {59000, S::kBegin}, {59000, S::kTraffic}};
  // 0xFFFFFFFF - 30000 + 60000 wraps to 29999, so the exchange's deadline lies past the wrap.
  const DWORD nearWrap = 0xFFFFFFFF - 30000;  // the exchange's time falls past the tick's wrap
  // In the last two cases the second exchange begins at 40000, so its deadline is 100000: a check
  // at 99000 passes, one at 101000 ends it even though the traffic at 99000 moved idle to 159000.
  const ExchangeCase cases[] = {
      {"trickled, not yet", 1000, TRUE, trickle, 59500, {}},
      {"trickled past its time", 1000, TRUE, trickle, 61000, {kSessionEndIdle}},
      {"trickled across the wrap, not yet", nearWrap, TRUE, trickle, 59500, {}},
      {"trickled across the wrap, past", nearWrap, TRUE, trickle, 61000, {kSessionEndIdle}},
      {"time-out off", 1000, FALSE, trickle, 61000, {}},
      {"whole in time, then traffic", 1000, TRUE,
       {{0, S::kBegin}, {30000, S::kFinish}, {30000, S::kTraffic}, {59000, S::kTraffic}},
       61000, {}},
      {"the next exchange counts from its own first byte", 1000, TRUE,
       {{0, S::kBegin}, {30000, S::kFinish}, {40000, S::kBegin}, {59000, S::kTraffic}},
       99000, {}},
      {"the next exchange past its time", 1000, TRUE,
       {{0, S::kBegin}, {30000, S::kFinish}, {40000, S::kBegin}, {99000, S::kTraffic}},
       101000, {kSessionEndIdle}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTickTo(c.startTick);
    CRecordingSession session;
    session.SetTimeout(c.timeOutOn, 60);
    for (const ExchangeStep& step : c.steps) {
      SetTickTo(c.startTick + step.atMs);
      if (step.what == S::kBegin) session.BeginExchange();
      if (step.what == S::kFinish) session.FinishExchange();
      // Traffic moves only the idle deadline, not an open exchange's.
      if (step.what == S::kTraffic) session.ResetDeadline();
    }
    SetTickTo(c.startTick + c.checkAtMs);
    session.CheckTimeouts();
    EXPECT_EQ(session.m_endReasons, c.expected);
  }
}

TEST_F(SessionTest, EveryFifthPassAsksOnTickAndItsNoSkipsThatPass) {
  SetTickTo(1000);
  CRecordingSession session;
  // Started at tick 1000 with a one-second time-out, tick 5000 is already past the idle deadline.
  session.SetTimeout(TRUE, 1);
  session.m_tickAnswer = FALSE;
  SetTickTo(5000);
  // With the counter at 5 this pass is one that asks OnTick, and its FALSE keeps the past deadline
  // from ending the session.
  session.m_CheckCounter = 5;
  session.CheckTimeouts();
  EXPECT_EQ(session.m_ticks, 1);
  EXPECT_TRUE(session.m_endReasons.empty());
  session.CheckTimeouts();  // pass 6 does not ask
  EXPECT_EQ(session.m_ticks, 1);
  EXPECT_EQ(session.m_endReasons, std::vector<DWORD>{kSessionEndIdle});
}

TEST_F(SessionTest, EachLogEventWritesItsOwnLineAndOnlyWhenItsBitIsSet) {
  struct Row {
    DWORD event;
    // Carriage return, line feed and tab in the text appear escaped as backslash sequences, so one
    // event stays one line.
    std::string expectedTail;  // after "stamp\tclient\tuser\tid\t"
  };
  const std::vector<Row> rows = {
      {kLogFailedAuthorisation, "Failed authorisation:\tGET /a\\r\\nX: 1\\tz"},
      {kLogCreated, "Created:\tdesc\\r\\ninjected"},
      {kLogRequested, "Requested:\tdesc\\r\\ninjected"},
      {kLogTraffic, "Traffic\t 11\t22\t33\t44\t0s"},
      {kLogTerminated, "Terminated GET /a\\r\\nX: 1\\tz"},
      {kLogError, "Error:\tGET /a\\r\\nX: 1\\tz"},
      {kLogDebug, "Debug:\tGET /a\\r\\nX: 1\\tz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expectedTail);
    // A separate file per event, so each row counts only its own lines.
    const std::string name = "log" + std::to_string(row.event);
    CRecordingSession session;
    session.m_ClientAddress = "10.0.0.7";
    session.m_UserName = "alice";
    session.m_SessionId = 42;
    session.SetDescription("desc\r\ninjected");
    session.SetLog(row.event, OpenLog(name));
    // Every other event is masked out and writes nothing; 1 and 0x40 have no line at all.
    for (DWORD other : {0x1u, 0x2u, 0x4u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u, 0x200u})
      if (other != row.event) session.Log(other, "%s", "never");
    session.Log(row.event, "%s", "GET /a\r\nX: 1\tz");
    // A mask with more than one bit set writes nothing, which the single-line check below proves.
    session.Log(row.event | 0x400, "%s", "two bits are no event");
    const auto lines = WaitForLines(home_.File(name), 1);
    // The extra wait lets a late wrong line arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ReadLines(home_.File(name)).size(), 1u);
    // The columns are stamp, client, user and the id as ten zero-padded digits.
    EXPECT_EQ(lines[0], Stamp() + "\t10.0.0.7\talice\t0000000042\t" + row.expectedTail);
  }
}

TEST_F(SessionTest, DefaultOptionsLogTrafficButNotTheTerminatedLineOfAnEnd) {
  CRecordingSession session;
  session.m_ClientAddress = "10.0.0.7";
  session.m_UserName = "bob";
  // With these options the file gets only the Traffic line that the end writes; the Created call
  // and the Terminated call write none.
  session.SetLog(219, OpenLog("end.log"));
  session.Log(kLogCreated, "%s", "");
  session.Terminate(kSessionEndIdle);
  // A second Terminate records no second reason and writes no second line.
  session.Terminate(kSessionEndError);
  session.Log(kLogTerminated, "exit code %u", 9u);
  EXPECT_EQ(session.m_endReasons, std::vector<DWORD>{kSessionEndIdle});
  const auto lines = WaitForLines(home_.File("end.log"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ReadLines(home_.File("end.log")).size(), 1u);
  EXPECT_EQ(lines[0], Stamp() + "\t10.0.0.7\tbob\t0000000000\tTraffic\t 11\t22\t33\t44\t0s");

  CRecordingSession ended;
  ended.SetLog(kLogTerminated, OpenLog("terminated.log"));
  ended.Terminate(kSessionEndIdle);
  const auto terminated = WaitForLines(home_.File("terminated.log"), 1);
  ASSERT_EQ(terminated.size(), 1u);
  // An idle end is written as exit code 2; an error end writes 1 and a normal end 0, as the tests
  // below show.
  EXPECT_NE(terminated[0].find("\tTerminated exit code 2"), std::string::npos);
}

TEST_F(SessionTest, AuditLinesFollowTheUsersOptionsAndNameNoUser) {
  CUser* pUser = new CUser("carol", "", "", "");
  pUser->AuditUser = TRUE;
  // Created is not among the options, so its Audit call writes nothing and the first line is
  // Requested.
  pUser->AuditOptions = kAuditRequested | kAuditTerminated;
  pUser->AuditFile = OpenLog("carol.audit");
  ASSERT_TRUE(Engine().Accounts().Add(pUser));
  CRecordingSession session;
  session.m_ClientAddress = "10.0.0.8";
  session.m_UserName = "carol";
  session.m_SessionId = 7;
  session.SetDescription("GET http://x/\r\n");
  session.Audit(kAuditCreated, "%s", "");
  session.Audit(kAuditRequested, "%s", "");
  session.Terminate(kSessionEndNormal);
  const auto lines = WaitForLines(home_.File("carol.audit"), 2);
  ASSERT_EQ(lines.size(), 2u);
  // Audit lines have no user column: stamp, client, id, then the text.
  EXPECT_EQ(lines[0], Stamp() + "\t10.0.0.8\t0000000007\tRequested\tGET http://x/\\r\\n");
  EXPECT_EQ(lines[1], Stamp() + "\t10.0.0.8\t0000000007\tTerminated exit code 0");

  // A session whose user is gone writes no audit line.
  session.m_UserName = "nobody";
  // The audit is found through the user named by m_UserName, so an unknown name writes nowhere.
  session.Audit(kAuditRequested, "%s", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ReadLines(home_.File("carol.audit")).size(), 2u);
}

TEST_F(SessionTest, DescriptionIsCutTo1024AndSerializedForTheConsole) {
  CSession session;
  // 2000 characters are cut to the first 1024 when set, and the cut text is what is serialized.
  session.SetDescription(std::string(2000, 'd'));
  session.m_SessionId = 9;
  session.m_SessionType = kSessionTypeWWW;
  EXPECT_EQ(session.GetDescription().size(), 1024u);

  std::vector<BYTE> bytes;
  {
    CArchive out = CArchive::ForStoring(bytes);
    session.Serialize(out);
  }
  CArchive in = CArchive::ForLoading(bytes);
  CSession copy;
  copy.Serialize(in);
  EXPECT_EQ(copy.m_SessionId, 9u);
  EXPECT_EQ(copy.m_SessionStart, session.m_SessionStart);
  EXPECT_EQ(copy.m_SessionType, static_cast<DWORD>(kSessionTypeWWW));
  EXPECT_EQ(copy.GetDescription(), std::string(1024, 'd'));
  // A session whose application name was never set serializes as "N/A".
  EXPECT_EQ(copy.m_ApplicationName, "N/A");
}

TEST_F(SessionTest, BaseVariables) {
  CUser* pUser = new CUser("dave", "", "", "");
  pUser->ClientRecvTraffic = 5;
  ASSERT_TRUE(Engine().Accounts().Add(pUser));
  CSession session;
  session.m_ClientAddress = "10.1.2.3";
  session.m_ClientPort = 4321;
  session.m_UserName = "dave";
  session.m_AuthLevel = 1;
  struct Row {
    DWORD index;
    DWORD type;
    std::string text;
    LONG number;
  };
  const Row rows[] = {{0, 2, "10.1.2.3", 0}, {1, 1, "", 4321}, {4, 2, "dave", 0},
                      {5, 0, "", 1},         {7, 1, "", 5},    {11, 0, "", 0},
                      {34, 2, "255.255.255.255", 0},           {99, 0, "", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    CKVDataObject value;
    session.GetVariable(row.index, value);
    ExpectTypedValue(value, row.type, row.text, row.number);
  }
  CKVDataObject unknownUser;
  // Once the user cannot be found, index 7 is empty as well.
  session.m_UserName = "nobody";
  session.GetVariable(7, unknownUser);
  EXPECT_EQ(unknownUser.DataType, 0u);
  EXPECT_EQ(unknownUser.dwData, 0u);
}

TEST_F(SessionTest, NoRightRefusesWithOneFailedAuthorisationLineAndReasonOne) {
  CRecordingSession session;
  session.SetDescription("request");
  session.SetLog(kLogFailedAuthorisation | kLogTerminated, OpenLog("refused.log"));
  // Without a right it returns FALSE and ends the session with the error reason, writing the
  // Failed authorisation line and then the Terminated line with exit code 1.
  EXPECT_FALSE(session.CheckRight(TRUE));
  EXPECT_EQ(session.m_endReasons, std::vector<DWORD>{kSessionEndError});
  const auto lines = WaitForLines(home_.File("refused.log"), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tFailed authorisation:\trequest"), std::string::npos);
  EXPECT_NE(lines[1].find("\tTerminated exit code 1"), std::string::npos);
}

}  // namespace
