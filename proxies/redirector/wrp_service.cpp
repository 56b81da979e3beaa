/*
 * Sets up the redirector service with its fixed defaults: port 2080, a session time-out of 20 and
 * binding to a specific address. Each control connection gets a new CWRPSession that is handed the
 * current AcceptLogonName. The settings are saved and loaded as the TCP service's rows plus that
 * one row.
 */
#include "proxies/redirector/wrp_service.h"

#include "framework/service_settings.h"
#include "proxies/redirector/wrp_session.h"

IMPLEMENT_SERIAL(CWRPService, CTCPService, 1)

namespace {

const CSettingRow<CWRPService> kWRPSettings[] = {
    {"AcceptLogonName", &CWRPService::AcceptLogonName, 0},
};

}  // namespace

CWRPService::CWRPService() {
  Name = "Winsock Redirector service";
  Description = "Winsock Redirector service";
  PortNumber = 2080;
  ServiceTypeId = SERVICE_TYPE_WINSOCK_REDIRECTOR;
  SessionTimeout = 20;
  TimeOutSessions = TRUE;
  BindingOption = kBindSpecific;
}

CSession* CWRPService::CreateSession(SOCKET handle) {
  auto* pSession = new CWRPSession(handle);
  // The value is copied when the session is made, so a later change of the setting reaches only
  // sessions created after it.
  pSession->acceptLogonName_ = AcceptLogonName;
  return pSession;
}

void CWRPService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kWRPSettings);
}

void CWRPService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kWRPSettings);
}
