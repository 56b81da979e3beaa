// Seeds the registry store of the current home with the DNS, DHCP, ZNP and redirector services
// switched off (the run command seeds a new home with DHCP and ZNP off and keeps DNS and the
// redirector on 127.0.0.1): a test that starts a whole engine on the machine's own network must
// not answer, listen or broadcast there. The engine then loads them as they are and creates no
// enabled ones.
#pragma once

#include "engine/registry_helpers.h"

inline void SeedNetworkServicesDisabled() {
  struct Seed {
    const char* key;
    const char* className;
    const char* name;
    DWORD port;
  };
  static const Seed kSeeds[] = {
      {"Software\\Pelmor Software\\Korvane\\Services\\DNS Service", "CDNSService", "DNS Service",
       53},
      {"Software\\Pelmor Software\\Korvane\\Services\\DHCP Service", "CDHCPService",
       "DHCP Service", 67},
      {"Software\\Pelmor Software\\Korvane\\Services\\ZNP Service", "CZNPService", "ZNP Service",
       368},
      {"Software\\Pelmor Software\\Korvane\\Services\\Winsock Redirector service", "CWRPService",
       "Winsock Redirector service", 2080},
  };
  for (const Seed& seed : kSeeds) {
    RegKeySetString(HKEY_LOCAL_MACHINE, seed.key, "ServiceType", seed.className);
    RegKeySetString(HKEY_LOCAL_MACHINE, seed.key, "Name", seed.name);
    RegKeySetString(HKEY_LOCAL_MACHINE, seed.key, "Description", seed.name);
    RegKeySetInt(HKEY_LOCAL_MACHINE, seed.key, "PortNumber", seed.port);
    RegKeySetInt(HKEY_LOCAL_MACHINE, seed.key, "BindingOption", 1);
    RegKeySetInt(HKEY_LOCAL_MACHINE, seed.key, "Enabled", 0);
  }
}
