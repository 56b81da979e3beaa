/*
 * Turns access objects (rights, recipients, time filters, request criteria, locations and DHCP
 * assumptions) into sentences and JSON, working out what the engine's tests would do with them.
 * DescribeRight asks DescribeRecipient for each entry, which gathers who, where and conditions
 * from small helpers that also append to a shared list of reasons the entry matches nobody; any
 * such reason replaces the whole sentence. Time windows are judged by SliceIsEmpty, SliceIsAlways
 * and SliceOnDay, the last feeding WeekGridOf's per-second coverage. Lockable lists are copied
 * into typed vectors under their lock by ObjectsOf before any walk.
 */
#include "console/right_words.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "access/group.h"
#include "access/ip_filter.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/request_filter.h"
#include "access/request_filter_collection.h"
#include "access/request_session.h"
#include "access/request_variable.h"
#include "access/right_type.h"
#include "access/user.h"
#include "framework/lockable_string_map.h"

namespace {

// Windows within a day run from second 0 to kSecondsPerDay - 1 inclusive.
constexpr int kSecondsPerDay = 86400;

// The weekdays Monday first: their number (1 Sunday .. 7 Saturday) and short name.
struct Weekday {
  // A days mask keeps this day at bit dayOfWeek - 1 (Sunday bit 0, Saturday bit 6), the same
  // numbering SliceOnDay reads from GetDayOfWeek.
  int dayOfWeek;
  const char* name;
};
constexpr Weekday kWeek[] = {{2, "Mon"}, {3, "Tue"}, {4, "Wed"}, {5, "Thu"},
                             {6, "Fri"}, {7, "Sat"}, {1, "Sun"}};

// What the global rights let their recipients do (by type), and a service's own rights.
const char* const kGlobalActions[kRightTypeCount] = {
    "use the services",
    "start and stop services",
    "change services",
    "create and edit users",
    "create and delete services",
    "monitor activity on this server",
    "end sessions on this server",
    "change system policies",
    "change and control the dialer",
    "change and control the cache",
    "shut the engine down",
    "do nothing (this right is reserved and consulted by nothing)",
    "change the scheduler",
};
// Used only for types below kDefaultRightTypeCount with a service name; RightAction uses
// kGlobalActions otherwise.
const char* const kServiceActions[kDefaultRightTypeCount] = {"use", "start and stop", "change"};

// The value types of a criterion's value, with their article.
std::string TypeName(DWORD type) {
  switch (type) {
    case KindSigned: return "a signed number";
    case KindUnsigned: return "an unsigned number";
    case KindText: return "a text";
    case KindDouble: return "a decimal number";
    case KindYesNo: return "a yes/no value";
    case KindGroupName: return "a group name";
    case KindDialerProfileName: return "a dialer profile name";
    default: return "a value of type " + std::to_string(type);
  }
}

// Snapshots the members of type Object under the list's lock and skips any other kind, so callers
// walk the vector without holding the lock; the vector owns none of the pointers.
template <class Object>
std::vector<Object*> ObjectsOf(CLockableList& list) {
  std::vector<Object*> objects;
  CLockGuard<CLockableList> guard(list);
  for (CObject* pObject : list)
    if (Object* pTyped = dynamic_cast<Object*>(pObject)) objects.push_back(pTyped);
  return objects;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between) {
  std::string text;
  // No separator before the first part; an empty vector gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? between : "") + parts[i];
  return text;
}

int SecondsOfDay(const COleDateTime& t) {
  return t.GetHour() * 3600 + t.GetMinute() * 60 + t.GetSecond();
}

// Seconds are shown only when non-zero, e.g. 30600 gives "08:30" and 30615 gives "08:30:15"; hours
// are not wrapped at 24.
std::string TimeOfDayText(int seconds) {
  char text[16];
  if (seconds % 60 == 0)
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 3600, seconds / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  return text;
}

std::string DateTimeText(const COleDateTime& t) {
  return t.Format("%Y-%m-%d ") + TimeOfDayText(SecondsOfDay(t));
}

// The set days, Monday first, runs of three or more as "Mon-Fri".
std::string DaysText(DWORD days) {
  if ((days & kEveryDay) == kEveryDay) return "every day";
  std::vector<std::string> parts;
  // Walks kWeek Monday first, extends each run of set days as far as it goes, and writes runs of
  // three or more as a range and shorter ones day by day. E.g. Mon to Fri plus Sun gives "Mon-Fri,
  // Sun", and Mon, Tue, Thu gives "Mon, Tue, Thu". Runs never wrap from Sun back to Mon.
  for (size_t i = 0; i < std::size(kWeek);) {
    auto has = [days](size_t k) { return ((days >> (kWeek[k].dayOfWeek - 1)) & 1) != 0; };
    if (!has(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end + 1 < std::size(kWeek) && has(end + 1)) ++end;
    // end - i counts the days after the first, so 2 or more means at least three days.
    if (end - i >= 2) {
      parts.push_back(std::string(kWeek[i].name) + "-" + kWeek[end].name);
    } else {
      for (size_t k = i; k <= end; ++k) parts.push_back(kWeek[k].name);
    }
    i = end + 1;
  }
  return Join(parts, ", ");
}

// Whether the window contains no moment at all.
bool SliceIsEmpty(const CTimeSlice& slice) {
  // A repeating window is empty when no weekday bit is set, or when it tests the time of day and
  // starts later than it ends; equal start and end is one second, not empty.
  if (slice.Every) {
    if ((slice.EveryWhat & kEveryDay) == 0) return true;
    return slice.CheckTime && SecondsOfDay(slice.StartTime) > SecondsOfDay(slice.EndTime);
  }
  // A one-off window without a time test covers all time; with one, it is empty when its start and
  // end fail NotLaterInSeconds.
  return slice.CheckTime && !NotLaterInSeconds(slice.StartTime, slice.EndTime);
}

// Whether the window contains every moment.
bool SliceIsAlways(const CTimeSlice& slice) {
  // Without a time test, a one-off window is always, and a repeating one only if all weekdays are
  // set. With a time test, only an all-week window from 00:00:00 to 23:59:59 counts; a dated
  // window never does, however long.
  if (!slice.CheckTime) return !slice.Every || (slice.EveryWhat & kEveryDay) == kEveryDay;
  return slice.Every && (slice.EveryWhat & kEveryDay) == kEveryDay &&
         SecondsOfDay(slice.StartTime) == 0 && SecondsOfDay(slice.EndTime) == kSecondsPerDay - 1;
}

// The seconds of one local day (from its midnight) that the window contains: [first, last],
// nullopt for none.
std::optional<std::pair<int, int>> SliceOnDay(const CTimeSlice& slice, const COleDateTime& day) {
  // Repeating windows give the same range on every chosen weekday, or the whole day without a time
  // test. A one-off window is measured from this day's midnight, rounded inward (ceil for the
  // start, floor for the end), then cut to 0..86399.
  if (SliceIsEmpty(slice)) return std::nullopt;
  if (slice.Every) {
    if (((slice.EveryWhat >> (day.GetDayOfWeek() - 1)) & 1) == 0) return std::nullopt;
    if (!slice.CheckTime) return std::pair{0, kSecondsPerDay - 1};
    return std::pair{SecondsOfDay(slice.StartTime), SecondsOfDay(slice.EndTime)};
  }
  if (!slice.CheckTime) return std::pair{0, kSecondsPerDay - 1};
  // E.g. a window from the previous day 22:00 to this day 06:30 gives from = -7200 and to = 23400,
  // hence [0, 23400]; one that ended yesterday gives to < 0 and nullopt.
  const double from = std::ceil((slice.StartTime - day).GetTotalSeconds());
  const double to = std::floor((slice.EndTime - day).GetTotalSeconds());
  const int first = static_cast<int>(std::max(0.0, from));
  const int last = static_cast<int>(std::min<double>(kSecondsPerDay - 1, to));
  // A window lying wholly before or after this day yields nullopt rather than a clamped range.
  if (from > kSecondsPerDay - 1 || to < 0 || first > last) return std::nullopt;
  return std::pair{first, last};
}

// How a recipient's sentence goes: who, where, what else; and why it covers nobody, if so.
struct RecipientParts {
  std::string who;
  std::string where;
  std::vector<std::string> conditions;
  std::vector<std::string> nobody;
};

// Without account names the name is quoted as written. With them, users are checked before groups,
// so a name in both reads as a user, and a name in neither adds a nobody reason.
std::string AccountWords(const CRecipient& recipient, const RightWordsContext& context,
                         std::vector<std::string>& nobody) {
  if (!recipient.SpecifyUser) return "Everyone";
  const std::string& name = recipient.UserName;
  if (!context.accountsKnown) return "\"" + name + "\"";
  if (context.users.count(name) > 0) return "The user " + name;
  if (context.groups.count(name) > 0) return "Members of the group " + name;
  nobody.push_back("no user or group is named \"" + name + "\"");
  return "\"" + name + "\"";
}

// A pattern as the engine compiles it: one that compiles to nothing matches any address.
bool PatternMatchesAny(const std::string& pattern) {
  CIPFilter filter;
  filter.Filter = pattern;
  filter.Compile();
  return filter.InternalFilter.empty() ||
         std::all_of(filter.InternalFilter.begin(), filter.InternalFilter.end(),
                     [](char c) { return c == '?'; });
}

std::string PatternWords(const std::string& pattern) {
  // Only a pattern without '*' gets the note; one containing '*' is shown bare even when it
  // matches any address.
  return PatternMatchesAny(pattern) && pattern.find('*') == std::string::npos
             ? "\"" + pattern + "\" (which matches any address)"
             : pattern;
}

std::string LocationWords(const CRecipient& recipient, std::vector<std::string>& nobody) {
  if (!recipient.SpecifyLocation) return "";
  // A location test with no included pattern admits no address, so it is a nobody reason rather
  // than an empty clause.
  if (recipient.IncludedLocations.empty()) {
    nobody.push_back("it tests the client's address but includes none");
    return "";
  }
  std::vector<std::string> included, excluded;
  for (const std::string& pattern : recipient.IncludedLocations)
    included.push_back(PatternWords(pattern));
  // Every excluded pattern still appears in the words; one that matches any address also makes the
  // entry cover nobody.
  for (const std::string& pattern : recipient.ExcludedLocations) {
    if (PatternMatchesAny(pattern))
      nobody.push_back("its excluded address " + PatternWords(pattern) + " excludes every one");
    excluded.push_back(PatternWords(pattern));
  }
  std::string text = " on " + Join(included, " or ");
  if (!excluded.empty()) text += " but not on " + Join(excluded, " or ");
  return text;
}

std::string LevelWords(LONG level, std::vector<std::string>& nobody) {
  // Levels at or above kNoLevel are treated as unreachable. Levels 1 and 2 add a condition, and 0
  // or below adds nothing.
  if (level >= kNoLevel) {
    nobody.push_back("it asks for authentication level " + std::to_string(level) +
                     ", which no login reaches");
    return "";
  }
  if (level == 2) return "once signed in with a password digest or through the console";
  if (level == 1) return "once known as a user (assumed for the machine or signed in)";
  return "";
}

// A filter with no criteria makes the whole result "for any request", even when other filters have
// criteria. Otherwise each filter's criteria join with "and", and the filters become alternatives.
// No filter at all is a nobody reason.
std::string RequestWords(CRecipient& recipient, std::vector<std::string>& nobody) {
  const std::vector<CRequestFilter*> filters =
      ObjectsOf<CRequestFilter>(recipient.RequestFilter);
  if (filters.empty()) {
    nobody.push_back("its request filter holds no filter, so no request passes it");
    return "";
  }
  std::vector<std::string> alternatives;
  for (CRequestFilter* pFilter : filters) {
    std::vector<std::string> all;
    for (CRequestCriterion* pCriterion : ObjectsOf<CRequestCriterion>(pFilter->Criteria))
      all.push_back(DescribeCriterion(*pCriterion));
    if (all.empty()) return "for any request";
    alternatives.push_back(Join(all, " and "));
  }
  return "only for requests where " + Join(alternatives, "; or where ");
}

std::string BanWords(CRecipient& recipient) {
  std::vector<std::string> any;
  // Ban criteria are joined with "or", matching BanFilterJson's one refusal sentence per
  // criterion; no criteria gives no condition.
  for (CRequestCriterion* pCriterion : ObjectsOf<CRequestCriterion>(recipient.BanFilter.Criteria))
    any.push_back(DescribeCriterion(*pCriterion));
  return any.empty() ? "" : "unless " + Join(any, " or ");
}

// The outcome of a criterion that does not depend on the session, if it has one, and why.
std::optional<bool> ConstantOutcome(CRequestCriterion& criterion, std::string& why) {
  const DWORD type = criterion.Value.DataType;
  const DWORD comparison = criterion.Comparison;
  const char* name = GetComparisonName(comparison);
  // An unusable criterion is reported as never holding. The reason names a missing comparison when
  // GetComparisonName gives an empty name, otherwise the type it cannot apply to. This return
  // comes before Not is considered.
  if (!criterion.IsUsable()) {
    why = *name == '\0' ? "comparison " + std::to_string(comparison) + " does not exist"
                        : std::string("\"") + name + "\" does not apply to " + TypeName(type);
    return false;
  }
  // Unknown variables and the group-membership and dialer-online tests are given no constant
  // outcome.
  const VariableInfo* pVariable = FindRequestVariable(criterion.DataIndex);
  if (pVariable == nullptr || criterion.DataIndex == VarUserIsMemberOf ||
      criterion.DataIndex == VarDialerIsOnLine)
    return std::nullopt;
  // The type of the session's answer: a yes/no fact comes as a signed number.
  const DWORD fact = pVariable->kind == KindYesNo ? static_cast<DWORD>(KindSigned)
                                                  : pVariable->kind;
  // Left empty when none of the cases below applies, meaning the result depends on the session.
  std::optional<bool> outcome;
  // Comparisons up to CompareLessThan need the value's type to equal the fact's. E.g. a text value
  // against a signed-number variable never holds, with why "<name> is a signed number, the value a
  // text".
  if (comparison <= CompareLessThan && type != fact) {
    why = std::string(pVariable->name) + " is " + TypeName(pVariable->kind) + ", the value " +
          TypeName(type);
    outcome = false;
  } else if (comparison >= CompareContains && comparison <= CompareIsEmpty && fact != KindText) {
    // A fact that is no text has an empty text.
    why = std::string(pVariable->name) + " is " + TypeName(pVariable->kind) +
          ", whose text is empty";
    // On a fact that is not text, the text is empty: CompareIsEmpty always holds, and the other
    // text comparisons hold only when the compared value is empty too.
    outcome = comparison == CompareIsEmpty || criterion.Value.strData.empty();
  } else if (comparison >= CompareIsTrue && fact != KindSigned) {
    why = std::string(pVariable->name) + " is " + TypeName(pVariable->kind) +
          ", which is never TRUE";
    // CompareIsTrue and later comparisons on a fact that does not come as a signed number: only
    // CompareIsFalse holds.
    outcome = comparison == CompareIsFalse;
  }
  // Not flips whichever constant was found, so a never-holding criterion with Not always holds.
  if (outcome && criterion.Not) outcome = !*outcome;
  return outcome;
}

// The value a criterion compares with, as its DataType holds it; null for a yes/no test.
nlohmann::ordered_json CriterionValue(const CRequestCriterion& criterion) {
  const CKVDataObject& value = criterion.Value;
  switch (value.DataType) {
    case KindSigned: return value.nData;
    case KindUnsigned: return value.dwData;
    case KindDouble: return value.dData;
    case KindYesNo: return nullptr;
    default: return value.strData;
  }
}

// "Requests where A and B" for the criteria of one filter.
std::string RequestsWhere(const std::vector<CRequestCriterion*>& criteria) {
  std::vector<std::string> all;
  for (CRequestCriterion* pCriterion : criteria) all.push_back(DescribeCriterion(*pCriterion));
  return "Requests where " + Join(all, " and ");
}

nlohmann::ordered_json CriteriaJson(const std::vector<CRequestCriterion*>& criteria) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (CRequestCriterion* pCriterion : criteria) list.push_back(CriterionJson(*pCriterion));
  return list;
}

nlohmann::ordered_json BanFilterJson(CRecipient& recipient) {
  const std::vector<CRequestCriterion*> criteria =
      ObjectsOf<CRequestCriterion>(recipient.BanFilter.Criteria);
  std::vector<std::string> sentences;
  // Criteria are listed whether or not the filter is on. When it is on, each criterion gets its
  // own refusal sentence.
  if (!recipient.SpecifyBan) {
    if (!criteria.empty()) sentences.push_back("The ban filter is off: its criteria are not tested.");
  } else if (criteria.empty()) {
    sentences.push_back("The ban filter is on but holds no criterion: it refuses nothing.");
  } else {
    for (CRequestCriterion* pCriterion : criteria)
      sentences.push_back(RequestsWhere({pCriterion}) + " are refused.");
  }
  return {{"On", recipient.SpecifyBan != FALSE},
          {"Criteria", CriteriaJson(criteria)},
          {"Sentences", sentences}};
}

nlohmann::ordered_json RequestFilterJson(CRecipient& recipient) {
  const std::vector<CRequestFilter*> filters =
      ObjectsOf<CRequestFilter>(recipient.RequestFilter);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> sentences;
  // True once any filter has no criteria; then "Other requests are refused." is not added, since
  // that filter lets every request in.
  bool letsAllIn = false;
  for (CRequestFilter* pFilter : filters) {
    const std::vector<CRequestCriterion*> criteria =
        ObjectsOf<CRequestCriterion>(pFilter->Criteria);
    const std::string sentence = criteria.empty()
                                     ? "Every request is let in: a filter holds no criterion."
                                     : RequestsWhere(criteria) + " are let in.";
    letsAllIn = letsAllIn || criteria.empty();
    list.push_back({{"Name", pFilter->Name}, {"Criteria", CriteriaJson(criteria)},
                    {"Sentence", sentence}});
    // Per-filter sentences join the summary only when the request filter is tested; the Filters
    // list carries each sentence either way.
    if (recipient.SpecifyRequest) sentences.push_back(sentence);
  }
  if (!recipient.SpecifyRequest) {
    if (!filters.empty())
      sentences.push_back("The request filter is off: its filters are not tested.");
  } else if (filters.empty()) {
    sentences.push_back("No request is let in: the request filter holds no filter.");
  } else if (!letsAllIn) {
    sentences.push_back("Other requests are refused.");
  }
  return {{"On", recipient.SpecifyRequest != FALSE}, {"Filters", list}, {"Sentences", sentences}};
}

// --- Locations and DHCP assumptions ------------------------------------------------------------

// Whether a compiled pattern matches every dotted address.
bool CompiledMatchesAny(const std::string& compiled) {
  // all_of is true for an empty string, so an uncompiled stored form counts as matching every
  // address.
  return std::all_of(compiled.begin(), compiled.end(), [](char c) { return c == '?'; });
}

// Where a location's machines are, by its pattern as stored compiled (which is what is
// matched).
std::string LocationPlace(const CLocation& location) {
  // Recompiles the written pattern and compares it with the stored compiled form, which is what
  // gets matched. A stored form matching everything says so, with an explanation when the written
  // pattern would not. Differing forms quote the stored one. Only when both agree is the written
  // pattern shown alone.
  const CIPFilter& stored = location.IPFilter;
  CIPFilter written;
  written.Filter = stored.Filter;
  written.Compile();
  if (CompiledMatchesAny(stored.InternalFilter)) {
    if (CompiledMatchesAny(written.InternalFilter)) return "Machines at any address";
    return "Machines at any address (the pattern " + stored.Filter + " is stored " +
           (stored.InternalFilter.empty() ? std::string("uncompiled")
                                          : "as \"" + stored.InternalFilter + "\"") +
           ", which matches every address)";
  }
  if (written.InternalFilter != stored.InternalFilter)
    return "Machines whose address matches the stored form \"" + stored.InternalFilter +
           "\" (written " + stored.Filter + ")";
  return "Machines on " + stored.Filter;
}

// Whom machines are taken to be (one machine when not `many`), by the user name assumed for
// them; `entry` names the entry in the note on a name that is no user account.
std::string AssumedWho(const std::string& name, const std::string& entry, bool many,
                       const RightWordsContext& context) {
  // An empty name or "Guest" means no user is assumed.
  if (name.empty() || name == "Guest")
    return many ? "guests (no user is assumed for them)" : "a guest (no user is assumed for it)";
  std::string text = "the user " + name;
  // The note appears only when account names are known and the name is not a user; a group name
  // gets its own wording.
  if (context.accountsKnown && context.users.count(name) == 0)
    text += std::string(", but ") +
            (context.groups.count(name) > 0 ? name + " is a group, not a user"
                                            : "no user account is named \"" + name + "\"") +
            (many ? ": the rights let them in only once they sign in as a user"
                  : ": the rights let it in only once it signs in as a user") +
            ", and the engine drops " + entry + " when it next loads its settings";
  return text;
}

nlohmann::ordered_json LocationsJson(CLocationArray& locations, const RightWordsContext& context) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The array stays locked for the whole walk, since entries are read by index.
  CLockGuard<CLockableArray> guard(locations);
  // Index of the first location whose stored form matches every address. Each later location gets
  // the "Never consulted" prefix, numbered from 1; the check runs after the prefix, so the
  // covering location itself is not marked.
  std::optional<size_t> coversAll;
  for (size_t i = 0; i < locations.GetSize(); ++i) {
    auto* pLocation = dynamic_cast<CLocation*>(locations.GetAt(i));
    // Entries that are not CLocation are skipped but keep their index, so Position still matches
    // the array.
    if (pLocation == nullptr) continue;
    std::string sentence = LocationPlace(*pLocation) + " are taken to be " +
                           AssumedWho(pLocation->Username, "this location", true, context) + ".";
    if (coversAll)
      sentence = "Never consulted (location " + std::to_string(*coversAll + 1) +
                 " before it matches every address): " + sentence;
    if (!coversAll && CompiledMatchesAny(pLocation->IPFilter.InternalFilter)) coversAll = i;
    list.push_back({{"Position", i},
                    {"Filter", pLocation->IPFilter.Filter},
                    {"Username", pLocation->Username},
                    {"Sentence", sentence}});
  }
  return list;
}

}  // namespace

