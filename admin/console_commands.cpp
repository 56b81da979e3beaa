/*
 * Carries out remote console commands, each found by its code in one table row. A row gives the
 * command's description, the step that runs it, and whether it is relayed. RunConsoleCommand runs
 * the step. FinishConsoleCommand then sets the session's description from the row, relays the
 * request to registered consoles, and shuts the engine down when asked; for code 35 it reports the
 * service's run state instead. Most uploads arrive as whole frames and are decoded into a scratch
 * object first, so a payload that does not read throws before the live object changes. Account
 * steps change accounts only under the account database's lock and keep a stored password when the
 * upload's is empty.
 */
#include "admin/console_commands.h"

#include <map>
#include <memory>

#include "access/group.h"
#include "access/group_member_database.h"
#include "access/location.h"
#include "access/location_array.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/console_frame.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/kvrcp_message.h"
#include "admin/remote_control_service.h"
#include "admin/remote_control_session.h"
#include "admin/scheduler.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/secret_compare.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/lockable_array.h"
#include "framework/lockable_string_map.h"
#include "framework/machine.h"
#include "framework/machine_map.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "proxies/cache/www_cache.h"

namespace {

// Registry subkeys the save steps write under when auto-save is on. Each user is saved in its own
// subkey below kUserDatabaseKey (see UserKey).
constexpr char kUserDatabaseKey[] = "UserDatabase";
constexpr char kServicesKey[] = "Services";
constexpr char kSchedulerKey[] = "Scheduler";
constexpr char kHistoryKey[] = "HistoryDB";
constexpr char kCacheKey[] = "Cache";

using Session = CRemoteControlSession;
using Request = CKVRCPMessage;

// --- Uploads ---------------------------------------------------------------------------------

// One upload frame, whole; a short one fails the command.
std::vector<BYTE> Upload(Session& session) {
  // A false return from ReceivePayload becomes a command failure, so no step ever works on a
  // partial frame.
  std::vector<BYTE> payload;
  if (!session.ReceivePayload(payload)) throw CConsoleCommandFailure("the upload did not come whole");
  return payload;
}

// Loads the payload into the object; throws when it does not read as one of its class.
void Decode(const std::vector<BYTE>& payload, CObject& object) {
  // Some load errors are kept by the object instead of thrown. A non-empty KeptLoadError is turned
  // into a failure here, so both kinds stop the command.
  LoadPlainPayload(payload, object);
  if (!KeptLoadError(object).empty()) throw CConsoleCommandFailure("the upload does not read");
}

// Decodes the payload into a scratch object of the class of `like`; throws when it fails.
void CheckInScratch(const std::vector<BYTE>& payload, CObject& like) {
  // The scratch is made from the live object's runtime class, so a derived object is checked as
  // its own class rather than its static type. The unique_ptr frees the scratch whether Decode
  // throws or not.
  std::unique_ptr<CObject> pScratch(like.GetRuntimeClass()->CreateObject());
  if (pScratch == nullptr) throw CConsoleCommandFailure("no scratch object");
  Decode(payload, *pScratch);
}

// The locations swallow a failed load (they are then empty), so their upload is checked as the
// plain array of locations it is.
void CheckLocationsInScratch(const std::vector<BYTE>& payload) {
  // Each element the load created is deleted by hand, on both the throwing and the normal path, so
  // the check leaks nothing whether or not it fails.
  CLockableArray scratch(RUNTIME_CLASS(CLocation));
  try {
    LoadPlainPayload(payload, scratch);
  } catch (...) {
    for (CObject* pObject : scratch) delete pObject;
    throw;
  }
  for (CObject* pObject : scratch) delete pObject;
}

// The live object takes an upload that has read whole in a scratch object first.
void LoadInPlace(const std::vector<BYTE>& payload, CObject& live) {
  // A payload that fails in scratch throws here, before the live object is touched. Only a payload
  // that read whole is decoded a second time into the live object.
  CheckInScratch(payload, live);
  Decode(payload, live);
}

// Each save step reads this when it finishes, so the setting in force at that moment decides
// whether the change reaches the registry.
BOOL AutoSave() { return ConsoleEngine().IsAutoSaveEnabled(); }

// Example: the name alice gives UserDatabase\alice, the subkey that ModifyAccount and
// ChangePassword save to.
std::string UserKey(const std::string& name) { return std::string(kUserDatabaseKey) + "\\" + name; }

// --- Descriptions ----------------------------------------------------------------------------

std::string DescribeStartStop(const Request& r) {
  // Any Text2 other than "0" or "1" gives an empty description, and StartOrStopService then does
  // nothing either.
  if (r.Text2 == "0") return FormatString("Stop service %s", r.Text1.c_str());
  if (r.Text2 == "1") return FormatString("Start service %s", r.Text1.c_str());
  return "";
}

std::string DescribeDial(const Request& r) {
  if (r.Text2 == "0") return FormatString("Hang up %s", r.Text1.c_str());
  if (r.Text2 == "1") return FormatString("Dial %s", r.Text1.c_str());
  return "";
}

// Text1 is the machine and Text2 the session id, the same fields EndSession reads.
std::string DescribeEndSession(const Request& r) {
  return FormatString("Terminate session %s on %s", r.Text2.c_str(), r.Text1.c_str());
}

// --- System and configuration ----------------------------------------------------------------

void SendSystemInfo(Session& s, const Request&) { s.SendObject(ConsoleEngine().SystemInfo()); }

void CommitConfiguration(Session&, const Request&) {
  // A false return from the engine becomes a command failure, so the console learns that nothing
  // was saved.
  if (!ConsoleEngine().SaveConfiguration()) throw CConsoleCommandFailure("the configuration was not saved");
}

void ReloadConfiguration(Session&, const Request&) {
  if (!ConsoleEngine().ReloadConfiguration()) throw CConsoleCommandFailure("the configuration did not load");
}

// --- Accounts --------------------------------------------------------------------------------

void SendAccounts(Session& s, const Request&) {
  std::vector<BYTE> payload;
  {
    // The database is serialized under its lock but sent after the lock is released, so a slow
    // console does not hold up other users of the accounts.
    CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
    payload = StorePlainPayload(Engine().Accounts());
  }
  s.SendPayload(payload);
}

void AccountsChanged() { CRemoteControlService::LiftLoopbackRuleOfEngine(); }

void UploadAccounts(Session& s, const Request&) {
  // The scratch check comes first, so a payload that does not read throws before the live database
  // or its remembered passwords are touched.
  const std::vector<BYTE> payload = Upload(s);
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CheckInScratch(payload, accounts);
  {
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    // Passwords are remembered by account name before the load because an upload may carry empty
    // ones. After the load, a user whose password came in empty and whose name existed before gets
    // its old password back. A user new in this upload keeps an empty password.
    std::map<std::string, std::string> passwords;
    for (auto& [name, pObject] : accounts) {
      if (auto* pUser = dynamic_cast<CUser*>(pObject)) passwords[name] = pUser->Password;
    }
    Decode(payload, accounts);
    for (auto& [name, pObject] : accounts) {
      auto* pUser = dynamic_cast<CUser*>(pObject);
      auto known = passwords.find(name);
      if (pUser != nullptr && pUser->Password.empty() && known != passwords.end())
        pUser->Password = known->second;
    }
    // The load replaces the user objects, so audit files are opened again for the new set. This
    // happens while the lock is still held, as the rules for audit files require.
    accounts.OpenAuditFiles();
    if (AutoSave()) accounts.SaveToRegistry(kUserDatabaseKey);
  }
  // Runs only after the lock is released.
  AccountsChanged();
}

// 22 and 25: a new account under its own name, saved at once.
template <class Account>
void AddAccount(Session& s, const Request&) {
  // The upload is decoded into a fresh object outside the lock, so a bad payload throws before the
  // database is touched.
  const std::vector<BYTE> payload = Upload(s);
  auto pAccount = std::make_unique<Account>();
  Decode(payload, *pAccount);
  CGroupMemberDatabase& accounts = Engine().Accounts();
  {
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    if constexpr (std::is_same_v<Account, CUser>) {
      // Adding a user under a name that already exists, with an empty password, takes over the
      // existing user's password.
      CUser* pOld = accounts.FindUser(pAccount->Name);
      if (pOld != nullptr && pAccount->Password.empty()) pAccount->Password = pOld->Password;
    }
    // The raw pointer is kept because release happens only after Add accepts the object. If Add
    // refuses, the throw lets the unique_ptr free the account; if Add accepts, the database owns
    // it.
    [[maybe_unused]] Account* pAdded = pAccount.get();
    if (!accounts.Add(pAccount.get())) throw CConsoleCommandFailure("the account was refused");
    pAccount.release();
    // The audit file is opened on the object the database now owns.
    if constexpr (std::is_same_v<Account, CUser>) pAdded->OpenAuditFile();
  }
  AccountsChanged();
}

// 24 and 27: the account Text1 takes the upload and keeps its name; saved at once. An unknown
// name reads the upload and drops it.
template <class Account>
void ModifyAccount(Session& s, const Request& r) {
  const std::vector<BYTE> payload = Upload(s);
  // Decoding into a scratch account consumes the frame in every case and throws on a bad payload
  // before the lock is taken.
  Account scratch;
  Decode(payload, scratch);
  CGroupMemberDatabase& accounts = Engine().Accounts();
  {
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    // A name that belongs to the other kind of account (a group for 24, a user for 27) also yields
    // nullptr, and the upload is dropped.
    auto* pAccount = dynamic_cast<Account*>(accounts.Lookup(r.Text1));
    if (pAccount == nullptr) return;
    if constexpr (std::is_same_v<Account, CUser>) {
      // The password is copied before the live load, so an upload with an empty password keeps the
      // stored one.
      const std::string password = pAccount->Password;
      Decode(payload, *pAccount);
      if (pAccount->Password.empty()) pAccount->Password = password;
      pAccount->OpenAuditFile();
    } else {
      Decode(payload, *pAccount);
    }
    // The name is set back to Text1, so an upload cannot rename the account, and the save goes to
    // that name's own subkey.
    pAccount->Name = r.Text1;
    pAccount->SaveToRegistry(UserKey(r.Text1));
  }
  AccountsChanged();
}

void DeleteUser(Session&, const Request& r) { ConsoleEngine().DeleteUser(r.Text1); }
void DeleteGroup(Session&, const Request& r) { ConsoleEngine().DeleteGroup(r.Text1); }

// 120: the console's own password (the rights test matched the name and the old password).
void ChangePassword(Session& s, const Request& r) {
  // Text1 is the account, Text2 the old password and Text3 the new one.
  CGroupMemberDatabase& accounts = Engine().Accounts();
  {
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    CUser* pUser = accounts.FindUser(r.Text1);
    if (pUser == nullptr) return;
    // The checks run in order: first the refusal flag, then the old password. Either failure posts
    // a message box and returns without changing or saving anything, and without the
    // AccountsChanged call.
    if (pUser->UserCannotChangePassword) {
      s.PostMessage(kReplyMessageBox, "Password change denied",
                    "You do not have permission to\nchange your password", "");
      return;
    }
    if (!SecretsEqual(r.Text2, pUser->Password)) {
      s.PostMessage(kReplyMessageBox, "Invalid Password",
                    "You have specified an invalid old password", "");
      return;
    }
    pUser->Password = r.Text3;
    // A change made while the flag is set satisfies it. The console is told it is logged in, and
    // the flag is cleared before the save, so it is stored cleared.
    if (pUser->UserMustChangePassword) {
      s.PostMessage(kReplyLoggedIn, "", "", "");
      pUser->UserMustChangePassword = FALSE;
    }
    pUser->SaveToRegistry(UserKey(r.Text1));
  }
  AccountsChanged();
}

// --- Services --------------------------------------------------------------------------------

void SendServices(Session& s, const Request&) {
  std::vector<BYTE> interfaces;
  {
    // Each collection is serialized under its own lock, one after the other, and the two locks are
    // never held together. Both payloads are sent after the locks are released, interfaces first.
    CLockGuard<CLockableMap> guard(Engine().Interfaces());
    interfaces = StorePlainPayload(Engine().Interfaces());
  }
  std::vector<BYTE> services;
  {
    CLockGuard<CServiceManager> guard(Engine().Services());
    services = StorePlainPayload(Engine().Services());
  }
  s.SendPayload(interfaces);
  s.SendPayload(services);
}

// The whole service list: every built-in service must stay in it, under its name.
void UploadServices(Session& s, const Request&) {
  // Every built-in service in the live list must appear in the upload under the same name and with
  // the same runtime class, or the whole upload fails before the live list changes. Example: if
  // the upload renames a built-in service, FindByName returns nullptr for the old name and the
  // upload is refused.
  const std::vector<BYTE> payload = Upload(s);
  CServiceManager& services = Engine().Services();
  CServiceManager scratch;
  // Decoding into a scratch manager checks the payload and gives the names to compare against. The
  // lock is taken only afterwards.
  Decode(payload, scratch);
  CLockGuard<CServiceManager> guard(services);
  for (auto& [name, pObject] : services) {
    CService* pKept = scratch.FindByName(name);
    if (static_cast<CService*>(pObject)->IsSystemService() &&
        (pKept == nullptr || pKept->GetRuntimeClass() != pObject->GetRuntimeClass()))
      throw CConsoleCommandFailure("a built-in service cannot be removed");
  }
  // The load happens under the same lock as the check, so the list cannot change between the check
  // and the load.
  Decode(payload, services);
  if (AutoSave()) services.SaveToRegistry(kServicesKey);
}

void AddService(Session& s, const Request&) {
  // The object comes in as whatever class the console sent. dynamic_cast turns away anything that
  // is not a CService, and the unique_ptr then frees it.
  std::unique_ptr<CObject> pObject(s.ReceiveUnknownObject(RUNTIME_CLASS(CService)));
  auto* pService = dynamic_cast<CService*>(pObject.get());
  if (pService == nullptr) throw CConsoleCommandFailure("no service came");
  const std::string name = pService->GetName();
  if (!IsValidServiceName(name)) throw CConsoleCommandFailure("the service has no usable name");
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pSameName = services.FindByName(name);
  // A built-in service stays the one of its type.
  if ((pSameName != nullptr && pSameName->IsSystemService()) ||
      (pService->IsSystemService() && services.FindByType(pService->ServiceTypeId) != nullptr))
    throw CConsoleCommandFailure("a built-in service cannot be added or replaced");
  // Release comes only after every check, so a refused service is still freed by the unique_ptr.
  // Whatever Add returns is handed to DestroyService, and only then does the new service open its
  // log and launch.
  pObject.release();
  DestroyService(services.Add(pService));
  pService->OpenLogFile();
  pService->Launch();
  // The settings are saved under the key for the name read from the uploaded object.
  if (AutoSave()) pService->SaveSettings(ServiceKeyPath(name));
}

void DeleteService(Session&, const Request& r) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(r.Text1);
  // An unknown name or a built-in service is left alone, and no error is raised.
  if (pService == nullptr || pService->IsSystemService()) return;
  // The service is removed from the list before it is destroyed, all under the lock. Its registry
  // tree is deleted only when auto-save is on.
  services.Remove(r.Text1);
  DestroyService(pService);
  if (AutoSave()) RegDeleteTree(ServiceKeyPath(r.Text1).c_str());
}

