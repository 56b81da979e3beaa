// CService: the base of every service of the engine. A service has a name and description, a
// port, a numeric type, an enabled flag, the places where it listens (every interface, one
// address, or one CBinding per chosen interface), the way its sessions choose a local address
// for outgoing connections (InterfaceMethod with CInterface objects), three rights, the
// time-out of its sessions, the WWW service's non-proxy action, and a dated log file of its own.
// CTCPService and CUDPService (tcp_service.h, udp_service.h) fix how traffic arrives.
//
// A service is a thread object: a TCP service never starts the thread (its listeners call back
// on the notification thread); a UDP service runs it and owns its sockets there.
//
// Registry form, under the key its owner passes (normally "Services\<Name>"): see SaveSettings.
// Serialized form (the console's transfer of a service): see Serialize.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "access/right.h"
#include "framework/binding.h"
#include "framework/interface.h"
#include "framework/lockable_list.h"
#include "framework/lockable_map.h"
#include "framework/refusal_log.h"
#include "framework/serializable.h"
#include "net/r4_socket.h"
#include "platform/log_file.h"
#include "platform/win_thread.h"

// Bits of LogOptions that are the service's own levels (the others are session events).
enum ServiceLogLevel : DWORD {
  kServiceLogConfiguration = 1,
  kServiceLogInformation = 64,
  kServiceLogError = 128,
  kServiceLogDebug = 512,
};

// BindingOption: where the service listens.
enum : DWORD {
  kBindAllInterfaces = 0,  // 0.0.0.0
  kBindSpecific = 1,       // SpecificBinding only
  kBindPerInterface = 2,   // one listener per CBinding
};

// InterfaceMethod: the local address of the sessions' outgoing connections.
enum : DWORD {
  kInterfaceAny = 0,         // 0.0.0.0: not bound
  kInterfaceConfigured = 1,  // ConfiguredInterface
  kInterfaceRotate = 2,      // Interfaces, one after another
};

// RunState.
enum : DWORD {
  kServiceStopped = 0,
  kServiceStarted = 1,
  kServiceStartFailed = 2,  // started, but some listener failed
};

// A service name is a key in the service manager, a registry key ("Services\<name>") and part
// of a log file's name, and consoles set it: it must not be empty, hold "\", "/" or NUL, or
// start with ".".
BOOL IsValidServiceName(const std::string& name);
// The registry key of the service of that name: "Services\<name>".
std::string ServiceKeyPath(const std::string& name);

class CService : public CWinThread, public CObject {
  DECLARE_SERIAL(CService)

 public:
  // Empty name and description, port 0, the defaults of ResetDefaults.
  CService();
  // Closes the log file and deletes every binding and interface.
  ~CService() override;

  // Enabled, stopped, all interfaces, any outgoing interface, sessions time out after 60 s,
  // LogOptions 219, logging on, the three rights with their types and descriptions.
  void ResetDefaults();