nlohmann::ordered_json CriterionJson(CRequestCriterion& criterion) {
  // Variable falls back to "unknown" for an index FindRequestVariable does not know; Words reuses
  // DescribeCriterion, which leaves Description as it was.
  const VariableInfo* pVariable = FindRequestVariable(criterion.DataIndex);
  nlohmann::ordered_json json = {
      {"DataIndex", criterion.DataIndex},
      {"Variable", pVariable != nullptr ? pVariable->name : "unknown"},
      {"Comparison", criterion.Comparison},
      {"ComparisonName", GetComparisonName(criterion.Comparison)},
      {"Value", CriterionValue(criterion)},
      {"Not", criterion.Not != FALSE}};
  if (criterion.DataIndex == VarHTTPHeaderField || criterion.DataIndex == VarUserIsMemberOf ||
      criterion.DataIndex == VarDialerIsOnLine)
    json["VariableName"] = criterion.VariableName;
  json["Words"] = DescribeCriterion(criterion);
  return json;
}

nlohmann::ordered_json FilterWordsJson(CRecipient& recipient) {
  return {{"Ban", BanFilterJson(recipient)}, {"Request", RequestFilterJson(recipient)}};
}

nlohmann::ordered_json AssumptionWordsJson(CLocationArray& locations,
                                           CLockableStringMap& assumptions,
                                           const RightWordsContext& context) {
  nlohmann::ordered_json machines = nlohmann::ordered_json::array();
  {
    // The map's lock is released before LocationsJson takes the locations' lock, so the two are
    // never held at once.
    CLockGuard<CLockableStringMap> guard(assumptions);
    for (const auto& [machine, user] : assumptions)
      machines.push_back(
          {{"Machine", machine},
           {"Username", user},
           {"Sentence", "At any address, the machine whose DHCP lease names it " + machine +
                            " is taken to be " + AssumedWho(user, "this assumption", false, context) +
                            "."}});
  }
  return {{"Sentences",
           {"A machine with a DHCP lease is taken to be the user its computer name's assumption "
            "names; any other machine the user of the first location its address matches; a "
            "machine that none matches is a guest."}},
          {"Locations", LocationsJson(locations, context)},
          {"Assumptions", machines}};
}

