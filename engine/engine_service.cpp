#include "engine/engine_service.h"

#include "engine/korvane_engine.h"
#include "platform/kernel_objects.h"
#include "platform/thread_messages.h"
#include "res/message_table.h"

CEngineService::CEngineService() : CNTService("KorvaneEngine", "Pelmor Korvane Engine") {}

void CEngineService::Run() {
  try {
    HANDLE hMutex = CreateMutex(TRUE, "KorvaneEngineApp");
    DWORD dwError = GetLastError();
    if (dwError == ERROR_ALREADY_EXISTS || dwError == ERROR_ACCESS_DENIED) {
      LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT, "KorvaneEngine already running - terminating");
    } else {
      DisableDesktopInteraction();
      if (theEngine.Start()) {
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

void CEngineService::OnStop() {
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT,
           "Stop command received from Service Control Manager - stopping Engine");
  try {
    theEngine.Shutdown(FALSE);
  } catch (...) {
  }
}

void CEngineService::OnShutdown() {
  LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT, "System shutting down - stopping Engine");
  try {
    theEngine.Shutdown(FALSE);
  } catch (...) {
  }
}

BOOL CEngineService::OnUserControl(DWORD dwOpcode) { return FALSE; }
