// CFTPService: the FTP proxy service. A TCP service with no settings of its own; its listener
// makes one CFTPSession for each accepted connection. What a USER without a host means is the
// service's NonProxyRequestAction, NonProxyRequestHost and NonProxyRequestPort.
#pragma once

#include "framework/tcp_service.h"

constexpr DWORD SERVICE_TYPE_FTP = 5;

class CFTPService : public CTCPService {
  DECLARE_SERIAL(CFTPService)

 public:
  CFTPService();

  CSession* CreateSession(SOCKET handle) override;
};
