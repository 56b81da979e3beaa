/*
 * Sets up a UDP port mapping service: its defaults, its archive and registry forms, each of which
 * extends the relaying base's form with the mapping rules, and its factory for one
 * CUDPMappingSession per client.
 */
#include "proxies/mapping/udp_mapping_service.h"

#include "framework/archive.h"
#include "proxies/mapping/udp_mapping_session.h"

IMPLEMENT_SERIAL(CUDPMappingService, CTwoEndUDPService, 1)

namespace {

const char kMappingsKey[] = "\\Mappings";

}  // namespace

CUDPMappingService::CUDPMappingService() {
  Name = "UDP Mapping service";
  Description = "UDP Mapping service";
  // No default port, unlike the POP3 service's 110.
  PortNumber = 0;
}

void CUDPMappingService::Serialize(CArchive& ar) {
  CTwoEndUDPService::Serialize(ar);
  // The rules follow the base's fields, so loading reads them back in the same order as storing
  // wrote them.
  Mappings.Serialize(ar);
}

void CUDPMappingService::SaveSettings(const std::string& keyPath) {
  CTwoEndUDPService::SaveSettings(keyPath);
  // The rules go in a subkey of the service's key, for example "<key>\Mappings".
  Mappings.SaveToRegistry(keyPath + kMappingsKey);
}

void CUDPMappingService::LoadSettings(const std::string& keyPath) {
  CTwoEndUDPService::LoadSettings(keyPath);
  Mappings.LoadFromRegistry(keyPath + kMappingsKey);
}

CTwoEndUDPSession* CUDPMappingService::CreateSession(CTwoEndUDPService* pService,
                                                     SOCKET serviceSocket) {
  return new CUDPMappingSession(pService, serviceSocket);
}
