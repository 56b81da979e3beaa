/*
 * Holds one proxy service's configuration: its name, port, session limits, logging, three rights,
 * the listening bindings kept per interface name and a list of outgoing interfaces. Settings go to
 * and come from registry keys through row tables and explicit calls, in one fixed order, and
 * Serialize carries the same values to and from a console. Start and Stop open and close listening
 * sockets according to BindingOption: one shared Listener, or one socket per binding. Log writes
 * level-filtered lines to the service's log file, and LogRefusal limits how many refusal lines
 * reach it.
 */
#include "framework/service.h"

#include <cstdarg>
#include <vector>

#include "engine/registry_helpers.h"
#include "engine/engine_interface.h"
#include "engine/log_file_scheme.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"
#include "framework/service_settings.h"
#include "net/ipv4_helpers.h"
#include "platform/descriptor_reserve.h"

IMPLEMENT_SERIAL(CService, CObject, 1)

namespace {

// A stream listener's queue of connections not yet accepted. Larger than the 5 of old: each
// accept also starts a session thread, and a burst of clients that overflows the queue has its
// connection attempts dropped and retried a second or more later.
constexpr int kListenBacklog = 1024;

// How long a listener whose clients speak first holds a connection that has sent nothing (the
// system rounds it to its retransmissions of the handshake's answer: about one second).
constexpr DWORD kFirstBytesWaitSeconds = 1;

// The three rights of a service, with their types and descriptions.
struct ServiceRightRow {
  CRight CService::*right;
  LONG type;
  const char* description;
  const char* subkey;
};

// The order of this table is the order in which rights are saved, loaded and streamed; subkey
// names the key under the service's key.
constexpr ServiceRightRow kServiceRights[] = {
    {&CService::AccessRight, RightAccess, "Users can access this service", "AccessRights"},
    {&CService::StartStopRight, RightStartStop, "Users can start/stop this service",
     "StartStopRights"},
    {&CService::EditRight, RightEdit, "Users can modify this service", "EditRights"},
};

// The values written after "Name" and before the rights, with the defaults of a load.
const CSettingRow<CService> kSettingsBeforeRights[] = {
    {"Description", &CService::Description},
    {"PortNumber", &CService::PortNumber, 0},
    {"Enabled", &CService::Enabled, 1},
    {"TimeOutSessions", &CService::TimeOutSessions, 1},
    {"SessionTimeout", &CService::SessionTimeout, 180},
    {"NonProxyRequestAction", &CService::NonProxyRequestAction, 0},
    {"NonProxyRequestHost", &CService::NonProxyRequestHost},
    {"NonProxyRequestPort", &CService::NonProxyRequestPort, 0, "", &CService::PortNumber},
    {"LoggingEnabled", &CService::LoggingEnabled, 1},
    {"LogOptions", &CService::LogOptions, 219},
    {"LimitSessions", &CService::LimitSessions, 0},
    {"SessionLimit", &CService::SessionLimit, 0},
};

// The values written after the rights and before the bindings.
const CSettingRow<CService> kSettingsAfterRights[] = {
    {"BindingOption", &CService::BindingOption, kBindAllInterfaces},
    {"SpecificBinding", &CService::SpecificBinding},
    {"ReuseAddr", &CService::ReuseAddr, 0},
};

// The line of each service log level: what stands between the time and the text.
struct ServiceLogRow {
  DWORD level;
  const char* label;
};

constexpr ServiceLogRow kServiceLogLines[] = {
    {kServiceLogInformation, ""},
    {kServiceLogConfiguration, "Configuration changed\t"},
    {kServiceLogError, "Error:\t"},
    {kServiceLogDebug, "Debug:\t"},
};

// nullptr for a level that has no row, which makes Log drop the line.
const ServiceLogRow* FindLogRow(DWORD level) {
  for (const ServiceLogRow& row : kServiceLogLines) {
    if (row.level == level) return &row;
  }
  return nullptr;
}

// Unchecked casts; the code here puts only CBinding objects into Bindings and CInterface objects
// into Interfaces.
CBinding* BindingOf(CObject* pObject) { return static_cast<CBinding*>(pObject); }
CInterface* InterfaceOf(CObject* pObject) { return static_cast<CInterface*>(pObject); }

// Both directions of one field of the console transfer.
template <class T>
void Exchange(CArchive& ar, T& value) {
  // One call serves both directions, so Serialize's order of fields is the stream's layout for
  // storing and loading alike.
  if (ar.IsStoring())
    ar << value;
  else
    ar >> value;
}

// Closes a socket whose failures do not matter to the caller.
void CloseQuietly(R4Socket& socket) {
  // Socket errors arrive as thrown pointers; TakeSocketException is given the pointer so that the
  // error is consumed here.
  try {
    socket.Close(FALSE);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
}

// A copy of the entry of the engine's interface list with that name; FALSE when there is none.
BOOL FindListedInterface(const std::string& name, CInterface& out) {
  // The entry is copied while the list's lock is held, so the caller can use it after the lock is
  // released.
  CLockableMap& list = Engine().Interfaces();
  CLockGuard<CLockableMap> guard(list);
  CObject* pObject = nullptr;
  if (!list.Lookup(name, pObject)) return FALSE;
  out = *InterfaceOf(pObject);
  return TRUE;
}

}  // namespace

// A valid name becomes a registry subkey under "Services\": a backslash would nest keys, and a
// leading dot or a slash is refused too. The three-character string includes the NUL, which a
// plain C string would end at. "a\b" and ".x" are refused.
BOOL IsValidServiceName(const std::string& name) {
  if (name.empty() || name.front() == '.') return FALSE;
  return name.find_first_of(std::string("\\/\0", 3)) == std::string::npos;
}

std::string ServiceKeyPath(const std::string& name) { return "Services\\" + name; }

// The containers are told their element classes, so that a load creates bindings and interfaces by
// name; then the defaults are set.
CService::CService() : Bindings(RUNTIME_CLASS(CBinding)), Interfaces(RUNTIME_CLASS(CInterface)) {
  ResetDefaults();
}

CService::~CService() {
  {
    // The file is dropped under logLock_, the lock GetLogFile reads it under.
    std::lock_guard<std::mutex> lock(logLock_);
    LogFile.reset();
  }
  ClearBindings();
  DeleteInterfaces();
}

// PortNumber, Name and Description are not reset here, so NonProxyRequestPort copies whatever port
// the service already has.
void CService::ResetDefaults() {
  BindingOption = kBindAllInterfaces;
  SpecificBinding.clear();
  ReuseAddr = FALSE;
  InterfaceMethod = kInterfaceAny;
  ConfiguredInterface = CInterface(INTERFACE_TYPE_ADDRESS, kAnyInterfaceName);
  Enabled = TRUE;
  RunState = kServiceStopped;
  RequestedRunState = kServiceStopped;
  TimeOutSessions = TRUE;
  SessionTimeout = 60;
  LimitSessions = FALSE;
  SessionLimit = 5;
  NonProxyRequestAction = 0;
  NonProxyRequestHost.clear();
  NonProxyRequestPort = PortNumber;
  LoggingEnabled = TRUE;
  LogOptions = 219;
  RestartRequired = FALSE;
  DescribeRights();
}

// The types and descriptions are fixed by kServiceRights, not by stored settings.
void CService::DescribeRights() {
  for (const ServiceRightRow& row : kServiceRights) {
    CRight& right = this->*row.right;
    right.RightType = row.type;
    right.Description = row.description;
  }
}

void CService::DeleteInterfaces() {
  CLockGuard<CLockableList> guard(Interfaces);
  // The list owns its entries: each is deleted before the list is emptied.
  for (CObject* pObject : Interfaces) delete pObject;
  Interfaces.RemoveAll();
}

BOOL CService::SetName(const std::string& name) {
  if (!IsValidServiceName(name)) return FALSE;
  Name = name;
  return TRUE;
}

BOOL CService::CanBindToInterface(const CInterface& candidate) {
  // Dial-up interfaces are never bound to; any other type is accepted.
  return candidate.InterfaceType != INTERFACE_TYPE_DIALUP;
}

// --- Settings ------------------------------------------------------------------------------------

void CService::SaveSettings(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // The class name is written first, so the key records which kind of service it belongs to.
  RegSetString(key, "ServiceType", GetRuntimeClass()->m_lpszClassName);
  RegSetString(key, "Name", Name.c_str());
  SaveSettingRows(*this, keyPath, kSettingsBeforeRights);
  for (const ServiceRightRow& row : kServiceRights)
    (this->*row.right).SaveToRegistry(keyPath + "\\" + row.subkey);
  SaveSettingRows(*this, keyPath, kSettingsAfterRights);
  {
    CLockGuard<CLockableMap> guard(Bindings);
    const std::string bindingsKey = keyPath + "\\Bindings";
    // The whole subtree is deleted before it is rewritten, so a binding removed since the last
    // save leaves no key behind.
    RegDeleteTree(bindingsKey.c_str());
    for (const auto& [name, pObject] : Bindings) BindingOf(pObject)->SaveToRegistry(bindingsKey + "\\" + name);
  }
  RegSetInt(key, "InterfaceMethod", InterfaceMethod);
  ConfiguredInterface.SaveToRegistry(keyPath);
  {
    CLockGuard<CLockableList> guard(Interfaces);
    const std::string interfacesKey = keyPath + "\\Interfaces";
    // As with the bindings, the old subtree goes first; each interface is saved under its own
    // name.
    RegDeleteTree(interfacesKey.c_str());
    for (CObject* pObject : Interfaces) {
      const CInterface* pInterface = InterfaceOf(pObject);
      pInterface->SaveToRegistry(interfacesKey + "\\" + pInterface->InterfaceName);
    }
  }
}

void CService::LoadSettings(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // A global version of 0 means keys in the older layout: this service's key is converted before
  // anything is read from it.
  if (RegGetInt("Settings", "Version", 0) == 0) UpgradeSettings(keyPath);
  // An invalid stored name fails SetName and leaves Name as it was.
  SetName(RegGetString(key, "Name", ""));
  LoadSettingRows(*this, keyPath, kSettingsBeforeRights);
  for (const ServiceRightRow& row : kServiceRights)
    (this->*row.right).LoadFromRegistry(keyPath + "\\" + row.subkey);
  // Restores the fixed types and descriptions, whatever the stored rights contained.
  DescribeRights();
  LoadSettingRows(*this, keyPath, kSettingsAfterRights);
  {
    CLockGuard<CLockableMap> guard(Bindings);
    const std::string bindingsKey = keyPath + "\\Bindings";
    // Loaded bindings are added to those already held; one under an existing interface name
    // replaces the old entry, and AddBinding deletes it.
    for (const std::string& subkey : RegGetSubKeyNames(bindingsKey)) {
      auto* pBinding = new CBinding;
      pBinding->LoadFromRegistry(bindingsKey + "\\" + subkey);
      AddBinding(pBinding);
    }
  }
  InterfaceMethod = RegGetInt(key, "InterfaceMethod", kInterfaceAny);
  ConfiguredInterface.LoadFromRegistry(keyPath);
  {
    CLockGuard<CLockableList> guard(Interfaces);
    const std::string interfacesKey = keyPath + "\\Interfaces";
    // Loaded interfaces are appended to the list as it stands.
    for (const std::string& subkey : RegGetSubKeyNames(interfacesKey)) {
      auto* pInterface = new CInterface;
      pInterface->LoadFromRegistry(interfacesKey + "\\" + subkey);
      Interfaces.AddTail(pInterface);
    }
  }
}

void CService::UpgradeSettings(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // The older pair becomes BindingOption: a specified address other than the any-interface name
  // gives kBindSpecific with that address; a pair with the flag 0, or with the any-interface name,
  // gives kBindAllInterfaces.
  if (RegValueExists(key, "InterfaceAddress")) {
    const std::string address = RegGetString(key, "InterfaceAddress", "");
    if (RegGetInt(key, "SpecifiedInterfaceAddress", 0) != 0 && address != kAnyInterfaceName) {
      RegSetInt(key, "BindingOption", kBindSpecific);
      RegSetString(key, "SpecificBinding", address.c_str());
    } else {
      RegSetInt(key, "BindingOption", kBindAllInterfaces);
    }
    // The old values are removed, so a second upgrade of the same key finds nothing to convert.
    RegRemoveValue(key, "InterfaceAddress");
    RegRemoveValue(key, "SpecifiedInterfaceAddress");
  }
  if (RegValueExists(key, "CriticalService")) {
    // CriticalService is carried over unchanged as ReuseAddr.
    RegSetInt(key, "ReuseAddr", RegGetInt(key, "CriticalService", 0));
    RegRemoveValue(key, "CriticalService");
  }
}

void CService::SaveUnderOwnKey() {
  // A service without a valid name is not saved, so nothing is written under "Services\" itself.
  if (IsValidServiceName(Name)) SaveSettings(ServiceKeyPath(Name));
}

void CService::Serialize(CArchive& ar) {
  // The name goes through a copy, so a loaded name that is invalid leaves Name unchanged.
  std::string name = Name;
  Exchange(ar, name);
  if (ar.IsLoading()) SetName(name);
  Exchange(ar, Description);
  Exchange(ar, PortNumber);
  Exchange(ar, Enabled);
  // A store sends the state the service is in; a load fills only the state asked for, and the
  // running state is left alone.
  if (ar.IsStoring())
    ar << RunState.load();
  else
    ar >> RequestedRunState;
  Exchange(ar, TimeOutSessions);
  Exchange(ar, SessionTimeout);
  Exchange(ar, NonProxyRequestAction);
  Exchange(ar, NonProxyRequestHost);
  Exchange(ar, NonProxyRequestPort);
  Exchange(ar, LoggingEnabled);
  Exchange(ar, LogOptions);
  Exchange(ar, RestartRequired);
  Exchange(ar, LimitSessions);
  Exchange(ar, SessionLimit);
  Exchange(ar, BindingOption);
  Exchange(ar, SpecificBinding);
  Exchange(ar, ReuseAddr);
  Exchange(ar, InterfaceMethod);
  // Rights travel in kServiceRights order, then the bindings, the configured interface and the
  // list.
  for (const ServiceRightRow& row : kServiceRights) (this->*row.right).Serialize(ar);
  Bindings.Serialize(ar);
  ConfiguredInterface.Serialize(ar);
  Interfaces.Serialize(ar);
}

// --- Bindings and interfaces ---------------------------------------------------------------------

void CService::AddBinding(CBinding* pBinding) {
  CLockGuard<CLockableMap> guard(Bindings);
  // Bindings are keyed by interface name, and the map owns them.
  const std::string& name = pBinding->BindingInterface.InterfaceName;
  CObject* pOld = nullptr;
  // Re-adding the same binding object deletes nothing; only a different one under the name is
  // freed.
  if (Bindings.Lookup(name, pOld) && pOld != pBinding) delete pOld;
  Bindings.SetAt(name, pBinding);
}

void CService::RemoveBinding(const std::string& name) {
  CLockGuard<CLockableMap> guard(Bindings);
  CObject* pObject = nullptr;
  if (!Bindings.Lookup(name, pObject)) return;
  Bindings.RemoveKey(name);
  // The key is removed before the object is freed, so the map never holds a deleted binding.
  delete pObject;
}

void CService::ClearBindings() {
  CLockGuard<CLockableMap> guard(Bindings);
  for (const auto& [name, pObject] : Bindings) delete pObject;
  Bindings.RemoveAll();
}

void CService::AddInterface(CInterface* pInterface) {
  CLockGuard<CLockableList> guard(Interfaces);
  Interfaces.AddTail(pInterface);
}

// With kInterfaceRotate the head entry is moved to the tail and copied out, which gives round
// robin: A,B,C returns A and leaves B,C,A. Only the type and name are copied.
void CService::ChooseOutgoingInterface(CInterface& out) {
  if (InterfaceMethod == kInterfaceConfigured) {
    out = ConfiguredInterface;
    return;
  }
  if (InterfaceMethod == kInterfaceRotate) {
    CLockGuard<CLockableList> guard(Interfaces);
    if (!Interfaces.IsEmpty()) {
      CInterface* pNext = InterfaceOf(Interfaces.RemoveHead());
      Interfaces.AddTail(pNext);
      out = CInterface(pNext->InterfaceType, pNext->InterfaceName);
      return;
    }
  }
  // Any other method, and a rotation over an empty list: no particular interface.
  out = CInterface(INTERFACE_TYPE_ADDRESS, kAnyInterfaceName);
}

R4Socket* CService::FindSocket(SOCKET handle) {
  // A closed socket holds INVALID_SOCKET, so that handle must never be matched to one.
  if (handle == INVALID_SOCKET) return nullptr;
  // Outside per-interface binding only the shared Listener can hold the handle.
  if (BindingOption != kBindPerInterface) return Listener.SocketHandle == handle ? &Listener : nullptr;
  CLockGuard<CLockableMap> guard(Bindings);
  for (const auto& [name, pObject] : Bindings) {
    CBinding* pBinding = BindingOf(pObject);
    if (pBinding->ListenSocket.SocketHandle == handle) return &pBinding->ListenSocket;
  }
  return nullptr;
}

BOOL CService::IsListeningOn(const std::string& address, UINT port) {
  // A different port is never ours. In per-interface binding the first binding with that address
  // decides, by its own state.
  if (port != PortNumber) return FALSE;
  switch (BindingOption) {
    case kBindAllInterfaces: return RunState == kServiceStarted;
    case kBindSpecific: return RunState == kServiceStarted && address == SpecificBinding;
    case kBindPerInterface: {
      CLockGuard<CLockableMap> guard(Bindings);
      for (const auto& [name, pObject] : Bindings) {
        CBinding* pBinding = BindingOf(pObject);
        if (pBinding->BindingInterface.GetIP() == address)
          return pBinding->BindingState == BINDING_LISTENING;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

void CService::BindToInternalInterfaces() {
  // Runs only for the options that bind automatically, a specific binding without an address
  // included; the option becomes per-interface and the old bindings are dropped.
  const bool autoBind = BindingOption == kBindAllInterfaces || BindingOption == kBindPerInterface ||
                        (BindingOption == kBindSpecific && SpecificBinding.empty());
  if (!autoBind) return;
  ClearBindings();
  BindingOption = kBindPerInterface;
  // The list is read under its own lock, and the bindings made after it is released: the
  // bindings lock is never taken inside the list's.
  std::vector<CInterface> internal;
  {
    CLockableMap& list = Engine().Interfaces();
    CLockGuard<CLockableMap> guard(list);
    for (const auto& [name, pObject] : list) {
      const CInterface& candidate = *InterfaceOf(pObject);
      if (candidate.External || !CanBindToInterface(candidate)) continue;
      if (!candidate.BoundAdapter && !IsPrivateAddress(ParseDottedAddress(candidate.InterfaceName)))
        continue;
      internal.push_back(candidate);
    }
  }
  for (const CInterface& chosen : internal) {
    Log(kServiceLogConfiguration, "Binding added - %s", chosen.InterfaceName.c_str());
    AddBinding(new CBinding(chosen.InterfaceType, chosen.InterfaceName));
  }
  // The new bindings are saved at once, so the next load starts from them.
  SaveUnderOwnKey();
}

void CService::ValidateBindings() {
  // A specific binding without an address cannot be opened, so it is turned into automatic binding
  // first.
  if (BindingOption == kBindSpecific && SpecificBinding.empty()) {
    Log(kServiceLogConfiguration,
        "Invalid binding option - no specific binding specified.  Performing auto binding");
    BindToInternalInterfaces();
  }
  std::vector<std::string> names;
  {
    CLockGuard<CLockableMap> guard(Bindings);
    // Names are copied out first, so that the engine's interface list and RemoveBinding are never
    // locked inside the bindings lock.
    for (const auto& [name, pObject] : Bindings) names.push_back(name);
  }
  bool removed = false;
  for (const std::string& name : names) {
    CInterface listed;
    // A binding stays only while the engine still lists its interface and it may be bound; it then
    // takes the listed interface type.
    if (FindListedInterface(name, listed) && CanBindToInterface(listed)) {
      CLockGuard<CLockableMap> guard(Bindings);
      CObject* pObject = nullptr;
      if (Bindings.Lookup(name, pObject))
        BindingOf(pObject)->BindingInterface.InterfaceType = listed.InterfaceType;
      continue;
    }
    RemoveBinding(name);
    Log(kServiceLogConfiguration, "Invalid binding %s removed on validate", name.c_str());
    removed = true;
  }
  // The key is rewritten only when something was removed.
  if (removed) SaveUnderOwnKey();
}

// --- Running -------------------------------------------------------------------------------------

void CService::OpenListener(R4Socket& socket, const std::string& address, BOOL reuse) {
  // An open socket is closed first, so a restart does not leave two descriptors for one listener.
  if (socket.SocketHandle != INVALID_SOCKET) socket.Close(FALSE);
  const int type = GetSocketType();
  RouteListenerEvents(socket);
  socket.Create(type);
  // Stream listeners wait for connections, the others for datagrams.
  socket.SetAsyncEvents(type == SOCKET_STREAM ? FD_ACCEPT : FD_READ);
  socket.EnableAsync();
  // Address reuse takes effect only when it is set before the bind.
  if (reuse) socket.SetReuseAddress(TRUE);
  BindListener(socket, address);
  // With port 0 the system picks one at the bind; it is recorded so that later starts and
  // IsListeningOn use it.
  if (PortNumber == 0) PortNumber = socket.GetLocalPort();
  if (type == SOCKET_STREAM) {
    socket.Listen(kListenBacklog);
    if (ClientSpeaksFirst()) socket.AcceptAfterFirstBytes(kFirstBytesWaitSeconds);
  }
}

void CService::RouteListenerEvents(R4Socket& socket) {
  // No callback: the socket's events go to the service's thread.
  socket.SetCallback(nullptr, nullptr);
  socket.OwnerThread = m_nThreadID;
}

void CService::BindListener(R4Socket& socket, const std::string& address) {
  socket.Bind(PortNumber, address.c_str());
}

BOOL CService::StartListener(R4Socket& socket, const std::string& address, BOOL reuse) {
  try {
    OpenListener(socket, address, reuse);
    Log(kServiceLogInformation, "Service started on interface %s:%u", address.c_str(), PortNumber);
    return TRUE;
  } catch (R4SocketException* e) {
    const int code = TakeSocketException(e).ErrorCode;
    Log(kServiceLogError, "Service failed startup on interface %s:%u error %u", address.c_str(),
        PortNumber, static_cast<unsigned>(code));
  }
  // A listener that failed holds no descriptor until the next start.
  CloseQuietly(socket);
  return FALSE;
}

void CService::Start() {
  // A disabled service does nothing here, and its RunState is left as it was.
  if (!Enabled) return;
  BOOL ok = TRUE;
  // Held for the whole start, so that a listener is never looked up half made.
  CLockGuard<CLockableMap> guard(Bindings);
  switch (BindingOption) {
    case kBindAllInterfaces: ok = StartListener(Listener, kAnyInterfaceName, ReuseAddr); break;
    case kBindSpecific: ok = StartListener(Listener, SpecificBinding, ReuseAddr); break;
    case kBindPerInterface:
      for (const auto& [name, pObject] : Bindings) {
        CBinding* pBinding = BindingOf(pObject);
        // Listening already, or not there yet (a dial-up entry not connected): a later start.
        if (pBinding->BindingState == BINDING_LISTENING || !pBinding->BindingInterface.IsAvailable())
          continue;
        const std::string address = pBinding->BindingInterface.GetIP();
        // Per-interface listeners always reuse the address, whatever ReuseAddr says.
        if (StartListener(pBinding->ListenSocket, address, TRUE)) {
          pBinding->BindingState = BINDING_LISTENING;
        } else {
          pBinding->BindingState = BINDING_FAILED;
          ok = FALSE;
        }
      }
      break;
    default: break;
  }
  // One binding that fails marks the whole start as failed, though the others keep listening; a
  // start that skipped every binding counts as a success.
  if (ok) {
    RunState = kServiceStarted;
    Log(kServiceLogInformation, "Service started successfully");
  } else {
    RunState = kServiceStartFailed;
    Log(kServiceLogError, "Service startup complete or partial failure");
  }
}

void CService::CloseListeners() {
  // All sockets are closed whatever BindingOption is, so a change of option leaves no listener
  // open.
  CLockGuard<CLockableMap> guard(Bindings);
  CloseQuietly(Listener);
  for (const auto& [name, pObject] : Bindings) {
    CBinding* pBinding = BindingOf(pObject);
    CloseQuietly(pBinding->ListenSocket);
    pBinding->BindingState = BINDING_NOT_LISTENING;
  }
}

void CService::Stop() {
  CloseListeners();
  RunState = kServiceStopped;
  Log(kServiceLogInformation, "Service stopped");
}

void CService::Restart() {
  Stop();
  Start();
  // Cleared whatever the start's outcome; RunState tells whether it worked.
  RestartRequired = FALSE;
  Log(kServiceLogInformation, "Service restarted");
}

// --- Log -----------------------------------------------------------------------------------------

void CService::OpenLogFile() {
  std::lock_guard<std::mutex> lock(logLock_);
  // Under logLock_, so Log never reads the handle while it is being replaced.
  OpenLogOrAuditFile(LogFile, LoggingEnabled, LogFileKind::ServiceLog, Name);
}

LogFileHandle CService::GetLogFile() {
  std::lock_guard<std::mutex> lock(logLock_);
  // A copy of the handle is taken under the lock and used after it is released.
  return LogFile;
}

void CService::Log(DWORD level, const char* format, ...) {
  const ServiceLogRow* row = FindLogRow(level);
  // The level must have a row and its bit must be set in LogOptions; the text is formatted only
  // once both checks pass.
  if (row == nullptr || (LogOptions & level) == 0) return;
  const LogFileHandle file = GetLogFile();
  if (!file) return;
  std::string text;
  va_list args;
  va_start(args, format);
  FormatString(text, format, args);
  va_end(args);
  // The line is the local time, a tab, the level's label and the text; an information line has an
  // empty label.
  Engine().LogText(file, GetCurrentLocalTime().Format("%c") + "\t" + row->label +
                                           text + "\r\n");
}

void CService::LogRefusal(const std::string& text) {
  DWORD unlogged = 0;
  // A line goes out at most once a minute. If six refusals come within a minute of a line, the
  // first after that minute says "5 more refused" after its text, because the refusal that gets
  // the line is not counted.
  if (!refusals_.Due(unlogged)) return;
  if (unlogged == 0)
    Log(kServiceLogError, "%s", text.c_str());
  else
    Log(kServiceLogError, "%s (%u more refused since the last such line)", text.c_str(), unlogged);
}

BOOL CService::MayKeepDescriptor(int descriptor, DWORD sessions) {
  // A descriptor outside the reserve is always kept; one inside it only when the reserve may be
  // used or fewer than kQuietSessions sessions run.
  if (!DescriptorWithinReserve(descriptor)) return TRUE;
  return MayUseDescriptorReserve() || sessions < kQuietSessions;
}
