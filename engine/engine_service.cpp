/*
 * Runs the engine as an NT service. Run creates a named mutex so that only one copy goes on, turns
 * off desktop interaction for the next start, starts the engine and checks m_bIsRunning once a
 * second until it turns false, then releases the mutex. OnStop and OnShutdown both go through
 * StopEngine, which shares startLock_ with StartEngine: a stop that comes before the start makes
 * the start refuse, and a stop that comes after it shuts the engine down. IsOtherCopyRunning only
 * checks whether a mutex of that name can be opened.
 */
#include "engine/engine_service.h"

#include "platform/kernel_objects.h"
#include "platform/thread_messages.h"
#include "res/message_table.h"

namespace {
const char kSingleInstanceMutex[] = "KorvaneEngineApp";
}  // namespace

CEngineService::CEngineService(CKorvaneEngine& engine)
    : CNTService("KorvaneEngine", "Pelmor Korvane Engine"), m_Engine(engine) {}

void CEngineService::Run() {
  try {
    HANDLE hMutex = CreateMutex(TRUE, kSingleInstanceMutex);
    DWORD dwError = GetLastError();
    // Access denied also means the named mutex already exists, but under a security context this
    // process may not open.
    if (dwError == ERROR_ALREADY_EXISTS || dwError == ERROR_ACCESS_DENIED) {
      LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT, "KorvaneEngine already running - terminating");
    } else {
      DisableDesktopInteraction();
      // When StartEngine returns FALSE, either because a stop came first or because the engine
      // failed to start, the wait is skipped and the mutex is released at once.
      if (StartEngine()) {
        while (m_bIsRunning) Sleep(1000);
      }
    }
    if (hMutex != nullptr) {
      ReleaseMutex(hMutex);
      CloseHandle(hMutex);
    }
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT, "Engine stopped");
  } catch (...) {
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT, "Caught unknown exception in Run");
  }
}

void CEngineService::DisableDesktopInteraction() {
  SC_HANDLE hSCM = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) return;
  SC_HANDLE hService = OpenService(hSCM, "KorvaneEngine", SERVICE_ALL_ACCESS);
  if (hService != nullptr) {
    QUERY_SERVICE_CONFIG config;
    // Only a service with SERVICE_INTERACTIVE_PROCESS set is changed, and the message is logged
    // only when that change succeeds.
    if (QueryServiceConfig(hService, &config) &&
        (config.dwServiceType & SERVICE_INTERACTIVE_PROCESS) != 0 &&
        ChangeServiceConfig(hService, SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE,
                            SERVICE_NO_CHANGE, nullptr, nullptr)) {
      LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT,
               "Service was set to interact with desktop - disabled - will take effect on next "
               "start");
    }
    CloseServiceHandle(hService);
  }
  CloseServiceHandle(hSCM);
}

BOOL CEngineService::OnInit() { return TRUE; }

BOOL CEngineService::StartEngine() {
  std::lock_guard<std::mutex> lock(startLock_);
  if (stopRequested_) return FALSE;
  engineStarted_ = true;
  // The lock is still held while Start runs, so a StopEngine that arrives now waits until Start
  // returns before it decides.
  return m_Engine.Start();
}

void CEngineService::StopEngine() {
  {
    std::lock_guard<std::mutex> lock(startLock_);
    stopRequested_ = true;
    if (!engineStarted_) return;
  }
  // The lock is released first, so the shutdown does not run under startLock_.
  try {
    m_Engine.Shutdown(FALSE);
  } catch (...) {
  }
}

void CEngineService::OnStop() {
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT,
           "Stop command received from Service Control Manager - stopping Engine");
  StopEngine();
}

void CEngineService::OnShutdown() {
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT, "System shutting down - stopping Engine");
  StopEngine();
}

// No user control code is handled.
BOOL CEngineService::OnUserControl(DWORD dwOpcode) { return FALSE; }

BOOL CEngineService::IsOtherCopyRunning() {
  HANDLE hMutex = OpenMutex(kSingleInstanceMutex);
  if (hMutex == nullptr) return FALSE;
  CloseHandle(hMutex);
  return TRUE;
}
