/*
 * Tests groups and the database of users and groups: membership through nested groups, pruning of
 * members whose accounts are gone or changed kind, refusal of cycles, the stream form of a group
 * and of the whole database, the built-in accounts, the rules for names, and saving to and loading
 * from the registry. Each test works on the engine's own database, emptied before and after, and
 * groups resolve members by looking names up there, so members must be added before the groups
 * that hold them.
 */
#include "access/group.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/group_member_database.h"
#include "engine/registry_helpers.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "framework/archive.h"
#include "support/test_home.h"

namespace {

using Members = CGroup::Members;

// The tests work on the engine's own database: membership tests look members up there.
class GroupTest : public ::testing::Test {
 protected:
  // The registry root and the account classes are set before anything is stored or loaded, and the
  // database is emptied so no account left by an earlier test is seen.
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterAccessClasses();
    accounts().DeleteAll();
  }
  void TearDown() override { accounts().DeleteAll(); }

  static CGroupMemberDatabase& accounts() { return Engine().Accounts(); }
  // The test expects the add to be accepted; the pointer is handed back so a test can change the
  // account afterward.
  static CUser* AddUser(const std::string& name) {
    auto* pUser = new CUser(name, "", "", "");
    EXPECT_TRUE(accounts().Add(pUser));
    return pUser;
  }
  static CGroup* AddGroup(const std::string& name, const std::vector<std::string>& members = {}) {
    auto* pGroup = new CGroup(name, "");
    // Members are looked up by name in the database, so every name in the list must already have
    // been added there.
    for (const std::string& member : members) pGroup->AddMember(accounts().Lookup(member));
    EXPECT_TRUE(accounts().Add(pGroup));
    return pGroup;
  }
  static CGroup* Group(const std::string& name) {
    return static_cast<CGroup*>(accounts().FindUserOrGroup(name, TRUE));
  }
  // Runs the object's own Serialize against a byte buffer, so the stored form can be compared byte
  // for byte or loaded into another object.
  static std::vector<BYTE> Store(CObject& object) {
    std::vector<BYTE> bytes;
    CArchive ar = CArchive::ForStoring(bytes);
    object.Serialize(ar);
    return bytes;
  }
  static void Load(CObject& object, const std::vector<BYTE>& bytes) {
    CArchive ar = CArchive::ForLoading(bytes);
    object.Serialize(ar);
  }

  TestHome home_;
};

// --- Membership -------------------------------------------------------------------------------

TEST_F(GroupTest, MembershipTableOverNestedGroups) {
  AddUser("alice");
  AddUser("bob");
  AddUser("carol");
  AddGroup("Team", {"bob"});
  AddGroup("Staff", {"alice", "Team"});
  AddGroup("Outer", {"Staff"});
  AddGroup("Other", {"carol"});

  struct Case {
    const char* group;
    const char* name;
    BOOL expected;
  };
  // The table shows that a group includes its own name and everything reached through nested
  // groups, that names must match in case ("ALICE" fails), and that membership never runs upward
  // (Staff does not include Outer) or sideways (Team does not include alice).
  const Case cases[] = {
      {"Outer", "Outer", TRUE},  {"Outer", "Staff", TRUE}, {"Outer", "alice", TRUE},
      {"Outer", "Team", TRUE},   {"Outer", "bob", TRUE},   {"Outer", "carol", FALSE},
      {"Outer", "ALICE", FALSE}, {"Outer", "Other", FALSE}, {"Team", "alice", FALSE},
      {"Staff", "Outer", FALSE}, {"Other", "carol", TRUE}, {"Team", "nobody", FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Group(c.group)->Includes(c.name), c.expected) << c.group << " / " << c.name;
  }
}

