/*
 * Tests how a recipient and a right work out the authentication level a session needs and when its
 * access ends, and how both keep their settings in object streams and the registry. The fixture
 * sets local time to UTC and pins the clock to a fixed Wednesday at 09:30. It registers the stream
 * classes, resets every global right, and rebuilds the account database: the built-ins, one
 * enabled account, one disabled account and a group "Staff" holding the enabled one. Each scenario
 * row builds fresh recipients. GetRequiredLevel runs on one session and Matches or IsAllowed on a
 * second, identical one, so a change made by the first call cannot reach the second. Sessions
 * start with an earlier end time, which lets a test tell whether a call kept, cleared or set it.
 */
#include "access/right.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/fake_request_session.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/object_bytes.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/right_type.h"
#include "access/time_slice.h"
#include "access/user.h"
#include "support/fake_engine.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "platform/system_time.h"
#include "support/test_home.h"

namespace {

// Now is Wednesday 1999-03-03 09:30:00; local time is UTC.
COleDateTime Today(int hour) { return COleDateTime(1999, 3, 3, hour, 0, 0); }
// Every end time the tables expect is an hour of the pinned day, so finding this value afterwards
// can only mean the call left the end time alone.
const COleDateTime kEarlierEnd(1999, 1, 1, 0, 0, 0);  // an end time the session had before

// What a test expects of the session's end time afterwards: kept as it was, cleared, or the
// hour of today at which it now ends.
constexpr int kKept = -1;
// Zero doubles as hour 0, so no case may expect a session that ends at midnight today.
// ExpectEndTime tests for kCleared before anything else.
constexpr int kCleared = 0;

// SetTime on a default COleDateTime gives a time of day with no date part. Weekly slices compare
// only this part.
COleDateTime TimeOnly(int hour) {
  COleDateTime time;
  time.SetTime(hour, 0, 0);
  return time;
}

// A time filter of the weekdays `days` from `from` to `to` o'clock.
void AddWindow(CTimeFilter& filter, DWORD days, int from, int to) {
  // Every makes the slice repeat weekly, and CheckTime makes StartTime and EndTime count. The
  // slice goes to the filter as a raw pointer and is never deleted here.
  auto* pSlice = new CTimeSlice;
  pSlice->Every = TRUE;
  pSlice->CheckTime = TRUE;
  pSlice->EveryWhat = days;
  pSlice->StartTime = TimeOnly(from);
  pSlice->EndTime = TimeOnly(to);
  filter.AddInclusion(pSlice);
}

// The criterion compares the session variable at index `variable` with `value`. The caller adds it
// to a filter, which keeps the pointer.
CRequestCriterion* Criterion(DWORD variable, DWORD comparison, const CKVDataObject& value) {
  auto* pCriterion = new CRequestCriterion;
  pCriterion->DataIndex = variable;
  pCriterion->Comparison = comparison;
  pCriterion->Value = value;
  return pCriterion;
}
// Recipients of the scenarios.
CRecipient* Everyone() { return new CRecipient; }
// UserName may name a user or a group. A name that matches no account covers nobody, as the
// "Nobody" row shows.
CRecipient* For(const std::string& name) { return new CRecipient(name); }
// Returns the same pointer so calls can nest, as in Timed(WithMinimum(Everyone(), 1)).
CRecipient* WithMinimum(CRecipient* pRecipient, LONG level) {
  pRecipient->MinimumSecurityLevel = level;
  return pRecipient;
}
// Covers its sessions on weekdays from 08:00 until `to` o'clock.
CRecipient* Timed(CRecipient* pRecipient, int to = 17) {
  // SpecifyTime turns the time test on. The pinned Wednesday 09:30 lies inside this window, so a
  // recipient that covers the session gives it an end of `to` o'clock today.
  pRecipient->SpecifyTime = TRUE;
  AddWindow(pRecipient->TimeFilter, kEveryWeekday, 8, to);
  return pRecipient;
}

// Comparing these strings compares a right's whole configuration byte for byte, recipients
// included.
std::string RightBytes(const CRight& right) { return Hex(StoreObject(right)); }
// Only the text's raw bytes, with no length. The golden strings put the length byte in front of
// them.
std::string HexText(const std::string& text) { return Hex({text.begin(), text.end()}); }

class RightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With local time equal to UTC, the Unix seconds below stand for 09:30 local. Slices read
    // local time.
    setenv("TZ", "UTC0", 1);
    tzset();
    LONGLONG seconds = 0;
    // If the conversion fails, the ASSERT ends SetUp before a wrong clock can be installed.
    ASSERT_TRUE(COleDateTime(1999, 3, 3, 9, 30, 0).GetAsUnixTime(seconds));
    SetSystemTimeForTests(static_cast<double>(seconds));
    // The root must be set before ResetGlobalRights, which loads from the registry.
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    // Registration lets the stream tests read objects back by the class name stored in the stream.
    RegisterAccessClasses();
    // The global rights live in the engine and outlive a single test, so a test must not see what
    // an earlier one added.
    ResetGlobalRights();

