// The mapping rules: which rule fits which session (a table of cases), the walk with its
// default and its refusal when a test fails part-way, and the registry and stream forms (order
// of rules by number, no duplicates on reload, foreign subkeys ignored, all-or-nothing loads).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/fake_request_session.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/user.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "proxies/mapping/mappings.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

// The key under which rules are saved and loaded. The doubled back slashes are literal separators
// between key names.
const std::string kKey = "Services\\Mail\\Mappings";

// The tests pass each rule straight to AddMapping and never delete it themselves.
CMapping* Rule(const std::string& host, DWORD port) {
  auto* pRule = new CMapping();
  pRule->Target = CHostPort(host, port);
  return pRule;
}

class MappingRulesTest : public ::testing::Test {
 protected:
  // alice belongs to "Mailers" and bob does not. The user and group cases in the match table
  // depend on exactly this membership.
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    Engine().Accounts().DeleteAll();
    ASSERT_TRUE(Engine().Accounts().Add(new CUser("alice", "", "", "")));
    ASSERT_TRUE(Engine().Accounts().Add(new CUser("bob", "", "", "")));
    auto* pGroup = new CGroup("Mailers", "");
    pGroup->AddMember(Engine().Accounts().Lookup("alice"));
    ASSERT_TRUE(Engine().Accounts().Add(pGroup));
  }
  // Clearing the connected entries under the fake engine's lock keeps an "OFFICE" set by one match
  // case from carrying into the next.
  void TearDown() override {
    Engine().Accounts().DeleteAll();
    std::lock_guard<std::mutex> lock(FakeEngine().m_EntriesLock);
    FakeEngine().m_ConnectedEntries.clear();
  }
  // Entries are stored upper-cased while rules name "office" or "Office", so a match shows the
  // lookup ignores case.
  static void SetEntryConnected(const std::string& upperName) {
    std::lock_guard<std::mutex> lock(FakeEngine().m_EntriesLock);
    FakeEngine().m_ConnectedEntries.insert(upperName);
  }
  // The targets' hosts, head to tail.
  static std::vector<std::string> Hosts(CMappings& rules) {
    std::vector<std::string> hosts;
    // The list is walked under its own lock.
    CLockGuard<CLockableList> guard(rules);
    for (CObject* pObject : rules) hosts.push_back(static_cast<CMapping*>(pObject)->Target.Host);
    return hosts;
  }

  TestHome home_;
};

struct MatchCase {
  const char* name;
  void (*shape)(CMapping&);
  const char* user;
  const char* address;
  // When true, the case marks "OFFICE" connected before testing the rule.
  bool dialUp;  // the entry "Office" is connected
  bool matches;
};

const MatchCase kMatchCases[] = {
    {"plain rule fits everyone", [](CMapping&) {}, "bob", "10.0.0.1", false, true},
    {"disabled rule fits nobody", [](CMapping& r) { r.Enabled = FALSE; }, "bob", "10.0.0.1",
     false, false},
    {"dial-up entry down", [](CMapping& r) { r.DialerDependent = TRUE; r.DUNConnectoid = "office"; },
     "bob", "10.0.0.1", false, false},
    {"dial-up entry up (name without case)",
     [](CMapping& r) { r.DialerDependent = TRUE; r.DUNConnectoid = "office"; }, "bob", "10.0.0.1",
     true, true},
    {"the user itself", [](CMapping& r) { r.SpecifyUser = TRUE; r.UserName = "bob"; }, "bob",
     "10.0.0.1", false, true},
    {"another user", [](CMapping& r) { r.SpecifyUser = TRUE; r.UserName = "bob"; }, "alice",
     "10.0.0.1", false, false},
    {"a member of the group", [](CMapping& r) { r.SpecifyUser = TRUE; r.UserName = "Mailers"; },
     "alice", "10.0.0.1", false, true},
    {"not a member of the group",
     [](CMapping& r) { r.SpecifyUser = TRUE; r.UserName = "Mailers"; }, "bob", "10.0.0.1", false,
     false},
    {"a name that is no account",
     [](CMapping& r) { r.SpecifyUser = TRUE; r.UserName = "nobody"; }, "nobody", "10.0.0.1", false,
     false},
    {"no included location matches nothing", [](CMapping& r) { r.SpecifyLocation = TRUE; }, "bob",
     "10.0.0.1", false, false},
    {"included location",
     [](CMapping& r) { r.SpecifyLocation = TRUE; r.IncludedLocations = {"192.168.*", "10.0.0.*"}; },
     "bob", "10.0.0.1", false, true},
    {"included but excluded",
     [](CMapping& r) {
       r.SpecifyLocation = TRUE;
       r.IncludedLocations = {"10.*"};
       r.ExcludedLocations = {"10.0.0.?"};
     },
     "bob", "10.0.0.1", false, false},
    {"not included", [](CMapping& r) { r.SpecifyLocation = TRUE; r.IncludedLocations = {"192.168.*"}; },
     "bob", "10.0.0.1", false, false},
    {"every limit holds",
     [](CMapping& r) {
       r.DialerDependent = TRUE;
       r.DUNConnectoid = "Office";
       r.SpecifyUser = TRUE;
       r.UserName = "Mailers";
       r.SpecifyLocation = TRUE;
       r.IncludedLocations = {"10.*"};
     },
     "alice", "10.0.0.1", true, true},
};

