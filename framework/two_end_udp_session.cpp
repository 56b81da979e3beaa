/*
 * Gives a UDP session its own datagram socket towards the server. OpenServerSocket creates and
 * binds that socket, and its handle becomes the key under which the service holds the session.
 * IsOwnAddress and GetVariable answer from that socket and from the server-end fields that the
 * protocol fills.
 */
#include "framework/two_end_udp_session.h"

#include "framework/two_end_udp_service.h"

IMPLEMENT_SERIAL(CTwoEndUDPSession, CUDPSession, 1)

CTwoEndUDPSession::CTwoEndUDPSession(CTwoEndUDPService* pService, SOCKET serviceSocket)
    : CUDPSession(pService, serviceSocket) {}

void CTwoEndUDPSession::OpenServerSocket() {
  ServerSocket.Create(SOCKET_DATAGRAM);
  if (m_InterfaceMethod != kInterfaceAny) {
    ServerSocket.Bind(0, m_OutgoingInterface.GetIP().c_str());
    ServerSocket.SendFlags = MSG_DONTROUTE;
  } else {
    ServerSocket.Bind(0);
  }
  ServerSocket.SetAsyncEvents(FD_READ);
  ServerSocket.EnableAsync();
  // The handle is cut to a DWORD. It must be set before the session is added, since AddSession
  // files it under SessionKey.
  SessionKey = static_cast<DWORD>(ServerSocket.SocketHandle.load());
  // Only a two-ended service shares its buffer. Under another owner RelayBuffer stays nullptr and
  // its size stays 0.
  if (auto* pService = dynamic_cast<CTwoEndUDPService*>(OwningService)) {
    RelayBuffer = pService->Datagram;
    RelayBufferSize = CTwoEndUDPService::kDatagramSize;
  }
}

BOOL CTwoEndUDPSession::IsOwnAddress(const std::string& address) {
  if (!ServerSocket.Connected) return FALSE;
  if (m_InterfaceMethod != kInterfaceAny)
    return address == m_OutgoingInterface.GetIP() ? TRUE : FALSE;
  return IsLocalAddressOf(ServerSocket, ServerLocalAddress, address, &ServerHost);
}

void CTwoEndUDPSession::GetVariable(DWORD index, CKVDataObject& value) {
  if (GetServerEndVariable(index, ServerHost, ServerPort, ServerIP, value)) return;
  CSession::GetVariable(index, value);
}
