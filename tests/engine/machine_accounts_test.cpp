/*
 * Checks what a machine record adds to its user's account in the engine's user database. It adds
 * the traffic of each session that ends, and the seconds the record lived once the record goes.
 * `Join` ties a counting session to the record for its address and names the user of that record.
 * Moving the fixed clock between `Join` and the end gives the time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "access/access_classes.h"
#include "access/group.h"
#include "access/user.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "framework/machine.h"
#include "framework/session.h"
#include "platform/system_time.h"
#include "support/test_home.h"

namespace {

// A session with fixed traffic counts.
class CCountingSession : public CSession {
 public:
  CCountingSession(const std::string& address, DWORD base) : m_base(base) {
    m_ClientAddress = address;
  }
  // Each counter is the base plus 1 to 4, so sums show which sessions counted: bases 100 and 1000
  // give 101 + 1001 = 1102 sent.
  DWORD GetClientBytesSent() override { return m_base + 1; }
  DWORD GetClientBytesReceived() override { return m_base + 2; }
  DWORD GetServerBytesSent() override { return m_base + 3; }
  DWORD GetServerBytesReceived() override { return m_base + 4; }

 private:
  DWORD m_base;
};

// The tests move the clock forward from this point by whole seconds.
constexpr double kStart = 1709640000.0;

// The user's four traffic counters and TimeOnLine.
struct Counters {
  DWORD clientSent, clientReceived, serverSent, serverReceived, timeOnLine;
  bool operator==(const Counters&) const = default;
};

Counters CountersOf(const CUser& user) {
  return {user.ClientSendTraffic, user.ClientRecvTraffic, user.NonClientSendTraffic,
          user.NonClientRecvTraffic, user.TimeOnLine};
}

// gtest uses this to print `Counters` values in failure messages.
void PrintTo(const Counters& c, std::ostream* os) {
  *os << c.clientSent << " " << c.clientReceived << " " << c.serverSent << " "
      << c.serverReceived << " " << c.timeOnLine << " s";
}

class MachineAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    SetSystemTimeForTests(kStart);
    // `theEngine` is shared by every test, so users and machines left by an earlier test are
    // removed first.
    theEngine.m_UserDatabase.DeleteAll();
    pAlice_ = new CUser("alice", "", "", "");
    ASSERT_TRUE(theEngine.m_UserDatabase.Add(pAlice_));
    ASSERT_TRUE(theEngine.m_UserDatabase.Add(new CGroup("staff", "")));
  }
  void TearDown() override {
    // Machines go before users, so no record is left naming a user of this test.
    theEngine.DeleteAllMachines();
    theEngine.m_UserDatabase.DeleteAll();
    ClearSystemTimeForTests();
  }

  // A session of that address joined to its machine, whose sessions run as `user`.
  std::unique_ptr<CCountingSession> Join(const std::string& address, DWORD base,
                                         const std::string& user) {
    auto session = std::make_unique<CCountingSession>(address, base);
    EXPECT_TRUE(theEngine.FindOrCreateMachine(session.get()));
    // A second `Join` with the same address finds the existing record, so both sessions share it.
    theEngine.m_Machines.Lookup(address)->m_UserName = user;
    return session;
  }

  TestHome home_;
  CUser* pAlice_ = nullptr;
};

TEST_F(MachineAccountsTest, EndingSessionsAddsTheirTrafficAndTheRecordsEndAddsItsTime) {
  auto first = Join("10.0.0.5", 100, "alice");
  auto second = Join("10.0.0.5", 1000, "alice");

  first->Terminate(0);
  // The record is still there: no time yet.
  EXPECT_EQ(CountersOf(*pAlice_), (Counters{101, 102, 103, 104, 0}));

  SetSystemTimeForTests(kStart + 75);
  second->Terminate(0);  // the last session: the record goes
  EXPECT_EQ(theEngine.m_Machines.Lookup("10.0.0.5"), nullptr);
  // Totals are 101 + 1001 = 1102 up to 104 + 1004 = 1108, and the 75 s from `kStart` to the last
  // session's end.
  EXPECT_EQ(CountersOf(*pAlice_), (Counters{1102, 1104, 1106, 1108, 75}));
}

TEST_F(MachineAccountsTest, DeletingARecordAddsTheTrafficOfEverySessionAndItsTime) {
  auto first = Join("10.0.0.6", 10, "alice");
  auto second = Join("10.0.0.6", 20, "alice");
  SetSystemTimeForTests(kStart + 30);
  theEngine.RemoveMachine("10.0.0.6");
  // Removing the record with both sessions live adds 11 + 21 = 32 up to 14 + 24 = 38, and the 30 s
  // it lived.
  EXPECT_EQ(CountersOf(*pAlice_), (Counters{32, 34, 36, 38, 30}));
}

TEST_F(MachineAccountsTest, AGroupOrAMissingUserGetsNothing) {
  auto ofGroup = Join("10.0.0.7", 10, "staff");
  auto ofNobody = Join("10.0.0.8", 10, "nobody");
  // "ALICE" adds nothing to "alice", so the name match is case-sensitive.
  auto ofCapitals = Join("10.0.0.9", 10, "ALICE");
  SetSystemTimeForTests(kStart + 30);
  ofGroup->Terminate(0);
  ofNobody->Terminate(0);
  ofCapitals->Terminate(0);
  // Every record is removed even when nobody is credited.
  EXPECT_EQ(theEngine.m_Machines.GetCount(), 0u);
  EXPECT_EQ(CountersOf(*pAlice_), (Counters{0, 0, 0, 0, 0}));
}

}  // namespace