TEST_F(GroupTest, AMemberThatNoLongerExistsIsPrunedWhenAWalkPassesOverIt) {
  // The built-ins give Users the members Administrator and Guest; removing the Guest account
  // leaves its name behind in that group.
  accounts().CreateBuiltIns();
  ASSERT_TRUE(accounts().Remove("Guest"));
  EXPECT_FALSE(Group("Users")->Includes("Guest"));
  // The walk for Guest did more than skip it: the stale name is gone from the member set.
  EXPECT_EQ(Group("Users")->GetMembers(), (Members{{"Administrator", 0}}));

  // A member recorded as a user whose account is now a group is gone as well.
  AddGroup("Admins2", {"Administrator"});
  CGroup* pTeam = AddGroup("Team", {"Admins2"});
  ASSERT_TRUE(accounts().Remove("Admins2"));
  // Admins2 exists again, but as a user, while Team still records it with the group flag, so the
  // kind no longer matches.
  AddUser("Admins2");
  EXPECT_TRUE(pTeam->Includes("Team"));  // answered before any member is looked at
  // No member has been looked at yet, so the stale entry is still there.
  EXPECT_EQ(pTeam->GetMembers().size(), 1u);
  EXPECT_FALSE(pTeam->Includes("Administrator"));
  // The walk for Administrator meets Admins2, finds it is no longer a group and removes it from
  // the set.
  EXPECT_TRUE(pTeam->GetMembers().empty());
}

TEST_F(GroupTest, AddingAGroupThatWouldCloseACycleIsRefused) {
  CGroup* pA = AddGroup("A");
  CGroup* pB = AddGroup("B");
  // B already holds A, so A holding B would let A reach itself, and A holding A does so directly;
  // both adds leave A unchanged.
  pB->AddMember(pA);
  pA->AddMember(pB);
  pA->AddMember(pA);
  // Members maps each name to its kind: 1 for a group, 0 for a user.
  EXPECT_EQ(pB->GetMembers(), (Members{{"A", 1}}));
  EXPECT_TRUE(pA->GetMembers().empty());

  // Re-adding under the other kind only updates the flag.
  AddUser("u");
  pA->AddMember(accounts().Lookup("u"));
  // Adding the same user a second time still leaves a single entry for it.
  pA->AddMember(accounts().Lookup("u"));
  EXPECT_EQ(pA->GetMembers(), (Members{{"u", 0}}));
}

// Registry loading does not refuse a cycle the way AddMember does, so A, B and C are loaded
// holding one another, and every walk must stop at groups it has already visited instead of
// looping.
TEST_F(GroupTest, ACycleLoadedFromTheRegistryEndsEveryWalk) {
  RegSetString("UserDatabase\\x", "Type", "User");
  RegSetString("UserDatabase\\x", "Name", "x");
  for (const char* name : {"A", "B", "C"}) {
    const std::string key = std::string("UserDatabase\\") + name;
    RegSetString(key.c_str(), "Type", "Group");
    RegSetString(key.c_str(), "Name", name);
  }
  RegSetInt("UserDatabase\\A\\Members", "B", 1);
  RegSetInt("UserDatabase\\B\\Members", "C", 1);
  RegSetInt("UserDatabase\\C\\Members", "A", 1);
  // x sits only in C, so A and B can reach it only by going around the cycle.
  RegSetInt("UserDatabase\\C\\Members", "x", 0);
  accounts().LoadFromRegistry("UserDatabase");
  ASSERT_EQ(accounts().GetCount(), 4u);

  for (const char* group : {"A", "B", "C"}) {
    EXPECT_TRUE(Group(group)->Includes("x")) << group;
    EXPECT_FALSE(Group(group)->Includes("nobody")) << group;
    // A is reached from each of the three: as itself from A, and through the cycle from B and C.
    EXPECT_TRUE(Group(group)->Includes("A")) << group;
  }
}

// --- Stream -----------------------------------------------------------------------------------

TEST_F(GroupTest, StreamFormGoldenBytesAndTheAdministratorsRule) {
  AddUser("alice");
  AddGroup("Team");
  CGroup group("Staff", "d");
  group.AddMember(accounts().Lookup("alice"));
  group.AddMember(accounts().Lookup("Team"));
  // The stored form must match this table exactly, so any change to a group's stream layout fails
  // here.
  const std::vector<BYTE> expected = {5,   'S', 't', 'a', 'f', 'f', 1, 'd', 2, 0,          // count
                                      4,   'T', 'e', 'a', 'm', 1,   0, 0,   0,            // group
                                      5,   'a', 'l', 'i', 'c', 'e', 0, 0,   0, 0};        // user
  EXPECT_EQ(Store(group), expected);

  // The group starts with alice as a member, so the first load shows whether the old members
  // survive it.
  CGroup loaded("other", "");
  loaded.AddMember(accounts().Lookup("alice"));
  std::vector<BYTE> noMembers = {5, 'S', 't', 'a', 'f', 'f', 0, 0, 0};
  Load(loaded, noMembers);
  EXPECT_EQ(loaded.Name, "Staff");
  EXPECT_TRUE(loaded.GetMembers().empty());  // a load empties the set first
  Load(loaded, expected);
  // The load fills the set from the stream, with each member's kind flag as stored.
  EXPECT_EQ(loaded.GetMembers(), (Members{{"Team", 1}, {"alice", 0}}));

  // "Administrators" always comes with the user "Administrator".
  const std::vector<BYTE> administrators = {14,  'A', 'd', 'm', 'i', 'n', 'i', 's', 't', 'r',
                                            'a', 't', 'o', 'r', 's', 0,   0,   0};
  Load(loaded, administrators);
  EXPECT_EQ(loaded.GetMembers(), (Members{{"Administrator", 0}}));

  // A count that the stream cannot hold fails and leaves the members as they were.
  std::vector<BYTE> damaged = {3, 'x', 'y', 'z', 0, 0xFF, 0x00};
  // The damaged stream is loaded into the same group, so the members checked next are those the
  // previous load left.
  EXPECT_THROW(Load(loaded, damaged), CArchiveException);
  EXPECT_EQ(loaded.GetMembers(), (Members{{"Administrator", 0}}));
}

