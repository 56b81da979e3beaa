/*
 * Carries out one scheduled action. DoAction uses the action's code as an index into a table of
 * step functions and runs that step inside a try block, so that anything it throws becomes an
 * "Error:" line in the scheduler's log and never reaches the event. A second table, reached
 * through FindScheduleAction, gives each code its display name and argument label. The steps reach
 * their targets through Engine() or ConsoleEngine(), and they hold a target's lock while they walk
 * or change it. Serialize and the registry methods keep the three fields EventAction, EventData
 * and BOOLData.
 */
#include "admin/schedule_event_action.h"

#include <cstdio>
#include <memory>

#include "access/group_member_database.h"
#include "access/user.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/remote_control_service.h"
#include "admin/scheduler.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/machine_map.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "proxies/cache/www_cache.h"
#include "platform/child_process.h"
#include "platform/file_system.h"

IMPLEMENT_SERIAL(CScheduleEventAction, CObject, 1)

namespace {

// The rows must stay in code order, because FindScheduleAction uses the code as the index and
// never reads the code field; a row out of place would give a code another action's name.
constexpr ScheduleActionInfo kActions[] = {
    {KV_ACTION_NOTHING, "Do Nothing", "", 0},
    {KV_ACTION_SERVICE_STOP, "Stop Service", "Service", 2},
    {KV_ACTION_SERVICE_START, "Start Service", "Service", 2},
    {KV_ACTION_SERVICE_STOPALL, "Stop all services", "", 0},
    {KV_ACTION_SERVICE_STARTALL, "Start all services", "", 0},
    {KV_ACTION_DIALER_DIALPROFILE, "Dial profile", "Profile", 3},
    {KV_ACTION_DIALER_HANGUPPROFILE, "Hang up profile", "Profile", 3},
    {KV_ACTION_LOGFILE_ROLLOVER, "Roll over logfiles", "", 0},
    {KV_ACTION_AUDITFILES_ROLLOVER, "Roll over Audit files", "", 0},
    {KV_ACTION_ACCOUNTS_EXPORT, "Export user accounts", "To file", 1},
    {KV_ACTION_ACCOUNTS_RESET, "Reset user account", "User", 4},
    {KV_ACTION_ACCOUNTS_RESETALL, "Reset all user accounts", "", 0},
    {KV_ACTION_CACHE_PURGE, "Purge Cache", "", 0},
    {KV_ACTION_SESSIONS_TERMINATEALL, "Terminate all sessions", "", 0},
    {KV_ACTION_EXECUTE_COMMANDLINE, "Execute commandline", "Commandline", 1},
    {KV_ACTION_HISTORY_PURGE, "Purge history database", "", 0},
};

using Action = CScheduleEventAction;

void LogError(CScheduler& scheduler, const std::string& text) {
  scheduler.Log(kSchedulerLogError, "%s", text.c_str());
}

// An action this engine could not carry out: said in the log, never taken for done.
void LogCannotRun(const Action& a, CScheduler& scheduler, const char* why) {
  // EventAction must be a code in kActions, because the looked-up row is dereferenced without a
  // check.
  scheduler.Log(kSchedulerLogEvents, "Action \"%s\" %s cannot run: %s",
                FindScheduleAction(a.EventAction)->name, a.EventData.c_str(), why);
}

// The service is looked up by EventData under the services' lock; an unknown name does nothing and
// logs nothing. Any code other than the stop code starts the service.
void StopOrStartService(const Action& a, CScheduler&) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(a.EventData);
  if (pService == nullptr) return;
  if (a.EventAction == KV_ACTION_SERVICE_STOP)
    pService->Stop();
  else
    pService->Start();
}

void StopAllServices(const Action&, CScheduler&) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  // Each map value is cast to CService, so every entry in the services map is taken to be one.
  for (auto& [name, pObject] : services) {
    // The consoles keep their service, so that a console can start the others again.
    if (dynamic_cast<CRemoteControlService*>(pObject) == nullptr)
      static_cast<CService*>(pObject)->Stop();
  }
}

void StartAllServices(const Action&, CScheduler&) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  // Unlike StopAllServices, this starts every entry, the consoles included.
  for (auto& [name, pObject] : services) static_cast<CService*>(pObject)->Start();
}

void DialOrHangUp(const Action& a, CScheduler& scheduler) {
  const BOOL dial = a.EventAction == KV_ACTION_DIALER_DIALPROFILE;
  // The dialer is only handed a request to queue; a refusal is logged as "cannot run" rather than
  // thrown, so DoAction writes no Error line for it.
  if (!ConsoleEngine().Dialer().PostDialRequest(a.EventData, dial))
    LogCannotRun(a, scheduler, "the dialer did not take the request");
}

