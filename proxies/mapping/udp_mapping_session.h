// CUDPMappingSession: one client address and port of a UDP mapping. With the client's first
// datagram it finds its target in the service's rules, checks the Access right with the target
// known, dials on demand and connects its own datagram socket to the target; from then on the
// client's datagrams go out from that socket and the target's answers go back to the client
// from the service's socket, so the client sees them come from where it wrote to. A session
// whose relay was not set up relays nothing, however many datagrams follow.
#pragma once

#include "framework/two_end_udp_session.h"

class CUDPMappingSession : public CTwoEndUDPSession {
  DECLARE_SERIAL(CUDPMappingSession)

 public:
  CUDPMappingSession();
  CUDPMappingSession(CTwoEndUDPService* pService, SOCKET serviceSocket);

  // The target found, the right checked (again after the dial when the name resolved only
  // then), the server socket connected to it; FALSE, with the session ended, when there is no
  // target or the right refuses.
  BOOL InitializeRelay() override;
  // Sends the datagram to the target; counted and the idle deadline re-armed.
  void OnClientData(BYTE* buffer, DWORD length) override;
  // Passes the target's datagram to the client through the service socket; counted and the
  // idle deadline re-armed. A failed receive drops the datagram with a debug line.
  void OnServerData() override;

  BOOL IsRelaying() const { return m_Relaying; }

 private:
  // The target, or FALSE after the failed-authorisation line and the session's end.
  BOOL FindTarget();
  // The right with the target known, the dial, the second look-up; FALSE once ended.
  BOOL CheckTarget();

  BOOL m_Relaying = FALSE;
};
