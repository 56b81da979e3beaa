// CTelnetService: the Telnet proxy service. A TCP service whose listener makes one
// CTelnetSession for each accepted connection, with the service's Prompt and EnableLogin.
//
// Registry form: that of CTCPService, then "Prompt" (default "Korvane>") and "EnableLogin"
// (default 1). Serialized form: that of CTCPService, then Prompt and EnableLogin.
#pragma once

#include <string>

#include "framework/tcp_service.h"

constexpr DWORD SERVICE_TYPE_TELNET = 4;

class CTelnetService : public CTCPService {
  DECLARE_SERIAL(CTelnetService)

 public:
  CTelnetService();

  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  CSession* CreateSession(SOCKET handle) override;
  // A destination is always what the user types: there are no non-proxy requests.
  BOOL HandlesNonProxyRequests() override { return FALSE; }

  std::string Prompt = "Korvane>";
  BOOL EnableLogin = TRUE;
};
