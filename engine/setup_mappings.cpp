#include "engine/setup_mappings.h"

#include <string>

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/service_manager.h"
#include "net/ipv4_helpers.h"
#include "proxies/mapping/tcp_mapping_service.h"

namespace {

const char kSetupKey[] = "Setup";

// One mapping that "Setup" can ask for: the value naming its server and the one giving the
// server's port (with the default), the service's name and description and the port it
// listens on (whatever the server's port), and whether an internal server may stand in front.
struct SetupMapping {
  const char* serverValue;
  const char* portValue;  // nullptr: always the default port
  DWORD defaultPort;
  const char* name;
  const char* description;
  DWORD listenPort;
  bool internalServer;
};
constexpr SetupMapping kSetupMappings[] = {
    {"SMTPServer", nullptr, 25, "SMTP Mapping", "Enables sending Internet mail", 25, true},
    {"IRCServer", "IRCPort", 6667, "IRC Mapping", "Enables access to IRC network", 6667, false},
    {"NewsServer", "NewsPort", 119, "News (NNTP) Mapping", "Enables access to Internet News", 119,
     false},
    {"IMAP4Server", "IMAP4Port", 143, "IMAP4 Mapping",
     "Enables access to Mail using IMAP4 Protocol", 143, false},
};

// The address pattern of a host: its dotted address, the name's address, or the name itself
// when it cannot be resolved now.
std::string AddressPatternOf(const std::string& host) {
  const DWORD address = SessionEngine().ResolveHost(host);
  if (address == kUnresolvedAddress) return host;
  std::string dotted;
  FormatDottedAddress(address, dotted);
  return dotted;
}

// With an internal mail server, clients go to it and its own connections go out.
void RouteThroughInternalSMTPServer(CTCPMappingService& service, const std::string& server) {
  const std::string internal = RegGetString(kSetupKey, "InternalSMTPServer", "");
  if (internal.empty()) return;
  service.Mappings.Default = CHostPort(internal, RegGetInt(kSetupKey, "InternalSMTPPort", 25));
  auto* pOut = new CMapping();
  pOut->Target = CHostPort(server, 25);
  pOut->SpecifyLocation = TRUE;
  pOut->IncludedLocations = {AddressPatternOf(internal)};
  service.Mappings.AddMapping(pOut);
}

}  // namespace

void InstallSetupMappings(CServiceManager& services) {
  for (const SetupMapping& row : kSetupMappings) {
    const std::string server = RegGetString(kSetupKey, row.serverValue, "");
    if (server.empty()) continue;
    auto* pService = new CTCPMappingService();
    pService->SetName(row.name);
    pService->SetDescription(row.description);
    pService->PortNumber = row.listenPort;
    pService->Mappings.AllowDefault = TRUE;
    const DWORD port =
        row.portValue != nullptr ? RegGetInt(kSetupKey, row.portValue, row.defaultPort)
                                 : row.defaultPort;
    pService->Mappings.Default = CHostPort(server, port);
    if (row.internalServer) RouteThroughInternalSMTPServer(*pService, server);
    DestroyService(services.Add(pService));
  }
}