  // The socket type of the service's listeners: 0 here, SOCKET_STREAM for TCP services,
  // SOCKET_DATAGRAM for UDP services.
  virtual int GetSocketType() { return 0; }
  // TRUE for the built-in services (remote control, DNS, DHCP, ZNP, Winsock redirector).
  virtual BOOL IsSystemService() { return FALSE; }
  // The settings a built-in service takes beyond its class's defaults when the engine creates
  // it because none is configured; nothing here.
  virtual void TakeBuiltInDefaults() {}
  // Every interface type but a dial-up entry.
  virtual BOOL CanBindToInterface(const CInterface& candidate);
  // Run for every service at start-up: an empty specific binding turns into auto binding; a
  // binding whose interface the engine's list no longer has, or that this service refuses, is
  // removed; the others take their list entry's type. Saves the service when it removed any.
  virtual void ValidateBindings();
  // Auto binding: unless a specific address is set, listens on one binding per internal
  // interface of the engine's list (not External; an address that is not a network adapter's
  // only when it is private), replacing the bindings it had, and saves the service.
  virtual void BindToInternalInterfaces();
  // Launch opens the service the way its class receives traffic; Destroy undoes it and deletes
  // the object. Both do nothing here (see CTCPService, CUDPService).
  virtual void Launch() {}
  virtual void Destroy() {}
  // Opens the listeners of BindingOption (nothing when disabled); RunState 1 when every one
  // opened, else 2. Each listener's outcome is logged.
  virtual void Start();
  // Closes every listener, sets every binding back to not listening, RunState 0.
  virtual void Stop();
  // Stop, Start, RestartRequired := 0.
  virtual void Restart();
  virtual std::string GetName() { return Name; }
  // Refuses (FALSE, name unchanged) a name that IsValidServiceName refuses.
  virtual BOOL SetName(const std::string& name);
  virtual std::string GetDescription() { return Description; }
  virtual void SetDescription(const std::string& text) { Description = text; }
  // Constant flags that every class answers and nothing consults.
  virtual BOOL HandlesNonProxyRequests() { return TRUE; }
  virtual BOOL IsMappingService() { return FALSE; }
  virtual BOOL IsProxyService() { return TRUE; }
  // Whether a client of this stream service always sends first (a request before any answer):
  // its listener then takes a connection once the first bytes have come, and a session starts
  // with its request waiting. A client that sends nothing is taken after a second or so.
  virtual BOOL ClientSpeaksFirst() { return FALSE; }
  // Whether the service's new sessions may take the descriptors kept in reserve (see
  // platform/descriptor_reserve.h) however many it holds: the console's may, so that a flood
  // elsewhere never locks the administrator out.
  virtual BOOL MayUseDescriptorReserve() { return FALSE; }

  // A service that holds fewer sessions than this is quiet: its new sessions may still take
  // descriptors kept in reserve, so that a flood on one service leaves the others theirs.
  static constexpr DWORD kQuietSessions = 8;
  // Whether a new session of the service, which holds `sessions` sessions now, may keep the
  // descriptor it was given: any one below the reserve; one within it only when the service
  // may use the reserve or is quiet.
  BOOL MayKeepDescriptor(int descriptor, DWORD sessions);

  // Writes the service under keyPath of the product key: "ServiceType" (the class name),
  // "Name", "Description", "PortNumber", "Enabled", "TimeOutSessions", "SessionTimeout",
  // "NonProxyRequestAction", "NonProxyRequestHost", "NonProxyRequestPort", "LoggingEnabled",
  // "LogOptions", "LimitSessions", "SessionLimit", the rights under "AccessRights",
  // "StartStopRights" and "EditRights", "BindingOption", "SpecificBinding", "ReuseAddr", the
  // bindings under "Bindings\<name>" (the old subkey replaced), "InterfaceMethod", the values of
  // ConfiguredInterface, the interfaces under "Interfaces\<name>" (the old subkey replaced).
  virtual void SaveSettings(const std::string& keyPath);
  // Reads what SaveSettings writes (an older layout is upgraded first when the settings'
  // "Version" is 0). Missing values take the registry defaults: those of the constructor but
  // SessionTimeout 180, SessionLimit 0 and NonProxyRequestPort the port read. A name that
  // IsValidServiceName refuses is not taken. Bindings and interfaces read are added to those
  // the service has.
  virtual void LoadSettings(const std::string& keyPath);
  // In place under keyPath: "InterfaceAddress" with a set "SpecifiedInterfaceAddress" becomes
  // BindingOption 1 with that SpecificBinding (else BindingOption 0); "CriticalService"
  // becomes "ReuseAddr"; the old values are removed.
  virtual void UpgradeSettings(const std::string& keyPath);
  // Name, Description, PortNumber, Enabled, the run state, TimeOutSessions, SessionTimeout,
  // NonProxyRequestAction, NonProxyRequestHost, NonProxyRequestPort, LoggingEnabled,
  // LogOptions, RestartRequired, LimitSessions, SessionLimit, BindingOption, SpecificBinding,
  // ReuseAddr, InterfaceMethod, the three rights, Bindings, ConfiguredInterface, Interfaces.
  // The run state stored is RunState; the one loaded goes to RequestedRunState. A loaded name
  // that IsValidServiceName refuses is not taken.
  void Serialize(CArchive& ar) override;

