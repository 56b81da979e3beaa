/*
 * Tests the record that groups the sessions of one client address in the engine's map: sessions
 * join through FindOrCreateMachine, share the record, and the record leaves the map when its last
 * session ends. Each new session copies the user, login and identity fields the record holds, the
 * timer walk ends idle sessions and removes the records it emptied only after the walk, and a
 * record has a stream form of its own and within its map. The fixture resets session ids before
 * each test and, after it, deletes all records and restores the tick offset and the system time,
 * so ids start at 1 and no record or clock setting carries into the next test.
 */
#include "framework/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/location.h"
#include "framework/interface.h"
#include "engine/korvane_engine.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "framework/machine_map.h"
#include "framework/session.h"
#include "platform/system_time.h"
#include "platform/thread_messages.h"
#include "platform/tick_for_tests.h"

namespace {

// A session that records how it ended; it may also fail its checks.
class CTestSession : public CSession {
 public:
  // The address is the key the engine's map groups sessions by, so it is set here, before the
  // session joins.
  explicit CTestSession(const std::string& address) { m_ClientAddress = address; }
  // Each delivered end is appended, so a vector holding one reason also shows that the end came
  // only once.
  void OnEnd(DWORD reason) override { m_endReasons.push_back(reason); }
  void CheckTimeouts() override {
    // The hook runs during the walk, before any check, so a test can look at the map while the
    // walk is still going.
    if (m_onCheck) m_onCheck();
    if (m_bCheckThrows) throw std::runtime_error("check failed");
    // The base check keeps the real idle and tick logic that the timer tests rely on.
    CSession::CheckTimeouts();
  }
  // The answer OnTick gives on the pass that asks it; FALSE holds off a passed deadline for that
  // pass.
  BOOL OnTick() override { return m_bTickAnswer; }

  std::vector<DWORD> m_endReasons;
  std::function<void()> m_onCheck;
  bool m_bCheckThrows = false;
  BOOL m_bTickAnswer = TRUE;
};

using Reasons = std::vector<DWORD>;

// Puts the tick count at `tick` from now on.
void SetTickTo(DWORD tick) {
  // Zeroing the offset first makes GetTickCount return the real tick, so the difference is taken
  // from it: at a real tick of 5000, asking for 1000000 sets an offset of 995000, and a smaller
  // target wraps in DWORD arithmetic to the same effect.
  SetTickCountOffsetForTests(0);
  SetTickCountOffsetForTests(tick - GetTickCount());
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered so that the map's loading can create a record from its class name in the stream
    // test.
    RegisterFrameworkClasses();
    // Ids count from 1 again in each test, which the first test checks.
    CSession::ResetSessionIdsForTests();
  }
  void TearDown() override {
    // Sessions owned by a test have already been destroyed by now; this clears the records left in
    // the engine's map.
    theEngine.DeleteAllMachines();
    SetTickCountOffsetForTests(0);
    ClearSystemTimeForTests();
  }

  // A session of that address, joined to its machine.
  std::unique_ptr<CTestSession> Join(const std::string& address) {
    auto session = std::make_unique<CTestSession>(address);
    // EXPECT rather than ASSERT, so a failed join is reported and the test still goes on with its
    // session.
    EXPECT_TRUE(theEngine.FindOrCreateMachine(session.get()));
    return session;
  }
  // Null when no record of that address is mapped.
  static CMachine* Record(const std::string& address) { return theEngine.m_Machines.Lookup(address); }
};

