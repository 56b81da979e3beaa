// The engine's interfaces: what the code below the engine object may ask of the engine, one
// interface per kind of caller. Sessions, services, machine records, accounts, rights and
// proxies reach the engine only through them, never through the engine object itself, so that
// every library depends only on the ones below it. CKorvaneEngine implements them all and
// installs itself when it is constructed; tests install a small fake instead where a whole
// engine is more than they need.
//
//   IEngine            Engine()            the parts every library shares: accounts, rights,
//                                          machine records, services, interfaces, logs, cache
//   ISessionEngine     SessionEngine()     what a session asks: its machine, names, dial on
//                                          demand, local addresses, what the consoles are told
//   INetServiceEngine  NetServiceEngine()  what the DHCP, DNS and ZNP services ask (netsvc/)
//   IConsoleEngine     ConsoleEngine()     what the consoles, the scheduler and the dialer ask
//                                          (admin/): configuration, console fan-out, dialer
//
//   SessionEngine().ResolveHost("www.example.org");
//   CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
#pragma once

#include <string>

#include "platform/log_file.h"
#include "platform/win_types.h"

class CDHCPLeaseIndexes;
class CDialer;
class CDNSCache;
class CGroupMemberDatabase;
class CHistoryDatabase;
class CScheduler;
class CKVRCPMessage;
class CLocationArray;
class CLockableMap;
class CLockableStringMap;
class CMachine;
class CMachineMap;
class CObject;
class CRight;
class CService;
class CServiceManager;
class CSession;
class CWWWCache;

// What ResolveHost gives for a name that cannot be resolved (also 255.255.255.255).
constexpr DWORD kUnresolvedAddress = 0xFFFFFFFF;

// The parts of the engine that every library shares.
class IEngine {
 public:
  virtual ~IEngine() = default;

  // The one database of users and groups; lock it while a pointer taken from it is used.
  virtual CGroupMemberDatabase& Accounts() = 0;
  // The global right of that type (0 <= type < kRightTypeCount), which a session's own right
  // of the same type falls back on.
  virtual CRight& GlobalRight(int type) = 0;
  // The records by address; lock it while a record taken from it is used.
  virtual CMachineMap& Machines() = 0;
  // Every service of the engine, by name; lock it while a pointer taken from it is used.
  virtual CServiceManager& Services() = 0;
  // The interface list (interface name -> CInterface), built once at start-up.
  virtual CLockableMap& Interfaces() = 0;
  // Queues one line for the log thread to write to that file; nothing when the file is empty.
  virtual void LogText(const LogFileHandle& file, const std::string& text) = 0;
  // Posts the notification to every registered console; one that fails does not keep it from
  // the others.
  virtual void NotifyAdminSessions(WORD code, const std::string& text1, const std::string& text2,
                                   const std::string& text3) = 0;
  // The engine's one disk cache of web responses, which WWW sessions, consoles and the
  // scheduler use.
  virtual CWWWCache& Cache() = 0;
};

// What a session (and the service that runs it) asks of the engine.
class ISessionEngine {
 public:
  virtual ~ISessionEngine() = default;

  // --- Its client machine
  // Joins a starting session to the record of its client address, creating the record when
  // there is none; FALSE when that failed.
  virtual BOOL FindOrCreateMachine(CSession* pSession) = 0;
  // Checks a login of pSession (the Winsock redirector's): a plain password (bUseChallenge
  // FALSE) or the upper-case hex MD5 digest of challenge followed by the password
  // (bUseChallenge TRUE). On success the session and its machine take the user name and the
  // level reached (1 plain, 2 digest).
  virtual BOOL AuthenticateUser(CSession* pSession, const std::string& userName,
                                const std::string& text, const std::string& challenge,
                                BOOL bUseChallenge) = 0;
  // Writes the history record of a session that has ended (its last step, CSession::OnEnd).
  virtual void RecordSessionHistory(CSession* pSession) = 0;

