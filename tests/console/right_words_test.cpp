// A right in words: each recipient's sentence for every test it can hold (users, groups and
// unknown names, locations, time windows, levels, request and ban filters), the entries that
// cover nobody, criteria that never or always hold, how the global right is included, and
// the week grid of a time filter, which agrees second for second with the filter's own match.
#include "console/right_words.h"

#include <functional>

#include <gtest/gtest.h>

#include "access/kv_data_object.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/request_variable.h"
#include "framework/lockable_string_map.h"

namespace {

// A weekly slice on the days in the mask; with fromH left at -1 it checks no time of day and
// covers those days whole, otherwise it runs from the first time to the second.
CTimeSlice* Weekly(DWORD days, int fromH = -1, int fromM = 0, int fromS = 0, int toH = 0,
                   int toM = 0, int toS = 0) {
  auto* slice = new CTimeSlice;
  slice->Every = TRUE;
  slice->EveryWhat = days;
  slice->CheckTime = fromH >= 0;
  if (fromH >= 0) {
    slice->StartTime.SetTime(fromH, fromM, fromS);
    slice->EndTime.SetTime(toH, toM, toS);
  }
  return slice;
}

// An absolute span from one instant to another; with checkTime false it is described as "at any
// time", whatever the two instants.
CTimeSlice* Between(const COleDateTime& from, const COleDateTime& to, bool checkTime = true) {
  auto* slice = new CTimeSlice;
  slice->Every = FALSE;
  slice->CheckTime = checkTime;
  slice->StartTime = from;
  slice->EndTime = to;
  return slice;
}

// One request criterion: the variable by index, the comparison, a text value, and Not to invert
// it; cases that need a number or a yes/no change Value afterwards.
CRequestCriterion* Criterion(DWORD variable, DWORD comparison, const std::string& text,
                             BOOL negate = FALSE) {
  auto* criterion = new CRequestCriterion;
  criterion->DataIndex = variable;
  criterion->Comparison = comparison;
  criterion->Value.SetString(text);
  criterion->Not = negate;
  return criterion;
}

// A request filter holding the given criteria, which its sentence joins with "and".
CRequestFilter* FilterOf(std::initializer_list<CRequestCriterion*> criteria) {
  auto* filter = new CRequestFilter;
  for (CRequestCriterion* criterion : criteria) filter->AddCriterion(criterion);
  return filter;
}

// The context of every sentence: RightAccess on the WWW Proxy gives "use the WWW Proxy", and the
// accounts make alice and Guest users, Staff and Administrators groups, and any other name no
// account.
RightWordsContext Context() {
  RightWordsContext context;
  context.action = RightAction(RightAccess, "WWW Proxy");
  context.serviceRight = true;
  context.globalRight = "Users can access services";
  context.accountsKnown = true;
  context.users = {"alice", "Guest"};
  context.groups = {"Staff", "Administrators"};
  return context;
}

// Each case starts from a default recipient, which covers everyone, and sets only the tests it
// names.
TEST(RightWords, EachRecipientInOneSentence) {
  struct Case {
    const char* what;
    std::function<void(CRecipient&)> set;
    std::string sentence;
  } cases[] = {
      {"everyone", [](CRecipient&) {}, "Everyone may use the WWW Proxy."},
      {"a location and office hours",
       [](CRecipient& r) {
         r.SpecifyLocation = TRUE;
         r.IncludedLocations = {"192.168.1.*"};
         r.SpecifyTime = TRUE;
         r.TimeFilter.AddInclusion(Weekly(kEveryWeekday, 8, 0, 0, 18, 0, 0));
       },
       "Everyone on 192.168.1.* may use the WWW Proxy, Mon-Fri 08:00-18:00."},
      {"a group, two networks but one address",
       [](CRecipient& r) {
         r.SpecifyUser = TRUE;
         r.UserName = "Staff";
         r.SpecifyLocation = TRUE;
         r.IncludedLocations = {"192.168.1.*", "10.*"};
         r.ExcludedLocations = {"192.168.1.5"};
       },
       "Members of the group Staff on 192.168.1.* or 10.* but not on 192.168.1.5 may use the "
       "WWW Proxy."},
      {"a user at level 2",
       [](CRecipient& r) {
         r.SpecifyUser = TRUE;
         r.UserName = "alice";
         // Level 2 reads as signing in with a password digest or through the console; level 1 as
         // being known as a user.
         r.MinimumSecurityLevel = 2;
       },
       "The user alice may use the WWW Proxy, once signed in with a password digest or through "
       "the console."},
      {"level 1", [](CRecipient& r) { r.MinimumSecurityLevel = 1; },
       "Everyone may use the WWW Proxy, once known as a user (assumed for the machine or signed "
       "in)."},
      {"a pattern that compiles to nothing",
       [](CRecipient& r) {
         r.SpecifyLocation = TRUE;
         // "1000" compiles to no pattern, which matches any address, and the sentence says so
         // beside the quoted pattern.
         r.IncludedLocations = {"1000"};
       },
       "Everyone on \"1000\" (which matches any address) may use the WWW Proxy."},
      {"request filters",
       [](CRecipient& r) {
         r.SpecifyRequest = TRUE;
         r.RequestFilter.Add(FilterOf({Criterion(VarHTTPMethod, CompareEquals, "GET")}));
         // Criteria inside one filter join with "and", separate filters with "; or"; Not is
         // written as a leading "Not".
         r.RequestFilter.Add(
             FilterOf({Criterion(VarHTTPURL, CompareBeginsWith, "http://intranet/"),
                       Criterion(VarClientIPNumber, CompareBeginsWith, "10.", TRUE)}));
       },
       "Everyone may use the WWW Proxy, only for requests where HTTP Method equals \"GET\"; or "
       "where HTTP URL begins with \"http://intranet/\" and Not Client IP number begins with "
       "\"10.\"."},
      {"a request filter with an empty filter",
       [](CRecipient& r) {
         r.SpecifyRequest = TRUE;
         // A filter with no criterion passes every request, so the whole test reads "for any
         // request".
         r.RequestFilter.Add(FilterOf({}));
       },
       "Everyone may use the WWW Proxy, for any request."},
      {"a ban filter",
       [](CRecipient& r) {
         r.SpecifyBan = TRUE;
         // Any one ban criterion refuses a request, so they join with "or".
         r.BanFilter.AddCriterion(Criterion(VarServerName, CompareContains, "games"));
         r.BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, "POST"));
       },
       "Everyone may use the WWW Proxy, unless Server name contains \"games\" or HTTP Method "
       "equals \"POST\"."},
      {"an empty ban filter refuses nothing",
       [](CRecipient& r) { r.SpecifyBan = TRUE; }, "Everyone may use the WWW Proxy."},
      {"a lunch break",
       [](CRecipient& r) {
         r.SpecifyTime = TRUE;
         r.TimeFilter.AddInclusion(Weekly(kEveryDay));
         // An inclusion with no time of day covers every moment of every day; the exclusion
         // follows after "except".
         r.TimeFilter.AddExclusion(Weekly(kEveryDay, 12, 0, 0, 12, 59, 59));
       },
       "Everyone may use the WWW Proxy, at any time, except 12:00-12:59:59 every day."},
      {"the tests not set are not applied",
       [](CRecipient& r) {
         // Values are filled without their Specify flags, so none of these tests is applied and
         // the sentence is that of an untested recipient.
         r.UserName = "nobody-at-all";
         r.IncludedLocations = {};
         r.BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, "GET"));
       },
       "Everyone may use the WWW Proxy."},
      // The entries that cover nobody say why.
      {"a name that is no account",
       [](CRecipient& r) {
         r.SpecifyUser = TRUE;
         // bob is neither a user nor a group in the context, so the entry covers nobody and its
         // sentence names why.
         r.UserName = "bob";
       },
       "Nobody may use the WWW Proxy through the entry for \"bob\": no user or group is named "
       "\"bob\"."},
      {"a location test without a pattern", [](CRecipient& r) { r.SpecifyLocation = TRUE; },
       "Nobody may use the WWW Proxy through the entry for Everyone: it tests the client's "
       "address but includes none."},
      {"an exclusion of every address",
       [](CRecipient& r) {
         r.SpecifyLocation = TRUE;
         r.IncludedLocations = {"192.168.1.*"};
         // An exclusion of "*.*.*.*" removes every address, so the included network lets nobody
         // in.
         r.ExcludedLocations = {"*.*.*.*"};
       },
       "Nobody may use the WWW Proxy through the entry for Everyone: its excluded address "
       "*.*.*.* excludes every one."},
      {"a time test without a window", [](CRecipient& r) { r.SpecifyTime = TRUE; },
       "Nobody may use the WWW Proxy through the entry for Everyone: its time filter matches "
       "no time: never."},
      {"a window that passes midnight",
       [](CRecipient& r) {
         r.SpecifyTime = TRUE;
         // 22:00 to 02:00 within a day ends before it starts, so this window never matches.
         r.TimeFilter.AddInclusion(Weekly(kEveryWeekday, 22, 0, 0, 2, 0, 0));
       },
       "Nobody may use the WWW Proxy through the entry for Everyone: its time filter matches "
       "no time: never."},
      {"an exclusion of every moment",
       [](CRecipient& r) {
         r.SpecifyTime = TRUE;
         r.TimeFilter.AddInclusion(Weekly(kEveryWeekday));
         // Every day contains every weekday, so the exclusion removes all the inclusion allows.
         r.TimeFilter.AddExclusion(Weekly(kEveryDay));
       },
       "Nobody may use the WWW Proxy through the entry for Everyone: its time filter matches "
       "no time: never (an exclusion covers every moment)."},
      {"a request test without a filter", [](CRecipient& r) { r.SpecifyRequest = TRUE; },
       "Nobody may use the WWW Proxy through the entry for Everyone: its request filter holds "
       "no filter, so no request passes it."},
      {"a level no login reaches",
       [](CRecipient& r) {
         r.SpecifyUser = TRUE;
         r.UserName = "Administrators";
         // Level 3 is above any login, so even a real group gives nobody.
         r.MinimumSecurityLevel = 3;
       },
       "Nobody may use the WWW Proxy through the entry for \"Administrators\": it asks for "
       "authentication level 3, which no login reaches."},
  };
  for (const Case& c : cases) {
    CRecipient recipient;
    c.set(recipient);
    // Context() is built anew for each case, so no case sees another's changes.
    EXPECT_EQ(DescribeRecipient(recipient, Context()), c.sentence) << c.what;
  }
  // Without the accounts, a name is given as it stands.
  CRecipient named("bob");
  RightWordsContext blind = Context();
  blind.accountsKnown = false;
  // With accountsKnown false no name is checked: bob is quoted as given and not called a missing
  // account.
  EXPECT_EQ(DescribeRecipient(named, blind), "\"bob\" may use the WWW Proxy.");
}