void ModifyService(Session& s, const Request& r) {
  const std::vector<BYTE> payload = Upload(s);
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(r.Text1);
  if (pService == nullptr) return;  // the frame has been read all the same
  // The payload is checked in a scratch of the service's runtime class, so a bad payload fails
  // before the live service changes.
  LoadInPlace(payload, *pService);
  // The name is set back to Text1 so an upload cannot move the service away from its key.
  pService->SetName(r.Text1);
  pService->OpenLogFile();
  // The log file is reopened before the restart and the configuration entry, so both are written
  // through the reopened log.
  if (pService->RestartRequired) pService->Restart();
  pService->Log(kServiceLogConfiguration, "%s", "");
  if (AutoSave()) pService->SaveSettings(ServiceKeyPath(r.Text1));
}

void StartOrStopService(Session&, const Request& r) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(r.Text1);
  if (pService == nullptr) return;
  // Any Text2 other than "0" or "1" does nothing. FinishStartOrStop later reports whether the
  // request took.
  if (r.Text2 == "0") pService->Stop();
  if (r.Text2 == "1") pService->Start();
}

// --- The dialer ------------------------------------------------------------------------------

// 60: the dialer, with the phonebook read again first.
void SendDialer(Session& s, const Request&) {
  CDialer& dialer = ConsoleEngine().Dialer();
  dialer.RefreshPhonebookEntries();
  s.SendPayload(StorePlainPayload(dialer));
}

