/*
 * Creates, binds and arms one datagram socket for a streaming session; any failing socket call
 * throws out of it.
 */
#include "proxies/streaming/session_datagram_socket.h"

#include "framework/service.h"
#include "framework/session.h"
#include "net/r4_socket.h"

void OpenSessionDatagramSocket(CSession& session, R4Socket& socket, bool onOutgoingInterface) {
  socket.Create(SOCKET_DATAGRAM);
  if (onOutgoingInterface && session.m_InterfaceMethod != kInterfaceAny) {
    socket.Bind(0, session.m_OutgoingInterface.GetIP().c_str());
    socket.SendFlags = MSG_DONTROUTE;
  } else {
    socket.Bind(0);
  }
  socket.SetAsyncEvents(FD_READ);
  socket.EnableAsync();
}
