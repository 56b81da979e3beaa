/*
 * Implements both lives of the service wrapper. From the command line, ParseStandardArgs finds the
 * switch in argv[1] and runs its member, which prints to stdout and records an outcome for the
 * exit code. Under the service control manager, StartService hands the process to the dispatcher,
 * which calls ServiceMain in a service thread and Handler for each control. Both entry points are
 * static and reach the object through instance_. ServiceMain runs Initialize and then Run, and
 * Handler clears m_Bisrunning on a stop; m_Status, shared by both threads, is changed and reported
 * only under statusLock_.
 */
#include "engine/nt_service.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/sys_info.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/thread_messages.h"
#include "res/message_table.h"

// Set by the constructor and cleared by the destructor; the dispatcher's callbacks have no other
// way to reach the object.
CNTService* CNTService::instance_ = nullptr;

namespace {

// Control codes from here on are the service's own.
constexpr DWORD SERVICE_CONTROL_USER = 128;
// Byte limit of one trace line, its "\n" included.
constexpr size_t kMaxTraceLine = 1024;
// Parent of the service's event-source key; Install appends the service name to it.
constexpr char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Switches are compared without regard to the case of letters.
bool IsSwitch(const char* arg, const char* name) {
  // Only the letters of arg are lowered, so every name in the switch table must be lower case.
  // "-START" matches "-start", while "-st" fails because the loop ends before name reaches its
  // end.
  for (; *arg != '\0' && *name != '\0'; ++arg, ++name) {
    char a = *arg;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != *name) return false;
  }
  return *arg == '\0' && *name == '\0';
}

unsigned long HandleNumber(SERVICE_STATUS_HANDLE handle) {
  // Gives the status handle as a number for the %lu of the trace lines.
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
}

// Keeps the last error of the failed step across the clean-up that follows it.
class LastErrorKeeper {
 public:
  // Captures the error at construction and puts it back when the scope ends, whatever the calls in
  // between set.
  LastErrorKeeper() : error_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(error_); }

 private:
  DWORD error_;
};

}  // namespace

CNTService::CNTService(const char* szServiceName, const char* szDisplayName)
    : serviceName_(szServiceName), displayName_(szDisplayName) {
  // The last object constructed becomes the one the dispatcher's callbacks use.
  instance_ = this;
  RegisterProgramMessageTable();
  m_Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_Status.dwCurrentState = SERVICE_STOPPED;
  m_Status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  m_Status.dwWin32ExitCode = 0;
  m_Status.dwServiceSpecificExitCode = 0;
  m_Status.dwCheckPoint = 0;
  m_Status.dwWaitHint = 0;
}

CNTService::~CNTService() {
  DebugMsg("CNTService::~CNTService()");
  if (eventSource_ != nullptr) DeregisterEventSource(eventSource_);
  // An older object does not clear the pointer that a newer one has set.
  if (instance_ == this) instance_ = nullptr;
}

// ---- Command line ---------------------------------------------------------------------------

const CNTService::SwitchEntry* CNTService::FindSwitch(const char* arg) {
  // Only "-i" may make the configuration store; the others act on what is there.
  static constexpr SwitchEntry kSwitches[] = {
      {"-v", &CNTService::ShowVersion, false},     {"-i", &CNTService::InstallSwitch, true},
      {"-u", &CNTService::UninstallSwitch, false}, {"-start", &CNTService::StartSwitch, false},
      {"-stop", &CNTService::StopSwitch, false},   {"-clean", &CNTService::CleanSwitch, false},
  };
  for (const SwitchEntry& entry : kSwitches) {
    if (IsSwitch(arg, entry.name)) return &entry;
  }
  return nullptr;
}

BOOL CNTService::SwitchMayCreateStore(int argc, char* argv[]) {
  // No switch means the process runs as the service, which writes its store.
  if (argc <= 1) return TRUE;  // the service itself
  const SwitchEntry* entry = FindSwitch(argv[1]);
  // An unknown switch gives FALSE, since it only prints the usage text.
  return entry != nullptr && entry->mayCreateStore;  // the usage text only looks
}