// 61 and 62: the dialer loads the upload in place (a profile it leaves out is hung up when the
// engine dialled it, and dropped); an empty password keeps the profile's own.
void UploadDialer(Session& s, const Request&) {
  const std::vector<BYTE> payload = Upload(s);
  CDialer& dialer = ConsoleEngine().Dialer();
  CheckInScratch(payload, dialer);
  {
    // The profiles lock is held across remembering, loading and restoring, so no profile is added
    // or removed between those steps. Each profile is also locked on its own while its password is
    // restored. Passwords are remembered from GetAccount() and matched back by profile name.
    std::lock_guard<std::recursive_mutex> guard(dialer.ProfilesLock());
    std::map<std::string, std::string> passwords;
    for (const ProfilePtr& profile : dialer.GetProfiles())
      passwords[profile->Name] = profile->GetAccount().password;
    Decode(payload, dialer);
    for (const ProfilePtr& profile : dialer.GetProfiles()) {
      CLockGuard<CDialerProfile> profileGuard(*profile);
      auto known = passwords.find(profile->Name);
      if (profile->Password.empty() && known != passwords.end()) profile->Password = known->second;
    }
  }
  // The log is reopened after the profiles lock is released, once the new settings are in place.
  dialer.OpenLog();
  if (AutoSave()) dialer.SaveToRegistry(kDialerKey);
}