// E.g. (1, "WWW Proxy") gives "start and stop the WWW Proxy", while (4, "WWW Proxy") ignores the
// name and gives "create and delete services"; a negative or too-large type gets a sentence naming
// the number.
std::string RightAction(LONG rightType, const std::string& serviceName) {
  if (!serviceName.empty() && rightType >= 0 && rightType < kDefaultRightTypeCount)
    return std::string(kServiceActions[rightType]) + " the " + serviceName;
  if (rightType >= 0 && rightType < kRightTypeCount) return kGlobalActions[rightType];
  return "do what right type " + std::to_string(rightType) + " allows (no such right type)";
}

// Repeating windows give days then times, except all-week ones, which put the times first
// ("08:00-18:00 every day"); without a time test, only the days. One-off windows give full dates
// and times. An empty window is finally wrapped as "never (... ends before it starts)".
std::string DescribeTimeSlice(const CTimeSlice& slice) {
  std::string text;
  if (slice.Every) {
    if ((slice.EveryWhat & kEveryDay) == 0) return "never (no weekday is chosen)";
    text = DaysText(slice.EveryWhat);
    if (slice.CheckTime) {
      const std::string times = TimeOfDayText(SecondsOfDay(slice.StartTime)) + "-" +
                                TimeOfDayText(SecondsOfDay(slice.EndTime));
      text = (slice.EveryWhat & kEveryDay) == kEveryDay ? times + " every day" : text + " " + times;
    }
  } else {
    if (!slice.CheckTime) return "at any time";
    text = "from " + DateTimeText(slice.StartTime) + " to " + DateTimeText(slice.EndTime);
  }
  if (SliceIsEmpty(slice)) text = "never (" + text + " ends before it starts)";
  return text;
}

