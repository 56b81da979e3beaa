// CSOCKSService: the SOCKS 4 and 5 proxy service, port 1080 by default. A TCP service whose
// listener makes one CSOCKSSession for each accepted connection, configured with the service's
// own settings below. The upstream-connection settings of CTCPService do not apply: SOCKS
// connects straight to the destination.
//
// Registry form: that of CTCPService, then the DWORDs "UseRFC1929" (0), "ReferHTTPRequests"
// (1), "DoReverseLookups" (0), "CacheReferredHTTPRequests" (1), "UseSpecifiedPolicy" (0) and
// the string "HTTPPolicy" (""). Serialized form: that of CTCPService, then UseRFC1929,
// DoReverseLookups, ReferHTTPRequests, CacheReferredHTTPRequests, UseSpecifiedPolicy (DWORD
// each) and HTTPPolicy.
#pragma once

#include <string>

#include "framework/tcp_service.h"

constexpr DWORD SERVICE_TYPE_SOCKS = 7;

class CSOCKSService : public CTCPService {
  DECLARE_SERIAL(CSOCKSService)

 public:
  CSOCKSService();

  void Serialize(CArchive& ar) override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  CSession* CreateSession(SOCKET handle) override;

  BOOL UseRFC1929 = FALSE;  // version-5 clients may log in with a name and password
  BOOL ReferHTTPRequests = TRUE;  // web requests through CONNECT go to the WWW proxy
  BOOL DoReverseLookups = FALSE;  // name destinations the DNS cache cannot name by a lookup
  BOOL CacheReferredHTTPRequests = TRUE;
  BOOL UseSpecifiedPolicy = FALSE;  // handed-over requests take HTTPPolicy's right and log
  std::string HTTPPolicy;  // the name of that WWW service
};