  // Bindings by their interface's name; an older binding of that name is deleted.
  void AddBinding(CBinding* pBinding);
  void RemoveBinding(const std::string& name);
  void ClearBindings();
  // Appends to Interfaces, which owns it.
  void AddInterface(CInterface* pInterface);
  // The local interface for the next session's outgoing connections, by InterfaceMethod: any
  // (0.0.0.0), ConfiguredInterface, or the head of Interfaces, which moves to the tail.
  void ChooseOutgoingInterface(CInterface& out);
  // The service's own listening socket with that handle, or nullptr.
  R4Socket* FindSocket(SOCKET handle);
  // Whether the service listens on the port at that address: any address while started for
  // BindingOption 0, SpecificBinding for 1, the binding of that address while it listens for 2.
  BOOL IsListeningOn(const std::string& address, UINT port);

  // (Re)opens today's log file, "<LogFileDirectory>/<Name>.<date>.log", when LoggingEnabled;
  // a file that cannot be opened clears LoggingEnabled.
  void OpenLogFile();
  // Queues one line of that level to the log thread when the log is open and LogOptions has
  // the level: time, tab, the level's label ("Configuration changed\t", "Error:\t",
  // "Debug:\t" or none for information) and the text. Other levels write nothing.
  void Log(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Logs (error) the line of a session that the service refused, one a minute at most: the
  // line adds how many were refused since the last one without a line of their own.
  void LogRefusal(const std::string& text);
  // The open log file (empty when none), for sessions that log to it.
  LogFileHandle GetLogFile();

  // Prepares the socket as a listener of this service on the address: its notifications routed
  // (RouteListenerEvents) and on; SO_REUSEADDR with the flag; bound to PortNumber, which takes
  // the bound port when it was 0; a stream socket listening, and waiting for a connection's
  // first bytes when ClientSpeaksFirst. Throws the socket's exception.
  void OpenListener(R4Socket& socket, const std::string& address, BOOL reuse);
  // OpenListener's choice of where the listener's notifications go: here to the service
  // thread, which owns the socket; a service whose listeners run in callback mode overrides it.
  virtual void RouteListenerEvents(R4Socket& socket);
  // OpenListener's bind of the socket to PortNumber on the address; a service that must see
  // broadcasts binds differently.
  virtual void BindListener(R4Socket& socket, const std::string& address);

  DWORD PortNumber = 0;  // 0: take the port that the bind chose
  std::string Name;
  std::string Description;
  R4Socket Listener;  // for BindingOption 0 and 1
  DWORD BindingOption = kBindAllInterfaces;
  std::string SpecificBinding;
  BOOL ReuseAddr = FALSE;
  CLockableMap Bindings;  // CBinding by interface name, owned
  DWORD InterfaceMethod = kInterfaceAny;
  CLockableList Interfaces;  // CInterface, owned
  CInterface ConfiguredInterface{INTERFACE_TYPE_ADDRESS, kAnyInterfaceName};
  DWORD ServiceTypeId = 0;
  BOOL Enabled = TRUE;
  std::atomic<DWORD> RunState{kServiceStopped};
  DWORD RequestedRunState = kServiceStopped;
  BOOL TimeOutSessions = TRUE;
  DWORD SessionTimeout = 60;
  BOOL LimitSessions = FALSE;  // stored and exchanged with consoles; not enforced
  DWORD SessionLimit = 5;      // stored and exchanged with consoles; not enforced
  DWORD NonProxyRequestAction = 0;
  std::string NonProxyRequestHost;
  DWORD NonProxyRequestPort = 0;
  BOOL LoggingEnabled = TRUE;
  DWORD LogOptions = 219;
  CRight AccessRight;
  CRight StartStopRight;
  CRight EditRight;
  BOOL RestartRequired = FALSE;

 protected:
  // Saves the service under "Services\<Name>" (nothing for a name that cannot be a key).
  void SaveUnderOwnKey();
  // Stop without its log line: closes every listener (failures ignored) and sets every binding
  // back to not listening. Once it returns no accept callback of the service runs.
  void CloseListeners();

 private:
  // Opens one listener for Start and logs its outcome; FALSE when it failed.
  BOOL StartListener(R4Socket& socket, const std::string& address, BOOL reuse);
  // Sets the rights' types and descriptions.
  void DescribeRights();
  void DeleteInterfaces();

  // LogFile is re-opened by consoles and the scheduler while sessions copy it.
  std::mutex logLock_;
  LogFileHandle LogFile;
  CRefusalLog refusals_;
};