// Empty inclusions are dropped, and with none left the filter is "never". An inclusion covering
// every moment turns the inclusions into "at any time", but exclusions still follow; an exclusion
// covering every moment makes it never. Exclusions are not examined when nothing is included.
std::string DescribeTimeFilter(CTimeFilter& filter) {
  std::vector<std::string> included, excluded;
  bool always = false;
  for (CTimeSlice* pSlice : ObjectsOf<CTimeSlice>(filter.Inclusions)) {
    if (SliceIsEmpty(*pSlice)) continue;
    always = always || SliceIsAlways(*pSlice);
    included.push_back(DescribeTimeSlice(*pSlice));
  }
  if (included.empty()) return "never";
  for (CTimeSlice* pSlice : ObjectsOf<CTimeSlice>(filter.Exclusions)) {
    if (SliceIsEmpty(*pSlice)) continue;
    if (SliceIsAlways(*pSlice)) return "never (an exclusion covers every moment)";
    excluded.push_back(DescribeTimeSlice(*pSlice));
  }
  std::string text = always ? "at any time" : Join(included, " or ");
  if (!excluded.empty()) text += ", except " + Join(excluded, " or ");
  return text;
}

std::string DescribeCriterion(CRequestCriterion& criterion) {
  std::string text;
  if (FindRequestVariable(criterion.DataIndex) == nullptr &&
      criterion.DataIndex != VarUserIsMemberOf && criterion.DataIndex != VarDialerIsOnLine) {
    // Describe is not called for an unknown variable (other than the membership and dialer tests).
    // The words give the raw index and the comparison name, or "compared" when it has none.
    const char* name = GetComparisonName(criterion.Comparison);
    text = std::string(criterion.Not ? "Not " : "") + "request variable " +
           std::to_string(criterion.DataIndex) + " (unknown) " +
           (*name != '\0' ? name : "compared");
  } else {
    // Describe rebuilds the criterion's own Description: what is shown is left as it was.
    const std::string kept = criterion.Description;
    text = criterion.Describe();
    criterion.Description = kept;
  }
  std::string why;
  // E.g. a mismatched type appends " (never holds: <name> is a signed number, the value a text)".
  if (const std::optional<bool> outcome = ConstantOutcome(criterion, why))
    text += std::string(*outcome ? " (always holds: " : " (never holds: ") + why + ")";
  return text;
}

