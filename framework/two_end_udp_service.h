// CTwoEndUDPService: the UDP service of relaying services (UDP mappings, XDMA). Each client
// address and port gets one CTwoEndUDPSession, made when that client's first datagram arrives;
// datagrams on a session's server socket go to that session.
//
// Each session holds a socket of its own until its time-out, so a flood of datagrams from new
// source ports would take every descriptor the process has: a new client gets no session while
// the service holds MaxSessions sessions or the client's address MaxSessionsPerClient, nor
// when the service may not keep the descriptor its server end was given (CService::
// MayKeepDescriptor). Its datagram is dropped, with one log line a minute at most.
//
// Serialized form: that of CService. Registry form: that of CService, then the DWORDs
// "MaxSessions" and "MaxSessionsPerClient" (0 lifts either limit).
#pragma once

#include <string>

#include "framework/client_places.h"
#include "framework/lockable_map.h"
#include "framework/udp_service.h"
#include "proxies/mapping/mappings.h"

class CTwoEndUDPSession;

class CTwoEndUDPService : public CUDPService {
  DECLARE_SERIAL(CTwoEndUDPService)

 public:
  // The largest datagram the service receives whole.
  static constexpr int kDatagramSize = 8192;
  // The limits when "MaxSessions" and "MaxSessionsPerClient" are not set.
  static constexpr DWORD kDefaultMaxSessions = 256;
  static constexpr DWORD kDefaultMaxSessionsPerClient = 64;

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
  void SaveSettings(const std::string& keyPath) override;
  void LoadSettings(const std::string& keyPath) override;

  BYTE Datagram[kDatagramSize] = {};
  DWORD DatagramLength = 0;
  CMappings Mappings;  // the rules of the UDP mapping service; not serialized here
  CLockableMap ClientSessions;  // CTwoEndUDPSession by "<address>:<port>", not owned
  DWORD MaxSessions = kDefaultMaxSessions;                    // 0: no limit
  DWORD MaxSessionsPerClient = kDefaultMaxSessionsPerClient;  // 0: no limit
  CClientPlaces Clients;  // the sessions by client address

 private:
  // OnRead's work, which may throw what the receives throw.
  void ReadWaiting(SOCKET handle);
  // Steps for a new client: a place for its address among the sessions, the session made,
  // given the service's settings and the client's end, its server socket opened (and kept, if
  // the service may keep its descriptor), registered, attached to its machine and its creation
  // lines written; nullptr when there is no session or its relay is refused. A failure
  // terminates it; a refusal is logged (CService::LogRefusal).
  CTwoEndUDPSession* StartClientSession(SOCKET serviceSocket, const std::string& address,
                                        UINT port);
  // The place of a new client of that address and port; FALSE (logged) when a limit refuses it.
  BOOL TakeClientPlace(const std::string& address, UINT port, CClientPlace& place);
  // The session's server end on a descriptor the service may keep; FALSE (logged) when not.
  BOOL KeepsServerDescriptor(CTwoEndUDPSession& session);
};