void RollOverLogs(const Action&, CScheduler& scheduler) {
  // The services' log files are reopened first and then the scheduler's own, through OpenLog.
  Engine().Services().OpenLogFiles();
  scheduler.OpenLog();
}

void RollOverAuditFiles(const Action&, CScheduler&) {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  accounts.OpenAuditFiles();
}

// A currency amount as decimal text: "12.5", "-3.5", "7" (the fraction without its zeros).
std::string AmountText(const COleCurrency& amount) {
  // m_cur is the currency value scaled by 10000, so 12.5 is held as 125000.
  const LONGLONG value = amount.m_cur;
  // The magnitude is taken as -(value + 1) + 1 so that the most negative LONGLONG does not
  // overflow when negated. Example: -35000 gives 35000, so the whole part is "3" and the text
  // becomes "-3".
  const ULONGLONG magnitude =
      value < 0 ? static_cast<ULONGLONG>(-(value + 1)) + 1 : static_cast<ULONGLONG>(value);
  std::string text = std::to_string(magnitude / 10000);
  if (value < 0) text.insert(text.begin(), '-');
  // Adding 10000 pads the fraction to four digits before the leading 1 is cut off: 5000 gives
  // "15000", then "5000", which trims to "5"; 50 gives "0050", which trims to "005".
  std::string fraction = std::to_string(magnitude % 10000 + 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

void ExportAccounts(const Action& a, CScheduler& scheduler) {
  std::unique_ptr<FILE, FileCloser> file(
      OpenFile(a.EventData, a.BOOLData ? FileOpening::kAppend : FileOpening::kWrite));
  // The row for this code has no failure text, so this ends up in the log as "Caught exception in
  // CScheduleEventAction::DoAction 9".
  if (file == nullptr) throw std::runtime_error("the export file cannot be opened");
  // The stamp is taken once, so every row of one export carries the same time.
  const std::string stamp = scheduler.Now().Format("%c");
  std::fseek(file.get(), 0, SEEK_END);
  // After the seek to the end, a position of 0 means the file is empty. The header is therefore
  // written on each truncating export, but when appending only into an empty file.
  if (!a.BOOLData || std::ftell(file.get()) == 0)
    std::fputs("Timestamp\tUsername\tReal Name\tClient Send (b)\tClient Recv (b)\tServer Send (b)\t"
               "Server Recv (b)\tTime (s)\tOpening\tClosing\r\n",
               file.get());
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  for (auto& [name, pObject] : accounts) {
    auto* pUser = dynamic_cast<CUser*>(pObject);
    // Map entries that are not CUser objects are left out of the export.
    if (pUser == nullptr) continue;
    std::fprintf(file.get(), "%s\t%s\t%s\t%u\t%u\t%u\t%u\t%u\t%s\t%s\r\n", stamp.c_str(),
                 name.c_str(), pUser->RealName.c_str(), pUser->ClientSendTraffic,
                 pUser->ClientRecvTraffic, pUser->NonClientSendTraffic,
                 pUser->NonClientRecvTraffic, pUser->TimeOnLine,
                 AmountText(pUser->OpeningBalance).c_str(),
                 AmountText(pUser->ClosingBalance).c_str());
  }
  // A failed flush is reported by throwing; FileCloser closes the file on both paths.
  if (std::fflush(file.get()) != 0) throw std::runtime_error("the export file was not written");
}

// A new accounting period: the counters at 0, the closing balance carried over as opening.
void ResetUser(const std::string& name, CUser& user) {
  user.ClientSendTraffic = 0;
  user.ClientRecvTraffic = 0;
  user.NonClientSendTraffic = 0;
  user.NonClientRecvTraffic = 0;
  user.TimeOnLine = 0;
  user.OpeningBalance = user.ClosingBalance;
  user.RecomputeClosingBalance();
  user.SaveStats("UserDatabase\\" + name);
}

void ResetAccount(const Action& a, CScheduler&) {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  // An unknown user name does nothing and logs nothing.
  CUser* pUser = accounts.FindUser(a.EventData);
  if (pUser != nullptr) ResetUser(a.EventData, *pUser);
}

void ResetAllAccounts(const Action&, CScheduler&) {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  for (auto& [name, pObject] : accounts) {
    if (auto* pUser = dynamic_cast<CUser*>(pObject)) ResetUser(name, *pUser);
  }
}

void PurgeCache(const Action&, CScheduler&) { Engine().Cache().StartPurge(); }

void TerminateAllSessions(const Action&, CScheduler&) {
  Engine().Machines().DeleteAllMachines();
}

void ExecuteCommandLine(const Action& a, CScheduler& scheduler) {
  // BOOLData is not read here. A start failure is logged directly as an Error line and is not
  // thrown.
  const std::vector<std::string> argv = SplitCommandLine(a.EventData);
  if (StartDetachedProcess(argv) < 0)
    LogError(scheduler, "Command line not started: " + a.EventData);
}

void PurgeHistory(const Action&, CScheduler&) { ConsoleEngine().History().PurgeOld(); }

using Step = void (*)(const Action&, CScheduler&);

// One row of the dispatch table: the step that performs the code, and the log text used when that
// step throws.
struct ActionRow {
  DWORD code;
  Step step;
  const char* failure;  // what the log says when the step throws; nullptr: the general text
};

// These rows are in code order too, because DoAction uses EventAction as the index. A null step,
// as for code 0, means nothing is done.
constexpr ActionRow kSteps[] = {
    {KV_ACTION_NOTHING, nullptr, nullptr},
    {KV_ACTION_SERVICE_STOP, StopOrStartService, nullptr},
    {KV_ACTION_SERVICE_START, StopOrStartService, nullptr},
    {KV_ACTION_SERVICE_STOPALL, StopAllServices, "KV_ACTION_SERVICE_STOPALL"},
    {KV_ACTION_SERVICE_STARTALL, StartAllServices, "KV_ACTION_SERVICE_STARTALL"},
    {KV_ACTION_DIALER_DIALPROFILE, DialOrHangUp, "KV_ACTION_DIALER_DIALPROFILE"},
    {KV_ACTION_DIALER_HANGUPPROFILE, DialOrHangUp, "KV_ACTION_DIALER_HANGUPPROFILE"},
    {KV_ACTION_LOGFILE_ROLLOVER, RollOverLogs, "KV_ACTION_LOGFILE_ROLLOVER"},
    {KV_ACTION_AUDITFILES_ROLLOVER, RollOverAuditFiles, "KV_ACTION_AUDITFILES_ROLLOVER"},
    {KV_ACTION_ACCOUNTS_EXPORT, ExportAccounts, nullptr},
    {KV_ACTION_ACCOUNTS_RESET, ResetAccount, "KV_ACTION_ACCOUNTS_RESET"},
    {KV_ACTION_ACCOUNTS_RESETALL, ResetAllAccounts, "KV_ACTION_ACCOUNTS_RESETALL"},
    {KV_ACTION_CACHE_PURGE, PurgeCache, nullptr},
    {KV_ACTION_SESSIONS_TERMINATEALL, TerminateAllSessions, nullptr},
    {KV_ACTION_EXECUTE_COMMANDLINE, ExecuteCommandLine, nullptr},
    {KV_ACTION_HISTORY_PURGE, PurgeHistory, nullptr},
};

}  // namespace

const ScheduleActionInfo* FindScheduleAction(DWORD code) {
  // Only codes 0 through 15 have a row; any higher code gives nullptr.
  return code < std::size(kActions) ? &kActions[code] : nullptr;
}

void CScheduleEventAction::DoAction(CScheduler& scheduler) {
  // A code past the table, or one whose step is null, returns without running anything and without
  // logging.
  if (EventAction >= std::size(kSteps) || kSteps[EventAction].step == nullptr) return;
  const ActionRow& row = kSteps[EventAction];
  try {
    row.step(*this, scheduler);
  } catch (...) {
    std::string text;
    // Example: code 12 failing logs "Caught exception in CScheduleEventAction::DoAction 12", while
    // code 10 logs "Caught exception in DoAction KV_ACTION_ACCOUNTS_RESET" followed by a space and
    // the user name.
    if (row.failure == nullptr) {
      text = "Caught exception in CScheduleEventAction::DoAction " + std::to_string(EventAction);
    } else {
      text = std::string("Caught exception in DoAction ") + row.failure;
      if (EventAction == KV_ACTION_ACCOUNTS_RESET) text += " " + EventData;
    }
    LogError(scheduler, text);
  }
}

void CScheduleEventAction::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // BOOLData goes out as a DWORD, matching the DWORD that the loading branch reads back.
    ar << EventAction << EventData << static_cast<DWORD>(BOOLData);
  } else {
    DWORD option = 0;
    ar >> EventAction >> EventData >> option;
    // Any nonzero stored value loads as TRUE.
    BOOLData = option != 0;
  }
}

void CScheduleEventAction::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetInt(key, "EventAction", EventAction);
  RegSetString(key, "EventData", EventData.c_str());
  RegSetInt(key, "BOOLData", BOOLData ? 1 : 0);
}

void CScheduleEventAction::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // A missing value gives code 0, "Do Nothing", and an empty argument.
  EventAction = RegGetInt(key, "EventAction", 0);
  EventData = RegGetString(key, "EventData", "");
  BOOLData = RegGetInt(key, "BOOLData", 0) != 0;
}