// Day masks, read from these expectations: 1 Sun, 2 Mon, 8 Wed, 32 Fri, 64 Sat. Consecutive days
// collapse into a range, even across the week's end (32|64|1 gives Fri-Sun), while 1|2 is listed
// as "Mon, Sun".
TEST(RightWords, TimeWindows) {
  struct Case {
    CTimeSlice* slice;
    const char* words;
  } cases[] = {
      {Weekly(kEveryWeekend), "Sat, Sun"},
      {Weekly(kEveryDay), "every day"},
      {Weekly(2 | 8 | 32, 8, 0, 0, 17, 0, 0), "Mon, Wed, Fri 08:00-17:00"},
      {Weekly(kEveryWeekday | 64), "Mon-Sat"},
      {Weekly(32 | 64 | 1), "Fri-Sun"},
      {Weekly(1 | 2), "Mon, Sun"},
      {Weekly(kEveryDay, 8, 0, 30, 17, 59, 59), "08:00:30-17:59:59 every day"},
      {Weekly(0), "never (no weekday is chosen)"},
      {Weekly(kEveryWeekday, 22, 0, 0, 2, 0, 0),
       "never (Mon-Fri 22:00-02:00 ends before it starts)"},
      {Between({2026, 12, 1, 8, 0, 0}, {2026, 12, 24, 18, 0, 0}),
       "from 2026-12-01 08:00 to 2026-12-24 18:00"},
      {Between({2026, 12, 1, 8, 0, 0}, {2026, 12, 24, 18, 0, 0}, false), "at any time"},
      {Between({2026, 12, 24, 0, 0, 0}, {2026, 12, 1, 0, 0, 0}),
       "never (from 2026-12-24 00:00 to 2026-12-01 00:00 ends before it starts)"},
  };
  // Times drop zero seconds (08:00) but keep others (08:00:30); each slice is deleted once
  // described.
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeTimeSlice(*c.slice), c.words);
    delete c.slice;
  }
  // The inclusions join with "or", the exclusion follows after "except".
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday, 8, 0, 0, 18, 0, 0));
  filter.AddInclusion(Weekly(64, 10, 0, 0, 12, 0, 0));
  // Weekly(0) chooses no weekday, so it adds nothing to the words.
  filter.AddInclusion(Weekly(0));
  filter.AddExclusion(Between({2026, 12, 24, 0, 0, 0}, {2026, 12, 26, 23, 59, 59}));
  EXPECT_EQ(DescribeTimeFilter(filter),
            "Mon-Fri 08:00-18:00 or Sat 10:00-12:00, except from 2026-12-24 00:00 to "
            "2026-12-26 23:59:59");
}

