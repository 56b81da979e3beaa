// CRealAudioService: the RealAudio streaming proxy, a TCP service (port 1090 by default) that
// makes one CRealAudioSession for each client connection. Clients that do not speak the proxy
// protocol follow the service's non-proxy settings.
//
// Serialized and registry forms: those of CTCPService.
#pragma once

#include "framework/tcp_service.h"

class CRealAudioService : public CTCPService {
  DECLARE_SERIAL(CRealAudioService)

 public:
  CRealAudioService();

  CSession* CreateSession(SOCKET handle) override;
  BOOL HandlesNonProxyRequests() override { return TRUE; }
};