// 63: Text2 "1" dials the profile Text1, "0" hangs it up, in a worker of the dialer thread.
void DialOrHangUp(Session&, const Request& r) {
  // Any other Text2 does nothing, and so does an unknown profile. The request is only posted, so
  // the step returns before the dial or hang-up finishes.
  if (r.Text2 != "0" && r.Text2 != "1") return;
  CDialer& dialer = ConsoleEngine().Dialer();
  if (dialer.FindProfile(r.Text1) == nullptr) return;
  dialer.PostDialRequest(r.Text1, r.Text2 == "1");
}

// --- Rights, locations and assumptions -------------------------------------------------------

void SendRights(Session& s, const Request&) {
  // One frame is sent per right type, in type order. Each right is serialized under its own lock
  // and sent after the lock is released. UploadRights reads the frames in the same order.
  for (int type = 0; type < kRightTypeCount; ++type) {
    CRight& right = Engine().GlobalRight(type);
    std::vector<BYTE> payload;
    {
      CLockGuard<CRight> guard(right);
      payload = StorePlainPayload(right);
    }
    s.SendPayload(payload);
  }
}

void UploadRights(Session& s, const Request&) {
  std::vector<std::vector<BYTE>> payloads;
  // All frames are read before any check, so the stream stays in step even when a check throws.
  // Every frame is checked in scratch before any right is loaded, so a bad third frame leaves all
  // rights unchanged.
  for (int type = 0; type < kRightTypeCount; ++type) payloads.push_back(Upload(s));
  for (int type = 0; type < kRightTypeCount; ++type)
    CheckInScratch(payloads[type], Engine().GlobalRight(type));
  for (int type = 0; type < kRightTypeCount; ++type) Decode(payloads[type], Engine().GlobalRight(type));
  if (AutoSave()) ConsoleEngine().SaveGlobalRights();
}

