// CScheduleEventAction: one step of a scheduled event. EventAction is the code of the table in
// schedule_event_action.cpp (0 "Do Nothing" to 15 "Purge history database"); EventData its
// argument (a service, dial-up profile, file or user name, or a command line); BOOLData its
// option (append for the export; for a command line "hidden", which means nothing here: no
// program the engine starts has a window).
//
// DoAction runs in the scheduler thread with the events' lock held; whatever it throws is
// caught and written to the scheduler's log ("Error:" lines), and the event goes on with its
// next action. An action that this engine cannot carry out (no dialer, no cache yet) writes
// that it cannot run; it never reports a success it did not have.
//
// Command lines run without a shell: split into arguments by the Windows quoting rules, the
// program searched in PATH, only standard input, output and error open (on /dev/null), reaped
// when it ends. Serialized form: EventAction (DWORD), EventData (text), BOOLData (DWORD).
#pragma once

#include <string>

#include "framework/serializable.h"
#include "platform/win_types.h"

class CScheduler;

enum ScheduleActionCode : DWORD {
  KV_ACTION_NOTHING = 0,
  KV_ACTION_SERVICE_STOP = 1,
  KV_ACTION_SERVICE_START = 2,
  KV_ACTION_SERVICE_STOPALL = 3,
  KV_ACTION_SERVICE_STARTALL = 4,
  KV_ACTION_DIALER_DIALPROFILE = 5,
  KV_ACTION_DIALER_HANGUPPROFILE = 6,
  KV_ACTION_LOGFILE_ROLLOVER = 7,
  KV_ACTION_AUDITFILES_ROLLOVER = 8,
  KV_ACTION_ACCOUNTS_EXPORT = 9,
  KV_ACTION_ACCOUNTS_RESET = 10,
  KV_ACTION_ACCOUNTS_RESETALL = 11,
  KV_ACTION_CACHE_PURGE = 12,
  KV_ACTION_SESSIONS_TERMINATEALL = 13,
  KV_ACTION_EXECUTE_COMMANDLINE = 14,
  KV_ACTION_HISTORY_PURGE = 15,
};

// An action's name and argument as the system presents them; nullptr past the table.
struct ScheduleActionInfo {
  DWORD code;
  const char* name;
  const char* argumentLabel;  // "" when the action takes none
  DWORD argumentKind;         // 0 none, 1 text, 2 service, 3 dial-up profile, 4 user name
};
const ScheduleActionInfo* FindScheduleAction(DWORD code);

class CScheduleEventAction : public CObject {
  DECLARE_SERIAL(CScheduleEventAction)

 public:
  CScheduleEventAction() = default;
  CScheduleEventAction(DWORD action, std::string data, BOOL option = FALSE)
      : EventAction(action), EventData(std::move(data)), BOOLData(option) {}

  // Performs the action for the scheduler whose event it is (which logs it); a code above 15
  // does nothing.
  void DoAction(CScheduler& scheduler);

  void Serialize(CArchive& ar) override;
  // DWORD "EventAction", string "EventData", DWORD "BOOLData" (defaults 0, empty, 0).
  virtual void SaveToRegistry(const std::string& keyPath);
  virtual void LoadFromRegistry(const std::string& keyPath);

  DWORD EventAction = 0;
  std::string EventData;
  BOOL BOOLData = FALSE;
};
