// The forms in which the consoles (the command line and the web console) show what the engine
// sends besides its configuration objects: a service's summary, the system information, the
// interface list, a machine with its sessions, a session record, and the names of run states,
// login states, session types and notifications. One place, so that both consoles say the same.
//
//   nlohmann::ordered_json row = ServiceSummaryJson(service);
//   // {"Name": "WWW Proxy", "ServiceType": "CWWWService", "PortNumber": 80, "Bindings": "all",
//   //  "Enabled": true, "RunState": "started"}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console_client.h"
#include "framework/lockable_map.h"

class CMachine;
class CService;
class CSession;
class CSysInfo;

// "stopped", "started", "partly started" (else the number).
std::string ServiceRunStateName(DWORD state);
// Where the service listens, in words: "all", its one address, or its bindings' interfaces
// joined with "," ("none" when it has none).
std::string ServiceBindingsText(CService& service);
// Name, ServiceType (the class name), PortNumber, Bindings (as above), Enabled, RunState (the
// run state the engine sent, as a name).
nlohmann::ordered_json ServiceSummaryJson(CService& service);

// ProductText, ProductVersion, OSMajorVersion, OSMinorVersion, IsNT.
nlohmann::ordered_json SysInfoJson(const CSysInfo& info);

// The interface map that comes with the services (command 30): a plain map owns nothing, so the
// interfaces read are deleted with it (also when the read itself failed half way).
struct ConsoleInterfaceMap {
  ConsoleInterfaceMap() = default;
  ConsoleInterfaceMap(const ConsoleInterfaceMap&) = delete;
  ConsoleInterfaceMap& operator=(const ConsoleInterfaceMap&) = delete;
  ~ConsoleInterfaceMap();
  CLockableMap map;
};
// One entry per interface: Name, InterfaceType, InterfaceIP, BoundAdapter, External.
nlohmann::ordered_json InterfaceListJson(ConsoleInterfaceMap& interfaces);

// "guest", "password", "secure" (else the number).
std::string MachineLoginStateName(DWORD state);
// "WWW", "FTP", ... for a session type (else "type N").
std::string SessionTypeName(DWORD type);

// A machine of the activity listing: address, user, loginState, sessions ([{id, description}]).
nlohmann::ordered_json ActivityMachineJson(const ConsoleMachineActivity& machine);
// A machine record: address, user, loginState, loginStateName, computerName, windowsUser,
// startTime (seconds since 1970).
nlohmann::ordered_json MachineRecordJson(CMachine& machine);
// A session record: id, type, typeName, start (seconds since 1970), description, application.
nlohmann::ordered_json SessionRecordJson(CSession& session);

// What a notification's code means, for a person ("session started"; "notification N" for a
// code without a name).
std::string ConsoleNotificationName(WORD code);

// A new service of the registered class of that name, with the settings the engine's own set-up
// gives the services it installs; nullptr (with why) for a name that is no service class.
ConsoleServicePtr NewConsoleService(const std::string& className, std::string& why);
// The classes of service that a person adds: the proxies and the mappings (the engine makes its
// built-in services itself, one of each).
std::vector<std::string> ConsoleServiceClasses();
