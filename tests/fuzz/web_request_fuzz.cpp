// Fuzzes the web console's way from a request body to the engine's objects, and from the
// engine's messages to the browser's events: the body read as one JSON object, its keys taken
// as the calls take them, its settings applied to a user, a group or a new service of a class
// a person may add, and read as a scheduled event; and a notification of any code with any record bytes made into an event.
// Whatever the bytes, each step takes them or says why not, and every answer is JSON text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/group.h"
#include "access/user.h"
#include "admin/schedule_event.h"
#include "console/console_forms.h"
#include "console/web/web_events.h"
#include "console/web/web_json.h"
#include "console/web/web_schedule_api.h"
#include "engine/engine_classes.h"
#include "framework/service.h"

namespace {

using Json = nlohmann::ordered_json;

// Applies the body's settings as the add and change calls do; a refusal always says why.
void ApplySettings(const Json& body, CObject& object) {
  Json settings;
  std::string why;
  if (!ReadObjectKey(body, "settings", settings, why)) {
    if (why.empty()) __builtin_trap();
    return;
  }
  if (!ApplyRequestSettings(settings, object, why) && why.empty()) __builtin_trap();
  Json shown;
  if (!ShownObjectJson(object, shown, why) || shown.contains("Password")) __builtin_trap();
  (void)WebJsonText(shown);
}

void Body(const std::string& text, uint8_t pick) {
  Json body;
  std::string why;
  if (!ParseRequestObject(text, body, why)) {
    if (why.empty()) __builtin_trap();
    return;
  }
  std::string name, className;
  std::vector<std::string> list;
  bool present = false;
  ReadTextKey(body, "Name", true, name, why);
  ReadTextListKey(body, "groups", list, present, why);
  // As the scheduler's calls read an event: taken whole, or refused with the reason.
  CScheduleEvent event;
  if (ReadScheduleEvent(body, event, why))
    (void)WebJsonText(ScheduleEventJson(event));
  else if (why.empty())
    __builtin_trap();
  switch (pick % 3) {
    case 0: {
      CUser user("alice", "Alice", "pw", "");
      ApplySettings(body, user);
      break;
    }
    case 1: {
      CGroup group("staff", "Staff");
      ApplySettings(body, group);
      break;
    }
    default: {
      const std::vector<std::string> classes = ConsoleServiceClasses();
      ConsoleServicePtr service = NewConsoleService(classes[(pick / 3) % classes.size()], why);
      if (service == nullptr) __builtin_trap();
      ApplySettings(body, *service);
      break;
    }
  }
}

// A notification: the code from two bytes, texts and one record from the rest.
void Notification(const uint8_t* data, size_t size) {
  if (size < 2) return;
  ConsoleNotification notification;
  notification.code = static_cast<WORD>(data[0] | data[1] << 8);
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.find('\n');
  notification.text3 = rest.substr(0, split);
  if (split != std::string::npos)
    notification.objects.emplace_back(rest.begin() + static_cast<long>(split) + 1, rest.end());
  const WebEvent event = NotificationEvent(notification);
  if (event.name.empty() || Json::parse(event.data, nullptr, false).is_discarded()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = (RegisterEngineClasses(), true);
  (void)prepared;
  if (size == 0) return 0;
  // The first byte picks: an even one a body (and what it is applied to), an odd one a
  // notification.
  if (data[0] % 2 == 0)
    Body(std::string(reinterpret_cast<const char*>(data + 1), size - 1), data[0] / 2);
  else
    Notification(data + 1, size - 1);
  return 0;
}
