/*
 * Builds the browser's event for one engine notification. The code and the three texts always go
 * into the data. Each row of kRecords whose code matches adds a record, which its reader decodes
 * from the notification's first object into the JSON the API's lists answer. An ended session's
 * text3 is also parsed into four traffic counts, and the data goes out as compact JSON text.
 */
#include "console/web/web_events.h"

#include <memory>

#include "console/console_forms.h"
#include "console/console_json.h"
#include "console/web/web_json.h"
#include "framework/machine.h"
#include "framework/serializable.h"
#include "framework/service.h"
#include "framework/session.h"

namespace {

// The codes the engine tells the traffic of an ended session with, and the counts' names.
constexpr WORD kSessionEnded = 76;
// The order is the order of the four counts in the ended session's text3, as TrafficOf reads them.
constexpr const char* kTrafficNames[] = {"toClient", "fromClient", "toServer", "fromServer"};

// A machine record is let go by its reference count.
struct MachineRelease {
  void operator()(CMachine* machine) const { machine->Release(); }
};

bool MachineRecord(const ConsoleNotification& notification, nlohmann::ordered_json& record) {
  std::unique_ptr<CMachine, MachineRelease> machine(new CMachine);
  // The unique_ptr releases the machine on every return, and also when Load or the conversion
  // throws to the catch in NotificationEvent.
  if (!notification.Load(0, *machine)) return false;
  record = MachineRecordJson(*machine);
  return true;
}

bool SessionRecord(const ConsoleNotification& notification, nlohmann::ordered_json& record) {
  CSession session;
  if (!notification.Load(0, session)) return false;
  record = SessionRecordJson(session);
  return true;
}

bool ServiceRecord(const ConsoleNotification& notification, nlohmann::ordered_json& record) {
  ConsoleServicePtr service = notification.LoadService();
  if (service == nullptr) return false;
  record = ServiceSummaryJson(*service);
  return true;
}

// The configuration objects that have a readable form (a user, a group, the dialer, ...).
bool ReadableRecord(const ConsoleNotification& notification, nlohmann::ordered_json& record) {
  const CRuntimeClass* recordClass = ConsoleNotificationClass(notification.code);
  // No class for the code, or a class without a creation function, means no record.
  if (recordClass == nullptr || recordClass->m_pfnCreateObject == nullptr) return false;
  std::unique_ptr<CObject> object(recordClass->CreateObject());
  std::string why;
  // The readable-form check comes before Load, so an object without one is never loaded; why is
  // dropped, since a failed record simply stays out.
  return object != nullptr && HasConsoleJsonForm(*object) && notification.Load(0, *object) &&
         ShownObjectJson(*object, record, why);
}

using RecordReader = bool (*)(const ConsoleNotification&, nlohmann::ordered_json&);

struct RecordRow {
  WORD code;
  RecordReader read;
};
constexpr RecordRow kRecords[] = {
    {22, ReadableRecord}, {24, ReadableRecord}, {25, ReadableRecord}, {27, ReadableRecord},
    {32, ServiceRecord},  {62, ReadableRecord}, {71, MachineRecord},  {72, MachineRecord},
    {74, SessionRecord},  {75, SessionRecord},
};

// "a b c d" as the four counts of an ended session's traffic; FALSE when it is not.
bool TrafficOf(const std::string& text, nlohmann::ordered_json& traffic) {
  size_t at = 0;
  for (const char* name : kTrafficNames) {
    while (at < text.size() && text[at] == ' ') ++at;
    unsigned long long number = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 20; ++at, ++digits)
      number = number * 10 + static_cast<unsigned>(text[at] - '0');
    // At most 19 digits are read, which always fit in 64 bits. A twentieth digit, no digit at all,
    // or a separator other than spaces refuses the text. "12 3 0 45" gives toClient 12, fromClient
    // 3, toServer 0 and fromServer 45, and anything after the fourth count is ignored.
    if (digits == 0 || digits == 20) return false;
    traffic[name] = number;
  }
  return true;
}

}  // namespace

std::string WebEventName(WORD code) {
  const std::string name = ConsoleNotificationName(code);
  // Every name that starts with "notification " shares one event name; any other has its spaces
  // turned to hyphens, so a name "session started" becomes "session-started".
  if (name.rfind("notification ", 0) == 0) return "notification";
  std::string event;
  for (char c : name) event += c == ' ' ? '-' : c;
  return event;
}

WebEvent NotificationEvent(const ConsoleNotification& notification) {
  nlohmann::ordered_json data = {{"code", notification.code},
                                 {"text1", notification.text1},
                                 {"text2", notification.text2},
                                 {"text3", notification.text3}};
  for (const RecordRow& row : kRecords) {
    if (row.code != notification.code) continue;
    nlohmann::ordered_json record;
    try {
      if (row.read(notification, record)) data["record"] = std::move(record);
    } catch (...) {
      // A record that does not decode stays out; the event still tells what happened.
    }
  }
  nlohmann::ordered_json traffic;
  // The traffic key is added only when all four counts parse; a bad text3 leaves it out.
  if (notification.code == kSessionEnded && TrafficOf(notification.text3, traffic))
    data["traffic"] = std::move(traffic);
  return {WebEventName(notification.code), WebJsonText(data)};
}