TEST_F(MachineTest, SessionsOfOneAddressShareARecordThatGoesWithTheLastOfThem) {
  auto first = Join("10.0.0.5");
  auto other = Join("10.0.0.6");
  auto second = Join("10.0.0.5");
  EXPECT_EQ(first->m_SessionId, 1u);
  EXPECT_EQ(other->m_SessionId, 2u);
  EXPECT_EQ(second->m_SessionId, 3u);

  CMachine* record = Record("10.0.0.5");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(first->m_Machine, record);
  EXPECT_EQ(second->m_Machine, record);
  EXPECT_NE(other->m_Machine, record);
  EXPECT_EQ(record->GetSessionCount(), 2u);
  EXPECT_EQ(record->FindSession(3), second.get());

  // Ending one of two sessions leaves the record mapped, now with one session.
  first->Terminate(0);
  EXPECT_EQ(first->m_endReasons, Reasons{0});
  EXPECT_EQ(Record("10.0.0.5"), record);
  EXPECT_EQ(record->GetSessionCount(), 1u);

  second->Terminate(1);
  second->Terminate(2);  // only the first call acts
  EXPECT_EQ(second->m_endReasons, Reasons{1});
  // The last end removes the record; the record of the other address stays.
  EXPECT_EQ(Record("10.0.0.5"), nullptr);
  EXPECT_NE(Record("10.0.0.6"), nullptr);
}

TEST_F(MachineTest, ASessionDeletedWithoutEndingLeavesItsRecordAndOneThatEndedIsGoneAlready) {
  auto kept = Join("10.0.0.5");
  auto ended = Join("10.0.0.5");
  auto dropped = Join("10.0.0.5");
  CMachine* record = Record("10.0.0.5");
  ASSERT_NE(record, nullptr);
  ended->Terminate(0);
  // Its end already took it out of the record, so deleting it changes nothing: the count has gone
  // from 3 to 2.
  ended.reset();
  EXPECT_EQ(record->GetSessionCount(), 2u);

  // The id is read before the session is deleted, since the object is gone afterwards.
  const DWORD droppedId = dropped->m_SessionId;
  dropped.reset();  // never ended: its destructor takes it out of the record
  EXPECT_EQ(record->GetSessionCount(), 1u);
  EXPECT_EQ(record->FindSession(droppedId), nullptr);
  EXPECT_EQ(record->FindSession(kept->m_SessionId), kept.get());
  EXPECT_EQ(Record("10.0.0.5"), record);
}

TEST_F(MachineTest, ANewRecordRunsAsGuestAndEverySessionCopiesWhatTheRecordKnows) {
  auto first = Join("10.0.0.7");
  CMachine* record = Record("10.0.0.7");
  ASSERT_NE(record, nullptr);
  // A fresh record with no matching location starts as Guest with login state 0, and its session
  // copies both.
  EXPECT_EQ(record->m_UserName, "Guest");
  EXPECT_EQ(record->m_LoginState, 0u);
  EXPECT_EQ(first->m_UserName, "Guest");
  EXPECT_EQ(first->m_AuthLevel, 0u);

  record->m_UserName = "alice";
  record->SetLoginState(2, FALSE);
  record->m_DHCPClient = 1;
  record->m_ComputerName = "PC7";
  record->m_MACAddress = "00A0C9112233";
  record->m_WindowsUserName = "bob";
  // This join copies the record's fields as they now stand, each into a differently named session
  // field: m_DHCPClient to m_IsDHCPClient, m_ComputerName to m_NetBIOSName, and m_WindowsUserName
  // to m_OSUserName.
  auto second = Join("10.0.0.7");
  EXPECT_EQ(second->m_UserName, "alice");
  EXPECT_EQ(second->m_AuthLevel, 2u);
  EXPECT_TRUE(second->m_IsDHCPClient);
  EXPECT_EQ(second->m_NetBIOSName, "PC7");
  EXPECT_EQ(second->m_MACAddress, "00A0C9112233");
  EXPECT_EQ(second->m_OSUserName, "bob");
}