    // CreateBuiltIns supplies "Guest" and "Administrator", which the scenarios use as an outsider
    // and as an administrator.
    accounts().DeleteAll();
    accounts().CreateBuiltIns();
    ASSERT_TRUE(accounts().Add(new CUser("alice", "", "", "")));
    auto* pBob = new CUser("bob", "", "", "");
    // The disabled account is refused unless its protocol can log in higher, as the rows that use
    // it expect.
    pBob->AccountEnabled = FALSE;
    ASSERT_TRUE(accounts().Add(pBob));
    auto* pStaff = new CGroup("Staff", "");
    // The member is added to the group before the group goes into the database. Lookup finds the
    // account added just above.
    pStaff->AddMember(accounts().Lookup("alice"));
    ASSERT_TRUE(accounts().Add(pStaff));
  }
  void TearDown() override {
    // The global rights and the accounts are cleared first, then the clock and the time zone are
    // put back.
    ResetGlobalRights();
    accounts().DeleteAll();
    ClearSystemTimeForTests();
    unsetenv("TZ");
    tzset();
  }

  static CGroupMemberDatabase& accounts() { return Engine().Accounts(); }
  static CRight& Global(LONG type) { return Engine().GlobalRight(type); }
  // Every global right as a fresh right: no description, no recipients.
  static void ResetGlobalRights() {
    // The key does not exist, so each right falls back to the defaults RegistryRoundTrip checks:
    // type 0, no description, IncludeDefaultRights 1 and no recipients.
    for (CRight& right : FakeEngine().m_Rights) right.LoadFromRegistry("No\\Such\\Right");
  }

  // hasEndTime starts true with kEarlierEnd. A call can then be seen to keep, clear or move the
  // end.
  static FakeRequestSession Session(const char* user, DWORD level, DWORD login,
                                    const char* address = "192.168.1.10") {
    FakeRequestSession session;
    session.userName = user;
    session.authLevel = level;
    session.loginLevel = login;
    session.clientAddress = address;
    session.hasEndTime = true;
    session.allowedUntil = kEarlierEnd;
    return session;
  }

  // kCleared expects no end time, kKept expects kEarlierEnd, and any other value is that hour of
  // the pinned day. Both times are formatted to the second, so tiny differences in the stored
  // double do not count.
  static void ExpectEndTime(const FakeRequestSession& session, int expected) {
    if (expected == kCleared) {
      EXPECT_FALSE(session.hasEndTime);
      return;
    }
    ASSERT_TRUE(session.hasEndTime);
    const COleDateTime until = expected == kKept ? kEarlierEnd : Today(expected);
    EXPECT_EQ(until.Format("%Y-%m-%d %H:%M:%S"), session.allowedUntil.Format("%Y-%m-%d %H:%M:%S"));
  }

  TestHome home_;
};

// --- Recipients -----------------------------------------------------------------------------