BOOL CNTService::ParseStandardArgs(int argc, char* argv[]) {
  // FALSE tells the caller that argv has no switch at all.
  if (argc <= 1) return FALSE;
  // Anything that is not a switch prints the usage text.
  if (const SwitchEntry* entry = FindSwitch(argv[1])) {
    // Calls the matched member through its pointer and keeps its outcome for GetSwitchExitCode.
    switchOutcome_ = (this->*entry->run)();
    return TRUE;
  }
  switchOutcome_ = SwitchOutcome::BadSwitch;
  std::printf("%s",
              "Invalid parameter - valid parameters are (case sensitive)\n"
              "-i\tInstall service\n"
              "-u\tUninstall service\n"
              "-start\tStart service\n"
              "-stop\tStop service\n"
              "-clean\tStop service, uninstall, and remove registry entries\n"
              "-v\tQuery service version number\n");
  return TRUE;
}

CNTService::SwitchOutcome CNTService::ShowVersion() {
  std::printf("%s", CSysInfo::kProductText);
  // The product text is printed whatever the install state; the next line tells whether the
  // service record exists.
  std::printf("\nThe service is%s installed\n", IsInstalled() ? "" : " not");
  return SwitchOutcome::Done;
}

CNTService::SwitchOutcome CNTService::InstallSwitch() {
  const char* display = displayName_.c_str();
  // An existing record counts as a failure (exit code 1), not as a no-op.
  if (IsInstalled()) {
    std::printf("%s is already installed\n", display);
    return SwitchOutcome::Failed;
  }
  if (!Install()) {
    // The error printed is the one Install left, kept from the step that failed by its
    // LastErrorKeeper or SetLastError.
    std::printf("%s failed to install. Error %d\n", display, static_cast<int>(GetLastError()));
    return SwitchOutcome::Failed;
  }
  std::printf("%s installed\n", display);
  return SwitchOutcome::Done;
}

CNTService::SwitchOutcome CNTService::UninstallSwitch() {
  const char* display = displayName_.c_str();
  if (!IsInstalledOrSayNot()) return SwitchOutcome::Failed;
  if (!Uninstall()) {
    std::printf("Could not remove %s. Error %d\n", display, static_cast<int>(GetLastError()));
    return SwitchOutcome::Failed;
  }
  // Only the service record and its events go; the program file stays.
  std::printf("%s removed. (You must delete the file (%s) yourself.)\n", display,
              GetModuleFileName().c_str());
  return SwitchOutcome::Done;
}

CNTService::SwitchOutcome CNTService::StartSwitch() {
  const char* display = displayName_.c_str();
  if (!IsInstalledOrSayNot()) return SwitchOutcome::Failed;
  // A copy under another name would make this one end at once, after it had reported RUNNING.
  SERVICE_STATUS status;
  // Checked only when the service is stopped. If it runs already, StartServiceByName counts that
  // as started and WaitUntilRunning returns at once, so the exit code is 0.
  if (QueryServiceStatusByName(serviceName_.c_str(), &status) &&
      status.dwCurrentState == SERVICE_STOPPED && IsOtherCopyRunning()) {
    std::printf("%s service not started - another copy is already running\n", display);
    return SwitchOutcome::Failed;
  }
  if (!StartServiceByName(serviceName_.c_str())) {
    std::printf("%s service failed to start - error %u\n", display,
                static_cast<unsigned>(GetLastError()));
    return SwitchOutcome::Failed;
  }
  // WaitUntilRunning prints its own reason on failure.
  if (!WaitUntilRunning()) return SwitchOutcome::Failed;
  std::printf("%s service started\n", display);
  return SwitchOutcome::Done;
}

CNTService::SwitchOutcome CNTService::StopSwitch() {
  const char* display = displayName_.c_str();
  if (!IsInstalledOrSayNot()) return SwitchOutcome::Failed;
  // IsStopping must follow at once, because it reads the last error that StopServiceByName kept. A
  // service that is not running passes here, and WaitUntilStopped then reads STOPPED at its first
  // poll.
  if (!StopServiceByName(serviceName_.c_str()) && !IsStopping())
    return SwitchOutcome::Failed;  // says nothing
  if (!WaitUntilStopped()) {
    std::printf("%s service did not stop within %u s\n", display,
                static_cast<unsigned>(kStopTimeoutMs / 1000));
    return SwitchOutcome::Failed;
  }
  std::printf("%s service stopped\n", display);
  return SwitchOutcome::Done;
}

