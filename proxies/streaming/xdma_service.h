// CXDMAService: the XDMA streaming proxy, a two-ended UDP service (UDP 8000 by default) that
// gives each client address and port a CXDMASession, which relays that client's datagrams to
// the server its first datagram names and the server's datagrams back from this service's own
// port. Idle sessions end after SessionTimeout (20) seconds.
//
// Serialized form: that of CUDPService; registry form: that of CTwoEndUDPService.
#pragma once

#include "framework/two_end_udp_service.h"

class CXDMAService : public CTwoEndUDPService {
  DECLARE_SERIAL(CXDMAService)

 public:
  CXDMAService();

  CTwoEndUDPSession* CreateSession(CTwoEndUDPService* pService, SOCKET serviceSocket) override;
};
