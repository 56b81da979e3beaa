/*
 * Turns the engine's objects and numeric codes into the names and ordered JSON that the consoles
 * show. Small tables pair codes with names, and NameOf searches them, falling back to a text the
 * caller gives. The JSON builders only read fields of services, system information, interfaces,
 * machines and sessions. NewConsoleService creates a service by its registered class name.
 * ConsoleServiceClasses tries that for a fixed list of names and keeps the ones that work.
 */
#include "console/console_forms.h"

#include "engine/sys_info.h"
#include "framework/interface.h"
#include "framework/machine.h"
#include "framework/service.h"
#include "framework/session.h"
#include "proxies/www/www_service.h"

namespace {

// A name for each value of a small number set; the number itself for one without.
struct NamedNumber {
  DWORD number;
  const char* name;
};

// Searches the table in order and returns the first match, else `otherwise`: with kLoginStates, 2
// gives "secure", while 7 gives the fallback the caller passed, such as "7".
template <size_t N>
std::string NameOf(const NamedNumber (&table)[N], DWORD number, const std::string& otherwise) {
  for (const NamedNumber& entry : table) {
    if (entry.number == number) return entry.name;
  }
  return otherwise;
}

constexpr NamedNumber kRunStates[] = {
    {kServiceStopped, "stopped"}, {kServiceStarted, "started"}, {kServiceStartFailed, "partly started"}};

// Login states are plain numbers 0 to 2, with no named constants.
constexpr NamedNumber kLoginStates[] = {{0, "guest"}, {1, "password"}, {2, "secure"}};

constexpr NamedNumber kSessionTypes[] = {
    {kSessionTypeNone, "none"},        {kSessionTypeRemoteAdmin, "console"},
    {kSessionTypeDNS, "DNS"},          {kSessionTypeRedirector, "redirector"},
    {kSessionTypeMapping, "mapping"},  {kSessionTypeWWW, "WWW"},
    {kSessionTypeFTP, "FTP"},          {kSessionTypePOP3, "POP3"},
    {kSessionTypeSMTP, "SMTP"},        {kSessionTypeNNTP, "NNTP"},
    {kSessionTypeTelnet, "Telnet"},    {kSessionTypeRealAudio, "RealAudio"},
    {kSessionTypeVDOLive, "VDOLive"},  {kSessionTypeSOCKS, "SOCKS"},
    {kSessionTypeXDMA, "XDMA"},
};

// A code missing here, such as 40, reads "notification 40" through ConsoleNotificationName.
constexpr NamedNumber kNotificationNames[] = {
    {5, "logged in"},          {22, "user added"},         {23, "user deleted"},
    {24, "user changed"},      {25, "group added"},        {26, "group deleted"},
    {27, "group changed"},     {32, "service added"},      {33, "service deleted"},
    {34, "service changed"},   {35, "service state"},      {42, "rights changed"},
    {51, "assumptions changed"}, {62, "dialer changed"},   {63, "dial-up state"},
    {71, "machine added"},     {72, "login changed"},      {73, "machine removed"},
    {74, "session started"},   {75, "session changed"},    {76, "session ended"},
    {90, "message box"},       {91, "message"},            {101, "empty message"},
    {120, "password change needed"}, {131, "cache changed"}, {151, "scheduler changed"},
    {161, "history settings changed"}, {171, "advanced options changed"},
};

// The service classes a console may add: every proxy and mapping class (the engine's built-in
// services are made by the engine itself, one of each).
constexpr const char* kAddableServiceClasses[] = {
    "CWWWService",        "CFTPService",        "CPOP3Service",      "CSOCKSService",
    "CTelnetService",     "CRealAudioService",  "CVDOLiveService",   "CXDMAService",
    "CTCPMappingService", "CUDPMappingService",
};

}  // namespace

std::string ServiceRunStateName(DWORD state) {
  return NameOf(kRunStates, state, std::to_string(state));
}

// The binding option is checked in order: all interfaces, then the one specific address, then the
// interface names of the Bindings map in its own order. Bindings "LAN" and "WAN" give "LAN,WAN",
// and an empty map gives "none".
std::string ServiceBindingsText(CService& service) {
  if (service.BindingOption == kBindAllInterfaces) return "all";
  if (service.BindingOption == kBindSpecific) return service.SpecificBinding;
  std::string names;
  for (const auto& [name, binding] : service.Bindings) {
    if (!names.empty()) names += ",";
    names += name;
  }
  return names.empty() ? "none" : names;
}

// ServiceType is the runtime class name, and Enabled becomes true for any value other than FALSE.
nlohmann::ordered_json ServiceSummaryJson(CService& service) {
  // The run state the engine sent is the one a load keeps aside.
  return {{"Name", service.Name},
          {"ServiceType", service.GetRuntimeClass()->m_lpszClassName},
          {"PortNumber", service.PortNumber},
          {"Bindings", ServiceBindingsText(service)},
          {"Enabled", service.Enabled != FALSE},
          {"RunState", ServiceRunStateName(service.RequestedRunState)}};
}

