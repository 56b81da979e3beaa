// CTCPMappingService: a TCP port mapping. It listens on one port and forwards every accepted
// connection to the target its rules (Mappings) choose; each connection is a
// CTCPMappingSession. The incoming side may require the secure channel's login from its clients
// (another engine's mapping, client type 1), with one named user or any user account; the
// outgoing side may log in to the target the same way. Passwords are held in clear in memory
// and scrambled (ScramblePassword) wherever they are stored or serialized.
//
// Registry form: that of CTCPService, the rules under "<key>\Mappings" (see mappings.h), then
// DWORD "SpecifyUserForIncomingConnection", DWORD "EncryptConnectionsIn", string "UsernameIn",
// string "PasswordIn" (scrambled), DWORD "EncryptConnectionsOut", string "UsernameOut", string
// "PasswordOut" (scrambled). Serialized form: that of CTCPService, Mappings in place, then
// SpecifyUserForIncomingConnection, EncryptConnectionsIn (DWORD), UsernameIn, PasswordIn
// (scrambled), EncryptConnectionsOut (DWORD), UsernameOut, PasswordOut (scrambled).
#pragma once

#include <memory>
#include <string>

#include "framework/tcp_service.h"
#include "proxies/mapping/mappings.h"
#include "proxies/mapping/tcp_mapping_session.h"

class CTCPMappingService : public CTCPService {
  DECLARE_SERIAL(CTCPMappingService)

 public:
  CTCPMappingService();

  void Serialize(CArchive& ar) override;
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsMappingService() override { return TRUE; }
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;
  // A CTCPMappingSession on the connection, sharing the rules and with the link settings copied.
  CSession* CreateSession(SOCKET handle) override;

  // The seven link settings as a session takes them.
  MappingLinkSecurity GetLinkSecurity() const;

 private:
  // Sessions share the rules, so that a service deleted while one of them starts leaves them
  // valid.
  std::shared_ptr<CMappings> mappings_ = std::make_shared<CMappings>();

 public:
  CMappings& Mappings = *mappings_;
  BOOL EncryptConnectionsIn = FALSE;
  BOOL SpecifyUserForIncomingConnection = FALSE;
  std::string UsernameIn;
  std::string PasswordIn;
  BOOL EncryptConnectionsOut = FALSE;
  std::string UsernameOut;
  std::string PasswordOut;
};
