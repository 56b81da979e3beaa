// CUDPSession: the engine's record of one client of a datagram service. It has no thread and no
// connection: its service's thread creates it, hands it datagrams and ends it. This class holds
// what the service needs of it (its service, the service socket the client wrote to, its key in
// the service's map) and the traffic counters that its protocol increments.
#pragma once

#include "framework/session.h"
#include "net/r4_socket.h"

class CUDPService;

class CUDPSession : public CSession {
  DECLARE_SERIAL(CUDPSession)

 public:
  CUDPSession() = default;
  CUDPSession(CUDPService* pService, SOCKET serviceSocket)
      : OwningService(pService), ServiceSocketHandle(serviceSocket) {}

  // The session's end lines, then: with a service, CUDPService::RemoveSession (which takes it
  // out of the service's maps and deletes it); without one, it deletes itself. A base end that
  // throws leaves the session as it is.
  void OnEnd(DWORD reason) override;
  // Outside its service's thread the end is handed to that thread (CUDPService::
  // EndInServiceThread) and happens there shortly; otherwise, and when it cannot be handed
  // over, as every session ends.
  void Terminate(DWORD reason) override;

  // The service socket that received the client's first datagram, through which answers go
  // back; nullptr without a service or when the service no longer has that socket.
  R4Socket* GetServiceSocket();

  DWORD GetClientBytesSent() override { return ClientBytesSent; }
  DWORD GetClientBytesReceived() override { return ClientBytesReceived; }
  DWORD GetServerBytesSent() override { return ServerBytesSent; }
  DWORD GetServerBytesReceived() override { return ServerBytesReceived; }

  CUDPService* OwningService = nullptr;
  SOCKET ServiceSocketHandle = INVALID_SOCKET;
  // The key in the service's Sessions: a two-ended session's server socket, or one of the
  // subclass's choosing.
  DWORD SessionKey = 0;
  DWORD ClientBytesSent = 0;
  DWORD ClientBytesReceived = 0;
  DWORD ServerBytesSent = 0;
  DWORD ServerBytesReceived = 0;
};
