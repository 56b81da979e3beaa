#include "admin/remote_control_service.h"

#include "access/group_member_database.h"
#include "access/user.h"
#include "admin/remote_control_session.h"
#include "engine/engine_interface.h"
#include "framework/service_manager.h"

IMPLEMENT_SERIAL(CRemoteControlService, CTCPService, 1)

namespace {
constexpr DWORD kRemoteControlPort = 808;
constexpr char kLoopbackAddress[] = "127.0.0.1";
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

BOOL CRemoteControlService::ApplyLoopbackRule() {
  if (AdministratorHasPassword()) return FALSE;
  ClearBindings();
  BindingOption = kBindSpecific;
  SpecificBinding = kLoopbackAddress;
  m_bLoopbackImposed = TRUE;
  return TRUE;
}

void CRemoteControlService::ValidateBindings() {
  if (!ApplyLoopbackRule() && BindingOption == kBindPerInterface && Bindings.IsEmpty()) {
    ClearBindings();
    BindingOption = kBindSpecific;
    SpecificBinding = kLoopbackAddress;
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
  if (!m_bLoopbackImposed || !AdministratorHasPassword()) return;
  m_bLoopbackImposed = FALSE;
  if (BindingOption != kBindSpecific || SpecificBinding != kLoopbackAddress) return;
  BindingOption = kBindAllInterfaces;
  SpecificBinding.clear();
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
