// CWRPService: the Winsock redirector service (TCP 2080), a built-in service that the service
// manager creates when missing and a console may not delete. Its listener makes one CWRPSession
// per control connection of a client-side redirector.
//
// Settings: those of every TCP service, and "AcceptLogonName" (DWORD, default 0): whether the
// logon name a client reports in its client information logs the machine in as the user of that
// name without a password. Off, every client proves its user by password or digest. The value
// is only in the registry; the console's serialized form is exactly a TCP service's.
#pragma once

#include "framework/tcp_service.h"

constexpr DWORD SERVICE_TYPE_WINSOCK_REDIRECTOR = 15;

class CWRPService : public CTCPService {
  DECLARE_SERIAL(CWRPService)

 public:
  CWRPService();

  BOOL IsSystemService() override { return TRUE; }
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  CSession* CreateSession(SOCKET handle) override;
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;

  BOOL AcceptLogonName = FALSE;
};
