/*
 * HTTP JSON handlers of the web console, each taking a WebCall whose items are the route's
 * captured path parts and whose body is the parsed request. Every handler asks the engine through
 * call.session.Client() and maps the ConsoleResult to an HTTP answer with ResultAnswer. Changes
 * are read-modify-write: the whole user/group or service list is read, one record is edited
 * locally and sent back whole, and the answer re-reads the engine so it shows what was stored.
 * WebApiRoutes ties the handlers to methods and path patterns, with the operations routes
 * appended.
 */
#include "console/web/web_api.h"

#include <algorithm>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/user.h"
#include "admin/console_commands.h"
#include "admin/dialer.h"
#include "console/console_forms.h"
#include "console/web/web_json.h"
#include "console/web/web_ops_api.h"
#include "console/web/web_session.h"
#include "engine/sys_info.h"
#include "framework/machine.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"

namespace {

using Json = nlohmann::ordered_json;

// Answer for a done result; AddUser and ChangeUser test SetGroupsOf's answer against status 200,
// so they take this default answer as success.
const WebAnswer kDone{};

// The result was not done: its answer.
bool Failed(const ConsoleResult& result) { return !result.ok(); }

WebAnswer BadRequest(const std::string& why) { return ErrorAnswer(400, why); }
// The text is prefixed with "no ", for example "no user bob".
WebAnswer NotFound(const std::string& what) { return ErrorAnswer(404, "no " + what); }

// A path item that must be a machine's dotted address.
bool IsMachineAddress(const std::string& text) {
  const DWORD address = ParseDottedAddress(text);
  // Rejects a parse failure, and any text that does not come back unchanged when the address is
  // written out again, so only the form DottedAddress writes passes.
  return address != 0xFFFFFFFF && DottedAddress(address) == text;
}

// Loads a record the engine sent (its own serialization) into the object.
bool LoadRecord(const std::vector<BYTE>& bytes, CObject& object) {
  // An empty record, which may come for a machine or session, loads nothing and the caller falls
  // back to fewer fields.
  if (bytes.empty()) return false;
  ConsoleNotification carrier;
  // Wraps the bytes as the notification's only object so the notification's own loader decodes
  // object 0 into the caller's object.
  carrier.objects.push_back(bytes);
  return carrier.Load(0, object);
}

// Whether an add may go on after the list it looked its name up in: not when the name is
// taken (answer 409) or the list could not be read. A list refused goes on: the add itself
// needs the same right, and its refusal says what the person tried.
bool MayAdd(const ConsoleResult& list, bool nameTaken, const std::string& what,
            WebAnswer& answer) {
  if (list.outcome == ConsoleOutcome::kRefused) return true;
  if (Failed(list)) {
    // Any failure other than a refusal, such as a lost connection, stops the add with the list's
    // own answer.
    answer = ResultAnswer(list, "read the list");
    return false;
  }
  if (nameTaken) {
    answer = ErrorAnswer(409, what + " is there already");
    return false;
  }
  return true;
}

// --- System and configuration ------------------------------------------------------------------

WebAnswer GetSystem(WebCall& call) {
  CSysInfo info;
  const ConsoleResult result = call.session.Client().GetSystemInfo(info);
  if (Failed(result)) return ResultAnswer(result, "read the engine's system information");
  return {200, SysInfoJson(info)};
}

WebAnswer Commit(WebCall& call) {
  return ResultAnswer(call.session.Client().CommitConfiguration(), "save the configuration");
}

WebAnswer Reload(WebCall& call) {
  return ResultAnswer(call.session.Client().ReloadConfiguration(), "reload the configuration");
}

// --- Activity ----------------------------------------------------------------------------------

// A machine of the listing with its record's details and each session's.
Json MachineJson(const ConsoleMachineActivity& machine) {
  // A machine whose record does not load keeps only the activity fields and the state name;
  // computerName, windowsUser and startTime are then absent.
  Json json = ActivityMachineJson(machine);
  json["loginStateName"] = MachineLoginStateName(machine.loginState);
  struct MachineRelease {
    void operator()(CMachine* record) const { record->Release(); }
  };
  // The record is given back through Release rather than delete, hence the custom deleter.
  std::unique_ptr<CMachine, MachineRelease> record(new CMachine);
  if (LoadRecord(machine.machineRecord, *record)) {
    const Json details = MachineRecordJson(*record);
    for (const char* key : {"computerName", "windowsUser", "startTime"}) json[key] = details[key];
  }
  Json sessions = Json::array();
  for (const ConsoleMachineActivity::Session& one : machine.sessions) {
    CSession session;
    if (LoadRecord(one.record, session)) {
      Json details = SessionRecordJson(session);
      details["id"] = one.id;
      details["description"] = one.description;
      sessions.push_back(std::move(details));
    } else {
      // A session whose record does not load still shows its id and description.
      sessions.push_back({{"id", one.id}, {"description", one.description}});
    }
  }
  json["sessions"] = std::move(sessions);
  return json;
}

WebAnswer GetActivity(WebCall& call) {
  std::vector<ConsoleMachineActivity> machines;
  const ConsoleResult result = call.session.Client().GetActivity(machines);
  if (Failed(result)) return ResultAnswer(result, "watch the activity");
  Json list = Json::array();
  for (const ConsoleMachineActivity& machine : machines) list.push_back(MachineJson(machine));
  return {200, {{"machines", list}}};
}

WebAnswer EndSession(WebCall& call) {
  // items[0] and items[1] are the two captures of the sessions route.
  const std::string& address = call.items[0];
  DWORD id = 0;
  if (!IsMachineAddress(address)) return BadRequest("bad machine address \"" + address + "\"");
  if (!ParseDecimalId(call.items[1], id))
    return BadRequest("bad session id \"" + call.items[1] + "\": a number");
  return ResultAnswer(call.session.Client().EndSession(address, id),
                      "end session " + call.items[1] + " of " + address);
}

WebAnswer EndMachine(WebCall& call) {
  const std::string& address = call.items[0];
  if (!IsMachineAddress(address)) return BadRequest("bad machine address \"" + address + "\"");
  return ResultAnswer(call.session.Client().EndMachine(address), "end the sessions of " + address);
}

WebAnswer SendMessage(WebCall& call) {
  const std::string& address = call.items[0];
  std::string text, why;
  if (!IsMachineAddress(address)) return BadRequest("bad machine address \"" + address + "\"");
  // Required: a missing or non-text "text" key answers 400 with the reader's reason.
  if (!ReadTextKey(call.body, "text", true, text, why)) return BadRequest(why);
  return ResultAnswer(call.session.Client().SendMessage(address, text),
                      "send a message to " + address);
}

// --- Accounts ----------------------------------------------------------------------------------

struct Accounts {
  // Fills one database holding both users and groups.
  ConsoleResult Read(CWebSession& session) { return session.Client().GetUsers(database); }
  template <class Account>
  Account* Find(const std::string& name) {
    // Null both when the name is absent and when it names the other kind of account.
    return dynamic_cast<Account*>(database.Lookup(name));
  }
  // The groups the account is a member of.
  std::vector<std::string> GroupsOf(const std::string& name) {
    std::vector<std::string> groups;
    for (auto& [groupName, object] : database) {
      auto* group = dynamic_cast<CGroup*>(object);
      if (group == nullptr) continue;
      // Members are keyed by account name, so membership is a key lookup.
      const auto members = group->GetMembers();
      if (members.find(name) != members.end()) groups.push_back(groupName);
    }
    return groups;
  }
  CGroupMemberDatabase database;
};

Json UserJson(Accounts& accounts, CUser& user) {
  Json json;
  std::string why;
  // When the record cannot be rendered, the answer still carries its name.
  if (!ShownObjectJson(user, json, why)) json = {{"Name", user.Name}};
  json["traffic"] = {{"ClientSendTraffic", user.ClientSendTraffic},
                     {"ClientRecvTraffic", user.ClientRecvTraffic},
                     {"NonClientSendTraffic", user.NonClientSendTraffic},
                     {"NonClientRecvTraffic", user.NonClientRecvTraffic},
                     {"TimeOnLine", user.TimeOnLine}};
  json["groups"] = accounts.GroupsOf(user.Name);
  return json;
}

Json GroupJson(CGroup& group) {
  Json json;
  std::string why;
  if (!ShownObjectJson(group, json, why)) json = {{"Name", group.Name}};
  Json members = Json::array();
  // Only the member names are listed; the mapped flag is not shown.
  for (const auto& [name, flag] : group.GetMembers()) members.push_back(name);
  json["members"] = std::move(members);
  return json;
}

// Serves both /api/users and /api/groups, and each returns both lists.
WebAnswer ListAccounts(WebCall& call) {
  Accounts accounts;
  const ConsoleResult result = accounts.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  Json users = Json::array();
  Json groups = Json::array();
  for (auto& [name, object] : accounts.database) {
    if (auto* user = dynamic_cast<CUser*>(object)) users.push_back(UserJson(accounts, *user));
    if (auto* group = dynamic_cast<CGroup*>(object)) groups.push_back(GroupJson(*group));
  }
  return {200, {{"users", users}, {"groups", groups}}};
}

// The user as the engine holds it now.
WebAnswer UserAnswer(CWebSession& session, const std::string& name) {
  Accounts accounts;
  const ConsoleResult result = accounts.Read(session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  CUser* user = accounts.Find<CUser>(name);
  if (user == nullptr) return NotFound("user " + name);
  return {200, UserJson(accounts, *user)};
}

WebAnswer GroupAnswer(CWebSession& session, const std::string& name) {
  Accounts accounts;
  const ConsoleResult result = accounts.Read(session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  CGroup* group = accounts.Find<CGroup>(name);
  if (group == nullptr) return NotFound("group " + name);
  return {200, GroupJson(*group)};
}

WebAnswer GetUser(WebCall& call) { return UserAnswer(call.session, call.items[0]); }
WebAnswer GetGroup(WebCall& call) { return GroupAnswer(call.session, call.items[0]); }

// Makes the user a member of exactly the groups named (each group changed with 27).
WebAnswer SetGroupsOf(WebCall& call, Accounts& accounts, CUser& user,
                      const std::vector<std::string>& wanted) {
  // Every wanted group is checked before any change, so an unknown name leaves all groups as they
  // were.
  for (const std::string& name : wanted) {
    if (accounts.Find<CGroup>(name) == nullptr) return NotFound("group " + name);
  }
  for (auto& [name, object] : accounts.database) {
    auto* group = dynamic_cast<CGroup*>(object);
    if (group == nullptr) continue;
    const auto members = group->GetMembers();
    const bool member = members.find(user.Name) != members.end();
    const bool wants = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    // Only groups whose membership differs are sent. Example: user in A, wanted {B}: A loses the
    // user, B gains it, and other groups get no call.
    if (member == wants) continue;
    if (wants)
      group->AddMember(&user);
    else
      group->RemoveMember(user.Name);
    const ConsoleResult result = call.session.Client().ModifyGroup(name, *group);
    // Groups changed before a failure stay changed in the engine.
    if (Failed(result)) return ResultAnswer(result, "change group " + name);
  }
  return kDone;
}

// Whether a new account may take the name (MayAdd), the accounts read on the way.
bool NewAccountName(CWebSession& session, Accounts& accounts, const std::string& name,
                    WebAnswer& answer) {
  if (name.empty()) {
    answer = BadRequest("\"Name\" must not be empty");
    return false;
  }
  const ConsoleResult result = accounts.Read(session);
  // Looked up among users and groups alike, so a new user cannot take a group's name or the
  // reverse.
  return MayAdd(result, accounts.database.Lookup(name) != nullptr, "an account named " + name,
                answer);
}

// The parts of an account's body: its settings, and the groups (users) or members (groups).
struct AccountBody {
  bool Read(const Json& body, const char* listKey, std::string& why) {
    // Stops at the first failing key, which leaves its reason in why. hasList tells an absent
    // list, which leaves membership alone, from an empty one, which clears it.
    return ReadObjectKey(body, "settings", settings, why) &&
           ReadTextListKey(body, listKey, list, hasList, why);
  }
  Json settings;
  std::vector<std::string> list;
  bool hasList = false;
};

WebAnswer AddUser(WebCall& call) {
  WebAnswer answer;
  std::string name, password, why;
  AccountBody body;
  if (!ReadTextKey(call.body, "Name", true, name, why) ||
      !ReadTextKey(call.body, "password", false, password, why) ||
      !body.Read(call.body, "groups", why))
    return BadRequest(why);
  Accounts accounts;
  // Reads the accounts only to check the name; the groups are changed later from a fresh read.
  if (!NewAccountName(call.session, accounts, name, answer)) return answer;
  CUser user;
  if (!ApplyRequestSettings(body.settings, user, why)) return BadRequest(why);
  // Name and password are set after the settings, so any such keys in "settings" are overridden.
  user.Name = name;
  user.Password = password;
  ConsoleResult result = call.session.Client().AddUser(user);
  if (Failed(result)) return ResultAnswer(result, "add user " + name);
  if (body.hasList) {
    // The groups see the new user as the engine holds it now.
    Accounts after;
    result = after.Read(call.session);
    if (Failed(result)) return ResultAnswer(result, "read the accounts");
    if (CUser* added = after.Find<CUser>(name)) {
      WebAnswer groups = SetGroupsOf(call, after, *added, body.list);
      if (groups.status != 200) return groups;
    }
  }
  return UserAnswer(call.session, name);
}

WebAnswer ChangeUser(WebCall& call) {
  const std::string& name = call.items[0];
  std::string why;
  AccountBody body;
  if (!body.Read(call.body, "groups", why)) return BadRequest(why);
  Accounts accounts;
  ConsoleResult result = accounts.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  CUser* user = accounts.Find<CUser>(name);
  if (user == nullptr) return NotFound("user " + name);
  // Without settings, the user record is not sent back at all.
  if (!body.settings.empty()) {
    if (!ApplyRequestSettings(body.settings, *user, why)) return BadRequest(why);
    result = call.session.Client().ModifyUser(name, *user);
    if (Failed(result)) return ResultAnswer(result, "change user " + name);
  }
  if (body.hasList) {
    // Uses the list read above; the local user already carries any changed settings.
    WebAnswer groups = SetGroupsOf(call, accounts, *user, body.list);
    if (groups.status != 200) return groups;
  }
  return UserAnswer(call.session, name);
}

WebAnswer SetUserPassword(WebCall& call) {
  const std::string& name = call.items[0];
  std::string password, why;
  if (!ReadTextKey(call.body, "password", true, password, why)) return BadRequest(why);
  if (password.empty())
    return BadRequest("\"password\" must not be empty: an empty one would keep the old password");
  Accounts accounts;
  ConsoleResult result = accounts.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  CUser* user = accounts.Find<CUser>(name);
  if (user == nullptr) return NotFound("user " + name);
  // Only the password changes on the full record read; the whole record is sent back.
  user->Password = password;
  return ResultAnswer(call.session.Client().ModifyUser(name, *user),
                      "change the password of " + name);
}

WebAnswer DeleteUser(WebCall& call) {
  return ResultAnswer(call.session.Client().DeleteUser(call.items[0]),
                      "delete user " + call.items[0]);
}

// Makes the group's members exactly the accounts named.
bool SetMembers(Accounts& accounts, CGroup& group, const std::vector<std::string>& wanted,
                std::string& missing) {
  for (const std::string& name : wanted) {
    // Any account may be named, so a group can list another group as a member; an unknown name
    // leaves the group untouched.
    if (accounts.database.Lookup(name) == nullptr) {
      missing = name;
      return false;
    }
  }
  for (const auto& [name, flag] : group.GetMembers()) {
    // First drops members not wanted, then re-reads the members and adds the wanted ones missing.
    // Example: {a, b} with wanted {b, c} loses a and gains c.
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) group.RemoveMember(name);
  }
  const auto members = group.GetMembers();
  for (const std::string& name : wanted) {
    if (members.find(name) == members.end()) group.AddMember(accounts.database.Lookup(name));
  }
  return true;
}

WebAnswer AddGroup(WebCall& call) {
  WebAnswer answer;
  std::string name, why, missing;
  AccountBody body;
  if (!ReadTextKey(call.body, "Name", true, name, why) || !body.Read(call.body, "members", why))
    return BadRequest(why);
  Accounts accounts;
  if (!NewAccountName(call.session, accounts, name, answer)) return answer;
  CGroup group;
  if (!ApplyRequestSettings(body.settings, group, why)) return BadRequest(why);
  group.Name = name;
  // Members are set on the local group before it is added, so one AddGroup call carries them.
  if (body.hasList && !SetMembers(accounts, group, body.list, missing))
    return NotFound("account " + missing);
  const ConsoleResult result = call.session.Client().AddGroup(group);
  if (Failed(result)) return ResultAnswer(result, "add group " + name);
  return GroupAnswer(call.session, name);
}

WebAnswer ChangeGroup(WebCall& call) {
  const std::string& name = call.items[0];
  std::string why, missing;
  AccountBody body;
  if (!body.Read(call.body, "members", why)) return BadRequest(why);
  Accounts accounts;
  ConsoleResult result = accounts.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the accounts");
  CGroup* group = accounts.Find<CGroup>(name);
  if (group == nullptr) return NotFound("group " + name);
  // Unlike ChangeUser, the group is always sent back, even with empty settings and no list.
  if (!ApplyRequestSettings(body.settings, *group, why)) return BadRequest(why);
  if (body.hasList && !SetMembers(accounts, *group, body.list, missing))
    return NotFound("account " + missing);
  result = call.session.Client().ModifyGroup(name, *group);
  if (Failed(result)) return ResultAnswer(result, "change group " + name);
  return GroupAnswer(call.session, name);
}

WebAnswer DeleteGroup(WebCall& call) {
  return ResultAnswer(call.session.Client().DeleteGroup(call.items[0]),
                      "delete group " + call.items[0]);
}

// --- Services ----------------------------------------------------------------------------------

// The services as the engine sent them (30), with its interface map.
struct Services {
  ConsoleResult Read(CWebSession& session) {
    // One call fills both the interface map and the service manager.
    return session.Client().GetServices(interfaces, manager);
  }
  CService* Find(const std::string& name) { return manager.FindByName(name); }
  CConsoleInterfaceMap interfaces;
  CServiceManager manager;
};

Json ServiceListJson(Services& services) {
  Json list = Json::array();
  for (auto& [name, object] : services.manager) {
    auto* service = dynamic_cast<CService*>(object);
    if (service == nullptr) continue;
    Json summary = ServiceSummaryJson(*service);
    // IsSystemService gives a BOOL, turned into a JSON boolean.
    summary["system"] = service->IsSystemService() != FALSE;
    list.push_back(std::move(summary));
  }
  return list;
}

Json ServiceJson(CService& service) {
  Json json = ServiceSummaryJson(service);
  json["system"] = service.IsSystemService() != FALSE;
  Json settings;
  std::string why;
  // "settings" is left out when the service cannot be rendered.
  if (ShownObjectJson(service, settings, why)) json["settings"] = std::move(settings);
  return json;
}

WebAnswer ListServices(WebCall& call) {
  Services services;
  const ConsoleResult result = services.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the services");
  return {200, {{"services", ServiceListJson(services)},
                {"interfaces", InterfaceListJson(services.interfaces)}}};
}

WebAnswer ServiceAnswer(CWebSession& session, const std::string& name) {
  Services services;
  const ConsoleResult result = services.Read(session);
  if (Failed(result)) return ResultAnswer(result, "read the services");
  CService* service = services.Find(name);
  if (service == nullptr) return NotFound("service " + name);
  return {200, ServiceJson(*service)};
}

WebAnswer GetService(WebCall& call) { return ServiceAnswer(call.session, call.items[0]); }

WebAnswer ListServiceClasses(WebCall&) {
  Json classes = Json::array();
  for (const std::string& className : ConsoleServiceClasses()) {
    std::string why;
    ConsoleServicePtr service = NewConsoleService(className, why);
    Json defaults;
    // A class that cannot be created or rendered is left out of the list; its defaults are those
    // of a fresh instance.
    if (service == nullptr || !ShownObjectJson(*service, defaults, why)) continue;
    classes.push_back({{"ServiceType", className},
                       {"Description", service->Description},
                       {"defaults", std::move(defaults)}});
  }
  return {200, {{"classes", classes}}};
}

WebAnswer AddService(WebCall& call) {
  std::string className, name, why;
  Json settings;
  if (!ReadTextKey(call.body, "ServiceType", true, className, why) ||
      !ReadTextKey(call.body, "Name", true, name, why) ||
      !ReadObjectKey(call.body, "settings", settings, why))
    return BadRequest(why);
  // The service is built, configured and named locally first, so a bad body answers 400 without
  // reading from the engine.
  ConsoleServicePtr service = NewConsoleService(className, why);
  if (service == nullptr) return BadRequest(why);
  if (!ApplyRequestSettings(settings, *service, why)) return BadRequest(why);
  if (!service->SetName(name)) return BadRequest("\"" + name + "\" cannot be a service's name");
  Services services;
  WebAnswer answer;
  ConsoleResult result = services.Read(call.session);
  if (!MayAdd(result, services.Find(name) != nullptr, "a service named " + name, answer))
    return answer;
  result = call.session.Client().AddService(*service);
  if (Failed(result)) return ResultAnswer(result, "add service " + name);
  return ServiceAnswer(call.session, name);
}

WebAnswer ChangeService(WebCall& call) {
  const std::string& name = call.items[0];
  std::string why;
  Json settings;
  if (!ReadObjectKey(call.body, "settings", settings, why)) return BadRequest(why);
  Services services;
  ConsoleResult result = services.Read(call.session);
  if (Failed(result)) return ResultAnswer(result, "read the services");
  CService* service = services.Find(name);
  if (service == nullptr) return NotFound("service " + name);
  if (!ApplyRequestSettings(settings, *service, why)) return BadRequest(why);
  result = call.session.Client().ModifyService(name, *service);
  if (Failed(result)) return ResultAnswer(result, "change service " + name);
  return ServiceAnswer(call.session, name);
}

WebAnswer DeleteService(WebCall& call) {
  return ResultAnswer(call.session.Client().DeleteService(call.items[0]),
                      "delete service " + call.items[0]);
}

WebAnswer StartOrStopService(WebCall& call) {
  const std::string& name = call.items[0];
  // The route allows only start or stop, so anything other than "start" means stop.
  const bool start = call.items[1] == "start";
  const ConsoleResult result = call.session.Client().StartService(name, start);
  if (Failed(result)) return ResultAnswer(result, call.items[1] + " service " + name);
  WebAnswer answer = ServiceAnswer(call.session, name);
  // On success only RunState is kept; a failed re-read passes through with its error body.
  if (answer.status == 200) answer.body = {{"RunState", answer.body["RunState"]}};
  return answer;
}

// --- Overview ----------------------------------------------------------------------------------

// One part of the overview: its JSON, or {"error": ...} when the engine refused it.
struct OverviewPart {
  const char* key;
  WebAnswer answer;
};

WebAnswer GetOverview(WebCall& call) {
  CConsoleClient& client = call.session.Client();
  Json overview;
  std::vector<OverviewPart> parts;
  // Each part keeps its own answer so that one part refused does not hide the others.
  parts.push_back({"system", GetSystem(call)});
  {
    Services services;
    const ConsoleResult result = services.Read(call.session);
    // One read feeds both parts; if it fails, both carry the same error.
    parts.push_back({"services", Failed(result) ? ResultAnswer(result, "read the services")
                                                 : WebAnswer{200, ServiceListJson(services)}});
    parts.push_back({"interfaces", Failed(result)
                                       ? ResultAnswer(result, "read the services")
                                       : WebAnswer{200, InterfaceListJson(services.interfaces)}});
  }
  {
    CDialer dialer;
    const ConsoleResult result = client.GetDialer(dialer);
    Json readable;
    std::string why;
    // A dialer read that cannot be rendered shows as an empty object.
    if (!Failed(result) && !ShownObjectJson(dialer, readable, why)) readable = Json::object();
    parts.push_back({"dialer", Failed(result) ? ResultAnswer(result, "read the dialer")
                                               : WebAnswer{200, readable}});
  }
  std::vector<ConsoleMachineActivity> machines;
  // The activity is read before any part is checked, so every read is attempted.
  const ConsoleResult activity = client.GetActivity(machines);
  for (const OverviewPart& part : parts) {
    // 502 is ResultAnswer's lost-connection answer: the first one ends the whole overview. Other
    // failures leave their {"error"} body in place of the part.
    if (part.answer.status == 502) return part.answer;
    overview[part.key] = part.answer.body;
  }
  if (activity.outcome == ConsoleOutcome::kConnectionError)
    return ResultAnswer(activity, "watch the activity");
  // Any other activity failure puts its error body under both machines and sessions.
  if (Failed(activity)) {
    overview["machines"] = ResultAnswer(activity, "watch the activity").body;
    overview["sessions"] = overview["machines"];
  } else {
    size_t sessions = 0;
    // Sessions are counted over all machines.
    for (const ConsoleMachineActivity& machine : machines) sessions += machine.sessions.size();
    overview["machines"] = machines.size();
    overview["sessions"] = sessions;
  }
  // The engine does not tell a console whether it saves each change at once.
  overview["autoSave"] = nullptr;
  return {200, overview};
}

}  // namespace

WebAnswer ErrorAnswer(int status, const std::string& text) { return {status, {{"error", text}}}; }

WebAnswer ResultAnswer(const ConsoleResult& result, const std::string& action) {
  // Refused gives 403, failed 500, and a message box 409 with its title added; kDone gives the
  // default answer.
  switch (result.outcome) {
    case ConsoleOutcome::kDone:
      return kDone;
    case ConsoleOutcome::kRefused:
      return ErrorAnswer(403, "you may not " + action + ": " + result.text);
    case ConsoleOutcome::kFailed:
      return ErrorAnswer(500, "the engine could not " + action + ": " + result.text);
    case ConsoleOutcome::kMessageBox: {
      WebAnswer answer = ErrorAnswer(409, result.text);
      answer.body["title"] = result.title;
      return answer;
    }
    case ConsoleOutcome::kConnectionError:
      break;
  }
  // Reached for a lost connection and for any outcome the switch does not list.
  return ErrorAnswer(502, "the connection to the engine is lost (" + result.text +
                              "): sign in again once the engine is back");
}

namespace {

// The routes followed by those of the operations pages.
std::vector<WebRoute> WithOpsRoutes(std::vector<WebRoute> routes) {
  // The console's own routes come first in the list, the operations routes after them.
  routes.insert(routes.end(), WebOpsRoutes().begin(), WebOpsRoutes().end());
  return routes;
}

}  // namespace

const std::vector<WebRoute>& WebApiRoutes() {
  // Built once, on the first call, as a function-local static. Each "([^/]+)" capture becomes one
  // entry of call.items, in order; a capture cannot hold a slash.
  static const std::vector<WebRoute> kRoutes = WithOpsRoutes({
      {"GET", "/api/overview", GetOverview},
      {"GET", "/api/system", GetSystem},
      {"POST", "/api/commit", Commit},
      {"POST", "/api/reload", Reload},
      {"GET", "/api/activity", GetActivity},
      {"DELETE", "/api/activity/([^/]+)/sessions/([^/]+)", EndSession},
      {"DELETE", "/api/activity/([^/]+)", EndMachine},
      {"POST", "/api/activity/([^/]+)/message", SendMessage},
      {"GET", "/api/users", ListAccounts},
      {"GET", "/api/groups", ListAccounts},
      {"GET", "/api/users/([^/]+)", GetUser},
      {"POST", "/api/users", AddUser},
      {"PUT", "/api/users/([^/]+)", ChangeUser},
      {"DELETE", "/api/users/([^/]+)", DeleteUser},
      {"POST", "/api/users/([^/]+)/password", SetUserPassword},
      {"GET", "/api/groups/([^/]+)", GetGroup},
      {"POST", "/api/groups", AddGroup},
      {"PUT", "/api/groups/([^/]+)", ChangeGroup},
      {"DELETE", "/api/groups/([^/]+)", DeleteGroup},
      {"GET", "/api/services", ListServices},
      {"GET", "/api/service-classes", ListServiceClasses},
      {"GET", "/api/services/([^/]+)", GetService},
      {"POST", "/api/services", AddService},
      {"PUT", "/api/services/([^/]+)", ChangeService},
      {"DELETE", "/api/services/([^/]+)", DeleteService},
      {"POST", "/api/services/([^/]+)/(start|stop)", StartOrStopService},
  });
  return kRoutes;
}