void SendAssumptions(Session& s, const Request&) {
  std::vector<BYTE> locations;
  {
    CLockGuard<CLocationArray> guard(ConsoleEngine().Locations());
    locations = StorePlainPayload(ConsoleEngine().Locations());
  }
  std::vector<BYTE> assumptions;
  {
    CLockGuard<CLockableStringMap> guard(ConsoleEngine().DHCPAssumptions());
    assumptions = StorePlainPayload(ConsoleEngine().DHCPAssumptions());
  }
  s.SendPayload(locations);
  s.SendPayload(assumptions);
}

void UploadAssumptions(Session& s, const Request&) {
  // Both frames are read, then both checked, then both loaded, so either failed check leaves
  // locations and assumptions unchanged. Locations use their own check because their own load
  // swallows errors.
  const std::vector<BYTE> locations = Upload(s);
  const std::vector<BYTE> assumptions = Upload(s);
  CheckLocationsInScratch(locations);
  CheckInScratch(assumptions, ConsoleEngine().DHCPAssumptions());
  Decode(locations, ConsoleEngine().Locations());
  Decode(assumptions, ConsoleEngine().DHCPAssumptions());
  if (AutoSave()) ConsoleEngine().SaveLocationsAndAssumptions();
}

// --- Activity --------------------------------------------------------------------------------

