// The program's entry: cleans up an older beta service, makes the home the current directory,
// executes a command-line switch or, without one, hands the process to the service control
// manager.
#include <cstdio>
#include <string>

#include "engine/engine_service.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/socket_startup.h"
#include "res/message_table.h"

namespace {
const char kBetaServiceName[] = "Pelmor Korvane Engine";
}  // namespace

int main(int argc, char* argv[]) {
  // The configuration store lives in the home, whatever directory the program was started in.
  // A switch that only looks makes no store where there is none.
  const std::string szStore = GetHomeFolder() + "/registry.db";
  if (CNTService::SwitchMayCreateStore(argc, argv))
    RegistryOpenStore(szStore);
  else
    RegistryOpenExistingStore(szStore);
  CEngineService service;
  try {
    // An older beta service of the same product is stopped and removed.
    if (IsServiceInstalledByName(kBetaServiceName)) {
      if (!StopServiceByName(kBetaServiceName)) {
        std::printf("Could not stop previous beta version\n");
        service.LogEvent(EVENTLOG_WARNING_TYPE, EVMSG_TEXT, "Could not stop previous beta version");
      } else {
        service.LogEvent(EVENTLOG_WARNING_TYPE, EVMSG_TEXT, "Stopped previous beta version");
        if (RemoveServiceByName(kBetaServiceName)) {
          std::printf("Removed previous beta version\n");
          service.LogEvent(EVENTLOG_WARNING_TYPE, EVMSG_TEXT, "Removed previous beta version");
        } else {
          std::printf("Could not remove previous beta version\n");
          service.LogEvent(EVENTLOG_WARNING_TYPE, EVMSG_TEXT,
                           "Could not remove previous beta version");
        }
      }
    }

    // Every relative folder of the configuration is relative to the home.
    const std::string szHome = GetHomeFolder();
    if (!szHome.empty() && !SetCurrentDirectory(szHome)) {
      std::printf("Could not change to Korvane home directory (%s)\n", szHome.c_str());
      const std::string text = "Could not change to Korvane home directory (" + szHome +
                               ") - some folders may end up in strange places";
      service.LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT, text.c_str());
    }

    if (service.ParseStandardArgs(argc, argv)) return service.GetSwitchExitCode();

    service.LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_TEXT, "Starting Engine");
    if (!WSAStartupPlatform()) {
      service.LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT,
                       "Could not initialise socket subsystem - terminating");
      return static_cast<int>(service.m_Status.dwWin32ExitCode);
    }

    // The process belongs to the service control manager until the service has stopped.
    service.StartService();
  } catch (...) {
    service.LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_TEXT, "Caught exception in Main()");
    return 0;
  }
  return static_cast<int>(service.m_Status.dwWin32ExitCode);
}
