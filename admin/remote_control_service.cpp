#include "admin/remote_control_service.h"

#include "access/group_member_database.h"
#include "access/user.h"
#include "admin/remote_control_session.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/service_manager.h"

IMPLEMENT_SERIAL(CRemoteControlService, CTCPService, 1)

namespace {
constexpr DWORD kRemoteControlPort = 808;
constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr char kLoopbackRuleValue[] = "LoopbackRuleBinding";
}  // namespace

CRemoteControlService::CRemoteControlService() {
  Name = "Remote Control Service";
  Description = "Remote Control Service";
  PortNumber = kRemoteControlPort;
  ServiceTypeId = kServiceTypeRemoteControl;
}

BOOL CRemoteControlService::AdministratorHasPassword() {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  CUser* pAdministrator = accounts.FindUser("Administrator");
  return pAdministrator != nullptr && !pAdministrator->Password.empty();
}

void CRemoteControlService::TakeBuiltInDefaults() {
  for (CRight* pRight : {&AccessRight, &StartStopRight, &EditRight}) pRight->IncludeDefaultRights = 1;
  BindToLoopback();
  loopbackImposed_ = TRUE;
  TimeOutSessions = FALSE;
  Enabled = TRUE;
}

void CRemoteControlService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  if (loopbackImposed_ && HasLoopbackBinding())
    RegSetInt(keyPath.c_str(), kLoopbackRuleValue, 1);
  else
    RegRemoveValue(keyPath.c_str(), kLoopbackRuleValue);
}

void CRemoteControlService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  loopbackImposed_ = RegGetInt(keyPath.c_str(), kLoopbackRuleValue, 0) != 0;
}

void CRemoteControlService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsLoading() && !HasLoopbackBinding()) loopbackImposed_ = FALSE;
}

void CRemoteControlService::BindToLoopback() {
  ClearBindings();
  BindingOption = kBindSpecific;
  SpecificBinding = kLoopbackAddress;
}

BOOL CRemoteControlService::HasLoopbackBinding() const {
  return BindingOption == kBindSpecific && SpecificBinding == kLoopbackAddress;
}

BOOL CRemoteControlService::ApplyLoopbackRule() {
  if (AdministratorHasPassword()) return FALSE;
  // Tested before BindToLoopback, since afterwards every binding would look like loopback and an
  // owner's own loopback choice would be taken over by the engine.
  if (!HasLoopbackBinding()) loopbackImposed_ = TRUE;
  BindToLoopback();
  return TRUE;
}

void CRemoteControlService::ValidateBindings() {
  if (!ApplyLoopbackRule()) {
    // The Administrator may have been given a password while the engine was down.
    LiftLoopbackRule();
    // Per-interface binding with no interfaces would listen nowhere, so loopback is used instead,
    // without marking it as the engine's.
    if (BindingOption == kBindPerInterface && Bindings.IsEmpty()) BindToLoopback();
  }
  Enabled = TRUE;
  ReuseAddr = TRUE;
  CTCPService::ValidateBindings();
}

void CRemoteControlService::Start() {
  ApplyLoopbackRule();
  CTCPService::Start();
}

CSession* CRemoteControlService::CreateSession(SOCKET handle) {
  return new CRemoteControlSession(handle);
}

void CRemoteControlService::LiftLoopbackRule() {
  if (!loopbackImposed_ || !AdministratorHasPassword()) return;
  loopbackImposed_ = FALSE;
  if (!HasLoopbackBinding()) return;
  BindingOption = kBindAllInterfaces;
  SpecificBinding.clear();
  // Any run state other than stopped restarts the service so the new binding takes effect, and the
  // change is then saved.
  if (RunState != kServiceStopped) Restart();
  SaveUnderOwnKey();
}

void CRemoteControlService::LiftLoopbackRuleOfEngine() {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  auto* pService =
      dynamic_cast<CRemoteControlService*>(services.FindByType(kServiceTypeRemoteControl));
  if (pService != nullptr) pService->LiftLoopbackRule();
}
