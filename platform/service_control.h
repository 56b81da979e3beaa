// The service control manager: the Win32 service calls that the engine uses, over a small
// manager of our own.
//
// Service records live in the registry store under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>. Starting a service launches its
// program detached from the terminal, together with a manager process that owns the service's
// control channel, a Unix socket "run/<name>.scm" in the home. The program's dispatcher
// (StartServiceCtrlDispatcher) finds the channel through the environment the manager gives it,
// reports each state change over it and receives the controls; every other process asks the
// same manager for the status and sends it controls. A service whose program has exited counts
// as stopped. Service names compare without regard to case.
#pragma once

#include <string>

#include "platform/win_types.h"

struct ScHandleObject;
using SC_HANDLE = ScHandleObject*;
struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;

// Errors of this layer beyond the common ones.
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;

// Access rights. Handles remember them; a call that needs a right the handle lacks fails with
// ERROR_ACCESS_DENIED, as on Windows.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;
// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// ChangeServiceConfig: leave this setting as it is.
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;

// Control codes; 128-255 are the service's own.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// A service's configuration as its record holds it.
struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::string lpBinaryPathName;
  std::string lpDisplayName;
  std::string lpServiceStartName;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// ---- Callers of the manager ----------------------------------------------------------------
// Every call sets the last error on failure. Handles are closed with CloseServiceHandle.

// Opens the manager of this home. Only the local machine (NULL or "") and the default database
// are known; anything else fails with ERROR_INVALID_PARAMETER.
SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess);

// Writes the service's record. ERROR_SERVICE_EXISTS when one of that name exists,
// ERROR_INVALID_NAME for an empty name, one longer than 256 characters or one with a slash or
// backslash, ERROR_INVALID_PARAMETER for an empty image path or an unknown service type. The
// image path is the program's file itself, with no arguments. No account name means
// "LocalSystem". The load-order group, tag, dependencies and password are not kept.
SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* serviceStartName,
                        const char* password);

// Opens a service that has a record or that runs under a manager of this home without one (run
// in the foreground, or deleted while it runs): while it runs, such a service is installed and
// takes queries and controls like any other. ERROR_SERVICE_DOES_NOT_EXIST (1060) when there is
// neither.
SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);

// Removes the service's record at once; a running copy goes on running until it stops.
// ERROR_SERVICE_MARKED_FOR_DELETE when there is no record (any more). Calls that need the record
// (QueryServiceConfig, ChangeServiceConfig) fail the same way on a service without one.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// Launches the service's program under a new manager process and returns TRUE once the
// program's dispatcher has connected. ERROR_SERVICE_ALREADY_RUNNING (1056) when the service
// runs (with or without a record); ERROR_SERVICE_DISABLED for a disabled record; ERROR_FILE_NOT_FOUND or
// ERROR_ACCESS_DENIED when the program cannot be run; ERROR_SERVICE_REQUEST_TIMEOUT (1053) when
// it ended, or did not reach its dispatcher within 30 seconds. The program's ServiceMain gets
// the service name as its only argument. This call forks: make it before the process starts
// threads of its own where possible.
BOOL StartService(SC_HANDLE service, DWORD numArgs, const char** args);

// Sends a control and returns once the manager has handed it to the service's control handler,
// with the status as it stood then (a stop does not wait for the service to stop).
// ERROR_SERVICE_NOT_ACTIVE (1062) when the service is not running; ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// (1061) while it starts or stops; ERROR_INVALID_SERVICE_CONTROL (1052) for a control the service
// does not accept (stop, pause/continue and shutdown need their SERVICE_ACCEPT_ flag; interrogate
// and codes 128-255 always go through); ERROR_INVALID_PARAMETER for codes 6-127 and above 255.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The status last reported by the service; a service without a manager is SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config);

// Changes the given settings of the record; SERVICE_NO_CHANGE or NULL leaves one as it is.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* displayName);

// ---- The service's own process -------------------------------------------------------------

// Connects this process to the manager that started it and serves the service of the first
// table entry: ServiceMain runs in a new thread, the control handler in this thread. From then
// on SIGINT and SIGTERM to this process ask the manager for the stop control (the same one
// that a signal to the manager or a ControlService sends, and sent once); with the manager
// gone they hand the stop to the handler directly. Returns
// TRUE once the service has reported SERVICE_STOPPED (or its ServiceMain returned, or the
// process's status was lost). Started from a shell, with no manager, it fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063). Should the manager go away, the handler gets
// a stop control. If the process ends without reporting SERVICE_STOPPED (exit() from anywhere),
// SERVICE_STOPPED is reported on its way out.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the control handler of the service the dispatcher serves (a process of its own
// serves one service, so the name is not checked). NULL with ERROR_INVALID_PARAMETER outside a
// dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName,
                                                 LPHANDLER_FUNCTION handler);

// Reports the service's status to its manager. ERROR_INVALID_HANDLE for an unknown handle.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- The manager in the foreground ---------------------------------------------------------

// Runs the manager in this process with the program as its child (its standard output and
// error are this process's; it runs in a process group of its own, so a terminal's Ctrl-C
// reaches only the manager). While it runs, the service is this home's, record or not: the
// callers above open, query and control it. SIGINT and SIGTERM to this process or to the
// program send the stop control; a second one to this process after the stop was sent kills the
// program. Returns once the service has stopped: 0 when it reported
// SERVICE_STOPPED with exit code 0, 1 otherwise (also when it cannot start; the reason is
// written to standard error).
int RunServiceInForeground(const std::string& serviceName, const std::string& imagePath);

// Texts of the service states ("STOPPED", "RUNNING", ...), "UNKNOWN" for others.
const char* ServiceStateName(DWORD state);
