/*
 * Tests request and cache-purge criteria, the typed values they compare, the filters that group
 * criteria and the collections that group filters. Each criterion is built field by field with
 * MakeCriterion and run against a FakeRequestSession or FakePurgeEntry whose answers each case
 * sets. The tests then check its truth value, the authentication level it asks and its description
 * text. Filters combine criteria as all or any and ask the highest level among their criteria,
 * while collections ask the lowest among their filters. The last tests store objects through
 * CArchive and the registry, and compare hex of the bytes with golden strings or with a round
 * trip.
 */
#include "access/request_criterion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/cache_purge_criterion.h"
#include "access/fake_request_session.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/kv_data_object.h"
#include "access/object_bytes.h"
#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/request_variable.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "support/test_home.h"

namespace {

// What a session answers for a variable it does not know.
CKVDataObject Unanswered() { return CKVDataObject(); }

// Builds a criterion by setting its public fields directly. Criterion defaults to
// CRequestCriterion and is CCachePurgeCriterion in the purge tests. Negation defaults to off and
// VariableName to empty; the header, membership and dialer cases override them.
template <class Criterion = CRequestCriterion>
std::unique_ptr<Criterion> MakeCriterion(DWORD variable, DWORD comparison,
                                         const CKVDataObject& value, BOOL negate = FALSE,
                                         const std::string& variableName = "") {
  auto pCriterion = std::make_unique<Criterion>();
  pCriterion->DataIndex = variable;
  pCriterion->Comparison = comparison;
  pCriterion->Value = value;
  pCriterion->Not = negate;
  pCriterion->VariableName = variableName;
  return pCriterion;
}

// The object's stream form as spaced hex, and its ASCII text in the same form.
std::string HexOf(const CObject& object) { return Hex(StoreObject(object)); }
// Lets golden strings spell class names as text: the characters of the string become spaced hex in
// the same form as Hex, so a name can be spliced between header bytes and field bytes.
std::string HexText(const std::string& text) { return Hex({text.begin(), text.end()}); }

// Reads one object back from stored bytes and wraps it so it is deleted at the end of the test;
// callers assert the result is not null before using it.
template <class T>
std::unique_ptr<T> LoadObject(const std::vector<BYTE>& bytes) {
  CArchive ar = CArchive::ForLoading(bytes);
  return std::unique_ptr<T>(ar.ReadObjectOf<T>());
}

// --- Typed values ---------------------------------------------------------------------------

TEST(KVDataObjectTest, ComparisonsNeedTheSameBasicType) {
  // Each row gives the expected results of a.Equals(b), a.GreaterThan(b) and a.LessThan(b). All
  // three are FALSE whenever the two types differ, or when the kind is not one of the basic types.
  struct Case {
    const char* what;
    CKVDataObject a;
    CKVDataObject b;
    BOOL equals, greater, less;
  };
  // Texts compare equal without regard to case but are ordered by bytes with case. 'a' is 97 and
  // 'A' is 65, so "abc" is greater than "ABC" while also equal to it, and 'Z' at 90 puts "Zeta"
  // before "alpha". 0xFFFFFFFF above 1 shows unsigned values are ordered as unsigned, and a first
  // byte above 127 sorting after 'z' shows bytes are compared unsigned.
  const Case cases[] = {
      {"signed 5 and unsigned 5 differ in type", Int(5), Dword(5), FALSE, FALSE, FALSE},
      {"signed by value", Int(-2), Int(1), FALSE, FALSE, TRUE},
      {"unsigned by value", Dword(0xFFFFFFFF), Dword(1), FALSE, TRUE, FALSE},
      {"texts equal without case, order with case", Text("abc"), Text("ABC"), TRUE, TRUE, FALSE},
      {"texts by byte order", Text("Zeta"), Text("alpha"), FALSE, FALSE, TRUE},
      {"bytes above 127 order after ASCII", Text("\xC3\xA9"), Text("z"), FALSE, TRUE, FALSE},
      {"doubles", Double(1.5), Double(1.5), TRUE, FALSE, FALSE},
      {"kinds beyond the basic types never compare", OfKind(KindYesNo, 1), OfKind(KindYesNo, 1),
       FALSE, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the row's text to any failure inside the loop body, so a failing row is
    // named and the remaining rows still run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.equals, c.a.Equals(c.b));
    EXPECT_EQ(c.greater, c.a.GreaterThan(c.b));
    EXPECT_EQ(c.less, c.a.LessThan(c.b));
  }
  EXPECT_TRUE(Int(5).EqualsString(""));  // the text member, whatever the type
  EXPECT_TRUE(Text("255.255.255.255").EqualsString("255.255.255.255"));
}

TEST(KVDataObjectTest, SettersChangeOnlyTheTypeAndTheirOwnMember) {
  CKVDataObject value;
  value.SetString("kept");
  value.SetDouble(2.5);
  value.SetInt(1);  // a yes/no answer
  // DataType follows only the last setter. dData and strData keep what the earlier setters wrote,
  // and dwData keeps its default of zero, so a reader must choose the member by DataType.
  EXPECT_EQ(KindSigned, value.DataType);
  EXPECT_EQ(1, value.nData);
  EXPECT_EQ(2.5, value.dData);
  EXPECT_EQ("kept", value.strData);
  EXPECT_EQ(0u, value.dwData);
}

TEST(KVDataObjectTest, StreamFormAndAShortStream) {
  // Every member gets a distinct value so the golden string shows each one at its place in the
  // stream.
  CKVDataObject value = Text("GET");
  value.dwData = 7;
  value.nData = -1;
  value.dData = 1.0;
  std::vector<BYTE> bytes;
  CArchive ar = CArchive::ForStoring(bytes);
  value.Serialize(ar);
  EXPECT_EQ("02 00 00 00 07 00 00 00 ff ff ff ff 00 00 00 00 00 00 f0 3f 03 47 45 54",
            Hex(bytes));

  CKVDataObject loaded;
  CArchive in = CArchive::ForLoading(bytes);
  loaded.Serialize(in);
  // The loaded value is checked by storing it again and comparing bytes, which covers all members
  // at once.
  EXPECT_EQ(bytes, [&] {
    std::vector<BYTE> again;
    CArchive out = CArchive::ForStoring(again);
    loaded.Serialize(out);
    return again;
  }());

  // Dropping only the last byte leaves every member complete except the end of the text. The load
  // must still throw CArchiveException rather than return a partial value.
  bytes.pop_back();
  CKVDataObject truncated;
  CArchive shortInput = CArchive::ForLoading(bytes);
  EXPECT_THROW(truncated.Serialize(shortInput), CArchiveException);
}

// --- Evaluation -----------------------------------------------------------------------------

struct EvaluationCase {
  const char* what;
  DWORD variable;
  DWORD comparison;
  CKVDataObject value;         // the criterion's value
  CKVDataObject sessionValue;  // what the session answers for the variable
  // Sets Not. expected is the result after Not is applied; for a comparison that cannot be used
  // with the value's type, expected stays FALSE whatever negate is.
  BOOL negate;
  BOOL expected;
};

TEST(RequestCriterionTest, EvaluationTable) {
  // Rows come in pairs, with and without Not, to tell a false result, which Not turns true, from
  // an unusable one, which stays false. Equals with a text value on an unsigned port is false, and
  // so true under Not. Equals with a yes/no value is false both ways. Comparison 9 is outside the
  // named comparisons, and there only the name kinds are usable.
  const EvaluationCase cases[] = {
      // "equals": any basic type; the two types must agree.
      {"equals unsigned port", VarClientPortNumber, CompareEquals, Dword(80), Dword(80), FALSE, TRUE},
      {"equals, Not", VarClientPortNumber, CompareEquals, Dword(80), Dword(80), TRUE, FALSE},
      {"equals text value on an unsigned port: usable, false", VarClientPortNumber, CompareEquals,
       Text("80"), Dword(80), FALSE, FALSE},
      {"... and with Not true", VarClientPortNumber, CompareEquals, Text("80"), Dword(80), TRUE,
       TRUE},
      {"equals signed against unsigned", VarSOCKSCommand, CompareEquals, Int(1), Dword(1), FALSE,
       FALSE},
      {"equals ignores case", VarHTTPMethod, CompareEquals, Text("post"), Text("POST"), FALSE, TRUE},
      {"equals doubles", VarAccountBalance, CompareEquals, Double(2.5), Double(2.5), FALSE, TRUE},
      {"equals with a yes/no value is unusable", VarIsNonProxyRequest, CompareEquals,
       OfKind(KindYesNo, 1), Int(1), FALSE, FALSE},
      {"... and Not is not applied", VarIsNonProxyRequest, CompareEquals, OfKind(KindYesNo, 1),
       Int(1), TRUE, FALSE},
      // "greater than", "less than": numbers only.
      {"greater than unsigned", VarServerPortNumber, CompareGreaterThan, Dword(1023), Dword(8080),
       FALSE, TRUE},
      {"greater than, Not", VarServerPortNumber, CompareGreaterThan, Dword(1023), Dword(8080),
       TRUE, FALSE},
      {"less than signed", VarAccountBalance, CompareLessThan, Int(0), Int(-3), FALSE, TRUE},
      {"less than double", VarAccountBalance, CompareLessThan, Double(1.0), Double(1.5), FALSE,
       FALSE},
      {"greater than against another type", VarServerPortNumber, CompareGreaterThan, Int(1),
       Dword(8080), FALSE, FALSE},
      {"greater than with a text value is unusable", VarHTTPURL, CompareGreaterThan, Text("A"),
       Text("b"), TRUE, FALSE},
      {"less than with a yes/no value is unusable", VarClientIsDHCPClient, CompareLessThan,
       OfKind(KindYesNo), Int(0), TRUE, FALSE},
      // Text comparisons: text values only, without regard to case.
      {"contains", VarHTTPURL, CompareContains, Text("EXAMPLE"), Text("http://www.example.com/"),
       FALSE, TRUE},
      {"contains, Not", VarHTTPURL, CompareContains, Text("EXAMPLE"),
       Text("http://www.example.com/"), TRUE, FALSE},
      {"contains with a signed value is unusable", VarHTTPURL, CompareContains, Int(0),
       Text("0"), FALSE, FALSE},
      {"... also with Not", VarHTTPURL, CompareContains, Int(0), Text("0"), TRUE, FALSE},
      {"begins with", VarHTTPURL, CompareBeginsWith, Text("HTTP://"), Text("http://host/"), FALSE,
       TRUE},
      {"begins with a text longer than the fact", VarHTTPMethod, CompareBeginsWith, Text("GETX"),
       Text("GET"), FALSE, FALSE},
      {"ends with", VarServerName, CompareEndsWith, Text(".COM"), Text("www.example.com"), FALSE,
       TRUE},
      {"ends with, other end", VarServerName, CompareEndsWith, Text("www"), Text("www.example.com"),
       FALSE, FALSE},
      {"is empty", VarHTTPQueryString, CompareIsEmpty, Text(""), Text(""), FALSE, TRUE},
      {"is empty, not empty", VarHTTPQueryString, CompareIsEmpty, Text(""), Text("q=1"), FALSE,
       FALSE},
      {"is empty, Not", VarHTTPQueryString, CompareIsEmpty, Text(""), Text("q=1"), TRUE, TRUE},
      {"is empty on a variable the session does not answer", VarXDMAFilename, CompareIsEmpty,
       Text(""), Unanswered(), FALSE, TRUE},
      {"is empty with an unsigned value is unusable", VarHTTPQueryString, CompareIsEmpty,
       Dword(0), Text(""), TRUE, FALSE},
      // "is TRUE", "is FALSE": yes/no values only.
      {"is TRUE", VarIsNonProxyRequest, CompareIsTrue, OfKind(KindYesNo), Int(1), FALSE, TRUE},
      {"is TRUE, Not", VarIsNonProxyRequest, CompareIsTrue, OfKind(KindYesNo), Int(1), TRUE, FALSE},
      {"is FALSE", VarClientIsDHCPClient, CompareIsFalse, OfKind(KindYesNo), Int(0), FALSE, TRUE},
      {"is TRUE of the default answer", VarSessionWasHandedOver, CompareIsTrue, OfKind(KindYesNo),
       Unanswered(), FALSE, FALSE},
      {"is TRUE with a signed value is unusable", VarIsNonProxyRequest, CompareIsTrue, Int(1),
       Int(1), TRUE, FALSE},
      // Values of the name kinds are usable with every comparison.
      {"equals with a group-name value: types differ", VarHTTPMethod, CompareEquals,
       OfKind(KindGroupName, 0, "GET"), Text("GET"), FALSE, FALSE},
      {"... and with Not true", VarHTTPMethod, CompareEquals, OfKind(KindGroupName, 0, "GET"),
       Text("GET"), TRUE, TRUE},
      {"contains with a group-name value compares the texts", VarHTTPMethod, CompareContains,
       OfKind(KindGroupName, 0, "ge"), Text("GET"), FALSE, TRUE},
      // Comparisons outside the table.
      {"comparison 9 with a basic type is unusable", VarHTTPMethod, 9, Text("GET"), Text("GET"),
       TRUE, FALSE},
      {"comparison 9 with a name kind is usable but false", VarHTTPMethod, 9,
       OfKind(KindDialerProfileName), Text("GET"), TRUE, TRUE},
  };
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequestSession session;
    // Only the case's own variable is answered, and each row gets a new session, so no answer
    // carries over from an earlier row.
    session.variables[c.variable] = c.sessionValue;
    auto pCriterion = MakeCriterion(c.variable, c.comparison, c.value, c.negate);
    EXPECT_EQ(c.expected, pCriterion->Evaluate(session));
  }
}

TEST(RequestCriterionTest, HeaderFieldNamedByVariableName) {
  FakeRequestSession session;
  session.headers["User-Agent"] = "Mozilla/4.0";
  // For VarHTTPHeaderField, VariableName chooses the header. Begins-with ignores case, so
  // "mozilla" matches "Mozilla/4.0".
  auto pCriterion = MakeCriterion(VarHTTPHeaderField, CompareBeginsWith, Text("mozilla"), FALSE,
                                  "User-Agent");
  EXPECT_TRUE(pCriterion->Evaluate(session));
  pCriterion->VariableName = "Referer";  // not sent: the default answer, an empty text
  EXPECT_FALSE(pCriterion->Evaluate(session));
}

// Criteria on group membership and the dialer use the engine's account database.
class AccountCriterionTest : public ::testing::Test {
 protected:
  // Builds a fresh account set: alice and bob as users, Team holding alice, and Staff holding
  // Team. alice belongs to Staff only through the nested group, and bob belongs to neither. Each
  // Add is asserted so a failure stops the test, and Lookup of alice and Team comes after their
  // Add.
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterAccessClasses();
    // Clears what an earlier test may have left in the engine's account database before adding;
    // TearDown clears it again afterwards.
    accounts().DeleteAll();
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(accounts().Add(new CUser(name, "", "", "")));
    auto* pTeam = new CGroup("Team", "");
    pTeam->AddMember(accounts().Lookup("alice"));
    ASSERT_TRUE(accounts().Add(pTeam));
    auto* pStaff = new CGroup("Staff", "");
    pStaff->AddMember(accounts().Lookup("Team"));
    ASSERT_TRUE(accounts().Add(pStaff));
  }
  void TearDown() override { accounts().DeleteAll(); }
  // The accounts are reached through Engine() rather than held by the fixture, so the criteria
  // under test and the test itself see the same database.
  static CGroupMemberDatabase& accounts() { return Engine().Accounts(); }