struct RecipientCase {
  const char* what;
  // A factory rather than a recipient, so each evaluation gets its own fresh object.
  std::function<CRecipient*()> make;
  const char* user;
  DWORD level;
  DWORD login;
  const char* address;
  const char* method;
  BOOL skipFilters;
  // The level the session must reach; 3 is what every refusing row expects.
  int expectedLevel;
  DWORD levelAfter;  // the session's level after GetRequiredLevel
  int endTime;       // after GetRequiredLevel
  // The expected result of Matches on an untouched copy of the session.
  BOOL matches;
};

// The expected level is the one a session must reach, and 3 means no level will do. A minimum of 2
// asks 2 whether the session has 1 or 2, and Matches holds only at 2. A Guest at level 1 whose
// protocol logs in only at level 1 is lowered to 0 and asked 1. If its login can reach 2, it keeps
// 1 and is asked 2.
TEST_F(RightTest, RecipientScenarios) {
  const char* kHome = "192.168.1.10";
  // The excluded address lies inside the included pattern. The rows expect exclusion to win, and
  // an address outside every pattern to be refused.
  auto inHomeNet = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyLocation = TRUE;
    pRecipient->IncludedLocations = {"192.168.1.*"};
    pRecipient->ExcludedLocations = {"192.168.1.13"};
    return pRecipient;
  };
  // Two criteria in one ban filter: a request is refused when either method matches.
  auto banningPost = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyBan = TRUE;
    pRecipient->BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, Text("POST")));
    pRecipient->BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, Text("PUT")));
    return pRecipient;
  };
  // Asks for an authentication level above 0. A level-0 session is answered 1, and a level-1
  // session passes.
  auto askingLevel1 = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyRequest = TRUE;
    auto* pFilter = new CRequestFilter;
    pFilter->AddCriterion(Criterion(VarAuthenticationLevel, CompareGreaterThan, Int(0)));
    pRecipient->RequestFilter.Add(pFilter);
    return pRecipient;
  };
  // SpecifyRequest with no filter in the list: even a level-2 session is answered 3.
  auto withEmptyRequestFilter = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyRequest = TRUE;
    return pRecipient;
  };
  // SpecifyLocation with no included patterns covers nobody, even at the home address.
  auto noIncludedLocations = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyLocation = TRUE;
    return pRecipient;
  };
  // Weekend days only, so the pinned Wednesday lies outside the window.
  auto atWeekends = [] {
    CRecipient* pRecipient = Everyone();
    pRecipient->SpecifyTime = TRUE;
    AddWindow(pRecipient->TimeFilter, kEveryWeekend, 0, 23);
    return pRecipient;
  };

  const RecipientCase cases[] = {
      {"everyone covers an enabled user", Everyone, "alice", 0, 0, kHome, "GET", FALSE, 0, 0,
       kCleared, TRUE},
      {"a user without an account is not covered (Matches does not look)", Everyone, "mallory",
       0, 0, kHome, "GET", FALSE, 3, 0, kKept, TRUE},
      {"a disabled account is not covered", Everyone, "bob", 0, 0, kHome, "GET", FALSE, 3, 0, kKept,
       TRUE},
      {"... unless its protocol logs in higher", Everyone, "bob", 0, 2, kHome, "GET", FALSE, 1, 0,
       kCleared, TRUE},
      {"a member of the group", [] { return For("Staff"); }, "alice", 1, 0, kHome, "GET", FALSE, 0,
       1, kCleared, TRUE},
      {"not a member and no login", [] { return For("Staff"); }, "Guest", 0, 0, kHome, "GET", FALSE,
       3, 0, kKept, FALSE},
      {"not a member, but a login may help", [] { return For("Staff"); }, "Guest", 0, 2, kHome,
       "GET", FALSE, 1, 0, kCleared, FALSE},
      {"level 1 with plain logins only is lowered to 0 and asked 1", [] { return For("Staff"); },
       "Guest", 1, 1, kHome, "GET", FALSE, 1, 0, kCleared, FALSE},
      {"a login above level 1 is asked level 2", [] { return For("Staff"); }, "Guest", 1, 2, kHome,
       "GET", FALSE, 2, 1, kCleared, FALSE},
      {"UserName names no account: nobody, whatever the login", [] { return For("Nobody"); },
       "alice", 2, 2, kHome, "GET", FALSE, 3, 2, kKept, FALSE},
      {"a recipient for one user", [] { return For("alice"); }, "alice", 0, 0, kHome, "GET", FALSE,
       0, 0, kCleared, TRUE},
      {"minimum level above the session's", [] { return WithMinimum(Everyone(), 2); }, "alice", 1,
       0, kHome, "GET", FALSE, 2, 1, kCleared, FALSE},
      {"minimum level reached", [] { return WithMinimum(Everyone(), 2); }, "alice", 2, 0, kHome,
       "GET", FALSE, 2, 2, kCleared, TRUE},
      {"locations without included patterns cover nobody", noIncludedLocations, "alice", 0, 0,
       kHome, "GET", FALSE, 3, 0, kKept, FALSE},
      {"an included address", inHomeNet, "alice", 0, 0, kHome, "GET", FALSE, 0, 0, kCleared, TRUE},
      {"an excluded address", inHomeNet, "alice", 0, 0, "192.168.1.13", "GET", FALSE, 3, 0, kKept,
       FALSE},
      {"an address outside the patterns", inHomeNet, "alice", 0, 0, "10.0.0.1", "GET", FALSE, 3, 0,
       kKept, FALSE},
      {"inside the time window: the session ends with it", [] { return Timed(Everyone()); },
       "alice", 0, 0, kHome, "GET", FALSE, 0, 0, 17, TRUE},
      {"outside the time window", atWeekends, "alice", 0, 0, kHome, "GET", FALSE, 3, 0, kKept,
       FALSE},
      {"the ban filter refuses when any criterion holds", banningPost, "alice", 0, 0, kHome, "PUT",
       FALSE, 3, 0, kKept, FALSE},
      {"the ban filter lets other requests pass", banningPost, "alice", 0, 0, kHome, "GET", FALSE,
       0, 0, kCleared, TRUE},
      {"filters skipped before the request is known", banningPost, "alice", 0, 0, kHome, "POST",
       TRUE, 0, 0, kCleared, TRUE},
      {"the request filter asks level 1", askingLevel1, "alice", 0, 0, kHome, "GET", FALSE, 1, 0,
       kCleared, FALSE},
      {"... which a level-1 session has", askingLevel1, "alice", 1, 0, kHome, "GET", FALSE, 1, 1,
       kCleared, TRUE},
      {"... skipped", askingLevel1, "alice", 0, 0, kHome, "GET", TRUE, 0, 0, kCleared, TRUE},
      {"an empty request filter admits nothing", withEmptyRequestFilter, "alice", 2, 0, kHome, "GET",
       FALSE, 3, 2, kKept, FALSE},
  };
  // SCOPED_TRACE labels every failure with the row's description.
  for (const RecipientCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CRecipient> pRecipient(c.make());
    // This session is handed to GetRequiredLevel, which may lower authLevel and change the end
    // time.
    FakeRequestSession session = Session(c.user, c.level, c.login, c.address);
    session.SetText(VarHTTPMethod, c.method);
    EXPECT_EQ(c.expectedLevel, pRecipient->GetRequiredLevel(session, c.skipFilters));
    EXPECT_EQ(c.levelAfter, session.authLevel);
    ExpectEndTime(session, c.endTime);

    // A second fresh session, so Matches sees the row's original level and end time.
    FakeRequestSession asIs = Session(c.user, c.level, c.login, c.address);
    asIs.SetText(VarHTTPMethod, c.method);
    EXPECT_EQ(c.matches, pRecipient->Matches(asIs, c.skipFilters));
    // A match sets the end time only when the recipient has a time test; nothing clears it.
    ExpectEndTime(asIs, c.matches && pRecipient->SpecifyTime ? 17 : kKept);
  }
}

