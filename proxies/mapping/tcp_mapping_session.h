// CTCPMappingSession: one connection to a TCP mapping. It finds its target in the service's
// rules, optionally logs its client in over the secure channel (another engine's mapping),
// checks the Access right with the target known, dials on demand, connects to the target
// (optionally as a secure-channel client of another engine's mapping) and relays both ways
// until either side has ended. A session keeps the target it found when it started, and the
// link-security settings the service had then.
#pragma once

#include <memory>
#include <string>

#include "framework/two_end_tcp_session.h"
#include "proxies/mapping/host_port.h"

class CMappings;
class CService;

// The link-security settings of a TCP mapping, copied into each of its sessions.
struct MappingLinkSecurity {
  BOOL EncryptConnectionsIn = FALSE;
  BOOL SpecifyUserForIncomingConnection = FALSE;
  std::string UsernameIn;
  std::string PasswordIn;  // clear text
  BOOL EncryptConnectionsOut = FALSE;
  std::string UsernameOut;
  std::string PasswordOut;  // clear text
};

class CTCPMappingSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CTCPMappingSession)

 public:
  CTCPMappingSession();
  // pOwnService names the service for the loop check only; it is never called.
  CTCPMappingSession(SOCKET accepted, std::shared_ptr<CMappings> mappings,
                     const MappingLinkSecurity& link, const CService* pOwnService);

  // The target found, the client's login when EncryptConnectionsIn, the right checked with the
  // target known, the dial, the server end connected (a secure-channel client when
  // EncryptConnectionsOut) and its notifications on. A failure ends the session (reason 1).
  void Initialize() override;
  // Relays what waits on that end to the other.
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  // That end has ended its sending: the rest goes to the other end, whose sending ends too; the
  // session ends once both have.
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  MappingLinkSecurity Link;

 private:
  // The steps of Initialize; FALSE when the session has ended.
  BOOL FindTarget(CHostPort& target);
  void LogInClient();
  BOOL CheckTarget();
  void ConnectTarget();

  std::shared_ptr<CMappings> mappings_;
  const CService* ownService_ = nullptr;
};