// The user assumed by a location decides the record's login state: "Guest" exactly means no
// known user; any other name, "GUEST" among them, is an assumed user.
TEST_F(MachineTest, TheMatchingLocationGivesTheAssumedUserAndItsLoginState) {
  const struct {
    const char* user;
    const char* expectedUser;
    DWORD expectedState;
  } cases[] = {{"alice", "alice", 1}, {"Guest", "Guest", 0}, {"GUEST", "GUEST", 1}};
  for (const auto& c : cases) {
    auto* location = new CLocation;
    location->IPFilter.Filter = "10.9.*";
    location->IPFilter.Compile();
    location->Username = c.user;
    theEngine.m_Locations.Add(location);

    auto session = Join("10.9.0.1");
    auto stranger = Join("10.8.0.1");
    EXPECT_EQ(Record("10.9.0.1")->m_UserName, c.expectedUser) << c.user;
    EXPECT_EQ(Record("10.9.0.1")->m_LoginState, c.expectedState) << c.user;
    // The session's m_AuthLevel follows the record's login state.
    EXPECT_EQ(session->m_AuthLevel, c.expectedState) << c.user;
    EXPECT_EQ(Record("10.8.0.1")->m_UserName, "Guest");
    EXPECT_EQ(Record("10.8.0.1")->m_LoginState, 0u);

    // Ending both sessions drops their records, and deleting the locations leaves the next case to
    // build its record under its own location alone.
    session->Terminate(0);
    stranger->Terminate(0);
    theEngine.m_Locations.DeleteAll();
  }
}

TEST_F(MachineTest, TheEnginesOwnMachineIsKnownByTheEnginesComputerName) {
  const std::string savedName = theEngine.m_SysInfo.m_strComputerName;
  theEngine.m_SysInfo.m_strComputerName = "KORVHOST";
  // Registering an interface with this address makes it one of the engine's own addresses.
  auto* local = new CInterface(INTERFACE_TYPE_ADDRESS, "192.168.7.1");
  theEngine.m_SysInfo.m_Interfaces.SetAt("192.168.7.1", local);

  auto own = Join("192.168.7.1");
  auto client = Join("192.168.7.2");
  EXPECT_EQ(Record("192.168.7.1")->m_ComputerName, "KORVHOST");
  EXPECT_EQ(own->m_NetBIOSName, "KORVHOST");
  // Any other address gets no computer name.
  EXPECT_EQ(Record("192.168.7.2")->m_ComputerName, "");

  // EXPECT rather than ASSERT above keeps this restoring of the engine's state reachable.
  theEngine.m_SysInfo.m_Interfaces.RemoveKey("192.168.7.1");
  delete local;
  theEngine.m_SysInfo.m_strComputerName = savedName;
}

TEST_F(MachineTest, DeletingARecordEndsItsLiveSessionsOnce) {
  auto first = Join("10.0.0.8");
  auto second = Join("10.0.0.8");
  // Removing the record ends each live session once, both with the reason 0xFFFFFFFF.
  theEngine.RemoveMachine("10.0.0.8");
  EXPECT_EQ(Record("10.0.0.8"), nullptr);
  EXPECT_EQ(first->m_endReasons, Reasons{0xFFFFFFFF});
  EXPECT_EQ(second->m_endReasons, Reasons{0xFFFFFFFF});

  // The sessions still hold the record: ending them afterwards reaches it safely and does
  // nothing more, not even to a new record of the same address.
  auto newcomer = Join("10.0.0.8");
  first->Terminate(0);
  EXPECT_EQ(first->m_endReasons, Reasons{0xFFFFFFFF});
  // The new record of the address is the newcomer's; the late end of the old session left it in
  // place.
  EXPECT_EQ(Record("10.0.0.8"), newcomer->m_Machine);
}

TEST_F(MachineTest, EndingAnUnknownIdStillRemovesAnEmptyRecord) {
  auto session = Join("10.0.0.9");
  CMachine* record = Record("10.0.0.9");
  ASSERT_NE(record, nullptr);

  // An id the record does not know ends nothing, and the record stays because it still has a
  // session.
  record->EndSession(999, 0);
  EXPECT_EQ(Record("10.0.0.9"), record) << "a record with sessions stays";

  // RemoveSession takes the session out without delivering its end.
  record->RemoveSession(session->m_SessionId);
  // With the record now empty, even an unknown id removes it from the map.
  record->EndSession(999, 0);
  EXPECT_EQ(Record("10.0.0.9"), nullptr);
  EXPECT_TRUE(session->m_endReasons.empty()) << "a removed session is not ended";
}