// Each criterion is described from its variable, comparison, value and Not; where the kinds of
// variable and value fix the outcome, the words add whether it never or always holds and why.
TEST(RightWords, CriteriaThatCannotVarySaySo) {
  struct Case {
    std::function<CRequestCriterion*()> make;
    const char* words;
  } cases[] = {
      {[] { return Criterion(VarHTTPMethod, CompareEquals, "GET", TRUE); },
       "Not HTTP Method equals \"GET\""},
      {[] {
         auto* c = Criterion(VarAuthenticationLevel, CompareGreaterThan, "");
         c->Value.SetInt(0);
         return c;
       },
       "User: Authentication level greater than 0"},
      {[] {
         auto* c = Criterion(VarUserIsMemberOf, CompareEquals, "");
         // Member-of and dialer tests name their group or dialer through VariableName; Not turns
         // "is on line" into "is not on line" rather than a leading "Not".
         c->VariableName = "Staff";
         return c;
       },
       "User is member of group Staff"},
      {[] {
         auto* c = Criterion(VarDialerIsOnLine, CompareEquals, "", TRUE);
         c->VariableName = "Provider";
         return c;
       },
       "Dialer Provider is not on line"},
      {[] {
         auto* c = Criterion(VarHTTPHeaderField, CompareContains, "Mozilla");
         c->VariableName = "User-Agent";
         return c;
       },
       "HTTP Header field User-Agent contains \"Mozilla\""},
      {[] {
         auto* c = Criterion(VarIsNonProxyRequest, CompareIsTrue, "");
         c->Value.DataType = KindYesNo;
         return c;
       },
       "Is non-proxy request is TRUE"},
      // An unsigned port compared with a text: never equal, so always "not equal".
      {[] { return Criterion(VarClientPortNumber, CompareEquals, "80"); },
       "Client port number equals 0 (never holds: Client port number is an unsigned number, "
       "the value a text)"},
      {[] { return Criterion(VarClientPortNumber, CompareEquals, "80", TRUE); },
       "Not Client port number equals 0 (always holds: Client port number is an unsigned "
       "number, the value a text)"},
      // "contains" with a number is unusable: false, also with Not.
      {[] {
         // A number value makes "contains" unusable, so the words say it never holds although Not
         // is set.
         auto* c = Criterion(VarServerName, CompareContains, "", TRUE);
         c->Value.SetInt(5);
         return c;
       },
       "Not Server name contains \"\" (never holds: \"contains\" does not apply to a signed "
       "number)"},
      {[] { return Criterion(VarHTTPMethod, 42, "GET"); },
       "HTTP Method  \"GET\" (never holds: comparison 42 does not exist)"},
      // A text test of a number sees an empty text.
      {[] { return Criterion(VarServerPortNumber, CompareIsEmpty, ""); },
       "Server port number is empty 0 (always holds: Server port number is an unsigned number, "
       "whose text is empty)"},
      {[] { return Criterion(VarServerPortNumber, CompareBeginsWith, "8"); },
       "Server port number begins with 0 (never holds: Server port number is an unsigned "
       "number, whose text is empty)"},
      {[] {
         auto* c = Criterion(VarUserName, CompareIsTrue, "");
         c->Value.DataType = KindYesNo;
         return c;
       },
       "User: Username is TRUE \"\" (never holds: User: Username is a text, which is never "
       "TRUE)"},
      {[] { return Criterion(99, CompareEquals, "x"); },
       "request variable 99 (unknown) equals"},
  };
  // Description is set to a marker before describing and checked after, so describing must not
  // write into the criterion.
  for (const Case& c : cases) {
    CRequestCriterion* criterion = c.make();
    criterion->Description = "kept";
    EXPECT_EQ(DescribeCriterion(*criterion), c.words);
    EXPECT_EQ(criterion->Description, "kept");
    delete criterion;
  }
}

