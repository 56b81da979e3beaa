/*
 * Turns the engine's scheduler into JSON for the web page and applies the page's edits back to it.
 * Every change reads the whole scheduler through the session's console connection, edits the copy,
 * sends it back whole and then reads it again, so the answer shows what the engine now holds.
 * Events are keyed by their ID written as ten zero-padded digits, and the path's event number is
 * turned into that key to find the event. Event and action bodies are checked in full before
 * anything is written, so a refused body leaves the event as it was. The scheduler log is read
 * from the local disk, not from the engine.
 */
#include "console/web/web_schedule_api.h"

#include <cstdio>
#include <memory>

#include "admin/console_commands.h"
#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "admin/scheduler.h"
#include "console/web/web_json.h"
#include "console/web/web_session.h"
#include "engine/log_file_scheme.h"
#include "engine/text_helpers.h"
#include "platform/file_system.h"
#include "platform/home.h"

namespace {

using Json = nlohmann::ordered_json;

// The scheduler's own settings carry its events under this key; the settings answer drops it, and
// a settings change that names it is refused.
const char kEventsKey[] = "Events";
// The most actions one event takes from the page, and the log lines an answer carries.
constexpr size_t kMostActions = 64;
// Only the last this many non-empty lines of the day's log are sent.
constexpr size_t kLogLines = 200;
// Upper bound handed to ReadFileContents when the log is read.
constexpr size_t kMostLogBytes = 16 * 1024 * 1024;

// Indexed by DayOfWeek - 1, so 1 is Sunday and 7 is Saturday.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Ten zero-padded digits hold any 32-bit ID, so 3 becomes "0000000003" and string order of keys
// matches numeric order of IDs.
std::string EventKeyOf(DWORD id) { return FormatString("%010u", id); }

// A recurring event's time of day lies on day 0 (1899-12-30).
bool OnDayZero(const COleDateTime& time) {
  // ParseAtTime puts a time of day on this date, so a recurring event's time normally lies here.
  return time.GetYear() == 1899 && time.GetMonth() == 12 && time.GetDay() == 30;
}

// The event's time as the page edits it: the date and time of a one-shot event, the time of
// day of a recurring one; seconds only when there are some (such an event never runs).
std::string AtTimeText(const CScheduleEvent& event) {
  // A time set through ParseAtTime always has zero seconds, so seconds appear only for times set
  // some other way.
  const bool seconds = event.AtTime.GetSecond() != 0;
  // A recurring event whose time is not on day zero falls through and shows its full date.
  if (event.Every && OnDayZero(event.AtTime)) return event.AtTime.Format(seconds ? "%H:%M:%S" : "%H:%M");
  return event.AtTime.Format(seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M");
}

// When the event runs, in words ("Every Monday at 08:00").
std::string WhenWords(const CScheduleEvent& event) {
  // Minutes only: seconds are never shown in the wording.
  const std::string at = event.AtTime.Format("%H:%M");
  if (!event.Every) return "Once, on " + event.AtTime.Format("%Y-%m-%d") + " at " + at;
  switch (event.EveryWhat) {
    case kEveryMonth:
      // DayOfMonth is printed as stored, e.g. 15 gives "Every month on day 15 at 08:00".
      return "Every month on day " + std::to_string(event.DayOfMonth) + " at " + at;
    case kEveryWeek:
      if (event.DayOfWeek >= 1 && event.DayOfWeek <= 7)
        return std::string("Every ") + kDayNames[event.DayOfWeek - 1] + " at " + at;
      return "Never (no such day of the week)";
    case kEveryDay:
      return "Every day at " + at;
    case kEveryHour:
      // Only the minute counts for an hourly event; the hour and date of AtTime are ignored.
      return "Every hour at minute " + event.AtTime.Format("%M");
    default:
      return "Never (no such schedule)";
  }
}

// A whole number key of the body within [low, high] (true and false count as 1 and 0); a
// missing key keeps value.
bool ReadNumberKey(const Json& body, const char* key, LONGLONG low, LONGLONG high, LONGLONG& value,
                   std::string& why) {
  // An absent key returns true without touching value, so the caller's starting value stands.
  const auto found = body.find(key);
  if (found == body.end()) return true;
  if (found->is_boolean()) {
    // A JSON true or false is taken as 1 or 0, so "Enabled": true passes a 0 to 1 range.
    value = found->get<bool>() ? 1 : 0;
  } else if (found->is_number_integer()) {
    value = found->get<LONGLONG>();
  } else {
    why = std::string("\"") + key + "\" must be a whole number";
    return false;
  }
  // The range check comes after value is set, so on a false return value may already hold the
  // rejected number; callers then discard it.
  if (value < low || value > high) {
    why = std::string("bad value for \"") + key + "\": " + std::to_string(low) + " to " +
          std::to_string(high);
    return false;
  }
  return true;
}

// Whether the text has the pattern's shape: "9" a digit, any other character itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  // Lengths must match exactly, so "8:30" fails against "99:99" while "08:30" passes.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' in the pattern needs a digit here; every other pattern character must appear as
    // itself.
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// "HH:MM" on day 0, or with `withDate` "YYYY-MM-DD HH:MM"; nothing else.
bool ParseAtTime(const std::string& text, bool withDate, COleDateTime& time) {
  // Defaults are day zero, so a time without date lands on 1899-12-30, which OnDayZero recognises.
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0;
  if (withDate) {
    // Shaped guarantees every field is all digits, so sscanf must fill all five; "2024-02-30
    // 10:00" has the right shape but fails in SetDateTime below.
    if (!Shaped(text, "9999-99-99 99:99") ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d", &year, &month, &day, &hour, &minute) != 5)
      return false;
  } else if (!Shaped(text, "99:99") || std::sscanf(text.c_str(), "%2d:%2d", &hour, &minute) != 2) {
    return false;
  }
  // COleDateTime::SetDateTime returns 0 on success and rejects invalid values such as hour 25 or
  // February 30; seconds are always set to 0.
  return time.SetDateTime(year, month, day, hour, minute, 0) == 0;
}

// The actions the body lists, in order.
bool ReadActions(const Json& body, CScheduleEvent& event, std::string& why) {
  const auto found = body.find("Actions");
  // No "Actions" key keeps the event's actions; an empty list removes them all.
  if (found == body.end()) return true;
  if (!found->is_array() || found->size() > kMostActions) {
    why = "\"Actions\" must be a list of at most " + std::to_string(kMostActions) + " actions";
    return false;
  }
  // The new actions are built apart and only replace the event's list once every entry is valid,
  // so a bad action leaves the old list in place.
  std::vector<std::unique_ptr<CScheduleEventAction>> actions;
  for (size_t i = 0; i < found->size(); ++i) {
    const Json& one = (*found)[i];
    const std::string where = "action " + std::to_string(i + 1) + ": ";
    if (!one.is_object()) {
      why = where + "an action must be an object";
      return false;
    }
    LONGLONG code = -1, option = 0;
    std::string data;
    // Checked first because ReadNumberKey would skip a missing key and leave code at -1.
    if (!one.contains("EventAction")) {
      why = where + "\"EventAction\" is missing";
      return false;
    }
    if (!ReadNumberKey(one, "EventAction", 0, KV_ACTION_HISTORY_PURGE, code, why) ||
        !ReadNumberKey(one, "BOOLData", 0, 1, option, why) ||
        !ReadTextKey(one, "EventData", false, data, why)) {
      // Errors are prefixed with the action's 1-based place, e.g. "action 2: \"BOOLData\" must be
      // a whole number".
      why = where + why;
      return false;
    }
    const ScheduleActionInfo* info = FindScheduleAction(static_cast<DWORD>(code));
    // An action whose ArgumentKind is not 0 needs non-empty EventData.
    if (info->argumentKind != 0 && data.empty()) {
      why = where + "\"" + info->name + "\" needs its " + info->argumentLabel;
      return false;
    }
    actions.push_back(std::make_unique<CScheduleEventAction>(static_cast<DWORD>(code), data,
                                                             option != 0 ? TRUE : FALSE));
  }
  event.TrashAllActions();
  // release() hands each action to the event, which adds it in list order.
  for (auto& action : actions) event.AddAction(action.release());
  return true;
}

}  // namespace

// Returns the event as the page edits it plus read-only "Key", "When" and action "Name" fields
// derived from it.
Json ScheduleEventJson(CScheduleEvent& event) {
  Json actions = Json::array();
  {
    // The action list is locked while it is walked; entries that are not CScheduleEventAction are
    // skipped.
    CLockGuard<CLockableArray> guard(event.Actions());
    for (size_t i = 0; i < event.Actions().GetSize(); ++i) {
      auto* action = dynamic_cast<CScheduleEventAction*>(event.Actions().GetAt(i));
      if (action == nullptr) continue;
      const ScheduleActionInfo* info = FindScheduleAction(action->EventAction);
      actions.push_back({{"EventAction", action->EventAction},
                         {"Name", info != nullptr ? info->name : "Unknown action"},
                         {"EventData", action->EventData},
                         {"BOOLData", action->BOOLData != FALSE ? 1 : 0}});
    }
  }
  return {{"Key", EventKeyOf(event.ID)},
          {"ID", event.ID},
          {"Enabled", event.Enabled != FALSE ? 1 : 0},
          {"Description", event.Description},
          {"Every", event.Every != FALSE ? 1 : 0},
          {"EveryWhat", event.EveryWhat},
          {"DayOfMonth", event.DayOfMonth},
          {"DayOfWeek", event.DayOfWeek},
          {"AtTime", AtTimeText(event)},
          {"When", WhenWords(event)},
          {"Actions", actions}};
}

bool ReadScheduleEvent(const Json& body, CScheduleEvent& event, std::string& why) {
  // Each local starts from the event's current value, so keys the body leaves out keep their
  // values.
  LONGLONG enabled = event.Enabled, every = event.Every, what = event.EveryWhat;
  LONGLONG dayOfMonth = event.DayOfMonth, dayOfWeek = event.DayOfWeek;
  std::string description = event.Description, at;
  if (!ReadTextKey(body, "Description", false, description, why) ||
      !ReadNumberKey(body, "Enabled", 0, 1, enabled, why) ||
      !ReadNumberKey(body, "Every", 0, 1, every, why) ||
      !ReadNumberKey(body, "EveryWhat", kEveryMonth, kEveryHour, what, why) ||
      !ReadNumberKey(body, "DayOfMonth", 1, 31, dayOfMonth, why) ||
      !ReadNumberKey(body, "DayOfWeek", 1, 7, dayOfWeek, why) ||
      !ReadTextKey(body, "AtTime", true, at, why))
    return false;
  COleDateTime time;
  // "Every" decides the format: a one-shot event needs a date and time, a recurring one a time of
  // day. A missing "AtTime" leaves at empty and is refused here.
  if (!ParseAtTime(at, every == 0, time)) {
    why = "bad value for \"AtTime\" \"" + at + "\": " +
          (every == 0 ? "a one-shot event runs at a date and time, YYYY-MM-DD HH:MM"
                      : "a recurring event runs at a time of day, HH:MM");
    return false;
  }
  // This is the last step that can fail and it changes nothing when it does, so the event is
  // updated all or nothing.
  if (!ReadActions(body, event, why)) return false;
  event.Description = description;
  event.Enabled = enabled != 0 ? TRUE : FALSE;
  event.Every = every != 0 ? TRUE : FALSE;
  event.EveryWhat = static_cast<DWORD>(what);
  event.DayOfMonth = static_cast<LONG>(dayOfMonth);
  event.DayOfWeek = static_cast<LONG>(dayOfWeek);
  event.AtTime = time;
  return true;
}

namespace {

// The scheduler as the page shows it: its log settings, its events in key order, and every
// action the scheduler knows with the argument it takes.
Json SchedulerJson(CScheduler& scheduler, std::string& why, bool& ok) {
  Json settings;
  // ok and why report failure to the caller, which answers 500.
  ok = ShownObjectJson(scheduler, settings, why);
  if (!ok) return Json();
  // Events leave the settings object because they are listed separately below with their derived
  // fields.
  settings.erase(kEventsKey);
  Json events = Json::array();
  {
    // Events come out in the map's iteration order; non-CScheduleEvent entries are skipped.
    CLockGuard<CLockableMap> guard(scheduler.Events());
    for (auto& [key, object] : scheduler.Events()) {
      if (auto* event = dynamic_cast<CScheduleEvent*>(object)) events.push_back(ScheduleEventJson(*event));
    }
  }
  Json actions = Json::array();
  // Lists codes from 0 upward and stops at the first code FindScheduleAction does not know.
  for (DWORD code = 0; const ScheduleActionInfo* info = FindScheduleAction(code); ++code)
    actions.push_back({{"EventAction", info->code},
                       {"Name", info->name},
                       {"Argument", info->argumentLabel},
                       {"ArgumentKind", info->argumentKind}});
  return {{"settings", settings}, {"events", events}, {"actions", actions}};
}

// Always fetches a fresh copy from the engine, so after a change it shows the engine's result
// rather than the local edit.
WebAnswer SchedulerAnswer(CWebSession& session) {
  CScheduler scheduler;
  const ConsoleResult result = session.Client().GetScheduler(scheduler);
  if (!result.ok()) return ResultAnswer(result, "read the scheduler");
  std::string why;
  bool ok = false;
  WebAnswer answer;
  answer.body = SchedulerJson(scheduler, why, ok);
  return ok ? answer : ErrorAnswer(500, why);
}

WebAnswer GetScheduler(WebCall& call) { return SchedulerAnswer(call.session); }

// The scheduler read, changed by `change` (which answers FALSE with the answer to give) and
// sent back whole; then the scheduler as it now stands, with "event" the event `key` names
// when it is still there. `what` names the change in words ("add event 3").
template <class Change>
WebAnswer ChangeScheduler(WebCall& call, const std::string& what, Change change) {
  CScheduler scheduler;
  ConsoleResult result = call.session.Client().GetScheduler(scheduler);
  if (!result.ok()) return ResultAnswer(result, "read the scheduler");
  WebAnswer refused;
  std::string key;
  // A change that refuses returns its own answer and nothing is sent to the engine.
  if (!change(scheduler, key, refused)) return refused;
  result = call.session.Client().SetScheduler(scheduler);
  if (!result.ok()) return ResultAnswer(result, what);
  // Re-read after the send; the edited local copy is not used for the answer.
  WebAnswer answer = SchedulerAnswer(call.session);
  if (answer.status != 200 || key.empty()) return answer;
  Json found;
  for (const Json& event : answer.body["events"])
    if (event["Key"] == key) found = event;
  if (!found.is_null()) answer.body["event"] = std::move(found);
  return answer;
}

// The scheduler's own settings (the body's "settings": LoggingEnabled, LogOptions); its
// events have calls of their own.
WebAnswer ChangeSchedulerSettings(WebCall& call) {
  Json settings;
  std::string why;
  if (!ReadObjectKey(call.body, "settings", settings, why)) return ErrorAnswer(400, why);
  // Refused before the scheduler is read, so a body naming events never reaches the engine.
  if (settings.contains(kEventsKey))
    return ErrorAnswer(400, "\"Events\" is not changed here: add, change and delete events with "
                            "/api/scheduler/events");
  return ChangeScheduler(call, "change the scheduler settings",
                         [&](CScheduler& scheduler, std::string&, WebAnswer& refused) {
                           std::string failure;
                           if (ApplyRequestSettings(settings, scheduler, failure)) return true;
                           refused = ErrorAnswer(400, failure);
                           return false;
                         });
}

WebAnswer AddScheduleEvent(WebCall& call) {
  return ChangeScheduler(call, "add the scheduled event",
                         [&](CScheduler& scheduler, std::string& key, WebAnswer& refused) {
                           // Held in a unique_ptr so a refused body frees the event; release()
                           // passes it to the scheduler only once it is valid.
                           auto event = std::make_unique<CScheduleEvent>();
                           std::string why;
                           if (!ReadScheduleEvent(call.body, *event, why)) {
                             refused = ErrorAnswer(400, why);
                             return false;
                           }
                           // The ID is taken from the copy just read, and key lets the answer
                           // return the new event.
                           event->ID = scheduler.NextEventId();
                           key = EventKeyOf(event->ID);
                           scheduler.AddEvent(event.release());
                           return true;
                         });
}

// The event the path's first item numbers; FALSE with the answer (400, 404) otherwise.
CScheduleEvent* PathEvent(WebCall& call, CScheduler& scheduler, WebAnswer& refused) {
  DWORD id = 0;
  // items[0] is the text captured by the route's ([^/]+); it must be a decimal number before it is
  // turned into a key.
  if (!ParseDecimalId(call.items[0], id)) {
    refused = ErrorAnswer(400, "bad event \"" + call.items[0] + "\": a number");
    return nullptr;
  }
  // Returns nullptr, not FALSE, when the event is missing, with refused set to 404.
  CScheduleEvent* event = scheduler.FindEvent(EventKeyOf(id));
  if (event == nullptr)
    refused = ErrorAnswer(404, "no scheduled event " + call.items[0] + " (it may have been deleted)");
  return event;
}

WebAnswer ChangeScheduleEvent(WebCall& call) {
  return ChangeScheduler(call, "change scheduled event " + call.items[0],
                         [&](CScheduler& scheduler, std::string& key, WebAnswer& refused) {
                           // The lock is held across finding and editing the event.
                           CLockGuard<CLockableMap> guard(scheduler.Events());
                           CScheduleEvent* event = PathEvent(call, scheduler, refused);
                           if (event == nullptr) return false;
                           std::string why;
                           if (!ReadScheduleEvent(call.body, *event, why)) {
                             refused = ErrorAnswer(400, why);
                             return false;
                           }
                           key = EventKeyOf(event->ID);
                           return true;
                         });
}

WebAnswer DeleteScheduleEvent(WebCall& call) {
  return ChangeScheduler(call, "delete scheduled event " + call.items[0],
                         [&](CScheduler& scheduler, std::string&, WebAnswer& refused) {
                           CLockGuard<CLockableMap> guard(scheduler.Events());
                           CScheduleEvent* event = PathEvent(call, scheduler, refused);
                           if (event == nullptr) return false;
                           // The map entry is removed first, then the event is freed here.
                           scheduler.Events().RemoveKey(EventKeyOf(event->ID));
                           delete event;
                           return true;
                         });
}

// Runs the event now (152); an event that is not there is 404 (the engine would say done).
WebAnswer RunScheduleEvent(WebCall& call) {
  CScheduler scheduler;
  const ConsoleResult result = call.session.Client().GetScheduler(scheduler);
  if (!result.ok()) return ResultAnswer(result, "read the scheduler");
  WebAnswer refused;
  DWORD id = 0;
  {
    // Existence is checked on a fresh copy and the lock is released before the engine is asked to
    // run the event by ID.
    CLockGuard<CLockableMap> guard(scheduler.Events());
    CScheduleEvent* event = PathEvent(call, scheduler, refused);
    if (event == nullptr) return refused;
    id = event->ID;
  }
  return ResultAnswer(call.session.Client().RunScheduleEvent(id),
                      "run scheduled event " + call.items[0]);
}

// Today's scheduler log, its last lines, read where the web console runs (the engine's
// folder of log files, a relative one taken from the home): "found" false when there is no
// such file here (no line yet today, logging off, or another machine).
WebAnswer GetSchedulerLog(WebCall&) {
  std::string path = TodaysLogFilePath(LogFileKind::SchedulerLog);
  // A relative log folder is taken from the home folder, e.g. "logs/x.log" becomes home +
  // "/logs/x.log".
  if (!path.empty() && path[0] != '/') path = GetHomeFolder() + "/" + path;
  WebAnswer answer;
  answer.body = {{"file", path}, {"found", false}, {"lines", Json::array()}};
  // A missing file is not an error: the answer says found false with no lines.
  if (!FileExists(path)) return answer;
  std::string text, failure;
  if (!ReadFileContents(path, kMostLogBytes, text, &failure))
    return ErrorAnswer(500, "the scheduler log cannot be read here: " + failure);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Handles CRLF endings; empty lines, including the one after a final newline, are dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  // With 250 lines, the first 50 are erased and the last 200 stay in order.
  if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
  answer.body["found"] = true;
  answer.body["lines"] = lines;
  return answer;
}

}  // namespace

const std::vector<WebRoute>& WebScheduleRoutes() {
  // Each ([^/]+) capture becomes call.items[0], which PathEvent reads as the event number.
  static const std::vector<WebRoute> kRoutes = {
      {"GET", "/api/scheduler", GetScheduler},
      {"PUT", "/api/scheduler", ChangeSchedulerSettings},
      {"GET", "/api/scheduler/log", GetSchedulerLog},
      {"POST", "/api/scheduler/events", AddScheduleEvent},
      {"PUT", "/api/scheduler/events/([^/]+)", ChangeScheduleEvent},
      {"DELETE", "/api/scheduler/events/([^/]+)", DeleteScheduleEvent},
      {"POST", "/api/scheduler/events/([^/]+)/run", RunScheduleEvent},
  };
  return kRoutes;
}