std::string DescribeRecipient(CRecipient& recipient, const RightWordsContext& context) {
  RecipientParts parts;
  parts.who = AccountWords(recipient, context, parts.nobody);
  parts.where = LocationWords(recipient, parts.nobody);
  if (recipient.SpecifyTime) {
    const std::string when = DescribeTimeFilter(recipient.TimeFilter);
    // A time description starting with "never" is a nobody reason; "at any time" adds no
    // condition.
    if (when.rfind("never", 0) == 0)
      parts.nobody.push_back("its time filter matches no time: " + when);
    else if (when != "at any time")
      parts.conditions.push_back(when);
  }
  const std::string level = LevelWords(recipient.MinimumSecurityLevel, parts.nobody);
  if (!level.empty()) parts.conditions.push_back(level);
  // Request and ban words are gathered only when that filter is tested, so an untested filter adds
  // neither a condition nor a nobody reason.
  if (recipient.SpecifyRequest) {
    const std::string requests = RequestWords(recipient, parts.nobody);
    if (!requests.empty()) parts.conditions.push_back(requests);
  }
  if (recipient.SpecifyBan) {
    const std::string bans = BanWords(recipient);
    if (!bans.empty()) parts.conditions.push_back(bans);
  }
  // Any nobody reason replaces the whole sentence, naming the entry by its raw user name or
  // Everyone. E.g. an entry for "bob" with accounts known and no such name reads: Nobody may use
  // the WWW Proxy through the entry for "bob": no user or group is named "bob".
  if (!parts.nobody.empty())
    return "Nobody may " + context.action + " through the entry for " +
           (recipient.SpecifyUser ? "\"" + recipient.UserName + "\"" : std::string("Everyone")) +
           ": " + Join(parts.nobody, "; ") + ".";
  // Conditions follow in the order time, level, requests, bans, each after a comma.
  std::string text = parts.who + parts.where + " may " + context.action;
  for (const std::string& condition : parts.conditions) text += ", " + condition;
  return text + ".";
}