// IncludeDefaultRights 1 adds whoever the global right lets in ("So may whoever..."); 2 requires
// the global right on top of each entry ("only when ... as well"). With 2 and no entry, with 0, or
// on a right that is not a service right, nobody is let in.
TEST(RightWords, TheGlobalRightItIncludes) {
  struct Case {
    bool serviceRight;
    LONG include;
    bool withRecipient;
    std::vector<std::string> sentences;
  } cases[] = {
      {true, 1, false,
       {"Whoever the global right \"Users can access services\" lets in may use the WWW "
        "Proxy."}},
      {true, 1, true,
       {"The user alice may use the WWW Proxy.",
        "So may whoever the global right \"Users can access services\" lets in."}},
      {true, 2, true,
       {"The user alice may use the WWW Proxy.",
        "Each of them only when the global right \"Users can access services\" lets them in as "
        "well."}},
      {true, 2, false, {"Nobody may use the WWW Proxy: the right has no entries."}},
      {true, 0, false, {"Nobody may use the WWW Proxy: the right has no entries."}},
      {false, 1, false, {"Nobody may use the WWW Proxy: the right has no entries."}},
  };
  for (const Case& c : cases) {
    CRight right;
    right.IncludeDefaultRights = c.include;
    if (c.withRecipient) right.AddRecipientCopy("alice");
    RightWordsContext context = Context();
    context.serviceRight = c.serviceRight;
    EXPECT_EQ(DescribeRight(right, context), c.sentences)
        << c.serviceRight << " " << c.include << " " << c.withRecipient;
  }
  // The verb phrase follows the type: start and stop takes the service name, shutdown ignores it,
  // activity monitoring names none, an unknown type is given by number.
  EXPECT_EQ(RightAction(RightActivityMonitor), "monitor activity on this server");
  EXPECT_EQ(RightAction(RightStartStop, "FTP Proxy"), "start and stop the FTP Proxy");
  EXPECT_EQ(RightAction(RightShutdown, "FTP Proxy"), "shut the engine down");
  EXPECT_EQ(RightAction(42), "do what right type 42 allows (no such right type)");
}