  // --- Names and dial on demand
  // The IPv4 address (host order) of a dotted address or host name; kUnresolvedAddress when it
  // cannot be resolved now. Never throws.
  virtual DWORD ResolveHost(const std::string& host) = 0;
  // Called by a session just before it connects out: brings the Internet connection up when it
  // is needed, with the session's idle checks suspended meanwhile.
  virtual void EnsureOnline(CSession* pSession) = 0;
  // The host name that the name cache holds for the address (host order); FALSE when none.
  virtual BOOL CachedNameOf(DWORD address, std::string& hostName) = 0;
  // The host name of an address (host order): the one the DNS cache holds, else, with
  // reverseLookup, the system's reverse lookup; FALSE when neither names it.
  virtual BOOL NameOfAddress(DWORD address, BOOL reverseLookup, std::string& name) = 0;
  // Whether the dialer has an active connection of the dial-up phonebook entry of that name
  // (compared without regard to case); the mapping rules that depend on the dialer ask it.
  virtual BOOL IsDialupEntryConnected(const std::string& entryName) = 0;
  // Whether the dialer's profile of that name is on line (request variable 33).
  virtual BOOL IsDialerProfileOnline(const std::string& name) = 0;
  // The current address of a dial-up entry's link; FALSE, with "0.0.0.0", while it is off line.
  virtual BOOL GetDialupEntryAddress(const std::string& entry, std::string& address) = 0;

  // --- The machine's own interfaces and the engine's listeners
  // TRUE for the computer name (without regard to case) and for the current address of any
  // interface of the engine that is not a dial-up entry.
  virtual BOOL IsLocalAddress(const std::string& text) = 0;
  // The local address to use towards host among the interfaces whose type is in mask; FALSE
  // when there is none.
  virtual BOOL ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                  DWORD mask) = 0;
  // The TCP service of the engine that listens on that local address and port, else nullptr.
  virtual CService* FindTCPServiceListeningOn(const std::string& address, UINT port) = 0;

  // --- What the consoles are told of machines and sessions
  virtual void NotifyMachineLoginChanged(const std::string& address) = 0;
  virtual void NotifyMachineRemoved(const std::string& address, const std::string& seconds) = 0;
  virtual void NotifySessionStarted(CSession* pSession) = 0;
  virtual void NotifySessionChanged(CSession* pSession) = 0;
  virtual void NotifySessionEnded(const std::string& address, DWORD id,
                                  const std::string& traffic) = 0;
};

// What the network services (DHCP, DNS, ZNP) ask of the engine.
class INetServiceEngine {
 public:
  virtual ~INetServiceEngine() = default;

  // The engine's three lease indexes (netsvc/dhcp/dhcp_lease_indexes.h), which the DHCP server,
  // the DNS service and the machine records share.
  virtual CDHCPLeaseIndexes& Leases() = 0;
  // The engine's one table of host names and addresses, which name resolution fills.
  virtual CDNSCache& DNSCache() = 0;
  // Whether the name is one of the engine's own: "KORVANE" or the computer name, compared
  // without regard to case.
  virtual BOOL IsEngineName(const std::string& name) = 0;
  // The engine machine's computer name.
  virtual std::string ComputerName() = 0;
  // Whether the address (host byte order) is on a network that one of the machine's adapters
  // is on.
  virtual BOOL IsOnAttachedNetwork(DWORD address) = 0;
  // Whether the machine has three or more interfaces (the engine routes between networks).
  virtual BOOL HasMultipleInterfaces() = 0;
  // Whether the address (host order) answers one ICMP echo within 2000 ms; FALSE without ICMP.
  virtual BOOL Ping(DWORD address) = 0;
  // Fills in what is known of a machine record made for that address (its lease, its computer
  // name) and the user it runs as, as for a new client machine (the discovery service).
  virtual void AssignMachineUser(CMachine* pMachine, const std::string& address) = 0;
};

// What the consoles, the scheduler and the dialer (admin/) ask of the engine.
class IConsoleEngine {
 public:
  virtual ~IConsoleEngine() = default;