void ListActivity(Session& s, const Request&) {
  // The machine map lock is held for the whole walk. Each machine's user name and login state are
  // copied under that machine's own lock. Each machine gets one message with code 71, then one
  // with code 74 for each of its sessions, carrying the session id in decimal.
  CMachineMap& machines = Engine().Machines();
  CLockGuard<CMachineMap> guard(machines);
  for (auto& [address, pObject] : machines) {
    auto* pMachine = static_cast<CMachine*>(pObject);
    std::string user;
    DWORD state = 0;
    {
      CLockGuard<CMachine> machineGuard(*pMachine);
      user = pMachine->m_UserName;
      state = pMachine->m_LoginState;
    }
    s.PostMessage(71, pMachine->m_Address, user, FormatString("%u", state));
    pMachine->ForEachSession([&](CSession& session) {
      s.PostMessage(74, pMachine->m_Address, FormatString("%u", session.m_SessionId),
                    session.GetDescription());
    });
  }
}

void EndMachine(Session&, const Request& r) { ConsoleEngine().RemoveMachine(r.Text1); }

void EndSession(Session&, const Request& r) {
  // A Text2 that is not a plain decimal id is ignored.
  DWORD id = 0;
  if (!ParseDecimalId(r.Text2, id)) return;
  // The pin is taken under the map lock. The session is ended through the pin after that lock is
  // released, so EndSession does not run under the map lock.
  std::unique_ptr<CMachinePin> pPin;
  {
    CLockGuard<CMachineMap> guard(Engine().Machines());
    CMachine* pMachine = Engine().Machines().Lookup(r.Text1);
    if (pMachine == nullptr) return;
    pPin = std::make_unique<CMachinePin>(pMachine);
  }
  pPin->get()->EndSession(id, kSessionEndIdle);
}

// All five registration codes run this same step.
void Register(Session& s, const Request&) { ConsoleEngine().RegisterAdminSession(&s); }

void SendToMachine(Session& s, const Request& r) {
  // Text1 names the machine and Text2 is the text. The sending console's address and user name go
  // with it under code 91.
  ConsoleEngine().NotifyAdminSessionsOnMachine(r.Text1, 91, s.m_ClientAddress, s.m_UserName, r.Text2);
}

void SendEmptyToMachine(Session& s, const Request& r) {
  ConsoleEngine().NotifyAdminSessionsOnMachine(r.Text1, 101, s.m_ClientAddress, s.m_UserName, "");
}

// --- Scheduler and history database ----------------------------------------------------------

void SendScheduler(Session& s, const Request&) { s.SendObject(ConsoleEngine().Scheduler()); }

void UploadScheduler(Session& s, const Request&) {
  const std::vector<BYTE> payload = Upload(s);
  CScheduler& scheduler = ConsoleEngine().Scheduler();
  // The configuration entry is logged only after a successful load, because a failed load throws
  // first.
  LoadInPlace(payload, scheduler);
  scheduler.Log(kSchedulerLogConfig, "%s", "");
  if (AutoSave()) scheduler.SaveToRegistry(kSchedulerKey);
}

// 152: the event runs on the scheduler's thread, so that its actions may end this console too.
void ForceEvent(Session&, const Request& r) {
  if (!ConsoleEngine().Scheduler().ForceEvent(r.Text1))
    throw CConsoleCommandFailure("the scheduler is not running");
}

void SendHistorySettings(Session& s, const Request&) { s.SendObject(ConsoleEngine().History()); }

void UploadHistorySettings(Session& s, const Request&) {
  const std::vector<BYTE> payload = Upload(s);
  LoadInPlace(payload, ConsoleEngine().History());
  if (AutoSave()) ConsoleEngine().History().SaveSettings(kHistoryKey);
}

// --- Consumer options ------------------------------------------------------------------------

void SendConsumerOptions(Session& s, const Request&) { s.SendObject(ConsoleEngine().ConsumerOptions()); }

void UploadConsumerOptions(Session& s, const Request&) {
  const std::vector<BYTE> payload = Upload(s);
  LoadInPlace(payload, ConsoleEngine().ConsumerOptions());
  // The options are applied right after they load, before the save, so they take effect whether
  // auto-save is on or not.
  ConsoleEngine().ApplyConsumerOptions();
  if (AutoSave()) ConsoleEngine().SaveConsumerOptions();
}

// --- The WWW cache ---------------------------------------------------------------------------

void SendCacheSettings(Session& s, const Request&) { s.SendObject(Engine().Cache()); }

void UploadCacheSettings(Session& s, const Request&) {
  const std::vector<BYTE> payload = Upload(s);
  LoadInPlace(payload, Engine().Cache());
  if (AutoSave()) Engine().Cache().SaveToRegistry(kCacheKey);
}