CNTService::SwitchOutcome CNTService::CleanSwitch() {
  const char* display = displayName_.c_str();
  if (!IsInstalledOrSayNot()) return SwitchOutcome::Failed;
  // The product key goes only once the engine has stopped writing to it.
  if ((!StopServiceByName(serviceName_.c_str()) && !IsStopping()) || !WaitUntilStopped()) {
    std::printf("Failed to stop %s service\n", display);
    return SwitchOutcome::Failed;
  }
  if (!Uninstall()) {
    std::printf("Failed to remove %s service\n", display);
    return SwitchOutcome::Failed;
  }
  // Aims the registry helpers at the product's root, whose tree is deleted next.
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegDeleteTree(nullptr);
  return SwitchOutcome::Done;
}

BOOL CNTService::IsInstalledOrSayNot() {
  if (IsInstalled()) return TRUE;
  std::printf("%s is not installed\n", displayName_.c_str());
  return FALSE;
}

BOOL CNTService::IsStopping() {
  // The manager refuses a control with this error while the service is in a pending state; the
  // state then tells a stop in progress from a start.
  if (GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return FALSE;
  SERVICE_STATUS status;
  return QueryServiceStatusByName(serviceName_.c_str(), &status) &&
         status.dwCurrentState == SERVICE_STOP_PENDING;
}

BOOL CNTService::WaitUntilStopped() {
  SERVICE_STATUS status;
  // Returns TRUE as soon as a poll reads SERVICE_STOPPED, or FALSE after kStopTimeoutMs (30 s,
  // about 300 polls of 100 ms).
  return WaitForServiceStateByName(
      serviceName_.c_str(), [](DWORD state) { return state == SERVICE_STOPPED; },
      kStopTimeoutMs, &status);
}

BOOL CNTService::WaitUntilRunning() {
  const char* display = displayName_.c_str();
  SERVICE_STATUS status;
  // Any state but START_PENDING ends the wait, so RUNNING and PAUSED count as started; STOPPED and
  // STOP_PENDING are sorted out below.
  if (!WaitForServiceStateByName(
          serviceName_.c_str(), [](DWORD state) { return state != SERVICE_START_PENDING; },
          kStartTimeoutMs, &status)) {
    std::printf("%s service did not start within %u s\n", display,
                static_cast<unsigned>(kStartTimeoutMs / 1000));
    return FALSE;
  }
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      std::printf("%s service failed to start - it stopped while starting (exit code %u)\n",
                  display, static_cast<unsigned>(status.dwWin32ExitCode));
      return FALSE;
    case SERVICE_STOP_PENDING:
      // The copy that is stopping holds the service: nothing was started.
      std::printf("%s service is still stopping - start it again once it has stopped\n",
                  display);
      return FALSE;
    default:
      return TRUE;
  }
}

// The enum values are the exit codes themselves: Done 0, Failed 1, BadSwitch 2.
int CNTService::GetSwitchExitCode() const { return static_cast<int>(switchOutcome_); }

// ---- Install and remove ---------------------------------------------------------------------

BOOL CNTService::IsInstalled() {
  BOOL bResult = FALSE;
  // Read access is enough here. The result is TRUE only when both the manager and the service
  // record open, so a manager that does not open also reads as not installed.
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  if (hSCM != nullptr) {
    SC_HANDLE hService = OpenService(hSCM, serviceName_.c_str(), SERVICE_QUERY_CONFIG);
    if (hService != nullptr) {
      bResult = TRUE;
      CloseServiceHandle(hService);
    }
    CloseServiceHandle(hSCM);
  }
  return bResult;
}

BOOL CNTService::Install() {
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) return FALSE;

  const std::string szFilePath = GetModuleFileName();
  // A demand-start service in its own process, run from the path of this module.
  SC_HANDLE hService =
      CreateService(hSCM, serviceName_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                    szFilePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (hService == nullptr) {
    // Keeps CreateService's error for the caller across the manager handle's close.
    LastErrorKeeper keep;
    CloseServiceHandle(hSCM);
    return FALSE;
  }

  // The event source's record: where its messages come from and which types it writes.
  const std::string szKey = kEventLogKey + serviceName_;
  HKEY hKey = nullptr;
  // On failure the registry code becomes the last error, because InstallSwitch prints
  // GetLastError.
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, szKey.c_str(), KEY_ALL_ACCESS, &hKey);
  if (rc != ERROR_SUCCESS) {
    CloseServiceHandle(hService);
    CloseServiceHandle(hSCM);
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // The size counts the terminating NUL: a path of 30 characters is stored as 31 bytes.
  RegSetValueEx(hKey, "EventMessageFile", REG_EXPAND_SZ,
                reinterpret_cast<const BYTE*>(szFilePath.c_str()),
                static_cast<DWORD>(szFilePath.size() + 1));
  DWORD dwData = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueEx(hKey, "TypesSupported", REG_DWORD, reinterpret_cast<const BYTE*>(&dwData),
                sizeof dwData);
  RegCloseKey(hKey);

  // Written once the source's key exists, so the event can be read with its message text.
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, serviceName_.c_str());
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return TRUE;
}

