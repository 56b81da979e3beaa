// A right in words, as a person reads it before saving it: one sentence per recipient
// ("Everyone on 192.168.1.* may use the WWW proxy, Mon-Fri 08:00-18:00."), then what the
// global right it includes adds; and the week grid of a time filter (7 x 24 cells).
//
// The words say what the engine's tests do with the objects as they stand, also where that is
// not what the settings seem to say: a recipient that covers nobody (a location test with no
// pattern, a time filter with no inclusion, an empty request filter, a level no login reaches,
// a name that is no account) says so, a criterion that can never hold (or always holds) says
// so, a time window that ends before it starts is "never", a pattern that compiles to nothing
// matches any address.
//
// A recipient's request filter and ban filter come also one criterion at a time (its variable,
// comparison and value) with a sentence for each ("Requests where Server name ends with
// ".example.com" are refused."); and the engine's locations and DHCP assumptions, the users
// it takes client machines to be, come in words as well.
//
// Times are local, as the engine's filters take them. A time of day is "HH:MM" when its
// seconds are 0, else "HH:MM:SS"; windows include both ends.
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/right.h"
#include "access/time_filter.h"
#include "access/time_slice.h"

class CLocationArray;
class CLockableStringMap;

struct RightWordsContext {
  // What the right lets its recipients do, after "may": "use the WWW proxy".
  std::string action;
  // Whether the right is a service's own right of type 0 to 2, which may include the global
  // right of its type (IncludeDefaultRights); the global right's own description then names
  // it ("Users can access services").
  bool serviceRight = false;
  std::string globalRight;
  // The account names, when known: a recipient's name is then told as a user, a group, or no
  // account (which covers nobody). When not known, the name is given as it stands.
  bool accountsKnown = false;
  std::set<std::string> users;
  std::set<std::string> groups;
};

// What a right of the type allows, after "may"; for a service's right (types 0 to 2, with the
// service's name) "use the WWW Proxy", "start and stop the WWW Proxy", "change the WWW Proxy".
std::string RightAction(LONG rightType, const std::string& serviceName = "");

// The right's sentences: one per recipient in list order, then one for the global right it
// includes (when it is a service's right that includes one); "Nobody may ..." for a right that
// grants nobody.
std::vector<std::string> DescribeRight(CRight& right, const RightWordsContext& context);
// One recipient's sentence, ending with a full stop.
std::string DescribeRecipient(CRecipient& recipient, const RightWordsContext& context);
// When a time filter matches: "Mon-Fri 08:00-18:00 or Sat, except 12:00-13:00 every day";
// "never" when it matches no time at all.
std::string DescribeTimeFilter(CTimeFilter& filter);
// One window: "Mon-Fri 08:00-18:00", "every day", "from 2026-12-01 08:00 to 2026-12-24 18:00",
// "never" for one that contains nothing.
std::string DescribeTimeSlice(const CTimeSlice& slice);
// One condition: the engine's own description of it, with what makes it constant when it is
// ("never holds: \"contains\" does not compare numbers").
std::string DescribeCriterion(CRequestCriterion& criterion);

// The week grid of a time filter for the week that starts on the Monday given (local dates;
// absolute windows depend on it): for each day, Monday first, and each hour, how many of its
// 3600 seconds the filter matches (3600 all, 0 none).
using TimeFilterWeekGrid = std::array<std::array<int, 24>, 7>;
TimeFilterWeekGrid WeekGridOf(CTimeFilter& filter, int year, int month, int day);

// The context's account names from the account database: its users and its groups.
void AddAccountNames(CGroupMemberDatabase& accounts, RightWordsContext& context);

// One criterion's parts and words: { "DataIndex": 2, "Variable": "Server name",
// "Comparison": 5, "ComparisonName": "ends with", "Value": ".example.com", "Not": false,
// "Words": "Server name ends with \".example.com\"" }, plus "VariableName" for the variables
// that name a header, group or profile. "Value" is the value of its DataType (null for a
// yes/no test, which compares no value).
nlohmann::ordered_json CriterionJson(CRequestCriterion& criterion);

// A recipient's ban filter and request filter: whether each is tested, its criteria, and what
// it does in sentences:
//   { "Ban": { "On": true, "Criteria": [ ... ],
//              "Sentences": [ "Requests where ... are refused." ] },
//     "Request": { "On": true, "Filters": [ { "Name": "", "Criteria": [ ... ],
//                                             "Sentence": "Requests where ... are let in." } ],
//                  "Sentences": [ ..., "Other requests are refused." ] } }
// A filter that is not tested says so when it holds something.
nlohmann::ordered_json FilterWordsJson(CRecipient& recipient);

// The engine's locations (in their order) and DHCP assumptions, with what they make of a
// client machine:
//   { "Sentences": [ "A machine is taken to be ..." ],
//     "Locations": [ { "Position": 0, "Filter": "192.168.1.*", "Username": "bob",
//                      "Sentence": "Machines on 192.168.1.* are taken to be the user bob." } ],
//     "Assumptions": [ { "Machine": "LAPTOP7", "Username": "alice", "Sentence": "..." } ] }
// A location matches by its pattern as the engine stores it compiled; one that an earlier
// location already covers for every address is never consulted and says so. With the account
// names known, a name that is no user account says what that means.
nlohmann::ordered_json AssumptionWordsJson(CLocationArray& locations,
                                           CLockableStringMap& assumptions,
                                           const RightWordsContext& context);

// The right in words for a page or a script, with the week grid (of the week starting on the
// date given) of each recipient that tests the time:
//   { "Sentences": [ "...", ... ],
//     "Recipients": [ { "Sentence": "...", "Time": "Mon-Fri 08:00-18:00",
//                       "WeekGrid": [ [ 24 numbers, Monday ], ... 7 days ] }, ... ] }
// "Time" and "WeekGrid" only for a recipient with a time test; "Filters" (FilterWordsJson) only
// for one whose ban or request filter is tested or holds something.
nlohmann::ordered_json RightWordsJson(CRight& right, const RightWordsContext& context, int year,
                                      int month, int day);