// --- Rights ---------------------------------------------------------------------------------

struct RightCase {
  const char* what;
  // Fills the service's Access right and the global Access right.
  std::function<void(CRight& service, CRight& global)> setup;
  const char* user;
  DWORD level;
  DWORD login;
  int expectedLevel;
  // The end time after GetRequiredLevel.
  int endTime;  // after GetRequiredLevel
  BOOL allowed;
  // IsAllowed runs on a separate session and can leave a different end time.
  int allowedEndTime;  // after IsAllowed
};

TEST_F(RightTest, RightScenarios) {
  // Builds a setup closure that copies the recipient pointers. With mode 0 the global right is
  // ignored. With mode 1 the answer is the lower of the two levels, and with no own recipients it
  // is the global right's answer. With mode 2 both rights must grant, so the answer is the higher
  // level, and with no own recipients it is 3.
  auto include = [](LONG how, std::vector<CRecipient*> own, std::vector<CRecipient*> global) {
    return [=](CRight& service, CRight& globalRight) {
      service.IncludeDefaultRights = how;
      for (CRecipient* pRecipient : own) service.AddRecipient(pRecipient);
      for (CRecipient* pRecipient : global) globalRight.AddRecipient(pRecipient);
    };
  };
  // The recipients are made per case: each case's right owns its own.
  const std::vector<RightCase> cases = {
      {"no recipients and no default", include(0, {}, {Everyone()}), "alice", 2, 2, 3, kKept, FALSE,
       kKept},
      {"IncludeDefaultRights 1 without recipients answers the global right",
       include(1, {}, {For("Staff")}), "alice", 0, 0, 0, kCleared, TRUE, kKept},
      {"... which refuses a non-member", include(1, {}, {For("Staff")}), "Guest", 0, 0, 3, kKept,
       FALSE, kKept},
      {"IncludeDefaultRights 2 without recipients answers 3", include(2, {}, {For("Staff")}),
       "alice", 0, 0, 3, kKept, FALSE, kKept},
      {"1: the lower of the two levels", include(1, {Everyone()}, {WithMinimum(Everyone(), 2)}),
       "alice", 0, 0, 0, kCleared, TRUE, kKept},
      {"2: the higher of the two levels", include(2, {WithMinimum(Everyone(), 1)}, {Everyone()}),
       "alice", 1, 0, 1, kCleared, TRUE, kKept},
      {"2: refused when the global right refuses", include(2, {Everyone()}, {For("Staff")}),
       "Guest", 0, 0, 3, kKept, FALSE, kKept},
      {"0: the global right is ignored", include(0, {For("Staff")}, {Everyone()}), "Guest", 0, 0,
       3, kKept, FALSE, kKept},
      {"an account that is disabled is never allowed", include(0, {Everyone()}, {}), "bob", 0, 2,
       1, kCleared, FALSE, kKept},
      // The end time comes from the recipients that gave the answer.
      {"a timed recipient gives the level, an untimed one a higher level",
       include(0, {Timed(WithMinimum(Everyone(), 1)), WithMinimum(Everyone(), 2)}, {}), "alice", 2,
       0, 1, 17, TRUE, 17},
      {"a timed recipient followed by an untimed one of a lower level",
       include(0, {Timed(WithMinimum(Everyone(), 1)), Everyone()}, {}), "alice", 2, 0, 0, kCleared,
       TRUE, 17},
      {"a timed recipient at level 0 ends the walk", include(0, {Timed(Everyone()), Everyone()}, {}),
       "alice", 0, 0, 0, 17, TRUE, 17},
      {"an untimed recipient gives the level, a timed one a higher level",
       include(0, {WithMinimum(Everyone(), 1), Timed(WithMinimum(Everyone(), 2))}, {}), "alice", 2,
       0, 1, kCleared, TRUE, kKept},
      {"two timed recipients of one level: the later end",
       include(0, {Timed(WithMinimum(Everyone(), 1), 12), Timed(WithMinimum(Everyone(), 1))}, {}),
       "alice", 1, 0, 1, 17, TRUE, 12},
      {"1: the global right's timed recipient gives level 0",
       include(1, {WithMinimum(Everyone(), 1)}, {Timed(Everyone())}), "alice", 1, 0, 0, 17, TRUE,
       17},
      {"2: both must grant, so the earlier end",
       include(2, {Timed(Everyone(), 12)}, {Timed(Everyone())}), "alice", 0, 0, 0, 12, TRUE, 12},
  };
  // The two calls can disagree on the end time. With two timed level-1 recipients ending at 12 and
  // 17, GetRequiredLevel keeps the later end, 17, while IsAllowed leaves 12.
  for (const RightCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The global Access right is reset for each row, so recipients from the previous row cannot
    // add to this one's answer.
    ResetGlobalRights();
    CRight service;
    c.setup(service, Global(RightAccess));
    // Snapshots taken before evaluation. The checks at the end of the loop prove that evaluation
    // only reads the configuration.
    const std::string serviceBefore = RightBytes(service);
    const std::string globalBefore = RightBytes(Global(RightAccess));

    // Sessions use the home address and the pinned Wednesday 09:30.
    FakeRequestSession session = Session(c.user, c.level, c.login);
    EXPECT_EQ(c.expectedLevel, service.GetRequiredLevel(session, FALSE));
    ExpectEndTime(session, c.endTime);
    FakeRequestSession asIs = Session(c.user, c.level, c.login);
    EXPECT_EQ(c.allowed, service.IsAllowed(asIs, FALSE));
    ExpectEndTime(asIs, c.allowedEndTime);

    // Evaluation reads the configuration and leaves every byte of it as it was.
    EXPECT_EQ(serviceBefore, RightBytes(service));
    EXPECT_EQ(globalBefore, RightBytes(Global(RightAccess)));
  }
}