TEST_F(GroupTest, DatabaseStreamReplacesTheAccountsInPlace) {
  AddUser("alice")->RealName = "Alice";
  AddGroup("g", {"alice"});
  AddUser("new");
  // The stream holds alice with her real name, the group g holding alice, and the user new.
  const std::vector<BYTE> bytes = Store(accounts());

  // The local database starts with an alice object of its own, g as a user, and old, which the
  // stream does not contain.
  CGroupMemberDatabase local;
  auto* pAlice = new CUser("alice", "", "", "");
  local.SetAt("alice", pAlice);
  local.SetAt("g", new CUser("g", "", "", ""));
  local.SetAt("old", new CUser("old", "", "", ""));
  Load(local, bytes);
  // An empty error text means the load was accepted.
  EXPECT_EQ(local.GetSerializeError(), "");
  EXPECT_EQ(local.GetCount(), 3u);
  EXPECT_EQ(local.Lookup("alice"), pAlice);  // the same object, updated
  EXPECT_EQ(pAlice->RealName, "Alice");
  ASSERT_NE(local.FindUserOrGroup("g", TRUE), nullptr);  // user became group
  EXPECT_EQ(static_cast<CGroup*>(local.Lookup("g"))->GetMembers(), (Members{{"alice", 0}}));
  EXPECT_NE(local.FindUserOrGroup("new", FALSE), nullptr);
  // An account missing from the stream is dropped from the database.
  EXPECT_EQ(local.Lookup("old"), nullptr);
}

