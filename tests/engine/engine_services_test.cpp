/*
 * Tests the engine services that work on the shared theEngine object: login by plain password or
 * challenge digest, deleting users and groups along with what refers to them, sending
 * notifications to admin consoles, the DHCP lease indexes and their expiry, machine records that
 * take a user from a lease name, an assumption or a location, host resolution through the DNS
 * cache, ICMP echo through injected functions, and the consumer options record. Before each test
 * the fixture fixes the system time at kNow and fills the user database with two users and a
 * group. After each test it empties the engine's consoles, machines, users, leases, assumptions
 * and locations, because theEngine outlives single tests. Sessions and consoles are test doubles
 * that record how they ended and what they were sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "access/access_classes.h"
#include "access/group.h"
#include "access/location.h"
#include "access/user.h"
#include "engine/admin_console.h"
#include "engine/consumer_adv_opt.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket_exception.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "platform/host_table_for_tests.h"
#include "platform/system_time.h"
#include "platform/tick_for_tests.h"
#include "support/test_home.h"

namespace {

// A fixed system time in seconds. Every lease start, expiry and age below is an offset from it.
constexpr double kNow = 1709640000.0;

// Whether the subkey of the product key exists.
bool KeyExists(const std::string& subkey) {
  // The root opened here is the product key chosen by SetRegistryRoot in SetUp.
  HKEY root = RegOpenRootKey();
  const bool exists = RegKeyExists(root, subkey.c_str()) != 0;
  RegCloseKey(root);
  return exists;
}

// A session that records how it was ended.
class CRecordingSession : public CSession {
 public:
  // The client address is what FindOrCreateMachine uses to find or create the machine record.
  explicit CRecordingSession(const std::string& address) { m_ClientAddress = address; }
  void OnEnd(DWORD reason) override {
    // The reason is stored before the base handling. A session that never ended keeps 0, which
    // tests compare against.
    m_endReason = reason;
    CSession::OnEnd(reason);
  }
  DWORD m_endReason = 0;
};

// A console that records what it is sent; one that fails throws on every post.
class CFakeConsole : public CObject, public IAdminConsole {
 public:
  explicit CFakeConsole(std::string address = "192.168.0.9", bool fails = false)
      : m_address(std::move(address)), m_fails(fails) {}
  void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                   const std::string& text3) override {
    // A failing console throws on every post, so the engine's walk must survive an exception from
    // one entry.
    if (m_fails) throw std::runtime_error("console gone");
    m_messages.emplace_back(code, text1, text2, text3);
  }
  void PostMessageWithRecord(WORD code, const std::string& text1, const std::string& text2,
                             const std::string& text3, const ConsoleRecord& record) override {
    PostMessage(code, text1, text2, text3);
    // The record is stored under the index of the message just appended. For example, the fifth
    // message posted gets key 4, so m_records keys always match m_messages positions.
    m_records[m_messages.size() - 1] = record;
  }
  // This address is what NotifyAdminSessionsOnMachine compares against when it picks consoles.
  std::string GetConsoleMachineAddress() override { return m_address; }

  using Message = std::tuple<WORD, std::string, std::string, std::string>;
  std::vector<Message> m_messages;
  std::map<size_t, ConsoleRecord> m_records;  // by the index of the message they came with

 private:
  std::string m_address;
  bool m_fails;
};

class EngineServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    SetSystemTimeForTests(kNow);
    // theEngine persists across tests, so the database is emptied before the three fixed entries
    // are added.
    theEngine.m_UserDatabase.DeleteAll();
    // MD5("abc") is a published test vector: the challenge "a" with the password "bc".
    ASSERT_TRUE(theEngine.m_UserDatabase.Add(new CUser("alice", "", "bc", "")));
    // Each Add must succeed. "staff" is a group, which the delete and authenticate tests use to
    // check that users and groups are kept apart.
    ASSERT_TRUE(theEngine.m_UserDatabase.Add(new CUser("bob", "", "pw", "")));
    ASSERT_TRUE(theEngine.m_UserDatabase.Add(new CGroup("staff", "")));
  }
  void TearDown() override {
    theEngine.m_Consoles.m_AdminSessions.RemoveAll();
    theEngine.DeleteAllMachines();
    theEngine.m_UserDatabase.DeleteAll();
    theEngine.DeleteAllLeases();
    theEngine.m_DHCPAssumptions.RemoveAll();
    theEngine.m_Locations.DeleteAll();
    // The ICMP library is marked unloaded and its functions cleared, so the next Ping without
    // set-up finds no library.
    theEngine.m_bIcmpLoaded = FALSE;
    theEngine.m_Icmp = IcmpLibrary{};
    ClearSystemTimeForTests();
  }

  // A session joined to the record of its address.
  std::unique_ptr<CRecordingSession> Join(const std::string& address) {
    auto session = std::make_unique<CRecordingSession>(address);
    // The test owns the session; the engine's record is keyed by the address, and a second Join of
    // the same address reuses it.
    EXPECT_TRUE(theEngine.FindOrCreateMachine(session.get()));
    return session;
  }

  CMachine* MachineOf(const std::string& address) { return theEngine.m_Machines.Lookup(address); }

  void AddLocation(const std::string& user) {
    auto* pLocation = new CLocation;  // an empty pattern matches every address
    pLocation->Username = user;
    // The location array is shared with the engine, so it is locked while the entry is added.
    CLockGuard<CLocationArray> guard(theEngine.m_Locations);
    theEngine.m_Locations.Add(pLocation);
  }

  std::vector<std::string> LocationUsers() {
    std::vector<std::string> users;
    CLockGuard<CLocationArray> guard(theEngine.m_Locations);
    // Null slots in the array are skipped instead of read.
    for (CObject* pObject : theEngine.m_Locations) {
      if (pObject != nullptr) users.push_back(static_cast<CLocation*>(pObject)->Username);
    }
    return users;
  }

  TestHome home_;
};

// --- AuthenticateUser ---------------------------------------------------------------------------

constexpr char kDigestUpper[] = "900150983CD24FB0D6963F7D28E17F72";  // MD5("abc")
// The same digest in lower case must be rejected, because the comparison is made against the
// upper-case form.
constexpr char kDigestLower[] = "900150983cd24fb0d6963f7d28e17f72";

// One row of the authentication table. It gives the required level, plain (FALSE) or digest
// (TRUE), the credentials and challenge, and the expected outcome. States seen in the rows: 0
// after any failure, 1 after a plain login, 2 after a digest.
struct AuthCase {
  const char* what;
  DWORD requiredLevel;
  BOOL useChallenge;
  const char* user;
  const char* text;
  const char* challenge;
  DWORD priorState;  // of the machine; 1 and 2 run as "bob"
  BOOL accepted;
  const char* machineUser;  // afterwards; the session shows the same user and level
  DWORD machineState;
};

// Example: "plain on a digest machine keeps it" starts with bob at state 2. The plain login
// succeeds, but bob and 2 stay, because a plain login does not replace a digest one. A digest
// login does replace an assumed bob at state 1.
const AuthCase kAuthCases[] = {
    {"plain, level 0, guest machine", 0, FALSE, "alice", "bc", "", 0, TRUE, "alice", 1},
    {"plain, level 1, guest machine", 1, FALSE, "alice", "bc", "", 0, TRUE, "alice", 1},
    {"plain never meets level 2", 2, FALSE, "alice", "bc", "", 0, FALSE, "Guest", 0},
    {"plain on an assumed machine keeps it", 1, FALSE, "alice", "bc", "", 1, TRUE, "bob", 1},
    {"plain on a digest machine keeps it", 0, FALSE, "alice", "bc", "", 2, TRUE, "bob", 2},
    {"plain password compares with case", 0, FALSE, "alice", "BC", "", 0, FALSE, "Guest", 0},
    {"plain password is not a prefix", 0, FALSE, "alice", "b", "", 0, FALSE, "Guest", 0},
    {"plain, unknown user", 0, FALSE, "carol", "bc", "", 0, FALSE, "Guest", 0},
    {"plain, group name", 0, FALSE, "staff", "", "", 0, FALSE, "Guest", 0},
    {"digest, level 2, guest machine", 2, TRUE, "alice", kDigestUpper, "a", 0, TRUE, "alice", 2},
    {"digest takes over an assumed machine", 1, TRUE, "alice", kDigestUpper, "a", 1, TRUE,
     "alice", 2},
    {"digest on a digest machine", 0, TRUE, "alice", kDigestUpper, "a", 2, TRUE, "alice", 2},
    {"digest in lower case fails", 2, TRUE, "alice", kDigestLower, "a", 0, FALSE, "Guest", 0},
    {"digest of another challenge", 2, TRUE, "alice", kDigestUpper, "x", 0, FALSE, "Guest", 0},
    {"digest with no challenge", 2, TRUE, "alice", kDigestUpper, "", 0, FALSE, "Guest", 0},
    {"digest, the password itself", 2, TRUE, "alice", "bc", "a", 0, FALSE, "Guest", 0},
    {"digest, unknown user", 2, TRUE, "carol", kDigestUpper, "a", 0, FALSE, "Guest", 0},
    {"digest, group name", 2, TRUE, "staff", kDigestUpper, "a", 0, FALSE, "Guest", 0},
};

TEST_F(EngineServicesTest, AuthenticateUserTable) {
  for (const AuthCase& c : kAuthCases) {
    SCOPED_TRACE(c.what);
    auto session = Join("10.1.1.1");
    CMachine* pMachine = MachineOf("10.1.1.1");
    ASSERT_NE(pMachine, nullptr);
    // A prior state is set up by giving both the machine and the session bob at that state.
    if (c.priorState != 0) {
      pMachine->m_UserName = "bob";
      pMachine->m_LoginState = c.priorState;
      session->m_UserName = "bob";
      session->m_AuthLevel = c.priorState;
    }
    session->m_RequiredLevel = c.requiredLevel;

    EXPECT_EQ(theEngine.AuthenticateUser(session.get(), c.user, c.text, c.challenge,
                                         c.useChallenge),
              c.accepted);
    // A rejected row leaves "Guest" and 0 on both, and every row must leave the machine and the
    // session in agreement.
    EXPECT_EQ(pMachine->m_UserName, c.machineUser);
    EXPECT_EQ(pMachine->m_LoginState, c.machineState);
    EXPECT_EQ(session->m_UserName, c.machineUser);
    EXPECT_EQ(session->m_AuthLevel, c.machineState);
    theEngine.DeleteAllMachines();
  }
}

// --- DeleteUser and DeleteGroup -----------------------------------------------------------------

TEST_F(EngineServicesTest, DeleteUserRemovesWhatAssumesItAndEndsItsMachines) {
  // Each user has an assumption and a location, so the test can see that only alice's are removed.
  theEngine.m_DHCPAssumptions.SetAt("PC1", "alice");
  theEngine.m_DHCPAssumptions.SetAt("PC2", "bob");
  AddLocation("bob");
  AddLocation("alice");
  auto a1 = Join("10.0.0.1");
  auto a2 = Join("10.0.0.2");
  auto b = Join("10.0.0.3");
  MachineOf("10.0.0.1")->m_UserName = "alice";
  MachineOf("10.0.0.2")->m_UserName = "alice";
  MachineOf("10.0.0.3")->m_UserName = "bob";
  // Adding a user wrote its key under UserDatabase, and DeleteUser must remove that key too.
  ASSERT_TRUE(KeyExists("UserDatabase\\alice"));

  theEngine.DeleteUser("alice");

  EXPECT_EQ(theEngine.FindUserOrGroup("alice", FALSE), nullptr);
  EXPECT_FALSE(KeyExists("UserDatabase\\alice"));
  std::string user;
  EXPECT_FALSE(theEngine.m_DHCPAssumptions.Lookup("PC1", user));
  EXPECT_TRUE(theEngine.m_DHCPAssumptions.Lookup("PC2", user));
  EXPECT_EQ(LocationUsers(), std::vector<std::string>{"bob"});
  // Both of her machines ended with their sessions; his runs on.
  EXPECT_EQ(MachineOf("10.0.0.1"), nullptr);
  EXPECT_EQ(MachineOf("10.0.0.2"), nullptr);
  // Each session of a deleted user's machine is ended with the reason 0xFFFFFFFF, while bob's
  // session keeps 0.
  EXPECT_EQ(a1->m_endReason, 0xFFFFFFFFu);
  EXPECT_EQ(a2->m_endReason, 0xFFFFFFFFu);
  EXPECT_NE(MachineOf("10.0.0.3"), nullptr);
  EXPECT_EQ(b->m_endReason, 0u);
}

TEST_F(EngineServicesTest, DeleteUserAndDeleteGroupTouchOnlyTheirKind) {
  theEngine.m_DHCPAssumptions.SetAt("PC1", "staff");
  theEngine.m_DHCPAssumptions.SetAt("PC2", "alice");
  AddLocation("staff");
  AddLocation("alice");

  theEngine.DeleteUser("staff");   // a group: nothing happens
  theEngine.DeleteGroup("alice");  // a user: nothing happens
  EXPECT_NE(theEngine.FindUserOrGroup("staff", TRUE), nullptr);
  EXPECT_NE(theEngine.FindUserOrGroup("alice", FALSE), nullptr);
  // Neither mismatched delete removed an assumption or a location.
  EXPECT_EQ(theEngine.m_DHCPAssumptions.GetCount(), 2u);
  EXPECT_EQ(LocationUsers().size(), 2u);

  // Deleting the group by its proper kind removes its assumption and location as well, and leaves
  // alice's alone.
  theEngine.DeleteGroup("staff");
  EXPECT_EQ(theEngine.FindUserOrGroup("staff", TRUE), nullptr);
  std::string user;
  EXPECT_FALSE(theEngine.m_DHCPAssumptions.Lookup("PC1", user));
  EXPECT_TRUE(theEngine.m_DHCPAssumptions.Lookup("PC2", user));
  EXPECT_EQ(LocationUsers(), std::vector<std::string>{"alice"});
}

// --- Console fan-out ----------------------------------------------------------------------------

TEST_F(EngineServicesTest, FailingConsoleDoesNotKeepTheNotificationFromTheOthers) {
  // The failing console sits between two working ones, so the last one shows whether the walk
  // carried on past the exception.
  CFakeConsole first, failing("192.168.0.9", true), last;
  CLockableObject notAConsole;
  theEngine.RegisterAdminSession(&first);
  theEngine.RegisterAdminSession(&failing);
  theEngine.RegisterAdminSession(&last);
  theEngine.RegisterAdminSession(&first);        // once only
  theEngine.RegisterAdminSession(&notAConsole);  // not a console: not registered
  {
    CLockGuard<CLockableList> guard(theEngine.m_Consoles.m_AdminSessions);
    // The null entry is added under the list's lock, as the engine's own walk takes it.
    theEngine.m_Consoles.m_AdminSessions.AddTail(nullptr);  // an empty entry is dropped by the walk
  }

  theEngine.NotifyMachineAdded("10.0.0.7");
  theEngine.NotifyMachineLoginChanged("10.0.0.7");

  const std::vector<CFakeConsole::Message> expected = {{71, "10.0.0.7", "", ""},
                                                       {72, "10.0.0.7", "", ""}};
  EXPECT_EQ(first.m_messages, expected);
  EXPECT_EQ(last.m_messages, expected);
  // The three distinct consoles remain, the failing one included. The duplicate and the
  // non-console were never added, and the null entry is gone.
  EXPECT_EQ(theEngine.m_Consoles.m_AdminSessions.GetCount(), 3u);

  theEngine.UnregisterAdminSession(&first);
  theEngine.ShowConsoleMessage("Title", "Text");
  // After unregistering, the first console gets no message 90 and keeps its two earlier messages.
  EXPECT_EQ(first.m_messages.size(), 2u);
  EXPECT_EQ(last.m_messages.back(), (CFakeConsole::Message{90, "Title", "Text", ""}));
}

TEST_F(EngineServicesTest, FixedNotificationsAndTheMachineFilter) {
  CFakeConsole here("192.168.0.9"), there("192.168.0.10");
  theEngine.RegisterAdminSession(&here);
  theEngine.RegisterAdminSession(&there);

  // Each of the two consoles receives every fixed notification below in the same order.
  auto session = Join("10.0.0.5");  // a new record: its login state (72), then 71
  auto again = Join("10.0.0.5");    // the same record: nothing
  theEngine.NotifySessionStarted(session.get());
  theEngine.NotifySessionChanged(again.get());
  theEngine.NotifyMachineRemoved("10.0.0.5", "12");
  theEngine.NotifySessionEnded("10.0.0.5", 7, "1 2 3 4");
  theEngine.NotifyDialerProfileStatus("Office", 3, "Connected");
  const std::vector<CFakeConsole::Message> expected = {
      {72, "10.0.0.5", "", ""},
      {71, "10.0.0.5", "", ""},
      {74, "10.0.0.5", std::to_string(session->m_SessionId), ""},
      {75, "10.0.0.5", std::to_string(again->m_SessionId), ""},
      {73, "10.0.0.5", "12", ""},
      {76, "10.0.0.5", "7", "1 2 3 4"},
      {63, "Office", "3", "Connected"}};
  EXPECT_EQ(here.m_messages, expected);
  // The start and the change carry the session's record as it was then, one copy for every
  // console; nothing else carries one.
  auto plainForm = [](CSession& s) {
    std::vector<BYTE> bytes;
    CArchive ar = CArchive::ForStoring(bytes);
    s.Serialize(ar);
    return bytes;
  };
  ASSERT_EQ(here.m_records.size(), 2u);
  // Indexes 2 and 3 are messages 74 and 75, the session start and change; only these two carry a
  // record.
  ASSERT_TRUE(here.m_records[2] && here.m_records[3]);
  EXPECT_EQ(*here.m_records[2], plainForm(*session));
  EXPECT_EQ(*here.m_records[3], plainForm(*again));
  EXPECT_EQ(here.m_records, there.m_records);
  session->SetDescription("changed since");
  // The record is a copy taken when the message was sent, so a later change to the session no
  // longer matches it.
  EXPECT_NE(*here.m_records[2], plainForm(*session));

  theEngine.NotifyAdminSessionsOnMachine("192.168.0.10", 91, "a", "b", "c");
  EXPECT_EQ(here.m_messages.size(), expected.size());
  EXPECT_EQ(there.m_messages.back(), (CFakeConsole::Message{91, "a", "b", "c"}));
}

// --- DHCP lease indexes -------------------------------------------------------------------------

CDHCPLease* NewLease(const std::string& address, const std::string& name, const std::string& mac,
                     DWORD duration, DWORD status) {
  // Every lease in these tests uses scope 1.
  return new CDHCPLease(address, 1, name, mac, duration, status);
}

TEST_F(EngineServicesTest, LeaseIndexesIgnoreCaseAndKeepSharedKeys) {
  CDHCPLease* pFirst = NewLease("10.0.0.1", "pc", "AA-BB-CC-00-00-01", 3600, LEASESTATUS_BOUND);
  CDHCPLease* pSecond = NewLease("10.0.0.2", "PC", "AA-BB-CC-00-00-02", 3600, LEASESTATUS_BOUND);
  CDHCPLease* pNameless = NewLease("10.0.0.3", "", "AA-BB-CC-00-00-03", 3600, LEASESTATUS_BOUND);
  theEngine.Leases().AddLease(pFirst);
  theEngine.Leases().AddLease(pSecond);
  theEngine.Leases().AddLease(pNameless);

  // Names that differ only in case share one key: the later lease holds it.
  EXPECT_EQ(theEngine.m_Leases.m_LeasesByName.GetCount(), 1u);
  EXPECT_EQ(theEngine.Leases().FindLease("Pc", ""), pSecond);
  // A MAC text in lower case finds the lease entered in upper case; the name goes first.
  EXPECT_EQ(theEngine.Leases().FindLease("", "aa-bb-cc-00-00-03"), pNameless);
  // When both are given, the name is looked up first. "PC" finds pSecond even though the MAC text
  // belongs to pNameless.
  EXPECT_EQ(theEngine.Leases().FindLease("PC", "aa-bb-cc-00-00-03"), pSecond);
  EXPECT_EQ(theEngine.Leases().FindLease("other", "aa-bb-cc-00-00-01"), pFirst);
  EXPECT_EQ(theEngine.Leases().FindLeaseByAddress("10.0.0.3"), pNameless);

  // Deleting the first lease leaves the second one's name entry alone.
  pFirst->SaveToRegistry(CDHCPLease::RegistryKey("10.0.0.1"));
  theEngine.Leases().DeleteLease("10.0.0.1");
  EXPECT_FALSE(KeyExists("DHCP\\Leases\\10.0.0.1"));
  EXPECT_EQ(theEngine.Leases().FindLeaseByAddress("10.0.0.1"), nullptr);
  // The deleted lease leaves the MAC index as well. The name "pc", which pFirst shared, still
  // finds pSecond.
  EXPECT_EQ(theEngine.Leases().FindLease("", "AA-BB-CC-00-00-01"), nullptr);
  EXPECT_EQ(theEngine.Leases().FindLease("pc", ""), pSecond);

  theEngine.Leases().RenameLease(pSecond, "Laptop");
  EXPECT_EQ(pSecond->ComputerName, "Laptop");
  EXPECT_EQ(theEngine.Leases().FindLease("LAPTOP", ""), pSecond);
  EXPECT_EQ(theEngine.Leases().FindLease("pc", ""), nullptr);
  theEngine.Leases().RenameLease(pSecond, "");
  // Renaming to an empty name removes pSecond's name entry. pNameless never had one, so the name
  // index is now empty.
  EXPECT_TRUE(theEngine.m_Leases.m_LeasesByName.IsEmpty());
}

TEST_F(EngineServicesTest, LeaseIndexesDropStaleEntriesAndReplacedLeases) {
  CDHCPLease* pOld = NewLease("10.0.0.1", "OLD", "AA", 3600, LEASESTATUS_BOUND);
  theEngine.Leases().AddLease(pOld);
  // A new lease for the same address: the old one goes from every index.
  CDHCPLease* pNew = NewLease("10.0.0.1", "NEW", "BB", 3600, LEASESTATUS_OFFERED);
  // Same address, different name and MAC: after this add, neither the old name nor the old MAC
  // finds anything.
  theEngine.Leases().AddLease(pNew);
  EXPECT_EQ(theEngine.Leases().FindLease("OLD", "AA"), nullptr);
  EXPECT_EQ(theEngine.Leases().FindLease("NEW", ""), pNew);

  // An entry that designates no lease is dropped when found, and the MAC is not asked.
  CLockableObject notALease;
  {
    CLockGuard<CLockableMap> guard(theEngine.m_Leases.m_LeasesByName);
    // This entry points at an object that is not a lease.
    theEngine.m_Leases.m_LeasesByName.SetAt("STALE", &notALease);
  }
  // The bad entry is found, dropped, and null is returned without trying the MAC "BB", even though
  // pNew holds it.
  EXPECT_EQ(theEngine.Leases().FindLease("stale", "BB"), nullptr);
  EXPECT_EQ(theEngine.m_Leases.m_LeasesByName.GetCount(), 1u);
  // The second lookup no longer finds "STALE" by name, so it falls to the MAC and returns pNew.
  EXPECT_EQ(theEngine.Leases().FindLease("stale", "BB"), pNew);
}

TEST_F(EngineServicesTest, LeasedAddressesComeAscendingFromTheRangeOnly) {
  theEngine.Leases().AddLease(NewLease("10.0.0.9", "B", "", 3600, LEASESTATUS_BOUND));
  theEngine.Leases().AddLease(NewLease("10.0.0.3", "A", "", 3600, LEASESTATUS_RELEASED));
  theEngine.Leases().AddLease(NewLease("10.0.0.30", "C", "", 3600, LEASESTATUS_BOUND));  // past the end
  theEngine.Leases().AddLease(NewLease("10.0.0.05", "D", "", 3600, LEASESTATUS_BOUND));  // not its text
  std::vector<DHCPLeasedAddress> leased;
  theEngine.Leases().GetLeasedAddresses(ParseDottedAddress("10.0.0.1"), ParseDottedAddress("10.0.0.20"),
                               leased);
  ASSERT_EQ(leased.size(), 2u);
  EXPECT_EQ(leased[0].Address, ParseDottedAddress("10.0.0.3"));
  // A released lease is reported as expired; a bound lease still within its hour is not, with an
  // age of 0.
  EXPECT_TRUE(leased[0].Expired);
  EXPECT_EQ(leased[1].Address, ParseDottedAddress("10.0.0.9"));
  EXPECT_FALSE(leased[1].Expired);
  EXPECT_EQ(leased[1].AgeSinceEnd, 0u);
}

TEST_F(EngineServicesTest, ExpireLeasesLapsesOffersAndReleasesBoundLeases) {
  struct Row {
    const char* address;
    DWORD status;
    DWORD duration;
    DWORD expectedStatus;
    bool keyKept;
  };
  // An hour later, the 60-second offer lapses and keeps its key, while the 60-second bound lease
  // is released and its key removed. The others are unchanged: longer leases, a reserved one that
  // never expires, and those already lapsed or released.
  const Row rows[] = {
      {"10.0.0.1", LEASESTATUS_OFFERED, 60, LEASESTATUS_LAPSED, true},
      {"10.0.0.2", LEASESTATUS_BOUND, 60, LEASESTATUS_RELEASED, false},
      {"10.0.0.3", LEASESTATUS_BOUND, 7200, LEASESTATUS_BOUND, true},
      {"10.0.0.4", LEASESTATUS_OFFERED, 7200, LEASESTATUS_OFFERED, true},
      {"10.0.0.5", LEASESTATUS_RESERVED, kLeaseNeverExpires, LEASESTATUS_RESERVED, true},
      {"10.0.0.6", LEASESTATUS_LAPSED, 60, LEASESTATUS_LAPSED, true},
      {"10.0.0.7", LEASESTATUS_RELEASED, 1, LEASESTATUS_RELEASED, true},
  };
  for (const Row& row : rows) {
    CDHCPLease* pLease = NewLease(row.address, "", "", row.duration, row.status);
    // Each lease is saved so the test can see which keys expiry removes.
    pLease->SaveToRegistry(CDHCPLease::RegistryKey(row.address));
    theEngine.Leases().AddLease(pLease);
  }
  SetSystemTimeForTests(kNow + 3600);  // an hour later

  theEngine.ExpireLeases();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    CDHCPLease* pLease = theEngine.Leases().FindLeaseByAddress(row.address);
    ASSERT_NE(pLease, nullptr);
    EXPECT_EQ(pLease->ClientStatus, row.expectedStatus);
    EXPECT_EQ(KeyExists(CDHCPLease::RegistryKey(row.address)), row.keyKept);
  }
}

TEST_F(EngineServicesTest, TimerExpiresLeasesOnTheFirstTickAndEveryThirtieth) {
  CKorvaneEngine engine;
  // OnTimer is called below with this same id, 7.
  engine.m_nTimerID = 7;
  auto offerExpiringBy = [&](double when) {
    // The lease is added 61 seconds before `when` and lasts 60, so at `when` it is one second past
    // its end.
    SetSystemTimeForTests(when - 61);
    engine.Leases().AddLease(NewLease("10.0.0.1", "", "", 60, LEASESTATUS_OFFERED));
    SetSystemTimeForTests(when);
  };
  const DWORD real = GetTickCount();
  std::vector<int> sweptOn;
  offerExpiringBy(kNow);
  for (int tick = 1; tick <= 31; ++tick) {
    // This offset makes GetTickCount report about tick × 1500 ms on each step.
    SetTickCountOffsetForTests(static_cast<DWORD>(tick) * 1500 - real);
    engine.OnTimer(7, 0);
    ASSERT_EQ(engine.m_nTickCount, tick);
    // The lease lapses only when a tick runs the sweep; it is then offered again so the next sweep
    // can be seen.
    if (engine.Leases().FindLeaseByAddress("10.0.0.1")->ClientStatus == LEASESTATUS_LAPSED) {
      sweptOn.push_back(tick);
      offerExpiringBy(kNow);
    }
  }
  SetTickCountOffsetForTests(0);
  // The sweep runs on the first tick and next on the thirty-first, thirty ticks later.
  EXPECT_EQ(sweptOn, (std::vector<int>{1, 31}));
}

TEST_F(EngineServicesTest, LeaseRegistryFormRoundTrips) {
  CDHCPLease lease("10.0.0.9", 4, "PC9", "AA-BB", 3600, LEASESTATUS_BOUND);
  lease.SaveToRegistry(CDHCPLease::RegistryKey("10.0.0.9"));
  // SaveToRegistry stamps the lease with the current system time, kNow.
  EXPECT_EQ(RegGetInt("DHCP\\Leases\\10.0.0.9", "TimeStamp", 0), static_cast<DWORD>(kNow));
  CDHCPLease loaded;
  loaded.LoadFromRegistry(CDHCPLease::RegistryKey("10.0.0.9"));
  EXPECT_EQ(loaded.IPAddress, "10.0.0.9");
  EXPECT_EQ(loaded.MACAddress, "AA-BB");
  EXPECT_EQ(loaded.ComputerName, "PC9");
  EXPECT_EQ(loaded.ClientStatus, static_cast<DWORD>(LEASESTATUS_BOUND));
  EXPECT_EQ(loaded.ScopeID, 4u);
  EXPECT_EQ(loaded.TimeStamp, static_cast<DWORD>(kNow));
  EXPECT_EQ(loaded.LeaseDuration, 3600u);

  CDHCPLease missing;
  // Loading from a key that does not exist leaves the defaults: an empty address and a time stamp
  // of 0.
  missing.LoadFromRegistry(CDHCPLease::RegistryKey("10.0.0.10"));
  EXPECT_EQ(missing.IPAddress, "");
  EXPECT_EQ(missing.TimeStamp, 0u);
}

// --- Machines named by their leases -------------------------------------------------------------

TEST_F(EngineServicesTest, LeasedMachineTakesTheAssumptionOfItsComputerName) {
  theEngine.Leases().AddLease(NewLease("10.0.0.5", "PC5", "AA-BB-CC-DD-EE-05", 3600, LEASESTATUS_BOUND));
  theEngine.m_DHCPAssumptions.SetAt("PC5", "carol");
  AddLocation("bob");

  // The lease names the machine PC5, and PC5's assumption, carol, wins over bob's location.
  auto session = Join("10.0.0.5");
  CMachine* pMachine = MachineOf("10.0.0.5");
  EXPECT_EQ(pMachine->m_UserName, "carol");
  // Login state 1 and m_DHCPClient 1 mark a user taken from a leased name.
  EXPECT_EQ(pMachine->m_LoginState, 1u);
  EXPECT_EQ(pMachine->m_DHCPClient, 1u);
  EXPECT_EQ(pMachine->m_ComputerName, "PC5");
  EXPECT_EQ(pMachine->m_MACAddress, "AA-BB-CC-DD-EE-05");
  EXPECT_EQ(session->m_UserName, "carol");
}

TEST_F(EngineServicesTest, MachineAssumptionsFallBackToLocations) {
  struct Row {
    const char* what;
    DWORD leaseStatus;
    double leaseStart;  // an hour-long lease started then
    const char* assumption;
    const char* user;
    DWORD state;
    DWORD dhcpClient;
  };
  // The first row's lease started two hours ago and lasted one, so it is ignored: the location's
  // user applies and m_DHCPClient stays 0. An assumption of exactly "Guest" gives state 0, while
  // "GUEST" counts as a user with state 1.
  const Row rows[] = {
      {"expired lease: the location's user", LEASESTATUS_BOUND, kNow - 7200, "carol", "bob", 1, 0},
      {"name without assumption: location", LEASESTATUS_BOUND, kNow, nullptr, "bob", 1, 1},
      {"assumption of Guest", LEASESTATUS_BOUND, kNow, "Guest", "Guest", 0, 1},
      {"assumption of GUEST", LEASESTATUS_BOUND, kNow, "GUEST", "GUEST", 1, 1},
  };
  AddLocation("bob");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The clock is set to the lease's start while adding, so its time stamp is that start.
    SetSystemTimeForTests(row.leaseStart);
    // Each row adds at the same address, replacing the previous row's lease.
    theEngine.Leases().AddLease(NewLease("10.0.0.5", "PC5", "AA", 3600, row.leaseStatus));
    SetSystemTimeForTests(kNow);
    theEngine.m_DHCPAssumptions.RemoveAll();
    if (row.assumption != nullptr) theEngine.m_DHCPAssumptions.SetAt("PC5", row.assumption);

    auto session = Join("10.0.0.5");
    CMachine* pMachine = MachineOf("10.0.0.5");
    EXPECT_EQ(pMachine->m_UserName, row.user);
    EXPECT_EQ(pMachine->m_LoginState, row.state);
    EXPECT_EQ(pMachine->m_DHCPClient, row.dhcpClient);
    theEngine.DeleteAllMachines();
  }
}

// --- Name resolution ----------------------------------------------------------------------------

TEST_F(EngineServicesTest, ResolvesDottedAddressesAndLocalhost) {
  EXPECT_EQ(theEngine.ResolveHost("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(theEngine.ResolveHostOrThrow("192.168.1.20"), 0xC0A80114u);
  EXPECT_EQ(theEngine.ResolveHost("localhost"), 0x7F000001u);
  EXPECT_EQ(theEngine.ResolveHostOrThrow("localhost"), 0x7F000001u);
  EXPECT_EQ(CKorvaneEngine::ResolveHostForSockets("127.0.0.1"), 0x7F000001u);
}

TEST_F(EngineServicesTest, NameLookupsGoThroughTheDNSCache) {
  SetHostTableForTests({{"www.office.lan", 0x0A010203}});
  // The first lookup of a name goes to the resolver and its answer is kept in the cache.
  EXPECT_EQ(theEngine.ResolveHost("www.office.lan"), 0x0A010203u);
  DWORD cached = 0;
  ASSERT_TRUE(theEngine.m_DNSCache.AddressOf("www.office.lan", cached)) << "the lookup is kept";
  SetHostTableForTests({});  // the resolver knows nothing now
  // With the resolver emptied, the cached answer still serves both resolve calls.
  EXPECT_EQ(theEngine.ResolveHost("www.office.lan"), 0x0A010203u);
  EXPECT_EQ(theEngine.ResolveHostOrThrow("www.office.lan"), 0x0A010203u);
  // A dotted address is not cached; a name that the cache holds wins over the resolver.
  EXPECT_EQ(theEngine.ResolveHost("10.0.0.7"), 0x0A000007u);
  std::string name;
  EXPECT_FALSE(theEngine.m_DNSCache.NameOf(0x0A000007, name));
  ClearHostTableForTests();
  // Purging at a tick two lifetimes ahead empties the cache, so no entry reaches a later test.
  theEngine.m_DNSCache.PurgeAt(GetTickCount() + 2 * CDNSCacheEntry::kLifetimeMs);
}

// --- ICMP echo ----------------------------------------------------------------------------------

struct EchoCall {
  int creates = 0, closes = 0;
  DWORD destination = 0, timeout = 0;
  // The size and TOS start at values the test never expects, so the checks show that IcmpSendEcho
  // really set them.
  WORD size = 0xFFFF;
  BYTE ttl = 0, tos = 0xFF;
  DWORD status = kIcmpStatusSuccess;
  DWORD replies = 1;
} g_echo;

// A distinct non-null handle; the fakes only count calls and never read through it.
IcmpHandleObject* FakeHandle() { return reinterpret_cast<IcmpHandleObject*>(&g_echo); }

TEST_F(EngineServicesTest, PingSendsOneEchoWithTtlSixAndTwoSecondWait) {
  // With no library loaded, Ping returns false at once.
  EXPECT_FALSE(theEngine.Ping(0x7F000001));  // no library: no

  g_echo = EchoCall{};
  theEngine.m_Icmp.IcmpCreateFile = [] { ++g_echo.creates; return FakeHandle(); };
  theEngine.m_Icmp.IcmpCloseHandle = [](ICMP_HANDLE) { ++g_echo.closes; return TRUE; };
  theEngine.m_Icmp.IcmpSendEcho = [](ICMP_HANDLE, DWORD destination, const void*, WORD size,
                                     const IcmpEchoOptions* options, void* reply, DWORD,
                                     DWORD timeout) -> DWORD {
    g_echo.destination = destination;
    g_echo.size = size;
    g_echo.ttl = options->Ttl;
    g_echo.tos = options->Tos;
    g_echo.timeout = timeout;
    // The fake writes the chosen status into the reply and returns the chosen reply count.
    static_cast<IcmpEchoReply*>(reply)->Status = g_echo.status;
    return g_echo.replies;
  };
  theEngine.m_bIcmpLoaded = TRUE;

  EXPECT_TRUE(theEngine.Ping(0x0A000102));
  EXPECT_EQ(g_echo.destination, IcmpAddressFromHostOrder(0x0A000102));
  EXPECT_EQ(g_echo.size, 0);
  EXPECT_EQ(g_echo.ttl, 6);
  EXPECT_EQ(g_echo.tos, 0);
  EXPECT_EQ(g_echo.timeout, 2000u);
  EXPECT_EQ(g_echo.creates, 1);
  EXPECT_EQ(g_echo.closes, 1);

  g_echo.status = kIcmpStatusTimedOut;  // an answer that is not an echo reply
  EXPECT_FALSE(theEngine.Ping(0x0A000102));
  g_echo.status = kIcmpStatusSuccess;
  g_echo.replies = 0;
  EXPECT_FALSE(theEngine.Ping(0x0A000102));
  // Every Ping that created a handle also closed it, the two failing ones included: three closes
  // in all.
  EXPECT_EQ(g_echo.closes, 3);
}

TEST_F(EngineServicesTest, PingOfTheLoopbackAddressIsAnswered) {
  theEngine.LoadIcmp();
  // Real ICMP may be unavailable to the test process, in which case LoadIcmp leaves the flag false
  // and the test is skipped.
  if (!theEngine.m_bIcmpLoaded) GTEST_SKIP() << "this process may open no ICMP socket";
  EXPECT_TRUE(theEngine.Ping(0x7F000001));
}

// --- Consumer options ---------------------------------------------------------------------------

TEST(ConsumerAdvOptTest, WritesThreeFlagsAndNotWRP) {
  CConsumerAdvOpt options;
  EXPECT_EQ(options.EnableDebugLogging, 0u);
  EXPECT_EQ(options.EnableDHCP, 1u);
  EXPECT_EQ(options.EnableDNS, 1u);
  EXPECT_EQ(options.EnableWRP, 1u);
  options.EnableDebugLogging = 2;
  options.EnableDHCP = 0;
  options.EnableWRP = 0;

  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    options.Serialize(ar);
  }
  // The record holds three 4-byte little-endian values: debug logging 2, DHCP 0 and DNS 1. WRP is
  // not part of it.
  EXPECT_EQ(bytes, (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

  CConsumerAdvOpt loaded;
  CArchive ar = CArchive::ForLoading(bytes);
  loaded.Serialize(ar);
  EXPECT_EQ(loaded.EnableDebugLogging, 2u);
  EXPECT_EQ(loaded.EnableDHCP, 0u);
  EXPECT_EQ(loaded.EnableDNS, 1u);
  // WRP is not read back, so the loaded object keeps its default of 1.
  EXPECT_EQ(loaded.EnableWRP, 1u);  // not part of the record
}

}  // namespace

namespace {

// A session with fixed traffic counts: sent to the client, received from it, sent to the
// server, received from it.
class CTrafficSession : public CRecordingSession {
 public:
  using CRecordingSession::CRecordingSession;
  // The four fixed counts make the end message's last field exactly "11 22 33 44".
  DWORD GetClientBytesSent() override { return 11; }
  DWORD GetClientBytesReceived() override { return 22; }
  DWORD GetServerBytesSent() override { return 33; }
  DWORD GetServerBytesReceived() override { return 44; }
};

// The consoles hear of a machine's life: added (71), login state (72), each session's end with
// its four counts (76), and the record's removal with its seconds on line (73).
TEST_F(EngineServicesTest, ConsolesHearOfMachinesAndSessionsEnding) {
  CFakeConsole console;
  theEngine.RegisterAdminSession(&console);
  auto session = std::make_unique<CTrafficSession>("10.1.2.3");
  ASSERT_TRUE(theEngine.FindOrCreateMachine(session.get()));
  const DWORD id = session->m_SessionId;
  // The clock moves 42 seconds after the record was made, so its removal reports 42 seconds on
  // line.
  SetSystemTimeForTests(kNow + 42);
  // Ending the only session sends message 76 with the counts and then removes the machine record,
  // which sends message 73.
  session->Terminate(0);

  using M = CFakeConsole::Message;
  const std::vector<M> expected = {
      M{72, "10.1.2.3", "", ""},
      M{71, "10.1.2.3", "", ""},
      M{76, "10.1.2.3", std::to_string(id), "11 22 33 44"},
      M{73, "10.1.2.3", "42", ""},
  };
  EXPECT_EQ(console.m_messages, expected);
  theEngine.UnregisterAdminSession(&console);
}

}  // namespace