TEST_F(RightTest, TheGlobalRightItselfStandsAlone) {
  // The global Access right includes "itself" by its defaults (type 0, IncludeDefaultRights 2):
  // evaluated directly it answers its own recipients.
  CRight& global = Global(RightAccess);
  // Mode 2 on the global right itself: it answers its own recipients rather than requiring itself
  // twice.
  global.IncludeDefaultRights = 2;
  global.AddRecipient(Everyone());
  FakeRequestSession session = Session("alice", 0, 0);
  EXPECT_EQ(0, global.GetRequiredLevel(session, FALSE));
  EXPECT_TRUE(global.IsAllowed(session, FALSE));
  // Evaluation leaves the mode as it was set.
  EXPECT_EQ(2, global.IncludeDefaultRights);
}

// CreateDefaultRights gets the address of the first global right and fills every type below
// kRightTypeCount. Running it twice must still leave one recipient per type. A right that already
// has a description, like Shutdown here, is left as configured.
TEST_F(RightTest, DefaultRightsTwiceGiveOneRecipientEach) {
  Global(RightShutdown).Description = "Kept as configured";
  CreateDefaultRights(&Engine().GlobalRight(0));
  CreateDefaultRights(&Engine().GlobalRight(0));

  for (LONG type = 0; type < kRightTypeCount; ++type) {
    SCOPED_TRACE(type);
    CRight& right = Global(type);
    // Shutdown keeps its description and gets no recipient, because it was already configured.
    if (type == RightShutdown) {
      EXPECT_EQ("Kept as configured", right.Description);
      EXPECT_EQ(0u, right.Recipients.GetCount());
      continue;
    }
    EXPECT_EQ(type, right.RightType);
    EXPECT_EQ(FindGlobalRight(type)->defaultDescription, right.Description);
    ASSERT_EQ(1u, right.Recipients.GetCount());
    auto* pRecipient = static_cast<CRecipient*>(right.Recipients.GetHead());
    // Access goes to "Everyone" with no user test. Every other type goes to "Administrators" with
    // SpecifyUser on.
    EXPECT_EQ(type == RightAccess ? "Everyone" : "Administrators", pRecipient->UserName);
    EXPECT_EQ(type == RightAccess ? FALSE : TRUE, pRecipient->SpecifyUser);
  }
  EXPECT_EQ("Users can access services", Global(RightAccess).Description);
  EXPECT_EQ("Users can change Korvane Scheduler", Global(RightScheduler).Description);
  EXPECT_FALSE(Global(RightReserved).Description.empty());

  // A console user outside "Administrators" may not monitor activity; "Administrator" may.
  FakeRequestSession guest = Session("Guest", 2, 2);
  // A Guest refused by a group recipient is answered 3, even at login level 2.
  EXPECT_EQ(3, Global(RightActivityMonitor).GetRequiredLevel(guest, FALSE));
  EXPECT_FALSE(Global(RightActivityMonitor).IsAllowed(guest, FALSE));
  FakeRequestSession administrator = Session("Administrator", 2, 2);
  EXPECT_EQ(0, Global(RightActivityMonitor).GetRequiredLevel(administrator, FALSE));
  EXPECT_TRUE(Global(RightActivityMonitor).IsAllowed(administrator, FALSE));
}

