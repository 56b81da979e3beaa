/*
 * Registers the VDOLive proxy as a TCP service and hands each accepted connection to a new VDOLive
 * session.
 */
#include "proxies/streaming/vdolive_service.h"

#include "framework/service_manager.h"
#include "proxies/streaming/vdolive_session.h"

IMPLEMENT_SERIAL(CVDOLiveService, CTCPService, 1)

CVDOLiveService::CVDOLiveService() {
  Name = "VDOLive Proxy server";
  Description = "VDOLive Proxy server";
  PortNumber = 7000;
  ServiceTypeId = kServiceTypeVDOLive;
}

CSession* CVDOLiveService::CreateSession(SOCKET handle) { return new CVDOLiveSession(handle); }