TEST_F(MappingRulesTest, WhichRuleFitsWhichSession) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    if (c.dialUp) SetEntryConnected("OFFICE");
    CMapping rule;
    c.shape(rule);
    FakeRequestSession session;
    session.userName = c.user;
    session.clientAddress = c.address;
    // Matches returns a BOOL, so it is compared with FALSE to get a bool for EXPECT_EQ.
    EXPECT_EQ(c.matches, rule.Matches(session) != FALSE);
    // Running TearDown and SetUp between cases resets the accounts and the connected entries the
    // previous case may have changed.
    TearDown();
    SetUp();
  }
}

TEST_F(MappingRulesTest, TheWalkTakesTheFirstFitThenTheDefaultOnlyWhenAllowed) {
  CMappings rules;
  FakeRequestSession session;
  session.userName = "alice";
  CHostPort target("untouched", 1);
  // A new list allows no default: every session is refused.
  EXPECT_FALSE(rules.FindMapping(session, target));
  EXPECT_EQ(target, CHostPort("untouched", 1));
  // Allowed, the default goes out even with an empty host.
  rules.AllowDefault = TRUE;
  // An allowed default goes out even when it has never been set, as an empty host with port 0.
  EXPECT_TRUE(rules.FindMapping(session, target));
  EXPECT_EQ(target, CHostPort("", 0));

  rules.Default = CHostPort("default.example", 25);
  CMapping* pForBob = Rule("bob.example", 2525);
  pForBob->SpecifyUser = TRUE;
  pForBob->UserName = "bob";
  rules.AddMapping(pForBob);
  rules.AddMapping(Rule("first.example", 25));
  rules.AddMapping(Rule("second.example", 25));
  // Rules are tried in the order added. alice skips bob's rule and takes "first.example". bob
  // takes his own rule, because it was added first.
  EXPECT_TRUE(rules.FindMapping(session, target));
  EXPECT_EQ(target, CHostPort("first.example", 25));
  session.userName = "bob";
  EXPECT_TRUE(rules.FindMapping(session, target));
  EXPECT_EQ(target, CHostPort("bob.example", 2525));
}

// A session whose user cannot be read: the rule's test fails part-way.
class FailingSession : public FakeRequestSession {
 public:
  // Throwing here makes a user-limited rule's test fail part-way through the walk.
  std::string GetSessionUserName() override { throw std::runtime_error("no user"); }
};

TEST_F(MappingRulesTest, AWalkThatFailsRefusesInsteadOfGivingTheDefault) {
  CMappings rules;
  rules.AllowDefault = TRUE;
  rules.Default = CHostPort("default.example", 25);
  CMapping* pRule = Rule("alice.example", 25);
  pRule->SpecifyUser = TRUE;
  pRule->UserName = "alice";
  rules.AddMapping(pRule);
  FailingSession session;
  CHostPort target("untouched", 1);
  // Although a default is allowed, the failed test gives a refusal with the target unchanged, not
  // the default.
  EXPECT_FALSE(rules.FindMapping(session, target));
  EXPECT_EQ(target, CHostPort("untouched", 1));
}

