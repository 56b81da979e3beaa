/*
 * Sets the SOCKS service's defaults, keeps its own settings after those of CTCPService in the
 * archive and the registry, and makes one configured session for each accepted socket. The archive
 * writes and reads fields in a fixed order that differs from the registry table's order. Each form
 * must be read back in the same order it was written.
 */
#include "proxies/socks/socks_service.h"

#include "framework/archive.h"
#include "framework/service_settings.h"
#include "proxies/socks/socks_session.h"

IMPLEMENT_SERIAL(CSOCKSService, CTCPService, 1)

namespace {

// Each row pairs a registry name with a member and its default. SaveSettings and LoadSettings walk
// the same table, so the rows may be in any order.
const CSettingRow<CSOCKSService> kSOCKSSettings[] = {
    {"UseRFC1929", &CSOCKSService::UseRFC1929, 0},
    {"ReferHTTPRequests", &CSOCKSService::ReferHTTPRequests, 1},
    {"DoReverseLookups", &CSOCKSService::DoReverseLookups, 0},
    {"CacheReferredHTTPRequests", &CSOCKSService::CacheReferredHTTPRequests, 1},
    {"UseSpecifiedPolicy", &CSOCKSService::UseSpecifiedPolicy, 0},
    {"HTTPPolicy", &CSOCKSService::HTTPPolicy},
};

}  // namespace

CSOCKSService::CSOCKSService() {
  Name = "SOCKS Proxy server";
  Description = "SOCKS Proxy server";
  PortNumber = 1080;
  ServiceTypeId = SERVICE_TYPE_SOCKS;
}

void CSOCKSService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  if (ar.IsStoring()) {
    // This order must match the read below field for field, or a loaded archive puts each value
    // into the wrong member.
    ar << UseRFC1929 << DoReverseLookups << ReferHTTPRequests << CacheReferredHTTPRequests
       << UseSpecifiedPolicy << HTTPPolicy;
  } else {
    ar >> UseRFC1929 >> DoReverseLookups >> ReferHTTPRequests >> CacheReferredHTTPRequests >>
        UseSpecifiedPolicy >> HTTPPolicy;
  }
}

void CSOCKSService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kSOCKSSettings);
}

void CSOCKSService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kSOCKSSettings);
}

// The session gets the service's values at creation, so later changes to the service do not reach
// sessions that are already running.
CSession* CSOCKSService::CreateSession(SOCKET handle) {
  auto* pSession = new CSOCKSSession(handle);
  pSession->Configure(UseRFC1929, DoReverseLookups, ReferHTTPRequests, CacheReferredHTTPRequests,
                      UseSpecifiedPolicy, HTTPPolicy);
  return pSession;
}