  // --- Accounts and the global rights
  // Deletes the user (or group) of that name with its registry key, what refers to it (DHCP
  // assumptions, locations, for a user the first machine record running as it); nothing when
  // the name is not an account of that kind.
  virtual void DeleteUser(const std::string& name) = 0;
  virtual void DeleteGroup(const std::string& name) = 0;
  // Writes the thirteen global rights to their keys (the reserved one has none).
  virtual void SaveGlobalRights() = 0;

  // --- The other configuration that consoles read and change (the services: Services())
  // The locations, and the DHCP assumptions (computer name -> user name).
  virtual CLocationArray& Locations() = 0;
  virtual CLockableStringMap& DHCPAssumptions() = 0;
  // Writes the locations and the DHCP assumptions (the assumptions' key rewritten whole).
  virtual void SaveLocationsAndAssumptions() = 0;
  // The record of the engine's machine that consoles read (a CSysInfo).
  virtual CObject& SystemInfo() = 0;
  // The consumer options record (a CConsumerAdvOpt), and putting its DHCP and DNS switches into
  // effect: each service of the two types is enabled and started, or stopped and disabled.
  virtual CObject& ConsumerOptions() = 0;
  virtual void ApplyConsumerOptions() = 0;
  // Writes the consumer options to the registry (key "ConsumerOptions").
  virtual void SaveConsumerOptions() = 0;
  // Whether a console's change is saved at once ("Settings" "AutoSaveChanges").
  virtual BOOL IsAutoSaveEnabled() = 0;
  // The whole configuration written, or read again; TRUE when it all went.
  virtual BOOL SaveConfiguration() = 0;
  virtual BOOL ReloadConfiguration() = 0;
  // The orderly stop of the engine, after which the process ends.
  virtual void ShutdownEngine() = 0;
  // Removes the machine record of that address and deletes it, which ends its sessions.
  virtual void RemoveMachine(const std::string& address) = 0;

  // --- Console fan-out (every console at once: IEngine::NotifyAdminSessions)
  // Registers a console session (an IAdminConsole) for every notification, once; and the end
  // of that registration.
  virtual void RegisterAdminSession(CObject* pSession) = 0;
  virtual void UnregisterAdminSession(CObject* pSession) = 0;
  // The notification, only to the consoles whose own machine has that address (with case).
  virtual void NotifyAdminSessionsOnMachine(const std::string& address, WORD code,
                                            const std::string& text1, const std::string& text2,
                                            const std::string& text3) = 0;
  // A console's request relayed to every registered console, the sender included.
  virtual void BroadcastAdminMessage(const CKVRCPMessage& message) = 0;
  // A message box on every console.
  virtual void ShowConsoleMessage(const std::string& title, const std::string& text) = 0;

  // --- History, scheduler and dialer (admin/history_database, scheduler, dialer)
  virtual CHistoryDatabase& History() = 0;
  virtual CScheduler& Scheduler() = 0;
  // Dial-up profiles, dial on demand, dial requests.
  virtual CDialer& Dialer() = 0;
  // Asks the engine thread to restart the dialer (stop, a pause, start, profiles reloaded).
  virtual void RequestDialerRestart() = 0;
};

// An engine in every role, as it is installed: CKorvaneEngine, and the tests' fake.
struct EngineRoles {
  IEngine* engine = nullptr;
  ISessionEngine* session = nullptr;
  INetServiceEngine* netService = nullptr;
  IConsoleEngine* console = nullptr;
};
// The roles of one object that implements them all.
template <class Whole>
EngineRoles RolesOf(Whole& whole) {
  return {&whole, &whole, &whole, &whole};
}

// The installed engine, in each of its roles. Calling one before an engine is installed is a
// programming error: the process ends with a message.
IEngine& Engine();
ISessionEngine& SessionEngine();
INetServiceEngine& NetServiceEngine();
IConsoleEngine& ConsoleEngine();
// Whether an engine is installed.
bool IsEngineInstalled();
// Installs the roles (all nullptr uninstalls); returns the ones installed before.
EngineRoles InstallEngine(const EngineRoles& roles);
