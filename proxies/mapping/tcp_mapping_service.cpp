/*
 * Gives a TCP port mapping its settings and its sessions. The rules live in a shared CMappings
 * that each session also holds, and the link settings are copied into each session. Registry saves
 * and loads handle the base service, the rules subkey, the plain link settings through a row
 * table, and the two passwords through member pointers, scrambled on the way out and unscrambled
 * on the way in. Serialization follows the same order in one stream.
 */
#include "proxies/mapping/tcp_mapping_service.h"

#include "engine/password_scramble.h"
#include "framework/archive.h"
#include "framework/service_manager.h"
#include "framework/service_settings.h"

IMPLEMENT_SERIAL(CTCPMappingService, CTCPService, 1)

namespace {

// The leading backslash lets it be appended straight to the service's key.
const char kMappingsKey[] = "\\Mappings";

const CSettingRow<CTCPMappingService> kLinkSettings[] = {
    {"SpecifyUserForIncomingConnection", &CTCPMappingService::SpecifyUserForIncomingConnection, 0},
    {"EncryptConnectionsIn", &CTCPMappingService::EncryptConnectionsIn, 0},
    {"UsernameIn", &CTCPMappingService::UsernameIn},
    {"EncryptConnectionsOut", &CTCPMappingService::EncryptConnectionsOut, 0},
    {"UsernameOut", &CTCPMappingService::UsernameOut},
};

// A member-pointer table lets both passwords take the same save and load code.
struct PasswordRow {
  const char* name;
  std::string CTCPMappingService::*field;
};
const PasswordRow kPasswords[] = {
    {"PasswordIn", &CTCPMappingService::PasswordIn},
    {"PasswordOut", &CTCPMappingService::PasswordOut},
};

// The text is taken by value, so the member itself stays in clear.
std::string Scrambled(std::string text) {
  ScramblePassword(text);
  return text;
}

}  // namespace

CTCPMappingService::CTCPMappingService() {
  Name = "TCP Mapping service";
  Description = "TCP Mapping service";
  PortNumber = 0;
  ServiceTypeId = kServiceTypeMapping;
}

void CTCPMappingService::Serialize(CArchive& ar) {
  CTCPService::Serialize(ar);
  // The rules sit between the base service's data and the link settings in the stream.
  Mappings.Serialize(ar);
  if (ar.IsStoring()) {
    ar << SpecifyUserForIncomingConnection << EncryptConnectionsIn << UsernameIn
       << Scrambled(PasswordIn) << EncryptConnectionsOut << UsernameOut << Scrambled(PasswordOut);
  } else {
    ar >> SpecifyUserForIncomingConnection >> EncryptConnectionsIn >> UsernameIn >> PasswordIn >>
        EncryptConnectionsOut >> UsernameOut >> PasswordOut;
    // The texts read are scrambled, and the same ScramblePassword call turns them back into the
    // clear text held in memory.
    ScramblePassword(PasswordIn);
    ScramblePassword(PasswordOut);
  }
}

void CTCPMappingService::SaveSettings(const std::string& keyPath) {
  CTCPService::SaveSettings(keyPath);
  Mappings.SaveToRegistry(keyPath + kMappingsKey);
  SaveSettingRows(*this, keyPath, kLinkSettings);
  for (const PasswordRow& row : kPasswords)
    RegSetString(keyPath.c_str(), row.name, Scrambled(this->*row.field).c_str());
}

void CTCPMappingService::LoadSettings(const std::string& keyPath) {
  CTCPService::LoadSettings(keyPath);
  Mappings.LoadFromRegistry(keyPath + kMappingsKey);
  LoadSettingRows(*this, keyPath, kLinkSettings);
  for (const PasswordRow& row : kPasswords)
    this->*row.field = Scrambled(RegGetString(keyPath.c_str(), row.name, ""));
}

MappingLinkSecurity CTCPMappingService::GetLinkSecurity() const {
  MappingLinkSecurity link;
  link.EncryptConnectionsIn = EncryptConnectionsIn;
  link.SpecifyUserForIncomingConnection = SpecifyUserForIncomingConnection;
  link.UsernameIn = UsernameIn;
  link.PasswordIn = PasswordIn;
  link.EncryptConnectionsOut = EncryptConnectionsOut;
  link.UsernameOut = UsernameOut;
  link.PasswordOut = PasswordOut;
  return link;
}

CSession* CTCPMappingService::CreateSession(SOCKET handle) {
  // The session gets the shared pointer, so the rules outlive this service while the session uses
  // them.
  return new CTCPMappingSession(handle, mappings_, GetLinkSecurity(), this);
}