BOOL CNTService::Uninstall() {
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) return FALSE;

  BOOL bResult = FALSE;
  SC_HANDLE hService = OpenService(hSCM, serviceName_.c_str(), DELETE);
  if (hService != nullptr) {
    if (DeleteService(hService)) {
      LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_REMOVED, serviceName_.c_str());
      bResult = TRUE;
    } else {
      // Keeps DeleteService's error across the event write.
      LastErrorKeeper keep;
      LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_NOTREMOVED, serviceName_.c_str());
    }
    LastErrorKeeper keep;
    CloseServiceHandle(hService);
  }
  // The error of the step that decided, OpenService or DeleteService, survives both closes for the
  // caller's GetLastError.
  LastErrorKeeper keep;
  CloseServiceHandle(hSCM);
  return bResult;
}

// ---- Event log and trace ----------------------------------------------------------------------

void CNTService::LogEvent(WORD wType, DWORD dwID, const char* pszS1, const char* pszS2,
                          const char* pszS3) {
  // Strings are counted, not packed: ReportEvent takes the first iStr entries, so texts must be
  // given from pszS1 onward.
  const char* ps[3] = {pszS1, pszS2, pszS3};
  WORD iStr = 0;
  for (const char* s : ps) {
    if (s != nullptr) ++iStr;
  }
  // Declared before the lock, so it restores the error after the lock is released.
  LastErrorKeeper keep;  // writing an event never changes what the caller reports
  std::lock_guard<std::mutex> lock(eventLock_);
  // The source is registered lazily, once, under eventLock_, and kept until the destructor
  // deregisters it.
  if (eventSource_ == nullptr) eventSource_ = RegisterEventSource(serviceName_.c_str());
  if (eventSource_ != nullptr) ReportEvent(eventSource_, wType, 0, dwID, iStr, ps);
}

void CNTService::DebugMsg(const char* pszFormat, ...) {
  std::string line = FormatString("[%s](%lu): ", serviceName_.c_str(),
                                  static_cast<unsigned long>(GetCurrentThreadId()));
  std::string text;
  va_list args;
  va_start(args, pszFormat);
  FormatString(text, pszFormat, args);
  va_end(args);
  line += text;
  // The line ends with its "\n" within the limit; a longer text is cut before it.
  if (line.size() > kMaxTraceLine - 1) line.resize(kMaxTraceLine - 1);
  line += "\n";
  OutputDebugString(line.c_str());
}

// ---- The service's life -----------------------------------------------------------------------

BOOL CNTService::StartService() {
  SERVICE_TABLE_ENTRY st[] = {{serviceName_.c_str(), ServiceMain}, {nullptr, nullptr}};
  DebugMsg("Calling StartServiceCtrlDispatcher()");
  // Blocks until the service has stopped.
  BOOL b = StartServiceCtrlDispatcher(st);
  DebugMsg("Returned from StartServiceCtrlDispatcher()");
  return b;
}