  TestHome home_;
};

TEST_F(AccountCriterionTest, MembershipAndDialerCriteria) {
  struct Case {
    const char* what;
    DWORD variable;
    const char* variableName;
    const char* user;
    BOOL negate;
    BOOL expected;
  };
  // variableName names the group for VarUserIsMemberOf and the dialer profile for
  // VarDialerIsOnLine. A missing group, or a name that belongs to a user, counts as not a member,
  // and Not then makes the criterion true.
  const Case cases[] = {
      {"member through a nested group", VarUserIsMemberOf, "Staff", "alice", FALSE, TRUE},
      {"member, Not", VarUserIsMemberOf, "Staff", "alice", TRUE, FALSE},
      {"not a member", VarUserIsMemberOf, "Staff", "bob", FALSE, FALSE},
      {"a group that does not exist", VarUserIsMemberOf, "Gone", "alice", FALSE, FALSE},
      {"... with Not", VarUserIsMemberOf, "Gone", "alice", TRUE, TRUE},
      {"a user is not a group", VarUserIsMemberOf, "alice", "alice", FALSE, FALSE},
      {"no dialer profile is on line", VarDialerIsOnLine, "Modem", "alice", FALSE, FALSE},
      {"... with Not", VarDialerIsOnLine, "Modem", "alice", TRUE, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequestSession session;
    session.userName = c.user;
    // The comparison and the value are not used.
    auto pCriterion = MakeCriterion(c.variable, CompareIsEmpty,
                                    OfKind(c.variable == VarUserIsMemberOf ? KindGroupName
                                                                           : KindDialerProfileName),
                                    c.negate, c.variableName);
    EXPECT_EQ(c.expected, pCriterion->Evaluate(session));
  }
}

TEST_F(AccountCriterionTest, UserVariablesComeFromTheAccount) {
  // FindUser returns the account object itself, so setting its fields here changes what
  // GetUserAccountVariable reports.
  CUser* pAlice = accounts().FindUser("alice");
  pAlice->ClientSendTraffic = 1;
  pAlice->ClientRecvTraffic = 2;
  pAlice->NonClientSendTraffic = 3;
  pAlice->NonClientRecvTraffic = 4;
  pAlice->TimeOnLine = 7200;
  pAlice->OpeningBalance = COleCurrency(10, 0);
  pAlice->TimeRate = COleCurrency(7, 5000);  // two hours: 15.0000 charged

  const DWORD counters[] = {1, 2, 3, 4, 7200};
  // The loop relies on the five variables from VarBytesSentToClient to VarSecondsOnLine being
  // consecutive and in the order of counters. Each is reported as an unsigned value.
  for (DWORD index = VarBytesSentToClient; index <= VarSecondsOnLine; ++index) {
    CKVDataObject value;
    ASSERT_TRUE(GetUserAccountVariable("alice", index, value));
    EXPECT_EQ(KindUnsigned, value.DataType);
    EXPECT_EQ(counters[index - VarBytesSentToClient], value.dwData);
  }
  CKVDataObject balance;
  // The balance is the opening balance less TimeRate for each hour on line: 10 - 7.5 * 7200 / 3600
  // = 10 - 15 = -5. It is reported as a signed whole number.
  ASSERT_TRUE(GetUserAccountVariable("alice", VarAccountBalance, balance));
  EXPECT_EQ(KindSigned, balance.DataType);
  EXPECT_EQ(-5, balance.nData);  // -5.0000 in whole units

  pAlice->TimeOnLine = 7199;  // -4.9977: cut toward zero
  ASSERT_TRUE(GetUserAccountVariable("alice", VarAccountBalance, balance));
  EXPECT_EQ(-4, balance.nData);

  // The output value starts as a text so the test can show that a failed lookup leaves it as it
  // was.
  CKVDataObject untouched = Text("x");
  EXPECT_FALSE(GetUserAccountVariable("Staff", VarBytesSentToClient, untouched));  // a group
  EXPECT_FALSE(GetUserAccountVariable("alice", VarUserName, untouched));
  EXPECT_EQ("x", untouched.strData);
}

// --- Required levels ------------------------------------------------------------------------

TEST(RequestCriterionTest, RequiredLevelTable) {
  // v is the criterion's signed value and current is the level the session already has. expected
  // is the level the criterion asks for, where 3 means no level makes it hold.
  struct Case {
    DWORD comparison;
    LONG v;
    BOOL negate;
    DWORD current;  // the session's level
    int expected;
  };
  // Equals 1 asks level 1, greater than 0 asks 1, and Not less than 2 asks 2. Equals with 7 or -1,
  // and any comparison other than equals, greater than and less than, ask 3. The answer can depend
  // on the current level: Not greater than 1 asks 3 at current 2 but 0 at current 1.
  const Case cases[] = {
      {CompareEquals, 1, FALSE, 0, 1},       {CompareEquals, 2, FALSE, 2, 2},
      {CompareEquals, 0, TRUE, 0, 1},        {CompareEquals, 2, TRUE, 2, 0},
      {CompareEquals, 7, FALSE, 0, 3},       {CompareEquals, -1, FALSE, 0, 3},
      {CompareGreaterThan, 0, FALSE, 0, 1},  {CompareGreaterThan, 2, FALSE, 2, 3},
      {CompareGreaterThan, -3, FALSE, 0, 0}, {CompareGreaterThan, 1, TRUE, 2, 3},
      {CompareGreaterThan, 1, TRUE, 1, 0},   {CompareLessThan, 2, FALSE, 2, 0},
      {CompareLessThan, 2, TRUE, 0, 2},      {CompareLessThan, 2, TRUE, 2, 2},
      {CompareLessThan, 9, TRUE, 2, 3},      {CompareContains, 0, FALSE, 0, 3},
      {CompareIsTrue, 0, TRUE, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "comparison " << c.comparison << " v " << c.v << " Not "
                                    << c.negate << " current " << c.current);
    FakeRequestSession session;
    session.authLevel = c.current;
    auto pCriterion = MakeCriterion(VarAuthenticationLevel, c.comparison, Int(c.v), c.negate);
    EXPECT_EQ(c.expected, pCriterion->RequiredLevel(session));
  }

  // Any other variable asks 0 when it holds and 3 when it does not.
  FakeRequestSession session;
  session.SetText(VarHTTPMethod, "GET");
  EXPECT_EQ(0, MakeCriterion(VarHTTPMethod, CompareEquals, Text("get"))->RequiredLevel(session));
  EXPECT_EQ(3, MakeCriterion(VarHTTPMethod, CompareEquals, Text("POST"))->RequiredLevel(session));
}

// A filter of "level greater than 0" and "method equals GET".
std::unique_ptr<CRequestFilter> LevelAndGetFilter() {
  // Each call builds a new filter, so one can be handed to a collection and another built later.
  auto pFilter = std::make_unique<CRequestFilter>();
  // release gives the raw pointer to AddCriterion, and the unique_ptr no longer deletes it.
  pFilter->AddCriterion(MakeCriterion(VarAuthenticationLevel, CompareGreaterThan, Int(0)).release());
  pFilter->AddCriterion(MakeCriterion(VarHTTPMethod, CompareEquals, Text("GET")).release());
  return pFilter;
}

TEST(RequestFilterTest, LevelsOfFiltersAndCollections) {
  FakeRequestSession get;
  get.SetText(VarHTTPMethod, "GET");
  FakeRequestSession post;
  post.SetText(VarHTTPMethod, "POST");
  // A filter asks the highest level among its criteria. Level greater than 0 asks 1 and a holding
  // method asks 0, giving 1; with POST the method criterion asks 3. A filter with no criteria asks
  // 0.
  EXPECT_EQ(1, LevelAndGetFilter()->RequiredLevel(get));
  EXPECT_EQ(3, LevelAndGetFilter()->RequiredLevel(post));
  EXPECT_EQ(0, CRequestFilter().RequiredLevel(get));

  CRequestFilterCollection collection;
  EXPECT_EQ(3, collection.MinRequiredLevel(get));  // empty: no level will do
  EXPECT_FALSE(collection.AnyMatches(get));
  auto pLevel2 = std::make_unique<CRequestFilter>();
  pLevel2->AddCriterion(MakeCriterion(VarAuthenticationLevel, CompareLessThan, Int(2), TRUE).release());
  collection.Add(pLevel2.release());
  // A collection asks the lowest level among its filters. Not less than 2 asks 2. Adding the GET
  // filter lowers this to 1 for GET, but for POST that filter asks 3, so the lowest stays 2.
  EXPECT_EQ(2, collection.MinRequiredLevel(get));
  collection.Add(LevelAndGetFilter().release());
  EXPECT_EQ(1, collection.MinRequiredLevel(get));
  EXPECT_EQ(2, collection.MinRequiredLevel(post));
}

TEST(RequestFilterTest, AllAndAnyWithTheServerAddressPassedOver) {
  FakeRequestSession session;
  session.SetText(VarHTTPMethod, "GET");
  CRequestFilter mixed;
  mixed.AddCriterion(MakeCriterion(VarHTTPMethod, CompareEquals, Text("GET")).release());
  mixed.AddCriterion(MakeCriterion(VarHTTPMethod, CompareEquals, Text("PUT")).release());
  // The second argument chooses all (TRUE) or any (FALSE). One holding and one failing criterion
  // give FALSE and TRUE. With no criteria, all is TRUE and any is FALSE.
  EXPECT_FALSE(mixed.Evaluate(session, TRUE));
  EXPECT_TRUE(mixed.Evaluate(session, FALSE));
  CRequestFilter empty;
  EXPECT_TRUE(empty.Evaluate(session, TRUE));
  EXPECT_FALSE(empty.Evaluate(session, FALSE));

  // Criteria on the server address count only once the session knows the address.
  CRequestFilter byAddress;
  byAddress.AddCriterion(MakeCriterion(VarServerIPAddress, CompareEquals, Text("10.0.0.1")).release());
  struct Case {
    const char* serverAddress;
    BOOL all, any;
    int level;
  };
  // With the first address the filter treats the address as not yet known and passes the criterion
  // over. The filter then behaves as if empty: TRUE for all, FALSE for any, level 0. A known
  // address that differs makes it fail and ask 3.
  const Case cases[] = {
      {"255.255.255.255", TRUE, FALSE, 0},
      {"10.0.0.1", TRUE, TRUE, 0},
      {"10.0.0.2", FALSE, FALSE, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverAddress);
    // The same session is reused, and only serverAddress changes between rows.
    session.serverAddress = c.serverAddress;
    EXPECT_EQ(c.all, byAddress.Evaluate(session, TRUE));
    EXPECT_EQ(c.any, byAddress.Evaluate(session, FALSE));
    EXPECT_EQ(c.level, byAddress.RequiredLevel(session));
  }
}

TEST(RequestFilterTest, AddingTheSameObjectTwiceKeepsOne) {
  CRequestFilter filter;
  CRequestCriterion* pCriterion = MakeCriterion(VarHTTPMethod, CompareEquals, Text("GET")).release();
  filter.AddCriterion(pCriterion);
  // Adding the same pointer again does not create a second entry; the same holds for a filter
  // added twice to a collection.
  filter.AddCriterion(pCriterion);
  EXPECT_EQ(1u, filter.Criteria.GetCount());

  CRequestFilterCollection collection;
  auto* pFilter = new CRequestFilter;
  collection.Add(pFilter);
  collection.Add(pFilter);
  EXPECT_EQ(1u, collection.GetCount());
}

// --- Cache-purge criteria -------------------------------------------------------------------

TEST(CachePurgeCriterionTest, EvaluationOnCachedObjects) {
  FakePurgeEntry entry;
  entry.variables[PurgeHitCount] = Dword(1);
  entry.variables[PurgeContentType] = Text("image/GIF");
  struct Case {
    const char* what;
    DWORD variable;
    DWORD comparison;
    CKVDataObject value;
    BOOL negate;
    BOOL expected;
  };
  // On an entry, is TRUE with a yes/no value is usable but never holds, so Not makes it true.
  // Contains with a number is unusable and stays false even under Not.
  const Case cases[] = {
      {"hit count less than 2", PurgeHitCount, CompareLessThan, Dword(2), FALSE, TRUE},
      {"... with Not", PurgeHitCount, CompareLessThan, Dword(2), TRUE, FALSE},
      {"content type begins with", PurgeContentType, CompareBeginsWith, Text("IMAGE/"), FALSE, TRUE},
      {"unusable: contains with a number", PurgeContentType, CompareContains, Dword(0), TRUE, FALSE},
      {"is TRUE never holds", PurgeHitCount, CompareIsTrue, OfKind(KindYesNo), FALSE, FALSE},
      {"... so with Not it holds", PurgeHitCount, CompareIsTrue, OfKind(KindYesNo), TRUE, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pCriterion = MakeCriterion<CCachePurgeCriterion>(c.variable, c.comparison, c.value, c.negate);
    EXPECT_EQ(c.expected, pCriterion->EvaluateEntry(entry));
  }

  CRequestFilter cacheFilter;
  cacheFilter.AddCriterion(
      MakeCriterion<CCachePurgeCriterion>(PurgeHitCount, CompareLessThan, Dword(2)).release());
  CRequestFilterCollection collection;
  // An empty collection matches no entry, just as any over no filters is false.
  EXPECT_FALSE(collection.AnyMatchesEntry(entry));
  EXPECT_TRUE(cacheFilter.EntryMatches(entry));
  // A request criterion cannot be tested on a cached object: the filter does not match.
  cacheFilter.AddCriterion(MakeCriterion(VarHTTPMethod, CompareIsEmpty, Text("")).release());
  EXPECT_FALSE(cacheFilter.EntryMatches(entry));
}

// --- Descriptions ---------------------------------------------------------------------------

TEST(RequestCriterionTest, DescribeGoldenTexts) {
  struct Case {
    DWORD variable;
    DWORD comparison;
    CKVDataObject value;
    BOOL negate;
    const char* variableName;
    const char* expected;
  };
  // Describe builds its text from the variable's label, VariableName for the variables that use
  // one, the comparison and the value. Text values are quoted and Not becomes a leading prefix.
  // Membership and dialer criteria instead put the negation inside the sentence. A variable index
  // equal to the count falls outside the labels, and the stored Description is returned.
  const Case cases[] = {
      {VarHTTPMethod, CompareEquals, Text("GET"), TRUE, "", "Not HTTP Method equals \"GET\""},
      {VarClientIPNumber, CompareBeginsWith, Text("10."), TRUE, "",
       "Not Client IP number begins with \"10.\""},
      {VarAuthenticationLevel, CompareGreaterThan, Int(-1), FALSE, "",
       "User: Authentication level greater than -1"},
      {VarServerPortNumber, CompareLessThan, Dword(1024), FALSE, "",
       "Server port number less than 1024"},
      {VarHTTPHeaderField, CompareContains, Text("Mozilla"), FALSE, "User-Agent",
       "HTTP Header field User-Agent contains \"Mozilla\""},
      {VarIsNonProxyRequest, CompareIsTrue, OfKind(KindYesNo), FALSE, "",
       "Is non-proxy request is TRUE"},
      {VarSessionWasHandedOver, CompareIsFalse, OfKind(KindYesNo), TRUE, "",
       "Not Session was handed over is FALSE"},
      {VarUserIsMemberOf, CompareEquals, OfKind(KindGroupName), FALSE, "Staff",
       "User is member of group Staff"},
      {VarUserIsMemberOf, CompareEquals, OfKind(KindGroupName), TRUE, "Staff",
       "User is not member of group Staff"},
      {VarDialerIsOnLine, CompareEquals, OfKind(KindDialerProfileName), FALSE, "Modem",
       "Dialer Modem is on line"},
      {VarDialerIsOnLine, CompareEquals, OfKind(KindDialerProfileName), TRUE, "Modem",
       "Dialer Modem is not on line"},
      {kRequestVariableCount, CompareEquals, Int(0), FALSE, "", "as stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto pCriterion = MakeCriterion(c.variable, c.comparison, c.value, c.negate, c.variableName);
    // Description is preset so the row at the variable count shows Describe leaving it unchanged.
    // The next check shows that Describe writes its result back into Description.
    pCriterion->Description = "as stored";
    EXPECT_EQ(c.expected, pCriterion->Describe());
    EXPECT_EQ(c.expected, pCriterion->Description);
  }

  const Case purgeCases[] = {
      {PurgeHitCount, CompareLessThan, Dword(2), FALSE, "", "Hit count less than 2"},
      {PurgeRelativeCacheEfficiency, CompareGreaterThan, Double(12.5), TRUE, "",
       "Not Relative Cache efficiency (%) greater than 12.5"},
      {PurgeURL, CompareContains, Text("ads"), FALSE, "", "URL contains \"ads\""},
      {kCachePurgeVariableCount, CompareEquals, Int(0), FALSE, "", "as stored"},
  };
  for (const Case& c : purgeCases) {
    SCOPED_TRACE(c.expected);
    auto pCriterion =
        MakeCriterion<CCachePurgeCriterion>(c.variable, c.comparison, c.value, c.negate);
    pCriterion->Description = "as stored";
    // For purge criteria only the returned text is checked, not the stored Description.
    EXPECT_EQ(c.expected, pCriterion->Describe());
  }
}

// --- Stream and registry forms --------------------------------------------------------------

class CriterionFormsTest : public ::testing::Test {
 protected:
  // Framework and access classes are registered before any test, because the stored forms name
  // each object's class and loading creates objects from those names.
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    RegisterAccessClasses();
  }
  TestHome home_;
};

// "Not HTTP Method equals GET" and "hit count less than 2".
std::unique_ptr<CRequestCriterion> MethodCriterion() {
  // Not, Name and Description are all set so that each appears with a value in the golden bytes.
  auto pCriterion = MakeCriterion(VarHTTPMethod, CompareEquals, Text("GET"), TRUE);
  pCriterion->Name = "c";
  pCriterion->Description = "d";
  return pCriterion;
}
std::unique_ptr<CCachePurgeCriterion> HitCountCriterion() {
  auto pCriterion = MakeCriterion<CCachePurgeCriterion>(PurgeHitCount, CompareLessThan, Dword(2));
  // VariableName and dData are set although hit count does not use them, so the stream and
  // registry forms can be seen to keep them.
  pCriterion->VariableName = "v";
  pCriterion->Value.dData = 0.5;
  return pCriterion;
}

TEST_F(CriterionFormsTest, StreamGoldenBytes) {
  const std::string methodFields =
      "01 63 01 64 00 00 00 00 0d 00 00 00 00 01 00 00 00 "  // Name .. Not
      "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 47 45 54";  // Value
  // The golden string is spliced from header bytes, the class name through HexText, and the field
  // bytes. The same methodFields therefore serves again inside the filter.
  EXPECT_EQ("ff ff 01 00 11 00 " + HexText("CRequestCriterion") + " " + methodFields,
            HexOf(*MethodCriterion()));

  CRequestFilter filter;
  filter.Name = "f";
  filter.AddCriterion(MethodCriterion().release());
  filter.AddCriterion(HitCountCriterion().release());
  const std::string hitCountFields =
      "00 00 02 00 00 00 04 00 00 00 01 76 00 00 00 00 "
      "01 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 3f 00";
  // Inside the filter, each criterion is written as a whole object with its own class header. This
  // is what lets a loaded filter create a CCachePurgeCriterion again rather than a plain request
  // criterion.
  const std::string filterHex = "ff ff 01 00 0e 00 " + HexText("CRequestFilter") +
                                " 01 66 00 02 00 ff ff 01 00 11 00 " +
                                HexText("CRequestCriterion") + " " + methodFields +
                                " ff ff 01 00 14 00 " + HexText("CCachePurgeCriterion") + " " +
                                hitCountFields;
  EXPECT_EQ(filterHex, HexOf(filter));

  // Loaded back, each criterion keeps its class and every field.
  auto pLoaded = LoadObject<CRequestFilter>(StoreObject(filter));
  ASSERT_NE(nullptr, pLoaded);
  // Storing the loaded filter must give exactly the same bytes as the original.
  EXPECT_EQ(filterHex, HexOf(*pLoaded));
  // GetTail is the criterion added last, the hit-count one.
  EXPECT_TRUE(pLoaded->Criteria.GetTail()->IsKindOf(RUNTIME_CLASS(CCachePurgeCriterion)));

  CRequestFilterCollection collection;
  collection.Add(new CRequestFilter);
  // The filter added with no fields set appears after the collection's own bytes as its class
  // header followed by its field bytes.
  EXPECT_EQ("ff ff 01 00 18 00 " + HexText("CRequestFilterCollection") + " 01 00 ff ff 01 00 0e 00 " +
                HexText("CRequestFilter") + " 00 00 00 00",
            HexOf(collection));
}

TEST_F(CriterionFormsTest, AShortStreamLeavesTheCriteriaAsTheyWere) {
  CRequestFilter source;
  source.AddCriterion(MethodCriterion().release());
  source.AddCriterion(HitCountCriterion().release());
  std::vector<BYTE> bytes;
  CArchive out = CArchive::ForStoring(bytes);
  source.Serialize(out);
  // Cutting the last three bytes ends the stream inside the second criterion's fields, after the
  // first criterion has been written in full.
  bytes.resize(bytes.size() - 3);

  CRequestFilter target;
  target.AddCriterion(HitCountCriterion().release());
  const std::string before = HexOf(target);
  CArchive in = CArchive::ForLoading(bytes);
  // Although the first criterion in the stream is complete, the failed load must neither replace
  // nor add to target's existing criterion.
  EXPECT_THROW(target.Serialize(in), CArchiveException);
  EXPECT_EQ(before, HexOf(target));
}

TEST_F(CriterionFormsTest, RegistryRoundTrip) {
  const std::string key = "Policies\\Filter";
  CRequestFilter filter;
  filter.Name = "f";
  filter.Description = "filter";
  filter.AddCriterion(MethodCriterion().release());
  filter.AddCriterion(HitCountCriterion().release());
  // A stale subkey is planted; the check after the save finds its Type gone, so saving clears
  // subkeys left from before.
  RegSetString((key + "\\Old").c_str(), "Type", "CRequestCriterion");  // replaced by the save
  filter.SaveToRegistry(key);

  EXPECT_EQ("-", RegGetString((key + "\\Old").c_str(), "Type", "-"));
  // Criteria are saved in list order under subkeys Criterion0, Criterion1 and so on. Each holds a
  // Type value naming its class and one value for each field.
  const std::string first = key + "\\Criterion0";
  const std::string second = key + "\\Criterion1";
  EXPECT_EQ("CRequestCriterion", RegGetString(first.c_str(), "Type", "-"));
  EXPECT_EQ("CCachePurgeCriterion", RegGetString(second.c_str(), "Type", "-"));
  EXPECT_EQ("c", RegGetString(first.c_str(), "Name", "-"));
  EXPECT_EQ(13u, RegGetInt(first.c_str(), "DataIndex", 99));
  EXPECT_EQ(1u, RegGetInt(first.c_str(), "Not", 99));
  EXPECT_EQ(2u, RegGetInt(first.c_str(), "DataType", 99));
  EXPECT_EQ("GET", RegGetString(first.c_str(), "strData", "-"));
  EXPECT_EQ(0.5, RegGetDouble(second.c_str(), "dData", 0.0));
  EXPECT_EQ("v", RegGetString(second.c_str(), "VariableName", "-"));

  // Subkeys of another "Type" (the word compared with case) are passed over.
  RegSetString((key + "\\Criterion2").c_str(), "Type", "crequestcriterion");
  RegSetString((key + "\\Criterion3").c_str(), "Type", "CTimeSlice");
  CRequestFilter loaded;
  loaded.AddCriterion(HitCountCriterion().release());  // replaced by the load
  loaded.LoadFromRegistry(key);
  // Equal stored bytes show that the load restored both criteria, with their classes and every
  // field, and took nothing from the subkeys it passed over.
  EXPECT_EQ(HexOf(filter), HexOf(loaded));

  CRequestFilterCollection collection;
  collection.Add(LevelAndGetFilter().release());
  collection.Add(new CRequestFilter);
  collection.SaveToRegistry("Policies\\Collection");
  // Filters are saved under Filter0, Filter1 and so on, with their criteria nested beneath them in
  // the same form.
  EXPECT_EQ("CRequestCriterion",
            RegGetString("Policies\\Collection\\Filter0\\Criterion1", "Type", "-"));
  CRequestFilterCollection loadedCollection;
  loadedCollection.LoadFromRegistry("Policies\\Collection");
  loadedCollection.LoadFromRegistry("Policies\\Collection");  // loading again replaces
  EXPECT_EQ(HexOf(collection), HexOf(loadedCollection));
}

TEST_F(CriterionFormsTest, MissingRegistryValuesGiveTheDefaults) {
  RegSetString("Policies\\Bare", "Name", "bare");
  CRequestCriterion criterion;
  criterion.Comparison = CompareContains;
  criterion.Value = Text("x");
  // The key holds only a Name value. Every other field then gets its default, and the Comparison
  // and Value set before the load do not survive it.
  criterion.LoadFromRegistry("Policies\\Bare");
  CRequestCriterion expected;
  expected.Name = "bare";
  EXPECT_EQ(HexOf(expected), HexOf(criterion));
}

}  // namespace
