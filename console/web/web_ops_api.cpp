#include "console/web/web_ops_api.h"

#include <functional>

#include "access/location_array.h"
#include "access/recipient.h"
#include "access/right_type.h"
#include "admin/console_commands.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "console/history_report.h"
#include "console/right_words.h"
#include "console/schedule_calendar.h"
#include "console/web/web_json.h"
#include "console/web/web_schedule_api.h"
#include "console/web/web_session.h"
#include "engine/consumer_adv_opt.h"
#include "engine/time_helpers.h"
#include "framework/lockable_string_map.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "proxies/cache/www_cache.h"

namespace {

using Json = nlohmann::ordered_json;

// The engine's history table, from its settings: the web console reads it where it runs, so
// the figures come only when that is the engine's own machine. FALSE with the answer when the
// settings do not come.
bool HistoryTablePath(WebCall& call, std::string& path, WebAnswer& answer) {
  CHistoryDatabase settings;
  const ConsoleResult result = call.session.Client().GetHistorySettings(settings);
  if (!result.ok()) {
    answer = ResultAnswer(result, "read the history database settings");
    return false;
  }
  path = (settings.GetPath().empty() ? std::string(".") : settings.GetPath()) + "/" +
         kHistoryTableName;
  return true;
}

// The figures of the period the path names (items: from, to); FALSE with the answer when
// refused: a bad period is 400, a table that does not read here 500 with its reason.
bool FiguresOf(WebCall& call, const std::string& from, const std::string& to, Json& figures,
               WebAnswer& answer) {
  ConsoleHistoryPeriod period;
  period.from = from;
  period.to = to;
  period.utcOffsetMinutes = -GetTimeZoneBias();
  std::string why;
  if (!HistoryFigures({}, period, figures, why)) {
    answer = ErrorAnswer(400, why);
    return false;
  }
  std::string path;
  if (!HistoryTablePath(call, path, answer)) return false;
  if (!ReadHistoryFigures(path, period, figures, why)) {
    answer = ErrorAnswer(500, "the history table cannot be read here (the web console reads it "
                              "on the engine's own machine): " + why);
    return false;
  }
  return true;
}

WebAnswer GetHistoryFigures(WebCall& call) {
  WebAnswer answer;
  Json figures;
  if (!FiguresOf(call, call.items[0], call.items[1], figures, answer)) return answer;
  answer.body = figures;
  return answer;
}

WebAnswer GetHistoryCsv(WebCall& call) {
  WebAnswer answer;
  Json figures;
  if (!FiguresOf(call, call.items[1], call.items[2], figures, answer)) return answer;
  std::string csv, why;
  if (!HistoryFiguresCsv(figures, call.items[0], csv, why)) return ErrorAnswer(404, why);
  answer.body = {{"table", call.items[0]},
                 {"fileName", "history-" + call.items[0] + "-" + figures["Period"]["From"].get<std::string>() +
                                  "-" + figures["Period"]["To"].get<std::string>() + ".csv"},
                 {"csv", csv}};
  return answer;
}

// What the rights' words name accounts with (their names as the engine has them, when the
// person may read them).
RightWordsContext AccountWords(CWebSession& session) {
  CGroupMemberDatabase accounts;
  RightWordsContext base;
  if (session.Client().GetUsers(accounts).ok()) AddAccountNames(accounts, base);
  return base;
}

// The Monday of this week, local time.
COleDateTime ThisMonday() {
  const COleDateTime now = GetCurrentLocalTime();
  return now - COleDateTimeSpan((now.GetDayOfWeek() + 5) % 7, 0, 0, 0);
}

// One right as the rights' words list it: its type and description, its sentences, and its
// recipients, each with its locations (for the page's editor of them) and the week grid of the
// week from `monday`. `context` says what the right allows and whom the names name.
Json RightEntryJson(CRight& right, LONG type, const RightWordsContext& context,
                    const COleDateTime& monday) {
  Json entry = {{"RightType", type}, {"name", ConsoleRightName(type)},
                {"Description", right.Description}};
  entry.update(RightWordsJson(right, context, monday.GetYear(), monday.GetMonth(),
                              monday.GetDay()));
  Json& recipients = entry["Recipients"];
  size_t index = 0;
  for (CObject* object : right.Recipients) {
    auto* recipient = dynamic_cast<CRecipient*>(object);
    if (recipient == nullptr || !recipients.is_array() || index >= recipients.size()) break;
    recipients[index].update({{"SpecifyLocation", recipient->SpecifyLocation != FALSE},
                              {"IncludedLocations", recipient->IncludedLocations},
                              {"ExcludedLocations", recipient->ExcludedLocations}});
    ++index;
  }
  return entry;
}

// A global right's entry.
Json GlobalRightJson(ConsoleRights& rights, LONG type, const RightWordsContext& base,
                     const COleDateTime& monday) {
  RightWordsContext context = base;
  context.action = RightAction(type);
  return RightEntryJson(rights[static_cast<size_t>(type)], type, context, monday);
}

// A service's own right of type 0 to 2 (Access, StartStop, Edit).
CRight* ServiceRight(CService& service, LONG type) {
  static CRight CService::*const kRights[kDefaultRightTypeCount] = {
      &CService::AccessRight, &CService::StartStopRight, &CService::EditRight};
  return &(service.*kRights[type]);
}

// The entry of a service's own right of type 0 to 2, which may include the global right of its type (named
// by that right's description).
Json ServiceRightJson(CService& service, LONG type, ConsoleRights& rights,
                      const RightWordsContext& base, const COleDateTime& monday) {
  RightWordsContext context = base;
  context.action = RightAction(type, service.GetName());
  context.serviceRight = true;
  context.globalRight = rights[static_cast<size_t>(type)].Description;
  CRight& right = *ServiceRight(service, type);
  Json entry = RightEntryJson(right, type, context, monday);
  entry["IncludeDefaultRights"] = right.IncludeDefaultRights;
  return entry;
}

// The services as the engine sent them (30).
struct ServiceList {
  ConsoleResult Read(CWebSession& session) {
    return session.Client().GetServices(interfaces, manager);
  }
  CConsoleInterfaceMap interfaces;
  CServiceManager manager;
};

// Each service's Access right, grouped by service in the list's order: {"Name": ...,
// "Description": ..., "rights": [entry]}.
Json ServiceRightsJson(ServiceList& services, ConsoleRights& rights,
                       const RightWordsContext& base, const COleDateTime& monday) {
  Json list = Json::array();
  for (auto& [name, object] : services.manager) {
    auto* service = dynamic_cast<CService*>(object);
    if (service == nullptr) continue;
    list.push_back({{"Name", service->GetName()},
                    {"Description", service->GetDescription()},
                    {"rights", Json::array({ServiceRightJson(*service, RightAccess, rights, base,
                                                             monday)})}});
  }
  return list;
}

// Every global right in words, then each service's Access right, with the week grid of this
// week of each timed recipient. Services that do not come leave their reason in
// "servicesError" (the global rights come all the same).
WebAnswer GetRightsWords(WebCall& call) {
  ConsoleRights rights;
  ConsoleResult result = call.session.Client().GetRights(rights);
  if (!result.ok()) return ResultAnswer(result, "read the rights");
  const RightWordsContext base = AccountWords(call.session);
  const COleDateTime monday = ThisMonday();
  WebAnswer answer;
  answer.body = {{"weekOf", monday.Format("%Y-%m-%d")}, {"rights", Json::array()}};
  for (LONG type = 0; type < kRightTypeCount; ++type)
    answer.body["rights"].push_back(GlobalRightJson(rights, type, base, monday));
  ServiceList services;
  result = services.Read(call.session);
  if (result.ok()) {
    answer.body["services"] = ServiceRightsJson(services, rights, base, monday);
  } else {
    answer.body["services"] = Json::array();
    answer.body["servicesError"] = ResultAnswer(result, "read the services").body["error"];
  }
  return answer;
}

// --- A recipient's locations ---------------------------------------------------------------

// The recipient at the index of the right's list, or none.
CRecipient* RecipientAt(CRight& right, size_t index) {
  size_t at = 0;
  for (CObject* object : right.Recipients) {
    if (at++ == index) return dynamic_cast<CRecipient*>(object);
  }
  return nullptr;
}

// A right whose recipients' locations the page changes, wherever it is kept: `read` fetches
// what holds it and finds it (FALSE with the answer when refused), `save` sends it back, and
// `entry` gives its entry as GET /api/rights/words lists it. `name` names it in words ("the
// Access right", "the Access right of WWW Proxy").
struct ChangedRight {
  std::string name;
  std::function<bool(WebAnswer& refused)> read;
  std::function<ConsoleResult()> save;
  std::function<Json()> entry;
  CRight* right = nullptr;
};

// The locations of one recipient of the right (the index, 0 first, as the path gives it), from
// the body's "SpecifyLocation" (true or false) and "IncludedLocations" and
// "ExcludedLocations" (address patterns); with "preview": true only the words of the right as
// it would be, nothing saved. Answers the right's entry as GET /api/rights/words gives it.
WebAnswer ChangeLocations(WebCall& call, const std::string& indexText, ChangedRight& changed) {
  DWORD index = 0;
  if (!ParseDecimalId(indexText, index))
    return ErrorAnswer(400, "bad recipient \"" + indexText + "\": a number");
  std::vector<std::string> included, excluded;
  bool hasIncluded = false, hasExcluded = false;
  std::string why;
  if (!ReadTextListKey(call.body, "IncludedLocations", included, hasIncluded, why) ||
      !ReadTextListKey(call.body, "ExcludedLocations", excluded, hasExcluded, why))
    return ErrorAnswer(400, why);
  for (const char* key : {"SpecifyLocation", "preview"}) {
    if (call.body.contains(key) && !call.body[key].is_boolean())
      return ErrorAnswer(400, std::string("\"") + key + "\" must be true or false");
  }
  WebAnswer answer;
  if (!changed.read(answer)) return answer;
  CRecipient* recipient = RecipientAt(*changed.right, index);
  if (recipient == nullptr) return ErrorAnswer(404, "no recipient " + indexText + " in " + changed.name);
  if (call.body.contains("SpecifyLocation"))
    recipient->SpecifyLocation = call.body["SpecifyLocation"].get<bool>() ? TRUE : FALSE;
  if (hasIncluded) recipient->IncludedLocations = included;
  if (hasExcluded) recipient->ExcludedLocations = excluded;
  const bool preview = call.body.value("preview", false);
  if (!preview) {
    const ConsoleResult result = changed.save();
    if (!result.ok()) return ResultAnswer(result, "change " + changed.name);
  }
  answer.body = changed.entry();
  answer.body["saved"] = !preview;
  return answer;
}

// A right type of the path that must be below `count`; FALSE with the answer when it is not.
bool RightTypeOfPath(const std::string& text, LONG count, LONG& type, WebAnswer& answer) {
  DWORD number = 0;
  if (ParseDecimalId(text, number) && number < static_cast<DWORD>(count)) {
    type = static_cast<LONG>(number);
    return true;
  }
  answer = ErrorAnswer(400, "bad right \"" + text + "\": 0 to " + std::to_string(count - 1));
  return false;
}

// Items: right type (0 to 12), recipient index.
WebAnswer ChangeRecipientLocations(WebCall& call) {
  LONG type = 0;
  WebAnswer refused;
  if (!RightTypeOfPath(call.items[0], kRightTypeCount, type, refused)) return refused;
  ConsoleRights rights;
  CWebSession& session = call.session;
  ChangedRight changed;
  changed.name = "the " + ConsoleRightName(type) + " right";
  changed.read = [&](WebAnswer& answer) {
    const ConsoleResult result = session.Client().GetRights(rights);
    if (!result.ok()) {
      answer = ResultAnswer(result, "read the rights");
      return false;
    }
    changed.right = &rights[static_cast<size_t>(type)];
    return true;
  };
  changed.save = [&] { return session.Client().ModifyRights(rights); };
  changed.entry = [&] {
    return GlobalRightJson(rights, type, AccountWords(session), ThisMonday());
  };
  return ChangeLocations(call, call.items[1], changed);
}

// Items: service name, right type (0 to 2: Access, StartStop, Edit), recipient index. The
// service goes back whole (34), its rights with it.
WebAnswer ChangeServiceRecipientLocations(WebCall& call) {
  const std::string& name = call.items[0];
  LONG type = 0;
  WebAnswer refused;
  if (!RightTypeOfPath(call.items[1], kDefaultRightTypeCount, type, refused)) return refused;
  ServiceList services;
  CService* service = nullptr;
  ConsoleRights rights;
  CWebSession& session = call.session;
  ChangedRight changed;
  changed.name = "the " + ConsoleRightName(type) + " right of " + name;
  changed.read = [&](WebAnswer& answer) {
    ConsoleResult result = services.Read(session);
    if (result.ok()) result = session.Client().GetRights(rights);
    if (!result.ok()) {
      answer = ResultAnswer(result, "read the services and rights");
      return false;
    }
    service = services.manager.FindByName(name);
    if (service == nullptr) {
      answer = ErrorAnswer(404, "no service " + name);
      return false;
    }
    changed.right = ServiceRight(*service, type);
    return true;
  };
  changed.save = [&] { return session.Client().ModifyService(name, *service); };
  changed.entry = [&] {
    return ServiceRightJson(*service, type, rights, AccountWords(session), ThisMonday());
  };
  return ChangeLocations(call, call.items[2], changed);
}

// The engine's locations and DHCP assumptions (50) in words.
WebAnswer GetLocations(WebCall& call) {
  // The console keeps every location it reads: which names are user accounts is the engine's
  // to judge, and the words say so.
  CLocationArray locations{[](const std::string&) { return TRUE; }};
  CLockableStringMap assumptions;
  const ConsoleResult result = call.session.Client().GetAssumptions(locations, assumptions);
  if (!result.ok()) return ResultAnswer(result, "read the locations and assumptions");
  WebAnswer answer;
  answer.body = AssumptionWordsJson(locations, assumptions, AccountWords(call.session));
  return answer;
}

// The runs of the scheduled events over the days the path names (items: first day, count).
WebAnswer GetScheduleCalendar(WebCall& call) {
  COleDateTime first;
  if (!ParseConsoleDay(call.items[0], first))
    return ErrorAnswer(400, "bad date \"" + call.items[0] + "\": give a day as YYYY-MM-DD");
  const int days = std::stoi(call.items[1].substr(0, 3));
  if (days < 1 || days > kCalendarMaxDays)
    return ErrorAnswer(400, "bad number of days: 1 to " + std::to_string(kCalendarMaxDays));
  CScheduler scheduler;
  const ConsoleResult result = call.session.Client().GetScheduler(scheduler);
  if (!result.ok()) return ResultAnswer(result, "read the scheduler");
  WebAnswer answer;
  std::string why;
  Json calendar;
  if (!ScheduleCalendar(scheduler, first, first + COleDateTimeSpan(days, 0, 0, 0), calendar, why))
    return ErrorAnswer(400, why);
  answer.body = calendar;
  return answer;
}

// --- The WWW cache ---------------------------------------------------------------------------

// The object read whole from the engine with `get`, and its readable form (without a
// password); FALSE with the answer when it does not come. `what` names it ("the dialer").
template <class Object>
bool ReadShown(CWebSession& session, ConsoleResult (CConsoleClient::*get)(Object&),
               const std::string& what, Object& object, Json& settings, WebAnswer& answer) {
  const ConsoleResult result = (session.Client().*get)(object);
  if (!result.ok()) {
    answer = ResultAnswer(result, "read " + what);
    return false;
  }
  std::string why;
  if (ShownObjectJson(object, settings, why)) return true;
  answer = ErrorAnswer(500, why);
  return false;
}

// The cache's settings (readable form) and the space its entries take against the limit.
WebAnswer CacheAnswer(CWebSession& session) {
  CWWWCache cache;
  Json settings;
  WebAnswer answer;
  if (!ReadShown(session, &CConsoleClient::GetCacheSettings, "the cache settings", cache, settings,
                 answer))
    return answer;
  answer.body = {{"settings", settings},
                 {"usage", {{"TotalBytes", cache.ReadTotalBytes},
                            {"HitBytes", cache.ReadHitBytes},
                            {"LimitBytes", cache.LimitCacheSize != 0
                                               ? Json(double(cache.MaxSize) * 1024 * 1024)
                                               : Json(nullptr)}}}};
  return answer;
}

WebAnswer GetCache(WebCall& call) { return CacheAnswer(call.session); }

// A change of an object read whole from the engine: its settings (the body's "settings",
// already read) applied to it as read now and the object sent back; then the answer `shown`
// gives. `what` names it in words ("the cache settings").
template <class Object>
WebAnswer ChangeWhole(WebCall& call, const Json& settings, const std::string& what,
                      ConsoleResult (CConsoleClient::*get)(Object&),
                      ConsoleResult (CConsoleClient::*set)(Object&),
                      WebAnswer (*shown)(CWebSession&)) {
  Object object;
  ConsoleResult result = (call.session.Client().*get)(object);
  if (!result.ok()) return ResultAnswer(result, "read " + what);
  std::string why;
  if (!ApplyRequestSettings(settings, object, why)) return ErrorAnswer(400, why);
  result = (call.session.Client().*set)(object);
  if (!result.ok()) return ResultAnswer(result, "change " + what);
  return shown(call.session);
}

// The same with the settings the body's "settings" holds.
template <class Object>
WebAnswer ChangeFromBody(WebCall& call, const std::string& what,
                         ConsoleResult (CConsoleClient::*get)(Object&),
                         ConsoleResult (CConsoleClient::*set)(Object&),
                         WebAnswer (*shown)(CWebSession&)) {
  Json settings;
  std::string why;
  if (!ReadObjectKey(call.body, "settings", settings, why)) return ErrorAnswer(400, why);
  return ChangeWhole(call, settings, what, get, set, shown);
}

WebAnswer ChangeCache(WebCall& call) {
  return ChangeFromBody(call, "the cache settings", &CConsoleClient::GetCacheSettings,
                        &CConsoleClient::SetCacheSettings, CacheAnswer);
}

WebAnswer PurgeCache(WebCall& call) {
  return ResultAnswer(call.session.Client().PurgeCache(), "purge the cache");
}

WebAnswer RebuildCacheIndex(WebCall& call) {
  return ResultAnswer(call.session.Client().RebuildCacheIndex(), "rebuild the cache index");
}

WebAnswer RemoveCachedUrl(WebCall& call) {
  std::string url, why;
  if (!ReadTextKey(call.body, "url", true, url, why)) return ErrorAnswer(400, why);
  if (url.empty()) return ErrorAnswer(400, "\"url\" must not be empty: give the cached URL");
  return ResultAnswer(call.session.Client().RemoveCacheEntry(url),
                      "remove " + url + " from the cache");
}

// --- The dialer --------------------------------------------------------------------------------

const char kProfilesKey[] = "Profiles";
const char kProfilePasswordKey[] = "Password";

// The dialer's settings (readable form) without the profiles' dial-up passwords, and each
// profile with the status text the engine last gave it.
WebAnswer DialerAnswer(CWebSession& session) {
  CDialer dialer;
  Json settings;
  WebAnswer answer;
  if (!ReadShown(session, &CConsoleClient::GetDialer, "the dialer", dialer, settings, answer))
    return answer;
  if (settings.contains(kProfilesKey) && settings[kProfilesKey].is_object()) {
    for (auto& [name, profile] : settings[kProfilesKey].items())
      if (profile.is_object()) profile.erase(kProfilePasswordKey);
  }
  Json profiles = Json::array();
  for (const ProfilePtr& profile : dialer.GetProfiles()) {
    const CDialerProfile::Account account = profile->GetAccount();
    profiles.push_back({{"Name", profile->Name},
                        {"ProfileName", account.profileName},
                        {"StatusText", profile->GetStatusText()}});
  }
  answer.body = {{"settings", settings}, {"profiles", profiles}, {"localSites", dialer.LocalSites}};
  return answer;
}

WebAnswer GetDialer(WebCall& call) { return DialerAnswer(call.session); }

// Whether the settings name a profile's password (it travels scrambled, so a typed one would
// be taken as its scrambled form).
bool NamesProfilePassword(const Json& settings) {
  const auto profiles = settings.find(kProfilesKey);
  if (profiles == settings.end() || !profiles->is_object()) return false;
  for (const auto& [name, profile] : profiles->items())
    if (profile.is_object() && profile.contains(kProfilePasswordKey)) return true;
  return false;
}

WebAnswer ChangeDialer(WebCall& call) {
  Json settings;
  std::string why;
  if (!ReadObjectKey(call.body, "settings", settings, why)) return ErrorAnswer(400, why);
  if (NamesProfilePassword(settings))
    return ErrorAnswer(400, "a profile's \"Password\" is not changed here: use the command-line "
                            "console's dialer settings");
  std::vector<std::string> sites;
  bool hasSites = false;
  if (!ReadTextListKey(call.body, "localSites", sites, hasSites, why)) return ErrorAnswer(400, why);
  if (!hasSites)
    return ChangeWhole(call, settings, "the dialer", &CConsoleClient::GetDialer,
                       &CConsoleClient::ModifyDialer, DialerAnswer);
  // The local sites are the names of a subkey's values, which the readable form does not add or
  // remove: they travel as a list of their own.
  CDialer dialer;
  ConsoleResult result = call.session.Client().GetDialer(dialer);
  if (!result.ok()) return ResultAnswer(result, "read the dialer");
  if (!ApplyRequestSettings(settings, dialer, why)) return ErrorAnswer(400, why);
  for (const std::string& site : sites) {
    if (site.empty() || site.find_first_of("\\ \t") != std::string::npos)
      return ErrorAnswer(400, "bad local site \"" + site + "\": a host name or a part of one");
  }
  dialer.LocalSites = sites;
  result = call.session.Client().ModifyDialer(dialer);
  if (!result.ok()) return ResultAnswer(result, "change the dialer");
  return DialerAnswer(call.session);
}

// Dials (items: "dial") or hangs up ("hangup") the profile the body names; the engine goes on
// after the answer, and its progress comes as dial-up-state events.
WebAnswer DialOrHangUp(WebCall& call) {
  std::string profile, why;
  if (!ReadTextKey(call.body, "profile", true, profile, why)) return ErrorAnswer(400, why);
  if (profile.empty()) return ErrorAnswer(400, "\"profile\" must not be empty: name the profile");
  const bool dial = call.items[0] == "dial";
  return ResultAnswer(call.session.Client().Dial(profile, dial),
                      (dial ? "dial " : "hang up ") + profile);
}

// --- The history database's settings and the advanced options ------------------------------

// An object's readable form as {"settings": ...}, read with `get`; `what` names it.
template <class Object>
WebAnswer SettingsAnswer(CWebSession& session, ConsoleResult (CConsoleClient::*get)(Object&),
                         const std::string& what) {
  Object object;
  Json settings;
  WebAnswer answer;
  if (!ReadShown(session, get, what, object, settings, answer)) return answer;
  answer.body = {{"settings", settings}};
  return answer;
}

WebAnswer HistorySettingsAnswer(CWebSession& session) {
  return SettingsAnswer(session, &CConsoleClient::GetHistorySettings,
                        "the history database settings");
}

WebAnswer AdvancedOptionsAnswer(CWebSession& session) {
  return SettingsAnswer(session, &CConsoleClient::GetAdvancedOptions, "the advanced options");
}

WebAnswer GetHistorySettings(WebCall& call) { return HistorySettingsAnswer(call.session); }
WebAnswer GetAdvancedOptions(WebCall& call) { return AdvancedOptionsAnswer(call.session); }

WebAnswer ChangeHistorySettings(WebCall& call) {
  return ChangeFromBody(call, "the history database settings",
                        &CConsoleClient::GetHistorySettings, &CConsoleClient::SetHistorySettings,
                        HistorySettingsAnswer);
}

// The engine starts or stops its DHCP and DNS services as EnableDHCP and EnableDNS say.
WebAnswer ChangeAdvancedOptions(WebCall& call) {
  return ChangeFromBody(call, "the advanced options", &CConsoleClient::GetAdvancedOptions,
                        &CConsoleClient::SetAdvancedOptions, AdvancedOptionsAnswer);
}

// These routes, then the scheduler page's.
std::vector<WebRoute> WithScheduleRoutes(std::vector<WebRoute> routes) {
  routes.insert(routes.end(), WebScheduleRoutes().begin(), WebScheduleRoutes().end());
  return routes;
}

}  // namespace