TEST_F(MappingRulesTest, SavedRulesComeBackInTheirOrderOnceAndForeignKeysAreIgnored) {
  CMappings rules;
  rules.AllowDefault = FALSE;
  rules.Default = CHostPort("default.example", 119);
  // Twelve rules make numbers reach two digits. Loading must order them by number, not as text,
  // where "Mapping10" would sort before "Mapping2".
  for (int i = 0; i < 12; ++i) rules.AddMapping(Rule("host" + std::to_string(i), 100 + i));
  CMapping* pLast = static_cast<CMapping*>(rules.GetTail());
  pLast->SpecifyLocation = TRUE;
  pLast->IncludedLocations = {"10.*", "192.168.1.?"};
  pLast->ExcludedLocations = {"10.0.0.1"};
  pLast->SpecifyUser = TRUE;
  pLast->UserName = "Mailers";
  pLast->DialerDependent = TRUE;
  pLast->DUNConnectoid = "Office";
  // This key is gone after the save: the final count of 14 leaves no room for it.
  RegSetInt((kKey + "\\Mapping40").c_str(), "Port", 9);  // an older rule, removed by the save
  rules.SaveToRegistry(kKey);
  // Keys that are not rules, written after the save.
  RegSetString((kKey + "\\mapping50").c_str(), "Host", "lower-case");
  RegSetString((kKey + "\\Rule1").c_str(), "Host", "rule");

  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back("host" + std::to_string(i));
  CMappings loaded;
  // A rule held before loading must be gone afterwards.
  loaded.AddMapping(Rule("held before", 1));
  loaded.LoadFromRegistry(kKey);
  EXPECT_EQ(Hosts(loaded), expected);
  EXPECT_FALSE(loaded.AllowDefault);
  EXPECT_EQ(loaded.Default, CHostPort("default.example", 119));
  loaded.LoadFromRegistry(kKey);  // a reload replaces, never appends
  EXPECT_EQ(Hosts(loaded), expected);
  auto* pBack = static_cast<CMapping*>(loaded.GetTail());
  EXPECT_EQ(pBack->Target, CHostPort("host11", 111));
  EXPECT_TRUE(pBack->SpecifyLocation);
  EXPECT_EQ(pBack->IncludedLocations, (std::vector<std::string>{"10.*", "192.168.1.?"}));
  EXPECT_EQ(pBack->ExcludedLocations, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(pBack->UserName, "Mailers");
  EXPECT_TRUE(pBack->DialerDependent);
  EXPECT_EQ(pBack->DUNConnectoid, "Office");
  EXPECT_TRUE(pBack->Enabled);
  // 14 is the twelve saved rules plus "mapping50" and "Rule1".
  EXPECT_EQ(RegGetSubKeyNames(kKey).size(), 14u);  // twelve rules and the two foreign keys
}

TEST_F(MappingRulesTest, RulesWrittenOutOfOrderLoadByTheirNumber) {
  // A store filled by hand (or an import) may hold the rules in any order.
  for (const char* name : {"Mapping10", "Mapping2", "Mapping", "Mapping0", "Mapping1"})
    RegSetString((kKey + "\\" + name).c_str(), "Host", name);
  CMappings loaded;
  loaded.LoadFromRegistry(kKey);
  EXPECT_EQ(Hosts(loaded), (std::vector<std::string>{"Mapping0", "Mapping1", "Mapping2",
                                                      "Mapping10", "Mapping"}));
  // No "AllowDefault" value: the default is allowed; a missing "Enabled" means enabled.
  EXPECT_TRUE(loaded.AllowDefault);
  EXPECT_TRUE(static_cast<CMapping*>(loaded.GetHead())->Enabled);
}

TEST_F(MappingRulesTest, TheStreamFormRoundTripsAndABrokenStreamChangesNothing) {
  CMappings rules;
  rules.AllowDefault = TRUE;
  rules.Default = CHostPort("news.example", 119);
  CMapping* pRule = Rule("mail.example", 25);
  pRule->SpecifyLocation = TRUE;
  pRule->IncludedLocations = {"10.*"};
  rules.AddMapping(pRule);
  rules.AddMapping(Rule("irc.example", 6667));
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    rules.Serialize(ar);
  }
  // AllowDefault, then the default's host and port in place.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4], 12);  // the host's length

  CMappings copy;
  {
    CArchive ar = CArchive::ForLoading(bytes);
    copy.Serialize(ar);
  }
  EXPECT_TRUE(copy.AllowDefault);
  EXPECT_EQ(copy.Default, CHostPort("news.example", 119));
  EXPECT_EQ(Hosts(copy), (std::vector<std::string>{"mail.example", "irc.example"}));
  EXPECT_EQ(static_cast<CMapping*>(copy.GetHead())->IncludedLocations,
            (std::vector<std::string>{"10.*"}));

  CMappings held;
  held.AddMapping(Rule("kept.example", 1));
  // The last three bytes are cut. Loading must throw and leave the held list and AllowDefault
  // exactly as they were.
  const std::vector<BYTE> cut(bytes.begin(), bytes.end() - 3);
  CArchive ar = CArchive::ForLoading(cut);
  EXPECT_THROW(held.Serialize(ar), CArchiveException);
  EXPECT_EQ(Hosts(held), (std::vector<std::string>{"kept.example"}));
  EXPECT_FALSE(held.AllowDefault);
}

}  // namespace
