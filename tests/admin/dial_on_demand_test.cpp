/*
 * Tests CheckDialFirst, the dialer's check before a session goes out, against scripted phonebook
 * entries, a counting RAS library and a fake clock. The fixture rebuilds the accounts, three
 * entries (Primary, Backup, Other) and a dialer whose profiles all auto-connect with one retry.
 * Forbid empties a profile's recipients, and Check turns a thrown R4SocketException into its text.
 * The table test rebuilds the fixture for each row, then compares what was raised, which profiles
 * the engine dialled and whether an expected Debug line reached the dialer log. A second test
 * drives EnsureOnlineThrough and checks the session's suspension flags.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "access/group_member_database.h"
#include "admin/dialer.h"
#include "admin/dialer_test_support.h"
#include "framework/session.h"
#include "net/r4_socket_exception.h"
#include "support/test_home.h"

namespace {

// Expected both when every profile is forbidden and when the named primary can't be found; it is
// compared whole, so it must match the dialer's wording exactly.
const char kNoAccess[] =
    "You do not have any access to any active dialers. Contact your system administrator";
// Raised when the one profile tried fails; the row where a failed primary falls back to a
// connecting secondary raises nothing.
const char kFailed[] = "Korvane Dialer failed connection";

class DialOnDemandTest : public ::testing::Test {
 public:
  // Runs once from the framework and again for every table row, so each step must give the same
  // state when repeated: accounts are deleted before the built-ins are recreated, and entries are
  // removed before they are scripted afresh.
  void SetUp() override {
    // The log manager is shared by the process and may still be running from an earlier test or
    // row.
    if (!FakeEngine().m_LogManager.IsRunning()) FakeEngine().m_LogManager.Start();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    InstallDialupForTests();
    // Removing first drops whatever an earlier row scripted, such as a LineError; an empty script
    // then dials successfully, as the row 'the primary connects' shows.
    for (const char* entry : {"Primary", "Backup", "Other"}) RemoveEntryForTests(entry);
    ScriptEntryForTests("Primary", {});
    ScriptEntryForTests("Backup", {});
    ScriptEntryForTests("Other", {});
    dialer.SetClockForTests(&clock);
    // Logging must be on before OpenLog, because rows with mustLog search the log written under
    // the test home for Debug lines.
    dialer.LogOptions = 3;
    dialer.OpenLog();
    dialer.SetRasLibraryForTests(CountingRas::Library());
    dialer.RefreshPhonebookEntries();
    // Baseline: dial on demand on, secondary off, no local sites, Primary and Backup as primary
    // and secondary; each row changes only what it tests.
    dialer.EnablePrimary = 1;
    dialer.EnableSecondary = 0;
    dialer.LocalSites.clear();
    dialer.Primary = "Primary";
    dialer.Secondary = "Backup";
    // The 'no profile enabled' row clears AutoConnect on all of these to show that no dial happens
    // then.
    for (const ProfilePtr& profile : dialer.GetProfiles()) {
      profile->AutoConnect = 1;
      profile->Retries = 1;
    }
  }
  void TearDown() override {
    // Workers are joined before Stop, so no dial a row started is still running when the
    // simulation is reset and the accounts removed.
    dialer.JoinWorkers();
    dialer.Stop();
    RasResetSimulationForTests();
    Engine().Accounts().DeleteAll();
  }
  // Nobody may use the profile.
  void Forbid(const std::string& name) {
    // Precondition: the named profile exists, since the result is used without a check.
    ProfilePtr profile = dialer.FindProfile(name);
    CLockGuard<CRight> guard(profile->AccessRights);
    // The list owns its recipients, so each is deleted before the list is cleared, all under the
    // right's lock; with no recipients nobody is granted the profile.
    for (CObject* pRecipient : profile->AccessRights.Recipients) delete pRecipient;
    profile->AccessRights.Recipients.RemoveAll();
  }
  // What CheckDialFirst raised: its text, or empty when it returned.
  std::string Check(CSession& session) {
    try {
      dialer.CheckDialFirst(&session);
    } catch (R4SocketException* e) {
      // Every refusal tested here carries only text, so its code must be 0.
      const SocketError error = TakeSocketException(e);
      EXPECT_EQ(error.ErrorCode, 0);
      return error.ErrorText;
    }
    // Empty means CheckDialFirst returned normally, which rows write as raised "".
    return "";
  }
  // Looks only at DialedByEngine, so a link scripted as DialedByHand does not count.
  bool Dialled(const std::string& name) { return dialer.FindProfile(name)->DialedByEngine != 0; }

  TestHome home;
  FakeDialerClock clock;
  CDialer dialer;
};

struct CheckRow {
  const char* name;
  std::function<void(DialOnDemandTest&, CTargetSession&)> arrange;
  const char* raised;             // "" when CheckDialFirst returns
  std::vector<std::string> dialled;  // the profiles dialled, in name order
  const char* mustLog;            // a line of the log (after "Debug:\t"), or nullptr
};

TEST_F(DialOnDemandTest, CheckDialFirstTable) {
  const std::vector<CheckRow> rows = {
      {"dial on demand off", [](auto& t, auto&) { t.dialer.EnablePrimary = 0; }, "", {}, nullptr},
      {"bound to a LAN card",
       [](auto&, auto& s) {
         // An address interface counts as a LAN card, so nothing is dialled and the log names the
         // address.
         s.m_InterfaceMethod = 1;
         s.m_OutgoingInterface = CInterface(INTERFACE_TYPE_ADDRESS, "10.0.0.1");
       },
       "", {}, "Interface requested (10.0.0.1) is LAN card - no dialling required"},
      {"local site", [](auto& t, auto&) { t.dialer.LocalSites = {"intranet"}; }, "", {},
       "Local site www.intranet.example not dialed - matched on intranet"},
      {"local site in other letter case",
       [](auto& t, auto& s) {
         t.dialer.LocalSites = {"intranet"};
         // With the server in capitals the local site no longer matches, so the primary is dialled
         // and the skip line is not logged.
         s.m_server = "www.INTRANET.example";
       },
       "", {"Primary"}, nullptr},
      {"no profile enabled",
       [](auto& t, auto&) {
         for (const ProfilePtr& p : t.dialer.GetProfiles()) p->AutoConnect = 0;
       },
       "", {}, "No profiles enabled - not dialing"},
      {"enabled but usable by nobody",
       [](auto& t, auto&) {
         // All three forbidden even with the secondary on: no usable profile, so kNoAccess and no
         // dial.
         t.Forbid("Primary");
         t.Forbid("Backup");
         t.Forbid("Other");
         t.dialer.EnableSecondary = 1;
       },
       kNoAccess, {}, nullptr},
      {"the primary connects", [](auto&, auto&) {}, "", {"Primary"}, nullptr},
      {"the primary fails", [](auto&, auto&) { ScriptEntryForTests("Primary", {{"LineError", 678}}); },
       kFailed, {"Primary"}, "Profile Primary failed connection"},
      {"only the secondary is usable and fails",
       [](auto& t, auto&) {
         // Only Backup is usable, so it alone is tried; its scripted line error gives kFailed and
         // a log line naming Backup.
         t.Forbid("Primary");
         t.dialer.EnableSecondary = 1;
         ScriptEntryForTests("Backup", {{"LineError", 678}});
       },
       kFailed, {"Backup"}, "Profile Backup failed connection"},
      {"the secondary after a failed primary",
       [](auto& t, auto&) {
         // Primary's dial fails and Backup connects, so nothing is raised; both show
         // DialedByEngine, listed in GetProfiles order as Backup, Primary.
         t.dialer.EnableSecondary = 1;
         ScriptEntryForTests("Primary", {{"DialError", 633}});
       },
       "", {"Backup", "Primary"}, "Profile Primary failed connection"},
      {"a link up that the user may not use",
       [](auto& t, auto&) {
         // Other is already up but forbidden, so it can't serve this user and the primary is
         // dialled anyway.
         ScriptEntryForTests("Other", {{"DialedByHand", 1}});
         t.Forbid("Other");
       },
       "", {"Primary"}, nullptr},
      {"a link up that the user may use",
       [](auto&, auto&) { ScriptEntryForTests("Other", {{"DialedByHand", 1}}); }, "", {},
       "Profile Other on line and grants access for "},
      {"bound to a dial-up entry that is neither primary nor secondary",
       [](auto&, auto& s) {
         // A dial-up binding dials that entry itself, though it is neither primary nor secondary.
         s.m_InterfaceMethod = 1;
         s.m_OutgoingInterface = CInterface(INTERFACE_TYPE_DIALUP, "Other");
       },
       "", {"Other"}, nullptr},
      {"the primary is missing",
       [](auto& t, auto&) { t.dialer.Primary = "Nowhere"; }, kNoAccess, {},
       "Could not find primary dialer profile Nowhere"},
  };
  // TearDown then SetUp between rows, because rows script entries, forbid profiles and dial, and
  // that state would carry into the next row.
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    CTargetSession session("www.intranet.example");
    row.arrange(*this, session);
    const std::vector<std::string> before = DialerLogLines(dialer, home.File("Logs"));
    EXPECT_EQ(Check(session), row.raised);
    std::vector<std::string> dialled;
    for (const ProfilePtr& profile : dialer.GetProfiles())
      if (profile->DialedByEngine) dialled.push_back(profile->Name);
    EXPECT_EQ(dialled, row.dialled);
    if (row.mustLog != nullptr) {
      bool found = false;
      // The log is read again after the check; a line matches when it starts with "Debug:\t" plus
      // the expected text, so the text may be a prefix, as in 'grants access for ' followed by the
      // user.
      for (const std::string& line : DialerLogLines(dialer, home.File("Logs")))
        found = found || line.rfind(std::string("Debug:\t") + row.mustLog, 0) == 0;
      EXPECT_TRUE(found) << row.mustLog;
    }
    // Whatever the outcome, the check must leave the session's checks not suspended.
    EXPECT_FALSE(session.m_ChecksSuspended);
  }
}

// EnsureOnlineThrough must have the checks suspended while it asks and lifted afterwards, both
// when it dials and when the refusal passes out through it.
TEST_F(DialOnDemandTest, EnsureOnlineSuspendsTheChecksAndPassesTheRefusalOn) {
  CTargetSession dialling("www.example.org");
  EnsureOnlineThrough(dialer, &dialling);
  EXPECT_TRUE(dialling.m_suspendedWhenAsked);
  EXPECT_FALSE(dialling.m_ChecksSuspended);
  EXPECT_TRUE(Dialled("Primary"));

  // Reset clears the first dial so the second part starts with the primary down.
  dialer.FindProfile("Primary")->Reset();
  Forbid("Primary");
  Forbid("Backup");
  Forbid("Other");
  CTargetSession session("www.example.org");
  try {
    EnsureOnlineThrough(dialer, &session);
    ADD_FAILURE() << "no refusal";
  } catch (R4SocketException* e) {
    const SocketError error = TakeSocketException(e);
    EXPECT_EQ(error.ErrorText, kNoAccess);
    EXPECT_EQ(error.ErrorCode, 0);
  }
  EXPECT_TRUE(session.m_suspendedWhenAsked);
  EXPECT_FALSE(session.m_ChecksSuspended);
}

}  // namespace