// The grid of office hours with a half-hour lunch and a span over midnight, for the week of
// Monday 2026-12-14; each cell agrees with the filter's own match at its first and last second.
TEST(RightWords, TheWeekGridCountsTheSecondsTheFilterMatches) {
  // Weekdays from 08:00 to 17:59:59, a single span from Saturday Dec 19 22:30 to Sunday 01:00, and
  // a lunch exclusion of 12:00 to 12:29:59 every day.
  CTimeFilter filter;
  filter.AddInclusion(Weekly(kEveryWeekday, 8, 0, 0, 17, 59, 59));
  filter.AddInclusion(Between({2026, 12, 19, 22, 30, 0}, {2026, 12, 20, 1, 0, 0}));
  filter.AddExclusion(Weekly(kEveryDay, 12, 0, 0, 12, 29, 59));
  // Days run from Monday Dec 14 (d 0) to Sunday Dec 20 (d 6); each cell holds the seconds of that
  // hour the filter matches.
  const TimeFilterWeekGrid grid = WeekGridOf(filter, 2026, 12, 14);
  for (int d = 0; d < 7; ++d) {
    for (int h = 0; h < 24; ++h) {
      int expected = 0;
      // Weekday hours 8 to 17 are whole, 3600 seconds, except hour 12, which loses 1800 to lunch;
      // hour 17 is whole since 17:59:59 is inside.
      if (d < 5 && h >= 8 && h <= 17) expected = h == 12 ? 1800 : 3600;
      // d 5 is Saturday Dec 19: 22:30:00 to 22:59:59 is 1800 seconds.
      if (d == 5 && h == 22) expected = 1800;
      if (d == 5 && h == 23) expected = 3600;
      // Sunday 00:00 to 00:59:59 lies inside the span, a whole hour.
      if (d == 6 && h == 0) expected = 3600;
      if (d == 6 && h == 1) expected = 1;  // 01:00:00 itself: windows include their end
      EXPECT_EQ(grid[d][h], expected) << "day " << d << " hour " << h;
      const COleDateTime start = COleDateTime(2026, 12, 14 + d, h, 0, 0);
      const COleDateTime last = start + COleDateTimeSpan(0, 0, 59, 59);
      // Only whole and empty cells are checked against Match, at their first and last second; a
      // partial cell matches at one end only.
      if (grid[d][h] == 3600) {
        EXPECT_TRUE(filter.Match(start) && filter.Match(last)) << d << " " << h;
      } else if (grid[d][h] == 0) {
        EXPECT_FALSE(filter.Match(start) || filter.Match(last)) << d << " " << h;
      }
    }
  }
}