TEST_F(MachineTest, IdleSessionsEndOnTheTimerWalkAndTheirEmptyRecordGoes) {
  // With a timeout of 60 the idle deadline is 1000000 + 60000 = 1060000, so this first walk at
  // 1000000 ends nothing.
  SetTickTo(1000000);
  auto idle = Join("10.0.1.1");
  idle->SetTimeout(TRUE, 60);
  auto busy = Join("10.0.1.2");
  busy->SetTimeout(TRUE, 60);
  auto untimed = Join("10.0.1.3");
  untimed->SetTimeout(FALSE, 60);
  auto suspended = Join("10.0.1.4");
  suspended->SetTimeout(TRUE, 60);
  suspended->m_ChecksSuspended = TRUE;

  theEngine.CheckMachineSessions();
  EXPECT_TRUE(idle->m_endReasons.empty()) << "not idle yet";

  SetTickTo(1000000 + 61000);
  // At 1061000 the busy session's deadline is moved to 1121000, so only the idle one is past its
  // deadline on this walk.
  busy->ResetDeadline();
  theEngine.CheckMachineSessions();
  EXPECT_EQ(idle->m_endReasons, Reasons{2});
  EXPECT_EQ(Record("10.0.1.1"), nullptr);
  EXPECT_TRUE(busy->m_endReasons.empty());
  EXPECT_TRUE(untimed->m_endReasons.empty());
  EXPECT_TRUE(suspended->m_endReasons.empty());
  EXPECT_NE(Record("10.0.1.4"), nullptr);
}

TEST_F(MachineTest, TheWalkRemovesTheRecordsItEmptiedOnlyOnceItHasFinished) {
  SetTickTo(1000000);
  auto idle = Join("10.0.3.1");
  idle->SetTimeout(TRUE, 1);
  auto later = Join("10.0.3.2");  // walked after 10.0.3.1
  bool emptiedRecordStillMapped = false;
  later->m_onCheck = [&] { emptiedRecordStillMapped = Record("10.0.3.1") != nullptr; };
  // With a timeout of 1 the deadline is 1001000, and the tick of 1001500 is past it.
  SetTickTo(1000000 + 1500);
  theEngine.CheckMachineSessions();
  EXPECT_EQ(idle->m_endReasons, Reasons{2});
  EXPECT_TRUE(emptiedRecordStillMapped) << "the map changed while it was walked";
  EXPECT_EQ(Record("10.0.3.1"), nullptr);
  EXPECT_NE(Record("10.0.3.2"), nullptr);
}

TEST_F(MachineTest, AnIdleDeadlineBeyondTheWrapOfTheTickIsNotTakenAsPassed) {
  SetTickTo(0xFFFFFFFF - 1000);
  auto session = Join("10.0.1.5");
  session->SetTimeout(TRUE, 60);  // the deadline wraps to 59000
  // The tick is near 4294966295, numerically far above the wrapped deadline, yet the deadline is
  // not taken as passed.
  theEngine.CheckMachineSessions();
  EXPECT_TRUE(session->m_endReasons.empty());
  // At 60000 the tick has passed the wrapped deadline, so the walk ends the session with reason 2.
  SetTickTo(60000);
  theEngine.CheckMachineSessions();
  EXPECT_EQ(session->m_endReasons, Reasons{2});
}

TEST_F(MachineTest, EveryFifthPassAsksTheSessionFirst) {
  SetTickTo(1000000);
  auto session = Join("10.0.1.6");
  session->SetTimeout(TRUE, 1);
  session->m_bTickAnswer = FALSE;
  // Four passes at the starting tick, before the deadline of 1001000 has passed.
  for (int pass = 1; pass <= 4; ++pass) session->CheckTimeouts();
  SetTickTo(1000000 + 1500);
  session->CheckTimeouts();  // the fifth pass: OnTick says no
  EXPECT_TRUE(session->m_endReasons.empty());
  // The sixth pass does not ask OnTick, and the passed deadline ends the session with reason 2.
  session->CheckTimeouts();
  EXPECT_EQ(session->m_endReasons, Reasons{2});
}