// --- Stream and registry forms --------------------------------------------------------------

// A recipient with every part set.
CRecipient* FullRecipient() {
  // Starts from a timed recipient for "Staff" and switches on every other test, so every field in
  // the stream and registry forms holds a value.
  CRecipient* pRecipient = Timed(For("Staff"));
  pRecipient->Description = "office hours";
  pRecipient->SpecifyLocation = TRUE;
  pRecipient->SpecifyBan = TRUE;
  pRecipient->SpecifyRequest = TRUE;
  pRecipient->MinimumSecurityLevel = 1;
  pRecipient->IncludedLocations = {"192.168.1.*", "10.*"};
  pRecipient->ExcludedLocations = {"192.168.1.13"};
  pRecipient->BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, Text("POST")));
  auto* pFilter = new CRequestFilter;
  pFilter->Name = "level";
  pFilter->AddCriterion(Criterion(VarAuthenticationLevel, CompareGreaterThan, Int(0)));
  pRecipient->RequestFilter.Add(pFilter);
  return pRecipient;
}

TEST_F(RightTest, StreamGoldenBytesAndRoundTrip) {
  CRight right;
  right.RightType = RightStartStop;
  right.Description = "d";
  right.AddRecipient(Everyone());
  // The recipient's fields: its user name, its description and then the zeroed flags and filters,
  // each group noted at the end of its line.
  const std::string recipientFields =
      "08 " + HexText("Everyone") + " 13 " + HexText("Unrestricted Rights") +
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // the five flags
      " 00 00 00 00"                                                  // MinimumSecurityLevel
      " 00 00 00 00"                                                  // no locations
      " 00 00 00 00 00 00"                                            // the time filter
      " 00 00 00 00"                                                  // the ban filter
      " 00 00";                                                       // the request filter
  // The object stream holds the CRight class header, the right's fields, and then the recipient
  // with its own class header.
  EXPECT_EQ("ff ff 01 00 06 00 " + HexText("CRight") +
                " 01 00 00 00 01 64 01 00 00 00 01 00 ff ff 01 00 0a 00 " + HexText("CRecipient") +
                " " + recipientFields,
            RightBytes(right));

  // The second recipient fills every field. Storing, loading and storing again must give the same
  // bytes.
  right.AddRecipient(FullRecipient());
  const std::vector<BYTE> bytes = StoreObject(right);
  CArchive in = CArchive::ForLoading(bytes);
  std::unique_ptr<CRight> pLoaded(in.ReadObjectOf<CRight>());
  ASSERT_NE(nullptr, pLoaded);
  EXPECT_EQ(Hex(bytes), RightBytes(*pLoaded));

  // A stream that ends early changes nothing in the right it was meant for.
  std::vector<BYTE> fields;
  // Serialize writes the fields with no class header, so the right itself can read them back.
  CArchive out = CArchive::ForStoring(fields);
  right.Serialize(out);
  // Dropping the last byte makes the read run out partway through.
  fields.resize(fields.size() - 1);
  CRight target;
  target.Description = "unchanged";
  target.AddRecipient(For("alice"));
  const std::string before = RightBytes(target);
  CArchive shortInput = CArchive::ForLoading(fields);
  EXPECT_THROW(target.Serialize(shortInput), CArchiveException);
  // Loading is all or nothing: a failed read leaves the description and the old recipient in
  // place.
  EXPECT_EQ(before, RightBytes(target));
}

