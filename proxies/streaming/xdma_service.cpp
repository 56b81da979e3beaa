/*
 * Gives the XDMA service its name, default UDP port 8000 and 20-second timeout, and makes a
 * CXDMASession on the arriving service socket for each new client.
 */
#include "proxies/streaming/xdma_service.h"

#include "framework/service_manager.h"
#include "proxies/streaming/xdma_session.h"

IMPLEMENT_SERIAL(CXDMAService, CTwoEndUDPService, 1)

CXDMAService::CXDMAService() {
  Name = "XDMA Proxy service";
  Description = "XDMA Proxy service";
  PortNumber = 8000;
  ServiceTypeId = kServiceTypeXDMA;
  SessionTimeout = 20;
}

CTwoEndUDPSession* CXDMAService::CreateSession(CTwoEndUDPService* pService, SOCKET serviceSocket) {
  return new CXDMASession(pService, serviceSocket);
}