TEST_F(MachineTest, ASessionWhoseCheckFailsLeavesItsRecordWithoutEnding) {
  auto failing = Join("10.0.1.7");
  auto fine = Join("10.0.1.7");
  failing->m_bCheckThrows = true;
  // The throwing check takes that session out of its record without delivering its end; the other
  // session stays.
  theEngine.CheckMachineSessions();
  CMachine* record = Record("10.0.1.7");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->FindSession(failing->m_SessionId), nullptr);
  EXPECT_EQ(record->FindSession(fine->m_SessionId), fine.get());
  EXPECT_TRUE(failing->m_endReasons.empty());

  // When it terminates later it still gets its end, and the record keeps its other session.
  failing->Terminate(0);
  EXPECT_EQ(failing->m_endReasons, Reasons{0});
  EXPECT_EQ(Record("10.0.1.7"), record);
}

TEST_F(MachineTest, OnlineSecondsCountFromTheRecordsCreation) {
  SetSystemTimeForTests(913766400.0);
  // Made directly, not through a join: the start time is read from the test clock as the record is
  // created.
  CMachine* record = new CMachine("10.0.2.1");
  EXPECT_EQ(record->m_StartTime, CTime(913766400));
  SetSystemTimeForTests(913766400.0 + 90);
  // Ninety seconds after creation by the test clock.
  EXPECT_EQ(record->GetOnlineSeconds(), 90u);
  SetSystemTimeForTests(913766400.0 - 10);
  EXPECT_EQ(record->GetOnlineSeconds(), 0u) << "a clock set back gives no negative time";
  // The record was never added to a map, so it is released here.
  record->Destroy();
}

// The record's stream form, alone and in its map.
TEST_F(MachineTest, RecordAndMapHaveTheirStreamForms) {
  CMachine* record = new CMachine("10.1.2.3");
  record->m_UserName = "ann";
  record->m_WindowsUserName = "w";
  record->m_LoginState = 1;
  record->m_StartTime = CTime(0x35E2A400);
  record->m_DHCPClient = 1;
  record->m_ComputerName = "PC";
  record->m_MACAddress = "00AA";
  const std::vector<BYTE> fields = {8,   '1', '0', '.', '1', '.', '2', '.', '3',  // Address
                                    3,   'a', 'n', 'n',                           // UserName
                                    1,   'w',                                     // WindowsUserName
                                    1,   0,   0,   0,                             // LoginState
                                    0x00, 0xA4, 0xE2, 0x35,                       // StartTime
                                    1,   0,   0,   0,                             // DHCPClient
                                    2,   'P', 'C',                                // ComputerName
                                    4,   '0', '0', 'A', 'A'};                     // MACAddress
  std::vector<BYTE> out;
  {
    // The archive lives only inside the braces, and out is compared after it is gone.
    CArchive ar = CArchive::ForStoring(out);
    record->Serialize(ar);
  }
  EXPECT_EQ(out, fields);

  CMachineMap map;
  map.Add(record);
  std::vector<BYTE> mapBytes = {1, 0, 0, 0, 8, '1', '0', '.', '1', '.', '2', '.', '3',
                                8, 'C', 'M', 'a', 'c', 'h', 'i', 'n', 'e'};
  mapBytes.insert(mapBytes.end(), fields.begin(), fields.end());
  out.clear();
  {
    CArchive ar = CArchive::ForStoring(out);
    map.Serialize(ar);
  }
  EXPECT_EQ(out, mapBytes);

  // Loaded into an empty map, the stream creates the record by its class name.
  CMachineMap copy;
  {
    CArchive ar = CArchive::ForLoading(mapBytes);
    copy.Serialize(ar);
  }
  // Loading gives no error text.
  EXPECT_EQ(copy.GetSerializeError(), "");
  CMachine* loaded = copy.Lookup("10.1.2.3");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->m_UserName, "ann");
  EXPECT_EQ(loaded->m_StartTime, CTime(0x35E2A400));
  EXPECT_EQ(loaded->m_MACAddress, "00AA");
  // Each map holds its own record, so each deletes its own.
  copy.DeleteAllMachines();
  map.DeleteAllMachines();
}

}  // namespace