// The passes run on a worker of their own: the console's answer does not wait for them.
void PurgeCache(Session&, const Request&) { Engine().Cache().StartPurge(); }
void RemoveCacheEntry(Session&, const Request& r) { Engine().Cache().RemoveURL(r.Text1); }
void RebuildCacheIndex(Session&, const Request&) { Engine().Cache().StartRebuildIndex(); }

// --- The table -------------------------------------------------------------------------------

using Step = void (*)(Session&, const Request&);
using Describer = std::string (*)(const Request&);

// A row of the command table. FindCommand matches on code alone, so if a code appears twice only
// its first row is ever used.
struct ConsoleCommand {
  WORD code;
  const char* description;  // "%s" is Text1; nullptr where `describe` gives it
  // When set, it takes the place of description. It is used where the text depends on Text2.
  Describer describe;
  Step run;                 // nullptr: nothing to carry out
  bool relayed;             // the request goes to every registered console afterwards
};

// A row with a null step (11 and 140) still gets its description, and the shutdown for 140 happens
// in FinishConsoleCommand. Codes 41 and 42, and 61 and 62, share a step. Code 100 has neither a
// description nor a describer, so its description is empty.
constexpr ConsoleCommand kCommands[] = {
    {10, "Retrieve System Info", nullptr, SendSystemInfo, false},
    {11, "Set System Info", nullptr, nullptr, false},
    {12, "Commit configuration to disk", nullptr, CommitConfiguration, false},
    {13, "Reload configuration from disk", nullptr, ReloadConfiguration, false},
    {20, "Retrieve user database", nullptr, SendAccounts, false},
    {21, "Upload user database", nullptr, UploadAccounts, false},
    {22, "Add user %s", nullptr, AddAccount<CUser>, true},
    {23, "Delete user %s", nullptr, DeleteUser, true},
    {24, "Modify user %s", nullptr, ModifyAccount<CUser>, true},
    {25, "Add group %s", nullptr, AddAccount<CGroup>, true},
    {26, "Delete group %s", nullptr, DeleteGroup, true},
    {27, "Modify group %s", nullptr, ModifyAccount<CGroup>, true},
    {30, "Retrieve service configurations", nullptr, SendServices, false},
    {31, "Upload service configurations", nullptr, UploadServices, false},
    {32, "Add service %s", nullptr, AddService, true},
    {33, "Delete service %s", nullptr, DeleteService, true},
    {34, "Modify service %s", nullptr, ModifyService, true},
    {35, nullptr, DescribeStartStop, StartOrStopService, false},
    {40, "Retrieve system policies", nullptr, SendRights, false},
    {41, "Upload system policies", nullptr, UploadRights, true},
    {42, "Modify system policies", nullptr, UploadRights, true},
    {50, "Retrieve Assumptions", nullptr, SendAssumptions, false},
    {51, "Modify Assumptions", nullptr, UploadAssumptions, true},
    {60, "Retrieve dialer settings", nullptr, SendDialer, false},
    {61, "Upload dialer settings", nullptr, UploadDialer, true},
    {62, "Modify dialer settings", nullptr, UploadDialer, true},
    {63, nullptr, DescribeDial, DialOrHangUp, false},
    {70, "Retrieve activity information", nullptr, ListActivity, false},
    {73, "Terminate all activity on %s", nullptr, EndMachine, false},
    {76, nullptr, DescribeEndSession, EndSession, false},
    {80, "Register for everything", nullptr, Register, false},
    {81, "Register for alerts", nullptr, Register, false},
    {82, "Register for messages", nullptr, Register, false},
    {83, "Register for activity updates", nullptr, Register, false},
    {84, "Register for dialler updates", nullptr, Register, false},
    {91, "Send message to %s", nullptr, SendToMachine, false},
    {100, nullptr, nullptr, SendEmptyToMachine, false},
    {120, "Change password", nullptr, ChangePassword, false},
    {130, "Retrieve cache settings", nullptr, SendCacheSettings, false},
    {131, "Update cache settings", nullptr, UploadCacheSettings, true},
    {132, "Purge cache", nullptr, PurgeCache, false},
    {133, "Remove cache entry %s", nullptr, RemoveCacheEntry, false},
    {134, "Rebuild cache index file", nullptr, RebuildCacheIndex, false},
    {140, "Shutdown", nullptr, nullptr, false},
    {150, "Get scheduler settings", nullptr, SendScheduler, false},
    {151, "Update scheduler settings", nullptr, UploadScheduler, true},
    {152, "Run schedule event id %s", nullptr, ForceEvent, false},
    {160, "Get history database settings", nullptr, SendHistorySettings, false},
    {161, "Update history database settings", nullptr, UploadHistorySettings, false},
    {170, "Get consumer version advanced options", nullptr, SendConsumerOptions, false},
    {171, "Update consumer version advanced options", nullptr, UploadConsumerOptions, false},
};