TEST_F(GroupTest, ADatabaseStreamWithABadEntryChangesNothing) {
  CUser alice("alice", "", "", "");
  CUser shouting("ALICE", "", "", "");
  CUser slash("a/b", "", "", "");
  CUser bob("bob", "", "", "");
  CFilterComponent notAnAccount;
  notAnAccount.Name = "m";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, CObject*>> entries;
  };
  const Case cases[] = {
      {"names that differ only in case", {{"alice", &alice}, {"ALICE", &shouting}}},
      {"a name with a slash", {{"alice", &alice}, {"a/b", &slash}}},
      {"a key that is not the account's name", {{"carol", &bob}}},
      {"an entry that is not an account", {{"alice", &alice}, {"m", &notAnAccount}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain map is stored, so the stream can carry entries that the account database itself
    // would never hold.
    CLockableMap stream;
    for (const auto& [key, pObject] : c.entries) stream.SetAt(key, pObject);
    const std::vector<BYTE> bytes = Store(stream);
    CGroupMemberDatabase local;
    // The kept account shows the load is all or nothing: when any entry is bad, nothing is taken
    // from the stream and the earlier content stays as it was.
    auto* pKept = new CUser("kept", "", "", "");
    local.SetAt("kept", pKept);
    Load(local, bytes);
    EXPECT_NE(local.GetSerializeError(), "");
    EXPECT_EQ(local.GetCount(), 1u);
    EXPECT_EQ(local.Lookup("kept"), pKept);
  }
}

// --- Database ---------------------------------------------------------------------------------

TEST_F(GroupTest, AFreshStoreGetsTheBuiltInAccountsEachSavedAtOnce) {
  accounts().CreateBuiltIns();
  struct BuiltIn {
    const char* name;
    const char* type;
    const char* description;
  };
  const BuiltIn builtIns[] = {
      {"Administrator", "User", "Built in account for administering this server"},
      {"Guest", "User", "Built in account for guest access to this server"},
      {"Administrators", "Group", "Members can administer this server"},
      {"Users", "Group", "Ordinary users"},
  };
  // Each built-in account already has its registry key after CreateBuiltIns, with no separate
  // save.
  EXPECT_EQ(RegGetSubKeyNames("UserDatabase"),
            (std::vector<std::string>{"Administrator", "Guest", "Administrators", "Users"}));
  for (const BuiltIn& builtIn : builtIns) {
    const std::string key = std::string("UserDatabase\\") + builtIn.name;
    EXPECT_EQ(RegGetString(key.c_str(), "Type", ""), builtIn.type);
    EXPECT_EQ(RegGetString(key.c_str(), "Description", ""), builtIn.description);
    ASSERT_NE(accounts().Lookup(builtIn.name), nullptr);
    EXPECT_EQ(accounts().Lookup(builtIn.name)->Description, builtIn.description);
  }
  EXPECT_TRUE(accounts().FindUser("Administrator")->UserMustChangePassword);
  EXPECT_FALSE(accounts().FindUser("Guest")->UserMustChangePassword);
  EXPECT_EQ(Group("Administrators")->GetMembers(), (Members{{"Administrator", 0}}));
  EXPECT_EQ(Group("Users")->GetMembers(), (Members{{"Administrator", 0}, {"Guest", 0}}));
  // Guest is stored in Users' Members key with the user value 0; the default of 7 would show if
  // the value were missing.
  EXPECT_EQ(RegGetInt("UserDatabase\\Users\\Members", "Guest", 7), 0u);
  EXPECT_TRUE(Group("Users")->Includes("Users"));

  // Only what is missing is created again.
  accounts().FindUser("Guest")->Description = "changed";
  ASSERT_TRUE(accounts().Remove("Users"));
  accounts().CreateBuiltIns();
  EXPECT_EQ(accounts().Lookup("Guest")->Description, "changed");
  ASSERT_NE(Group("Users"), nullptr);
}

TEST_F(GroupTest, NameRefusalTable) {
  AddUser("Alice");
  struct Case {
    std::string name;
    bool accepted;
  };
  // Refused: a backslash, a slash, an embedded zero byte, a leading dot (".." included), the empty
  // name, 256 characters, and a name equal to the existing "Alice" in all but case. Accepted: 255
  // characters, a dot inside the name, and "Alice" itself, whose new object then takes the old
  // one's place, as the final count of three shows.
  const Case cases[] = {
      {"a\\b", false},          {"a/b", false},           {std::string("a\0b", 3), false},
      {".hidden", false},       {"..", false},            {"", false},
      {std::string(256, 'n'), false}, {"alice", false},  {"ALICE", false},
      {"Alice", true},          {"bob.smith", true},      {std::string(255, 'n'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unique_ptr owns the account until the add is accepted and is released only then; a
    // refused account is freed when the pointer goes out of scope.
    auto pUser = std::make_unique<CUser>(c.name, "", "", "");
    std::string why;
    EXPECT_EQ(accounts().Add(pUser.get(), &why), c.accepted ? TRUE : FALSE);
    if (c.accepted) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(accounts().Lookup(c.name), pUser.release());
    } else {
      // Every refusal must come with a reason.
      EXPECT_NE(why, "");
      EXPECT_NE(accounts().Lookup(c.name), pUser.get());
    }
  }
  EXPECT_EQ(accounts().GetCount(), 3u);
  EXPECT_EQ(RegGetSubKeyNames("UserDatabase"),
            (std::vector<std::string>{"Alice", "bob.smith", std::string(255, 'n')}));
}

TEST_F(GroupTest, RegistrySaveAndLoadRoundTrip) {
  accounts().CreateBuiltIns();
  CUser* pAlice = AddUser("alice");
  pAlice->Password = "pw";
  pAlice->TimeOnLine = 42;
  AddGroup("Staff", {"alice", "Users"});
  // A subkey whose type is written in lower case, and one with no type at all.
  RegSetString("UserDatabase\\Old", "Type", "user");
  RegSetString("UserDatabase\\Old", "Name", "Old");
  RegSetString("UserDatabase\\Stray", "Name", "Stray");

  CGroupMemberDatabase loaded;
  loaded.LoadFromRegistry("UserDatabase");
  // A key whose type is not written as the code expects, or has no type at all, is left out of the
  // loaded database without counting as a load error.
  EXPECT_EQ(loaded.Lookup("Old"), nullptr);
  EXPECT_EQ(loaded.Lookup("Stray"), nullptr);
  EXPECT_TRUE(loaded.GetLoadErrors().empty());

  accounts().SaveToRegistry("UserDatabase");
  // After the save, the keys of Old and Stray are gone, and one subkey stands for each account
  // under its own name.
  EXPECT_EQ(RegGetSubKeyNames("UserDatabase"),
            (std::vector<std::string>{"Administrator", "Guest", "Administrators", "Users",
                                      "alice", "Staff"}));
  CGroupMemberDatabase reloaded;
  reloaded.LoadFromRegistry("UserDatabase");
  ASSERT_EQ(reloaded.GetCount(), accounts().GetCount());
  for (const auto& [name, pObject] : accounts()) {
    SCOPED_TRACE(name);
    CFilterComponent* pAccount = reloaded.Lookup(name);
    ASSERT_NE(pAccount, nullptr);
    EXPECT_EQ(pAccount->GetRuntimeClass(), pObject->GetRuntimeClass());
    // Each reloaded account has the same class and stores the same bytes as the original, so
    // nothing is lost on the way through the registry.
    EXPECT_EQ(Store(*pAccount), Store(*pObject));
  }
  EXPECT_EQ(reloaded.FindUser("alice")->Password, "pw");
}

TEST_F(GroupTest, RefusedNamesInTheRegistryAreReportedAndTheirKeysKept) {
  struct Entry {
    const char* subkey;
    std::string name;
  };
  const Entry entries[] = {
      {"k1", "alice"}, {"k2", "ALICE"}, {"k3", "a/b"}, {"k4", ""}, {"k5", ".x"}};
  for (const Entry& entry : entries) {
    const std::string key = std::string("UserDatabase\\") + entry.subkey;
    RegSetString(key.c_str(), "Type", "User");
    if (!entry.name.empty()) RegSetString(key.c_str(), "Name", entry.name.c_str());
  }
  accounts().LoadFromRegistry("UserDatabase");
  EXPECT_EQ(accounts().GetCount(), 1u);
  EXPECT_NE(accounts().FindUser("alice"), nullptr);
  // One load error is reported for each of the four refused keys.
  EXPECT_EQ(accounts().GetLoadErrors().size(), 4u);

  accounts().SaveToRegistry("UserDatabase");
  // The save keeps the keys of the refused entries and writes alice under her own name in place of
  // k1.
  EXPECT_EQ(RegGetSubKeyNames("UserDatabase"),
            (std::vector<std::string>{"k2", "k3", "k4", "k5", "alice"}));
}

TEST_F(GroupTest, RemoveDeletesTheAccountAndItsKey) {
  accounts().CreateBuiltIns();
  EXPECT_TRUE(accounts().Remove("Users"));
  EXPECT_EQ(accounts().Lookup("Users"), nullptr);
  // Removing the account deletes its whole key, down to the Members subkey checked here through
  // the full machine path.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Pelmor Software\\Korvane\\UserDatabase\\Users\\Members"));
  // A name already removed and a name never present both return FALSE and leave the count alone.
  EXPECT_FALSE(accounts().Remove("Users"));
  EXPECT_FALSE(accounts().Remove("nobody"));
  EXPECT_EQ(accounts().GetCount(), 3u);
}

TEST_F(GroupTest, StatisticsSaveWritesEveryUsersCounters) {
  accounts().CreateBuiltIns();
  accounts().FindUser("Guest")->ClientSendTraffic = 77;
  accounts().FindUser("Guest")->ClosingBalance = COleCurrency::FromAmount(-5);
  accounts().SaveStatsToRegistry("UserDatabase");
  EXPECT_EQ(RegGetInt("UserDatabase\\Guest", "ClientSendTraffic", 0), 77u);
  // Read as an unsigned 32-bit number, the low half is 0xFFFFFFFB, which is -5 in two's
  // complement.
  EXPECT_EQ(RegGetInt("UserDatabase\\Guest", "ClosingBalanceLo", 0), 0xFFFFFFFBu);
  // Groups have no counters, so their keys get none.
  EXPECT_FALSE(RegValueExists("UserDatabase\\Users", "ClientSendTraffic"));
}

}  // namespace