const std::vector<WebRoute>& WebOpsRoutes() {
  static const std::vector<WebRoute> kRoutes = WithScheduleRoutes({
      {"GET", "/api/history/settings", GetHistorySettings},
      {"PUT", "/api/history/settings", ChangeHistorySettings},
      {"GET", "/api/advanced", GetAdvancedOptions},
      {"PUT", "/api/advanced", ChangeAdvancedOptions},
      {"GET", "/api/history/figures/([^/]+)/([^/]+)", GetHistoryFigures},
      {"GET", "/api/history/csv/([^/]+)/([^/]+)/([^/]+)", GetHistoryCsv},
      {"GET", "/api/rights/words", GetRightsWords},
      {"PUT", "/api/rights/([0-9]{1,2})/recipients/([0-9]{1,4})/locations",
       ChangeRecipientLocations},
      {"PUT", "/api/services/([^/]+)/rights/([0-9]{1,2})/recipients/([0-9]{1,4})/locations",
       ChangeServiceRecipientLocations},
      {"GET", "/api/locations", GetLocations},
      {"GET", "/api/schedule/calendar/([^/]+)/([0-9]{1,3})", GetScheduleCalendar},
      {"GET", "/api/cache", GetCache},
      {"PUT", "/api/cache", ChangeCache},
      {"POST", "/api/cache/purge", PurgeCache},
      {"POST", "/api/cache/rebuild", RebuildCacheIndex},
      {"POST", "/api/cache/remove", RemoveCachedUrl},
      {"GET", "/api/dialer", GetDialer},
      {"PUT", "/api/dialer", ChangeDialer},
      {"POST", "/api/dialer/(dial|hangup)", DialOrHangUp},
  });
  return kRoutes;
}
