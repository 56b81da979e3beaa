/*
 * Configures the Telnet proxy's prompt and login switch. It stores them after the TCP service's
 * own data, both in the archive and in the settings, and hands them to each new CTelnetSession.
 */
#include "proxies/telnet/telnet_service.h"

#include "framework/archive.h"
#include "framework/service_settings.h"
#include "proxies/telnet/telnet_session.h"

IMPLEMENT_SERIAL(CTelnetService, CTCPService, 1)

namespace {

const CSettingRow<CTelnetService> kTelnetSettings[] = {
    {"Prompt", &CTelnetService::Prompt, 0, "Korvane>"},
    {"EnableLogin", &CTelnetService::EnableLogin, 1},
};

}  // namespace

CTelnetService::CTelnetService() {
  Name = "Telnet Proxy server";
  Description = "Telnet Proxy server";
  PortNumber = 23;
  ServiceTypeId = SERVICE_TYPE_TELNET;
}

void CTelnetService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    // EnableLogin travels as a DWORD; loading reads Prompt and then that DWORD in the same order.
    ar << Prompt << static_cast<DWORD>(EnableLogin);
  } else {
    DWORD enableLogin = 0;
    ar >> Prompt >> enableLogin;
    EnableLogin = static_cast<BOOL>(enableLogin);
  }
}

void CTelnetService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kTelnetSettings);
}

void CTelnetService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kTelnetSettings);
}

CSession* CTelnetService::CreateSession(SOCKET handle) {
  // The session keeps its own copy of the prompt, so later changes reach only new sessions.
  return new CTelnetSession(handle, Prompt, EnableLogin);
}