nlohmann::ordered_json SysInfoJson(const CSysInfo& info) {
  return {{"ProductText", info.m_strProductText},
          {"ProductVersion", info.m_strProductVersion},
          {"OSMajorVersion", info.m_dwOSMajorVersion},
          {"OSMinorVersion", info.m_dwOSMinorVersion},
          {"IsNT", info.m_bIsNT != FALSE}};
}

// The map does not own its objects, so each one is deleted here before the map is emptied. This
// also frees the interfaces of a read that stopped half way.
ConsoleInterfaceMap::~ConsoleInterfaceMap() {
  for (auto& [name, object] : map) delete object;
  map.RemoveAll();
}

// Objects that are not CInterface are skipped without notice, so the list can be shorter than the
// map; an empty map gives [].
nlohmann::ordered_json InterfaceListJson(ConsoleInterfaceMap& interfaces) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& [name, object] : interfaces.map) {
    auto* entry = dynamic_cast<CInterface*>(object);
    if (entry == nullptr) continue;
    list.push_back({{"Name", name},
                    {"InterfaceType", entry->InterfaceType},
                    {"InterfaceIP", entry->InterfaceIP},
                    {"BoundAdapter", entry->BoundAdapter != FALSE},
                    {"External", entry->External != FALSE}});
  }
  return list;
}

std::string MachineLoginStateName(DWORD state) {
  return NameOf(kLoginStates, state, std::to_string(state));
}

// An unnamed type such as 99 reads "type 99".
std::string SessionTypeName(DWORD type) {
  return NameOf(kSessionTypes, type, "type " + std::to_string(type));
}

// loginState stays the raw number here, while MachineRecordJson adds its name as well.
nlohmann::ordered_json ActivityMachineJson(const ConsoleMachineActivity& machine) {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const ConsoleMachineActivity::Session& one : machine.sessions)
    sessions.push_back({{"id", one.id}, {"description", one.description}});
  return {{"address", machine.address},
          {"user", machine.userName},
          {"loginState", machine.loginState},
          {"sessions", sessions}};
}

// startTime is what GetTime returns for the machine's start time.
nlohmann::ordered_json MachineRecordJson(CMachine& machine) {
  return {{"address", machine.m_Address},
          {"user", machine.m_UserName},
          {"loginState", machine.m_LoginState},
          {"loginStateName", MachineLoginStateName(machine.m_LoginState)},
          {"computerName", machine.m_ComputerName},
          {"windowsUser", machine.m_WindowsUserName},
          {"startTime", machine.m_StartTime.GetTime()}};
}

// typeName comes from SessionTypeName, so an unknown type still gets a "type N" text.
nlohmann::ordered_json SessionRecordJson(CSession& session) {
  return {{"id", session.m_SessionId},
          {"type", session.m_SessionType},
          {"typeName", SessionTypeName(session.m_SessionType)},
          {"start", session.m_SessionStart.GetTime()},
          {"description", session.GetDescription()},
          {"application", session.m_ApplicationName}};
}

std::string ConsoleNotificationName(WORD code) {
  return NameOf(kNotificationNames, code, "notification " + std::to_string(code));
}

// Three cases are refused: a name with no registered class, a class not derived from CService, and
// CService itself. The created object is then checked again, and a result that is not a CService
// is deleted and refused.
ConsoleServicePtr NewConsoleService(const std::string& className, std::string& why) {
  const CRuntimeClass* serviceClass = CRuntimeClass::FromName(className);
  if (serviceClass == nullptr || !serviceClass->IsDerivedFrom(RUNTIME_CLASS(CService)) ||
      serviceClass == RUNTIME_CLASS(CService)) {
    why = "no service class " + className;
    return nullptr;
  }
  CObject* object = serviceClass->CreateObject();
  auto* service = dynamic_cast<CService*>(object);
  if (service == nullptr) {
    delete object;
    why = "service class " + className + " cannot be created by a console";
    return nullptr;
  }
  // The engine's set-up gives the WWW proxies it installs the defaults that loading gives.
  if (auto* www = dynamic_cast<CWWWService*>(service)) www->UseLoadingDefaults();
  // The new service goes to the caller inside the returned ConsoleServicePtr.
  return ConsoleServicePtr(service);
}

// Each candidate is created once only to test that it can be, and is dropped right away. Names
// that fail are left out without a message, and the order follows kAddableServiceClasses.
std::vector<std::string> ConsoleServiceClasses() {
  std::vector<std::string> classes;
  for (const char* name : kAddableServiceClasses) {
    std::string why;
    if (NewConsoleService(name, why) != nullptr) classes.push_back(name);
  }
  return classes;
}
