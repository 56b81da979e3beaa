// CUDPMappingService: a UDP port mapping. It receives datagrams on one port and forwards them to
// the target its rules (Mappings, held by the relaying base) choose, with one CUDPMappingSession
// per client address and port; the target's answers go back from the service's own socket.
//
// Registry form: that of CTwoEndUDPService, then the rules under "<key>\Mappings" (see
// mappings.h).
// Serialized form: that of CService, then Mappings in place.
#pragma once

#include <string>

#include "framework/two_end_udp_service.h"

class CUDPMappingService : public CTwoEndUDPService {
  DECLARE_SERIAL(CUDPMappingService)

 public:
  CUDPMappingService();

  void Serialize(CArchive& ar) override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsMappingService() override { return TRUE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  CTwoEndUDPSession* CreateSession(CTwoEndUDPService* pService, SOCKET serviceSocket) override;
};