TEST_F(RightTest, RegistryRoundTrip) {
  const std::string key = "SystemRights\\PolicyEdit";
  CRight right;
  right.RightType = RightPolicyEdit;
  right.Description = "policies";
  right.IncludeDefaultRights = 0;
  right.AddRecipient(FullRecipient());
  right.AddRecipient(Everyone());
  // A stale subkey from an earlier save. The save replaces the whole key, so the check below reads
  // the default 99.
  RegSetInt((key + "\\Recipient7").c_str(), "SpecifyUser", 1);  // replaced by the save
  right.SaveToRegistry(key);

  const std::string first = key + "\\Recipient0";
  EXPECT_EQ(7u, RegGetInt(key.c_str(), "RightType", 99));
  EXPECT_EQ(0u, RegGetInt(key.c_str(), "IncludeDefaultRights", 99));
  EXPECT_EQ(99u, RegGetInt((key + "\\Recipient7").c_str(), "SpecifyUser", 99));
  EXPECT_EQ("Staff", RegGetString(first.c_str(), "UserName", "-"));
  EXPECT_EQ(1u, RegGetInt(first.c_str(), "SpecifyTime", 99));
  EXPECT_EQ(1u, RegGetInt(first.c_str(), "MinimumSecurityLevel", 99));
  // A location pattern is stored as a value name under its own subkey, with the data 0.
  EXPECT_EQ(0u, RegGetInt((first + "\\IncludedLocations").c_str(), "192.168.1.*", 99));
  EXPECT_EQ(0u, RegGetInt((first + "\\ExcludedLocations").c_str(), "192.168.1.13", 99));
  // Filters are stored as numbered subkeys under the recipient, one subkey per slice, criterion or
  // filter.
  EXPECT_EQ(kEveryWeekday, RegGetInt((first + "\\TimeFilter\\Inclusion0").c_str(), "EveryWhat", 0));
  EXPECT_EQ("CRequestCriterion",
            RegGetString((first + "\\BanFilter\\Criterion0").c_str(), "Type", "-"));
  EXPECT_EQ("level", RegGetString((first + "\\RequestFilter\\Filter0").c_str(), "Name", "-"));

  CRight loaded;
  // Loading replaces the recipient list rather than adding to it.
  loaded.AddRecipient(For("alice"));  // replaced by the load
  loaded.LoadFromRegistry(key);
  EXPECT_EQ(RightBytes(right), RightBytes(loaded));
  // A second load still gives the same bytes, with no recipients added twice.
  loaded.LoadFromRegistry(key);  // loading again does not add recipients
  EXPECT_EQ(RightBytes(right), RightBytes(loaded));

  // A missing key gives type 0, no description, IncludeDefaultRights 1 and no recipients.
  loaded.LoadFromRegistry("SystemRights\\Missing");
  EXPECT_EQ(RightBytes(CRight()), RightBytes(loaded));
}

// A key that holds only a description loads defaults for everything else.
TEST_F(RightTest, RecipientLoadsDefaultsFromAnEmptyKey) {
  RegSetString("Recipients\\Bare", "Description", "bare");
  CRecipient recipient;
  recipient.LoadFromRegistry("Recipients\\Bare");
  // The constructor starts a recipient as "Everyone", but a key with no user name loads an empty
  // one.
  EXPECT_EQ("", recipient.UserName);  // unlike the constructor's "Everyone"
  EXPECT_EQ("bare", recipient.Description);
  EXPECT_TRUE(recipient.IncludedLocations.empty());
}

}  // namespace
