// The general NT-service wrapper: one service object per process that installs and removes the
// service, executes the standard command-line switches, writes event-log entries from the
// program's message table, reports the service's state and turns control requests into
// virtual calls.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/event_log.h"
#include "platform/service_control.h"

class CNTService {
 public:
  // Stores the service name (key of the service, of its handler and of its event source) and
  // the display name (used in every text the switches print).
  CNTService(const char* szServiceName, const char* szDisplayName);

  // Virtual operations, in their slot order.
  virtual ~CNTService();
  // The service's work; returns when the service is to end.
  virtual void Run();
  virtual BOOL OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual BOOL OnUserControl(DWORD dwOpcode);
  // TRUE when another copy of the service's program runs in this home under some other name,
  // so that a start would end at once; "-start" then says so instead of starting. The base
  // knows of none.
  virtual BOOL IsOtherCopyRunning();

  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // FALSE when there is no switch; otherwise executes the switch in argv[1] and returns TRUE
  // whatever happened. GetSwitchExitCode then tells how it went.
  BOOL ParseStandardArgs(int argc, char* argv[]);
  // TRUE when the command line may create the configuration store: the service itself (no
  // switch) and "-i" write it. Every other switch only looks where nothing is installed (a home
  // without a store has no service record, and a service that runs has made its store), so it
  // opens the store only when it exists.
  static BOOL SwitchMayCreateStore(int argc, char* argv[]);
  // The program's exit status after a switch: 0 when it did what it was asked (a query, a
  // start of a service that runs already, a stop of one that does not run), 1 when it failed
  // (not installed, installed already, failed to install, start, stop or remove, or did not
  // start or stop in time), 2 for a switch that is none.
  int GetSwitchExitCode() const;
  // How long "-stop" and "-clean" wait for the service to stop, and "-start" for it to run.
  static constexpr DWORD kStopTimeoutMs = 30000;
  static constexpr DWORD kStartTimeoutMs = 30000;
  BOOL IsInstalled();
  BOOL Install();
  BOOL Uninstall();
  // Writes an event with as many insertion strings as there are non-NULL texts, from the first.
  void LogEvent(WORD wType, DWORD dwID, const char* pszS1 = nullptr, const char* pszS2 = nullptr,
                const char* pszS3 = nullptr);
  // Hands the process to the service dispatcher until the service has stopped; returns the
  // dispatcher's result (FALSE at once outside the service control manager).
  BOOL StartService();
  void SetStatus(DWORD dwState);
  BOOL Initialize();

  // A trace line "[<service>](<thread>): <text>\n" of at most 1024 bytes. The format must be a
  // literal of the code: texts from outside go in as arguments.
  void DebugMsg(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

  static void ServiceMain(DWORD dwArgc, char** lpszArgv);
  static void Handler(DWORD dwOpcode);

  SERVICE_STATUS m_Status;
  // Written by the control handler in the main thread, polled by the service thread.
  std::atomic<BOOL> m_bIsRunning{FALSE};

 private:
  std::string serviceName_;
  std::string displayName_;
  SERVICE_STATUS_HANDLE serviceStatus_ = nullptr;
  HEVENTSOURCE eventSource_ = nullptr;
  // The one service object of the process, for the entry points that the dispatcher calls.
  static CNTService* instance_;

  enum class SwitchOutcome { Done = 0, Failed = 1, BadSwitch = 2 };
  struct SwitchEntry {
    const char* name;
    SwitchOutcome (CNTService::*run)();
    bool mayCreateStore;
  };
  // The switch that `arg` names, compared without regard to case; nullptr for none.
  static const SwitchEntry* FindSwitch(const char* arg);
  // The switches; each prints its texts and says how it went.
  SwitchOutcome ShowVersion();
  SwitchOutcome InstallSwitch();
  SwitchOutcome UninstallSwitch();
  SwitchOutcome StartSwitch();
  SwitchOutcome StopSwitch();
  SwitchOutcome CleanSwitch();
  // TRUE when the service is installed; otherwise prints "%s is not installed\n".
  BOOL IsInstalledOrSayNot();
  // After a stop that was not sent: TRUE when it was refused because the service is stopping.
  BOOL IsStopping();
  // Waits until the service has stopped after its stop control was sent (or found it stopping
  // already); FALSE after kStopTimeoutMs.
  BOOL WaitUntilStopped();
  // Waits until a service just started runs; FALSE, with what went wrong printed, when it
  // stopped instead, is stopping, or was still starting after kStartTimeoutMs.
  BOOL WaitUntilRunning();

  // Reports m_Status to the manager; the caller holds statusLock_.
  void ReportStatusLocked();

  SwitchOutcome switchOutcome_ = SwitchOutcome::Done;

  // The status record is set by the service thread and by the handler in the main thread.
  std::mutex statusLock_;
  std::mutex eventLock_;
};

// Service functions by name: each opens the manager with full access and the service by name,
// and closes what it opened.
BOOL IsServiceInstalledByName(const char* szServiceName);
// TRUE when the service was deleted.
BOOL RemoveServiceByName(const char* szServiceName);
// Sends the stop control without waiting for the stop; TRUE when it was accepted or the service
// was not running.
BOOL StopServiceByName(const char* szServiceName);
// TRUE when the service started or was running already.
BOOL StartServiceByName(const char* szServiceName);
// The service's status now; SERVICE_STOPPED when the service does not open (no record and not
// running). FALSE when its manager did not answer.
BOOL QueryServiceStatusByName(const char* szServiceName, SERVICE_STATUS* pStatus);
// Polls the service's status until `isFinal` holds for its state or `dwTimeoutMs` have passed;
// TRUE when it held, with the last status read in *pStatus either way.
BOOL WaitForServiceStateByName(const char* szServiceName, bool (*isFinal)(DWORD dwState),
                               DWORD dwTimeoutMs, SERVICE_STATUS* pStatus);