// IncludeDefaultRights is read only for a service right. A value of 1 adds the global right as
// another way in (the sole sentence when there are no entries), and 2 adds it as a further
// requirement on every entry. With 2 and no entries, or with 0, an empty right reads as granting
// nobody.
std::vector<std::string> DescribeRight(CRight& right, const RightWordsContext& context) {
  std::vector<std::string> sentences;
  for (CRecipient* pRecipient : ObjectsOf<CRecipient>(right.Recipients))
    sentences.push_back(DescribeRecipient(*pRecipient, context));
  const LONG include = context.serviceRight ? right.IncludeDefaultRights : 0;
  const std::string global = "the global right \"" + context.globalRight + "\"";
  if (include == 1) {
    sentences.push_back(sentences.empty()
                            ? "Whoever " + global + " lets in may " + context.action + "."
                            : "So may whoever " + global + " lets in.");
  } else if (include == 2 && !sentences.empty()) {
    sentences.push_back("Each of them only when " + global + " lets them in as well.");
  } else if (sentences.empty()) {
    sentences.push_back("Nobody may " + context.action + ": the right has no entries.");
  }
  return sentences;
}

// For each of seven days, each second gets a mark: inclusions set 1, exclusions turn 1 into 2, and
// each hour counts the seconds left at 1. E.g. an inclusion 08:00-18:00 with an exclusion
// 12:00-12:30 gives hour 12 = 1799, hour 17 = 3600 and hour 18 = 1, both ends being inclusive.
TimeFilterWeekGrid WeekGridOf(CTimeFilter& filter, int year, int month, int day) {
  TimeFilterWeekGrid grid{};
  const std::vector<CTimeSlice*> inclusions = ObjectsOf<CTimeSlice>(filter.Inclusions);
  const std::vector<CTimeSlice*> exclusions = ObjectsOf<CTimeSlice>(filter.Exclusions);
  const COleDateTime first(year, month, day, 0, 0, 0);
  for (int d = 0; d < 7; ++d) {
    // Each day is the given date plus d whole days, so dated windows are clipped against each real
    // date.
    const COleDateTime date = first + COleDateTimeSpan(d, 0, 0, 0);
    std::vector<char> covered(kSecondsPerDay, 0);
    auto mark = [&](const std::vector<CTimeSlice*>& slices, char value) {
      for (CTimeSlice* pSlice : slices) {
        const auto range = SliceOnDay(*pSlice, date);
        if (!range) continue;
        for (int s = range->first; s <= range->second; ++s)
          if (value == 1 || covered[s] == 1) covered[s] = value;
      }
    };
    // Inclusions must be marked first: an exclusion only overwrites seconds already at 1, so
    // reversing the order would leave excluded seconds counted.
    mark(inclusions, 1);
    mark(exclusions, 2);
    for (int hour = 0; hour < 24; ++hour)
      grid[d][hour] = static_cast<int>(
          std::count(covered.begin() + hour * 3600, covered.begin() + (hour + 1) * 3600, 1));
  }
  return grid;
}

