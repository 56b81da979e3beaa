/*
 * Sets the FTP proxy's defaults, port 21 for listening and for non-proxy requests, and makes one
 * CFTPSession per accepted socket.
 */
#include "proxies/ftp/ftp_service.h"

#include "proxies/ftp/ftp_session.h"

IMPLEMENT_SERIAL(CFTPService, CTCPService, 1)

CFTPService::CFTPService() {
  Name = "FTP Proxy server";
  Description = "FTP Proxy server";
  PortNumber = 21;
  NonProxyRequestPort = 21;
  ServiceTypeId = SERVICE_TYPE_FTP;
}

CSession* CFTPService::CreateSession(SOCKET handle) { return new CFTPSession(handle); }
