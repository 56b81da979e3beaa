// CTwoEndUDPService: the UDP service of relaying services (UDP mappings, XDMA). Each client
// address and port gets one CTwoEndUDPSession, made when that client's first datagram arrives;
// datagrams on a session's server socket go to that session.
//
// Serialized and registry forms: those of CService.
#pragma once

#include <string>

#include "framework/lockable_map.h"
#include "framework/udp_service.h"
#include "proxies/mapping/mappings.h"

class CTwoEndUDPSession;

class CTwoEndUDPService : public CUDPService {
  DECLARE_SERIAL(CTwoEndUDPService)

 public:
  // The largest datagram the service receives whole.
  static constexpr int kDatagramSize = 8192;

  CTwoEndUDPService();

  // The session for a new client whose datagram came on that service socket, or nullptr (the
  // base has none: the UDP mapping and XDMA services build theirs).
  virtual CTwoEndUDPSession* CreateSession(CTwoEndUDPService* pService, SOCKET serviceSocket);
  // In the service thread, for WM_SOCKET_READ: a datagram on one of the service's sockets goes
  // to the session of its sender, made first for a new sender; one on a session's server
  // socket to that session. Nothing waiting, or an empty datagram from an unknown sender,
  // makes no session. A datagram longer than kDatagramSize, on either kind of socket, is
  // dropped without a log line.
  virtual void OnRead(SOCKET handle);

  // Also under the client's key "<address>:<port>" in ClientSessions.
  void AddSession(CUDPSession* pSession) override;
  void RemoveSession(CUDPSession* pSession) override;
  // The session of that client end, or nullptr.
  CTwoEndUDPSession* FindClientSession(const std::string& address, UINT port);

  void OnThreadMessage(const MSG& msg) override;

  BYTE Datagram[kDatagramSize] = {};
  DWORD DatagramLength = 0;
  CMappings Mappings;  // the rules of the UDP mapping service; not serialized here
  CLockableMap ClientSessions;  // CTwoEndUDPSession by "<address>:<port>", not owned

 private:
  // OnRead's work, which may throw what the receives throw.
  void ReadWaiting(SOCKET handle);
  // Steps for a new client: the session made, given the service's settings and the client's
  // end, its server socket opened, registered, attached to its machine and its creation lines
  // written; nullptr when there is no session or its relay is refused. A failure terminates it.
  CTwoEndUDPSession* StartClientSession(SOCKET serviceSocket, const std::string& address,
                                        UINT port);
};