// Sets accountsKnown even for an empty database, so every named recipient then covers nobody;
// objects that are neither a group nor a user are skipped.
void AddAccountNames(CGroupMemberDatabase& accounts, RightWordsContext& context) {
  context.accountsKnown = true;
  for (auto& [name, object] : accounts) {
    if (dynamic_cast<CGroup*>(object) != nullptr)
      context.groups.insert(name);
    else if (dynamic_cast<CUser*>(object) != nullptr)
      context.users.insert(name);
  }
}

nlohmann::ordered_json RightWordsJson(CRight& right, const RightWordsContext& context, int year,
                                      int month, int day) {
  nlohmann::ordered_json json = {{"Sentences", DescribeRight(right, context)},
                                 {"Recipients", nlohmann::ordered_json::array()}};
  for (CRecipient* pRecipient : ObjectsOf<CRecipient>(right.Recipients)) {
    // Built with the same DescribeRecipient call DescribeRight makes, so it matches that
    // recipient's item in Sentences.
    nlohmann::ordered_json entry = {{"Sentence", DescribeRecipient(*pRecipient, context)}};
    if (pRecipient->SpecifyTime) {
      entry["Time"] = DescribeTimeFilter(pRecipient->TimeFilter);
      entry["WeekGrid"] = WeekGridOf(pRecipient->TimeFilter, year, month, day);
    }
    if (pRecipient->SpecifyBan || pRecipient->SpecifyRequest ||
        !pRecipient->BanFilter.Criteria.IsEmpty() || !pRecipient->RequestFilter.IsEmpty())
      entry["Filters"] = FilterWordsJson(*pRecipient);
    json["Recipients"].push_back(entry);
  }
  return json;
}