// A linear scan. An unknown code gives nullptr, which every caller treats as nothing to run,
// describe or relay.
const ConsoleCommand* FindCommand(WORD code) {
  for (const ConsoleCommand& command : kCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

// Both constants are 35: the start/stop request and the notification sent after it share the code.
constexpr WORD kStartStopService = 35;
constexpr WORD kServiceStateNotification = 35;

// After 35: the description tells whether the start or stop took, and the consoles hear the
// service's run state.
void FinishStartOrStop(Session& s, const Request& r) {
  // The run state is read under the services lock, which is released before the description is set
  // and the notification is sent. An unknown service returns with no description set and nothing
  // broadcast.
  DWORD state = 0;
  {
    CServiceManager& services = Engine().Services();
    CLockGuard<CServiceManager> guard(services);
    CService* pService = services.FindByName(r.Text1);
    if (pService == nullptr) return;
    state = pService->RunState;
  }
  const char* name = r.Text1.c_str();
  // The description says Failed when the state read afterwards is not the one asked for. Example:
  // Text2 "1" with a RunState other than kServiceStarted gives "... Start service X - Failed".
  if (r.Text2 == "0") {
    s.SetDescription(state == kServiceStopped
                         ? FormatString("Korvane Login: Stop service %s", name)
                         : FormatString("Korvane Login: Stop service %s - Failed", name));
  } else if (r.Text2 == "1") {
    s.SetDescription(state == kServiceStarted
                         ? FormatString("Korvane Login: Start service %s", name)
                         : FormatString("Korvane Login: Start service %s - Failed", name));
  }
  // The state goes to every admin session as a signed decimal in the second text, for any Text2.
  Engine().NotifyAdminSessions(kServiceStateNotification, r.Text1,
                               FormatString("%i", static_cast<int>(state)), "");
}

}  // namespace

// Accepts only 1 to 10 ASCII digits, with no sign or spaces, for a value up to 0xFFFFFFFF. Ten
// digits can reach 9999999999, which is why the wide accumulator and the range check are needed.
// Example: "4294967295" passes, while "4294967296" and "" fail. On failure id is left unchanged.
bool ParseDecimalId(const std::string& text, DWORD& id) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  id = static_cast<DWORD>(value);
  return true;
}

// The describer takes the place of description. Text1 is the only argument to the format. An
// unknown code, or a row with neither a describer nor a description, gives an empty string.
std::string DescribeConsoleCommand(const CKVRCPMessage& request) {
  const ConsoleCommand* pCommand = FindCommand(request.Code);
  if (pCommand == nullptr) return "";
  if (pCommand->describe != nullptr) return pCommand->describe(request);
  if (pCommand->description == nullptr) return "";
  return FormatString(pCommand->description, request.Text1.c_str());
}

// Unknown codes and rows without a step do nothing and raise no error. Failures the step throws
// pass to the caller.
void RunConsoleCommand(CRemoteControlSession& session, const CKVRCPMessage& request) {
  const ConsoleCommand* pCommand = FindCommand(request.Code);
  if (pCommand != nullptr && pCommand->run != nullptr) pCommand->run(session, request);
}

// Code 35 is handled alone and returns early: it gets its own description and skips both relay and
// shutdown. Every other code, even an unknown one, gets the prefix plus its description. It is
// then relayed if its row says so, and the engine is shut down last for kCommandShutdown, after
// the description and relay are done.
void FinishConsoleCommand(CRemoteControlSession& session, const CKVRCPMessage& request) {
  const ConsoleCommand* pCommand = FindCommand(request.Code);
  if (request.Code == kStartStopService) {
    FinishStartOrStop(session, request);
    return;
  }
  session.SetDescription("Korvane Login: " + DescribeConsoleCommand(request));
  if (pCommand != nullptr && pCommand->relayed) ConsoleEngine().BroadcastAdminMessage(request);
  if (request.Code == kCommandShutdown) ConsoleEngine().ShutdownEngine();
}
