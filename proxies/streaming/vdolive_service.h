// CVDOLiveService: the VDOLive streaming proxy, a TCP service (port 7000 by default) that makes
// one CVDOLiveSession for each client connection. Clients that send no proxy request follow
// the service's non-proxy settings.
//
// Serialized and registry forms: those of CTCPService.
#pragma once

#include "framework/tcp_service.h"

class CVDOLiveService : public CTCPService {
  DECLARE_SERIAL(CVDOLiveService)

 public:
  CVDOLiveService();

  CSession* CreateSession(SOCKET handle) override;
  BOOL HandlesNonProxyRequests() override { return TRUE; }
};