// A recipient's ban and request filters one criterion at a time (variable, comparison, value)
// and in sentences; a filter that is not tested, or tested while empty, says what follows.
TEST(RightWords, FiltersComeCriterionByCriterionAndInSentences) {
  using Json = nlohmann::ordered_json;
  // Each case fills a recipient and gives the FilterWordsJson it must produce.
  struct Case {
    const char* what;
    std::function<void(CRecipient&)> set;
    const char* filters;  // FilterWordsJson, as JSON text
  } cases[] = {
      {"a ban and a request filter",
       [](CRecipient& r) {
         r.SpecifyBan = TRUE;
         r.BanFilter.AddCriterion(Criterion(VarServerName, CompareEndsWith, ".example.com"));
         r.BanFilter.AddCriterion(Criterion(VarHTTPMethod, CompareEquals, "POST", TRUE));
         // Each ban criterion gets its own refusal sentence; each request filter gets one, and
         // with no empty filter among them "Other requests are refused." follows.
         r.SpecifyRequest = TRUE;
         r.RequestFilter.Add(FilterOf({Criterion(VarHTTPMethod, CompareEquals, "GET")}));
       },
       R"({"Ban": {"On": true, "Criteria": [
             {"DataIndex": 2, "Variable": "Server name", "Comparison": 5, "ComparisonName": "ends with",
              "Value": ".example.com", "Not": false, "Words": "Server name ends with \".example.com\""},
             {"DataIndex": 13, "Variable": "HTTP Method", "Comparison": 0, "ComparisonName": "equals",
              "Value": "POST", "Not": true, "Words": "Not HTTP Method equals \"POST\""}],
           "Sentences": ["Requests where Server name ends with \".example.com\" are refused.",
                         "Requests where Not HTTP Method equals \"POST\" are refused."]},
          "Request": {"On": true, "Filters": [{"Name": "", "Criteria": [
             {"DataIndex": 13, "Variable": "HTTP Method", "Comparison": 0, "ComparisonName": "equals",
              "Value": "GET", "Not": false, "Words": "HTTP Method equals \"GET\""}],
             "Sentence": "Requests where HTTP Method equals \"GET\" are let in."}],
           "Sentences": ["Requests where HTTP Method equals \"GET\" are let in.",
                         "Other requests are refused."]}})"},
      {"filters that are not tested",
       [](CRecipient& r) {
         // Without the Specify flags both filters are off: their contents are still listed, but
         // the sentences say they are not tested.
         r.BanFilter.AddCriterion(Criterion(VarServerName, CompareContains, "games"));
         r.RequestFilter.Add(FilterOf({}));
       },
       R"({"Ban": {"On": false, "Criteria": [
             {"DataIndex": 2, "Variable": "Server name", "Comparison": 3, "ComparisonName": "contains",
              "Value": "games", "Not": false, "Words": "Server name contains \"games\""}],
           "Sentences": ["The ban filter is off: its criteria are not tested."]},
          "Request": {"On": false, "Filters": [{"Name": "", "Criteria": [],
             "Sentence": "Every request is let in: a filter holds no criterion."}],
           "Sentences": ["The request filter is off: its filters are not tested."]}})"},
      {"filters tested while empty",
       [](CRecipient& r) {
         r.SpecifyBan = TRUE;
         // On but empty: the ban refuses nothing, while the request filter lets nothing in.
         r.SpecifyRequest = TRUE;
       },
       R"({"Ban": {"On": true, "Criteria": [],
           "Sentences": ["The ban filter is on but holds no criterion: it refuses nothing."]},
          "Request": {"On": true, "Filters": [],
           "Sentences": ["No request is let in: the request filter holds no filter."]}})"},
      // An empty filter beside another lets every request in: no "other requests" are refused.
      // A header, a group and a yes/no test carry their name or no value.
      {"an empty filter beside a header test, a group and a yes/no test",
       [](CRecipient& r) {
         r.SpecifyRequest = TRUE;
         auto* header = Criterion(VarHTTPHeaderField, CompareContains, "Mozilla");
         header->VariableName = "User-Agent";
         auto* member = Criterion(VarUserIsMemberOf, CompareEquals, "");
         member->VariableName = "Staff";
         auto* proxied = Criterion(VarIsNonProxyRequest, CompareIsFalse, "");
         // A yes/no test has a null Value; VariableName appears only on criteria that name a
         // header or a group.
         proxied->Value.DataType = KindYesNo;
         r.RequestFilter.Add(FilterOf({header, member, proxied}));
         // This empty filter lets every request in, so "Other requests are refused." is not added.
         r.RequestFilter.Add(FilterOf({}));
       },
       R"({"Ban": {"On": false, "Criteria": [], "Sentences": []},
          "Request": {"On": true, "Filters": [{"Name": "", "Criteria": [
             {"DataIndex": 18, "Variable": "HTTP Header field", "Comparison": 3, "ComparisonName": "contains",
              "Value": "Mozilla", "Not": false, "VariableName": "User-Agent",
              "Words": "HTTP Header field User-Agent contains \"Mozilla\""},
             {"DataIndex": 32, "Variable": "User is member of", "Comparison": 0, "ComparisonName": "equals",
              "Value": "", "Not": false, "VariableName": "Staff", "Words": "User is member of group Staff"},
             {"DataIndex": 29, "Variable": "Is non-proxy request", "Comparison": 8, "ComparisonName": "is FALSE",
              "Value": null, "Not": false, "Words": "Is non-proxy request is FALSE"}],
             "Sentence": "Requests where HTTP Header field User-Agent contains \"Mozilla\" and User is member of group Staff and Is non-proxy request is FALSE are let in."},
            {"Name": "", "Criteria": [], "Sentence": "Every request is let in: a filter holds no criterion."}],
           "Sentences": ["Requests where HTTP Header field User-Agent contains \"Mozilla\" and User is member of group Staff and Is non-proxy request is FALSE are let in.",
                         "Every request is let in: a filter holds no criterion."]}})"},
  };
  for (const Case& c : cases) {
    CRecipient recipient;
    c.set(recipient);
    EXPECT_EQ(FilterWordsJson(recipient), Json::parse(c.filters)) << c.what;
    // The right's words carry them for the recipient.
    CRight right;
    // The same set-up is applied to a recipient added to the right, whose words must carry the
    // same filters under its first recipient.
    c.set(*[&] {
      auto* added = new CRecipient;
      right.Recipients.AddTail(added);
      return added;
    }());
    const Json words = RightWordsJson(right, Context(), 2026, 12, 14);
    EXPECT_EQ(words["Recipients"][0]["Filters"], Json::parse(c.filters)) << c.what;
  }
  // A recipient without filters has none in its words.
  CRight plain;
  plain.Recipients.AddTail(new CRecipient);
  // A recipient with neither filter set nor filled has no Filters key at all.
  EXPECT_FALSE(RightWordsJson(plain, Context(), 2026, 12, 14)["Recipients"][0].contains("Filters"));
}

