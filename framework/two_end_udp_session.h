// CTwoEndUDPSession: a UDP session with a server end, a datagram socket of its own through which
// the session talks to the real server. The base of the UDP mapping and XDMA sessions, which
// decide whether to relay (InitializeRelay) and move the datagrams (OnClientData,
// OnServerData). This class holds what its service calls on it.
#pragma once

#include <string>

#include "framework/udp_session.h"
#include "net/r4_socket.h"

class CTwoEndUDPService;

class CTwoEndUDPSession : public CUDPSession {
  DECLARE_SERIAL(CTwoEndUDPSession)

 public:
  CTwoEndUDPSession() = default;
  CTwoEndUDPSession(CTwoEndUDPService* pService, SOCKET serviceSocket);

  // In the service thread, when the session is made: a datagram socket owned by that thread,
  // bound to the outgoing interface's address (MSG_DONTROUTE on its sends) when InterfaceMethod
  // is not 0, else to any address; FD_READ on. Its handle becomes the session's key, and the
  // service's datagram buffer its relay buffer. Throws the socket's exception.
  virtual void OpenServerSocket();
  // Whether the client's datagrams are to be relayed at all; the base refuses.
  virtual BOOL InitializeRelay() { return FALSE; }
  // One datagram from the client, in the service's buffer; nothing here.
  virtual void OnClientData(BYTE* buffer, DWORD length) {}
  // A datagram waits on the server socket; the protocol reads it and answers the client.
  virtual void OnServerData() {}

  // False until the protocol connects the server socket. With an outgoing interface, whether
  // the address is that interface's; otherwise whether it is the server end's local address,
  // or, when the socket has none of its own (0.0.0.0), the one the engine would use towards
  // ServerHost.
  BOOL IsOwnAddress(const std::string& address) override;
  // 2 ServerHost, 3 ServerPort, 34 ServerIP; the rest as every session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;

  DWORD GetServerBytesSent() override { return ServerSocket.BytesSent; }
  DWORD GetServerBytesReceived() override { return ServerSocket.BytesReceived; }
  DWORD GetServerBytes() override { return GetServerBytesSent() + GetServerBytesReceived(); }
  DWORD GetTotalBytes() override {
    return GetServerBytes() + GetClientBytesSent() + GetClientBytesReceived();
  }

  R4Socket ServerSocket;
  std::string ServerLocalAddress;
  std::string ServerHost;
  DWORD ServerIP = 0;  // host order
  DWORD ServerPort = 0;
  BYTE* RelayBuffer = nullptr;  // the service's datagram buffer, shared by its sessions
  DWORD RelayBufferSize = 0;
};
