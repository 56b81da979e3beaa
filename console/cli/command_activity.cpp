// activity, end-session, end-machine, message and watch: the client machines and their
// sessions as they come and go.
#include <atomic>
#include <csignal>
#include <mutex>

#include "console/cli/cli_commands.h"
#include "console/console_forms.h"
#include "platform/ole_types.h"
#include "platform/system_time.h"
#include "platform/thread_messages.h"

namespace {

// The JSON list and the table both come from one GetActivity reply. A machine with no sessions
// gets one three-cell row. A machine with sessions 7 and 9 gets two rows, the second with its
// machine, user and login cells blank, so each machine's details show once.
void ShowActivity(CConsoleSession& session) {
  std::vector<ConsoleMachineActivity> machines;
  session.Check(session.Client().GetActivity(machines), "list the activity");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<ConsoleTableRow> rows;
  for (const ConsoleMachineActivity& machine : machines) {
    list.push_back(ActivityMachineJson(machine));
    const std::string state = MachineLoginStateName(machine.loginState);
    if (machine.sessions.empty()) rows.push_back({machine.address, machine.userName, state});
    for (size_t i = 0; i < machine.sessions.size(); ++i) {
      const ConsoleMachineActivity::Session& one = machine.sessions[i];
      rows.push_back({i == 0 ? machine.address : "", i == 0 ? machine.userName : "",
                      i == 0 ? state : "", std::to_string(one.id), one.description});
    }
  }
  // The JSON form carries every machine through ActivityMachineJson, including machines without
  // sessions.
  if (session.Json())
    session.PrintJson({{"machines", list}});
  else
    session.Print(FormatTable({"Machine", "User", "Login", "Session", "Description"}, rows,
                              "No client machines."));
}

// Accepts one to ten decimal digits up to 4294967295: "12" gives 12, while "12a", "" and
// "4294967296" end the run. Ten digits never exceed what the unsigned long long accumulator holds,
// so the range test sees the true value.
DWORD SessionId(const std::string& text) {
  DWORD id = 0;
  bool good = !text.empty() && text.size() <= 10;
  unsigned long long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') good = false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!good || number > 0xFFFFFFFFull)
    ThrowBadUsage("bad session id \"" + text + "\": a number 0 to 4294967295 (see \"activity\")");
  id = static_cast<DWORD>(number);
  return id;
}

// What the activity listing says of a machine and one of its sessions, when this user may
// read it (that needs the ActivityMonitor right): the engine ends nothing for an address or a
// session id it does not know, and says done.
void RequireListed(CConsoleSession& session, const std::string& address, const DWORD* pSessionId) {
  std::vector<ConsoleMachineActivity> machines;
  // Where the activity cannot be read, the check is skipped and the engine's answer to the request
  // itself decides.
  if (!session.Client().GetActivity(machines).ok()) return;
  for (const ConsoleMachineActivity& machine : machines) {
    // Addresses match as exact text. A listed machine without the asked session ends the run with
    // that session named.
    if (machine.address != address) continue;
    if (pSessionId == nullptr) return;
    for (const ConsoleMachineActivity::Session& one : machine.sessions) {
      if (one.id == *pSessionId) return;
    }
    ThrowRefused("no session " + std::to_string(*pSessionId) + " on " + address +
                 " (see \"activity\")");
  }
  ThrowRefused("no machine " + address + " in the activity (see \"activity\")");
}

// --- watch ---

std::atomic<bool> g_stopWatching{false};

// The handler only sets the flag that Watch's loop polls; everything else about stopping happens
// outside the signal handler.
extern "C" void StopWatching(int) { g_stopWatching = true; }

// When a notification came, in UTC: "2026-12-17T23:15:02Z".
std::string TimeNow() {
  const auto seconds = static_cast<LONGLONG>(GetSystemTimeAsUnixSeconds());
  return COleDateTime::FromUnixTime(seconds).Format("%Y-%m-%dT%H:%M:%SZ");
}

// With --json each notification is one JSON object on one line. In text, a time, code 12, a name
// and only text1 set give "<time>  12  <name>  <text1>", with the empty texts left out.
void PrintNotification(CConsoleSession& session, const ConsoleNotification& notification) {
  const std::string name = ConsoleNotificationName(notification.code);
  const std::string time = TimeNow();
  if (session.Json()) {
    session.PrintJson({{"time", time},
                       {"code", notification.code},
                       {"event", name},
                       {"text1", notification.text1},
                       {"text2", notification.text2},
                       {"text3", notification.text3}},
                      true);
    return;
  }
  std::string line = time + "  " + std::to_string(notification.code) + "  " + name;
  for (const std::string* text : {&notification.text1, &notification.text2, &notification.text3}) {
    if (!text->empty()) line += "  " + *text;
  }
  session.Print(line);
}

void Watch(CConsoleSession& session) {
  std::mutex printing;
  // The callback is set before the first Client(), which connects. The mutex keeps two prints from
  // running at once.
  session.SetNotificationCallback([&session, &printing](const ConsoleNotification& notification) {
    std::lock_guard<std::mutex> guard(printing);
    PrintNotification(session, notification);
  });
  // The handlers are in place before the registration, so an interrupt from then on ends the loop
  // instead of the process.
  std::signal(SIGINT, StopWatching);
  std::signal(SIGTERM, StopWatching);
  CConsoleClient& client = session.Client();
  session.Check(client.RegisterForNotifications(), "watch the activity");
  while (!g_stopWatching && client.IsConnected()) Sleep(100);
  client.Disconnect();  // the callback's last run is over when this returns
  // Leaving the loop without the flag set means the connection dropped, which exits with
  // kExitUnreachable instead of success.
  if (!g_stopWatching)
    throw ConsoleCommandError{kExitUnreachable, "the engine ended the connection"};
}

}  // namespace