// The locations in the engine's order (an empty position left out), matched by the pattern as
// stored compiled: one stored uncompiled matches every address, and those after it are never
// consulted. "Guest" makes guests; a name that is no user account, or a group, says what
// follows. The DHCP assumptions by machine name.
TEST(RightWords, LocationsAndAssumptionsSayWhomMachinesAreTakenToBe) {
  using Json = nlohmann::ordered_json;
  // The account test passed in accepts every name, so bob and Staff stay in the array although
  // neither is a user.
  CLocationArray locations([](const std::string&) { return TRUE; });
  auto add = [&](const std::string& pattern, const std::string& user, bool compiled = true) {
    auto* location = new CLocation;
    location->IPFilter.Filter = pattern;
    if (compiled) location->IPFilter.Compile();
    location->Username = user;
    locations.Add(location);
  };
  add("10.1.2.*", "alice");
  // A null position stays in the array but is left out of the words, so positions run 0, 2, 3, 4.
  locations.Add(nullptr);
  add("192.168.1.1*", "Guest");
  // Stored uncompiled, this pattern matches every address, so location 4 after it is never
  // consulted.
  add("172.16.*", "bob", false);
  add("10.*", "Staff");
  CLockableStringMap assumptions;
  // PC9 is set first, yet the words list LAPTOP7 first.
  assumptions.SetAt("PC9", "carol");
  assumptions.SetAt("LAPTOP7", "alice");
  const Json words = AssumptionWordsJson(locations, assumptions, Context());
  // The shared tail of the sentence for a name that can never be taken as a user.
  const std::string kNotUser = ": the rights let them in only once they sign in as a user, and "
                              "the engine drops this ";
  EXPECT_EQ(words["Locations"], Json::parse(std::string(R"([
      {"Position": 0, "Filter": "10.1.2.*", "Username": "alice",
       "Sentence": "Machines on 10.1.2.* are taken to be the user alice."},
      {"Position": 2, "Filter": "192.168.1.1*", "Username": "Guest",
       "Sentence": "Machines on 192.168.1.1* are taken to be guests (no user is assumed for them)."},
      {"Position": 3, "Filter": "172.16.*", "Username": "bob",
       "Sentence": "Machines at any address (the pattern 172.16.* is stored uncompiled, which matches every address) are taken to be the user bob, but no user account is named \"bob\")") +
      kNotUser + R"(location when it next loads its settings."},
      {"Position": 4, "Filter": "10.*", "Username": "Staff",
       "Sentence": "Never consulted (location 4 before it matches every address): Machines on 10.* are taken to be the user Staff, but Staff is a group, not a user)" +
      kNotUser + R"(location when it next loads its settings."}])"))
      << words.dump(1);
  EXPECT_EQ(words["Assumptions"], Json::parse(std::string(R"([
      {"Machine": "LAPTOP7", "Username": "alice",
       "Sentence": "At any address, the machine whose DHCP lease names it LAPTOP7 is taken to be the user alice."},
      {"Machine": "PC9", "Username": "carol",
       "Sentence": "At any address, the machine whose DHCP lease names it PC9 is taken to be the user carol, but no user account is named \"carol\": the rights let it in only once it signs in as a user, and the engine drops this assumption when it next loads its settings."}])")))
      << words.dump(1);
  // Only the count of the general sentences is checked.
  EXPECT_EQ(words["Sentences"].size(), 1u);
  // Without the accounts, names are given as they stand.
  RightWordsContext blind = Context();
  blind.accountsKnown = false;
  // Without the accounts carol is not called a missing account, so the sentence ends after her
  // name.
  EXPECT_EQ(AssumptionWordsJson(locations, assumptions, blind)["Assumptions"][1]["Sentence"],
            "At any address, the machine whose DHCP lease names it PC9 is taken to be the user "
            "carol.");
}

}  // namespace