void CNTService::ServiceMain(DWORD dwArgc, char** lpszArgv) {
  // Static entry point that the dispatcher calls in the service thread.
  CNTService* pService = instance_;
  pService->DebugMsg("Entering CNTService::ServiceMain()");
  SERVICE_STATUS_HANDLE hStatus;
  {
    std::lock_guard<std::mutex> lock(pService->statusLock_);
    // Set under the lock before a status handle exists; ReportStatusLocked skips the report while
    // the handle is null.
    pService->m_Status.dwCurrentState = SERVICE_START_PENDING;
  }
  hStatus = RegisterServiceCtrlHandler(pService->serviceName_.c_str(), Handler);
  if (hStatus == nullptr) {
    // Without a handle no status can be reported, so only an event records the failure.
    pService->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pService->statusLock_);
    pService->serviceStatus_ = hStatus;
  }
  // By the time Initialize returns, it has reported RUNNING or STOPPED.
  if (pService->Initialize()) {
    // Set before Run, whose loop would otherwise end at once; Handler clears it on a stop.
    pService->m_bIsRunning = TRUE;
    {
      std::lock_guard<std::mutex> lock(pService->statusLock_);
      // Initialize stored the last error after OnInit as the exit code; a service that started
      // ends with 0 instead.
      pService->m_Status.dwWin32ExitCode = 0;
      pService->m_Status.dwCheckPoint = 0;
      pService->m_Status.dwWaitHint = 0;
    }
    pService->Run();
  }
  // Reached after Run returns and after a failed start alike, so every path that got a handle ends
  // with a STOPPED report.
  pService->SetStatus(SERVICE_STOPPED);
  pService->DebugMsg("Leaving CNTService::ServiceMain()");
}

BOOL CNTService::Initialize() {
  DebugMsg("Entering CNTService::Initialize()");
  // Reported before OnInit, so the manager sees the start in progress while OnInit works.
  SetStatus(SERVICE_START_PENDING);
  BOOL bResult = OnInit();
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    // OnInit's last error becomes the exit code that the STOPPED report below carries on failure.
    m_Status.dwWin32ExitCode = GetLastError();
    m_Status.dwCheckPoint = 0;
    m_Status.dwWaitHint = 0;
  }
  if (!bResult) {
    LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
    SetStatus(SERVICE_STOPPED);
    return FALSE;
  }
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
  SetStatus(SERVICE_RUNNING);
  DebugMsg("Leaving CNTService::Initialize()");
  return TRUE;
}

void CNTService::SetStatus(DWORD dwState) {
  std::lock_guard<std::mutex> lock(statusLock_);
  // Traced under the lock, so the trace lines keep the order of the reports.
  DebugMsg("CNTService::SetStatus(%lu, %lu)", HandleNumber(serviceStatus_),
           static_cast<unsigned long>(dwState));
  m_Status.dwCurrentState = dwState;
  ReportStatusLocked();
}

void CNTService::ReportStatusLocked() {
  // Does nothing until ServiceMain has stored the handle.
  if (serviceStatus_ != nullptr) SetServiceStatus(serviceStatus_, &m_Status);
}

void CNTService::Handler(DWORD dwOpcode) {
  // Runs in the dispatcher's thread, not the service thread.
  CNTService* pService = instance_;
  pService->DebugMsg("CNTService::Handler(%lu)", static_cast<unsigned long>(dwOpcode));
  switch (dwOpcode) {
    case SERVICE_CONTROL_STOP:
      // STOP_PENDING goes out before OnStop runs; ServiceMain reports STOPPED once Run sees the
      // cleared flag.
      pService->SetStatus(SERVICE_STOP_PENDING);
      pService->OnStop();
      pService->m_bIsRunning = FALSE;
      pService->LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
      break;
    case SERVICE_CONTROL_PAUSE:
      pService->OnPause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      pService->OnContinue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      pService->OnInterrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      pService->OnShutdown();
      break;
    default:
      // Codes from 128 on go to OnUserControl and are bad only when it refuses them; any lower
      // code not listed above is always bad.
      if (dwOpcode >= SERVICE_CONTROL_USER) {
        if (!pService->OnUserControl(dwOpcode))
          pService->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
      } else {
        pService->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
      }
      break;
  }
  // Every control, interrogate included, ends with the current status reported under the lock.
  std::lock_guard<std::mutex> lock(pService->statusLock_);
  pService->DebugMsg("Updating status (%lu, %lu)", HandleNumber(pService->serviceStatus_),
                     static_cast<unsigned long>(pService->m_Status.dwCurrentState));
  pService->ReportStatusLocked();
}

// ---- Base behaviour of the virtual operations ---------------------------------------------------

void CNTService::Run() {
  DebugMsg("Entering CNTService::Run()");
  // Polls the flag every 5 s, so a stop can take up to 5 s to end Run.
  while (m_bIsRunning) {
    DebugMsg("Sleeping...");
    Sleep(5000);
  }
  DebugMsg("Leaving CNTService::Run()");
}