void AddActivityCommands(CLI::App& app, CConsoleSession& session) {
  app.add_subcommand("activity", "List the client machines with their users and live sessions")
      ->callback([&session] { ShowActivity(session); });

  // These strings are shared by the subcommands that bind them. Each callback holds a copy of the
  // pointer, so the strings outlive this function.
  auto address = std::make_shared<std::string>();
  auto id = std::make_shared<std::string>();
  CLI::App* endSession = app.add_subcommand("end-session", "End one live session");
  endSession->add_option("ADDR", *address, "The client machine's address")->required();
  endSession->add_option("ID", *id, "The session's id (see \"activity\")")->required();
  endSession->callback([&session, address, id] {
    // The id is checked first, so a malformed one ends the run before any request is made.
    const DWORD sessionId = SessionId(*id);
    RequireListed(session, *address, &sessionId);
    session.Check(session.Client().EndSession(*address, sessionId),
                  "end session " + *id + " of " + *address);
    session.PrintDone("Ended session " + *id + " of " + *address + ".");
  });

  CLI::App* endMachine = app.add_subcommand("end-machine", "End every session of a machine");
  endMachine->add_option("ADDR", *address, "The client machine's address")->required();
  endMachine->callback([&session, address] {
    RequireListed(session, *address, nullptr);
    session.Check(session.Client().EndMachine(*address), "end the sessions of " + *address);
    session.PrintDone("Ended the sessions of " + *address + ".");
  });

  auto text = std::make_shared<std::string>();
  CLI::App* message = app.add_subcommand("message", "Send a message to the console on a machine");
  message->add_option("ADDR", *address, "The machine's address")->required();
  message->add_option("TEXT", *text, "The message")->required();
  message->callback([&session, address, text] {
    // Only the consoles logged in from the machine get it, and every console is in the activity.
    RequireListed(session, *address, nullptr);
    session.Check(session.Client().SendMessage(*address, *text), "send a message to " + *address);
    session.PrintDone("Sent the message to " + *address + ".");
  });

  app.add_subcommand("watch",
                     "Show every notification as it comes, until interrupted (--json: one JSON "
                     "object per line)")
      ->callback([&session] { Watch(session); });
}