BOOL CNTService::OnInit() {
  DebugMsg("CNTService::OnInit()");
  return TRUE;
}

void CNTService::OnStop() { DebugMsg("CNTService::OnStop()"); }

void CNTService::OnInterrogate() { DebugMsg("CNTService::OnInterrogate()"); }

void CNTService::OnPause() { DebugMsg("CNTService::OnPause()"); }

void CNTService::OnContinue() { DebugMsg("CNTService::OnContinue()"); }

void CNTService::OnShutdown() { DebugMsg("CNTService::OnShutdown()"); }

BOOL CNTService::OnUserControl(DWORD dwOpcode) {
  DebugMsg("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(dwOpcode));
  // The base takes no user control, so each one logs EVMSG_BADREQUEST unless a subclass overrides
  // this.
  return FALSE;
}

// Without an override, "-start" never refuses because of another copy.
BOOL CNTService::IsOtherCopyRunning() { return FALSE; }

// ---- Service functions by name ------------------------------------------------------------------

namespace {

// Opens the manager with full access and the service by name, runs `action` on the service and
// closes both; FALSE when either does not open. The last error is the one that decided.
template <typename Action>
BOOL WithServiceByName(const char* szServiceName, Action action) {
  // Full access, since the actions below stop, start and delete the service.
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) return FALSE;
  BOOL bResult = FALSE;
  SC_HANDLE hService = OpenService(hSCM, szServiceName, SERVICE_ALL_ACCESS);
  if (hService != nullptr) {
    // The two keepers below carry the action's error past both closes.
    bResult = action(hService);
    LastErrorKeeper keep;
    CloseServiceHandle(hService);
  }
  LastErrorKeeper keep;
  CloseServiceHandle(hSCM);
  return bResult;
}

}  // namespace

BOOL IsServiceInstalledByName(const char* szServiceName) {
  return WithServiceByName(szServiceName, [](SC_HANDLE) { return TRUE; });
}

BOOL RemoveServiceByName(const char* szServiceName) {
  return WithServiceByName(szServiceName,
                           [](SC_HANDLE hService) { return DeleteService(hService); });
}

BOOL StopServiceByName(const char* szServiceName) {
  return WithServiceByName(szServiceName, [](SC_HANDLE hService) {
    SERVICE_STATUS status;
    // A service that is not running counts as stopped.
    return ControlService(hService, SERVICE_CONTROL_STOP, &status) ||
           GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
  });
}

BOOL StartServiceByName(const char* szServiceName) {
  return WithServiceByName(szServiceName, [](SC_HANDLE hService) {
    // A service that runs already counts as started.
    return ::StartService(hService, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
  });
}

BOOL QueryServiceStatusByName(const char* szServiceName, SERVICE_STATUS* pStatus) {
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  if (hSCM == nullptr) return FALSE;
  // A service that does not open is treated as stopped, not as a failed query.
  BOOL bResult = TRUE;
  SC_HANDLE hService = OpenService(hSCM, szServiceName, SERVICE_QUERY_STATUS);
  if (hService != nullptr) {
    bResult = QueryServiceStatus(hService, pStatus);
    CloseServiceHandle(hService);
  } else {
    // Neither a record nor a manager that runs it: nothing runs.
    *pStatus = SERVICE_STATUS{};
    pStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    pStatus->dwCurrentState = SERVICE_STOPPED;
  }
  CloseServiceHandle(hSCM);
  return bResult;
}

BOOL WaitForServiceStateByName(const char* szServiceName, bool (*isFinal)(DWORD dwState),
                               DWORD dwTimeoutMs, SERVICE_STATUS* pStatus) {
  constexpr DWORD kPollMs = 100;
  // The elapsed time is unsigned, so it stays right across a wrap of the tick count: from
  // 0xFFFFFF00 to 0x00000100 it is 0x200, which is 512 ms.
  const DWORD dwStart = GetTickCount();
  *pStatus = SERVICE_STATUS{};
  for (;;) {
    // A manager that does not answer once is asked again until the time is up.
    if (QueryServiceStatusByName(szServiceName, pStatus) && isFinal(pStatus->dwCurrentState))
      return TRUE;
    // The status is checked before the timeout on each pass, so a state reached just in time still
    // counts.
    if (GetTickCount() - dwStart >= dwTimeoutMs) return FALSE;
    Sleep(kPollMs);
  }
}
