/*
 * Carries one XDMA client's traffic. InitializeRelay parses the service's current datagram,
 * resolves and checks the named server, and only then sets m_Relaying; until that flag is set,
 * both data handlers drop everything. OnClientData rewrites each client datagram in place and
 * sends it from the server-end socket. OnServerData passes the server's replies back through the
 * service socket. Every relayed datagram restarts the idle deadline.
 */
#include "proxies/streaming/xdma_session.h"

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/two_end_udp_service.h"
#include "net/ipv4_helpers.h"
#include "proxies/proxy_target.h"
#include "proxies/streaming/xdma_datagram.h"

IMPLEMENT_SERIAL(CXDMASession, CTwoEndUDPSession, 1)

CXDMASession::CXDMASession() {
  m_SessionType = kSessionTypeXDMA;
  SetDescription("XDMA:");
}

CXDMASession::CXDMASession(CTwoEndUDPService* pService, SOCKET serviceSocket)
    : CTwoEndUDPSession(pService, serviceSocket) {
  m_SessionType = kSessionTypeXDMA;
  SetDescription("XDMA:");
}

void CXDMASession::GetVariable(DWORD index, CKVDataObject& value) {
  if (index == VarXDMAFilename) {
    value.SetString(FileName);
    return;
  }
  CTwoEndUDPSession::GetVariable(index, value);
}

void CXDMASession::Refuse(const char* why) {
  Log(kLogError, "%s", why);
  Terminate(kSessionEndError);
}

BOOL CXDMASession::InitializeRelay() {
  // When the owning service is not a CTwoEndUDPService there is no datagram to read, and FALSE is
  // returned without a log entry.
  auto* pService = dynamic_cast<CTwoEndUDPService*>(OwningService);
  if (pService == nullptr) return FALSE;
  // The service's buffer holds this client's first datagram, and only its length counts.
  CXDMADatagram first;
  if (!CXDMADatagram::ParseFirst(pService->Datagram, pService->DatagramLength, first) ||
      first.ServerPort == 0 || first.ServerPort > 0xFFFF || first.ServerAddress == 0 ||
      first.ServerAddress == kUnresolvedAddress) {
    Refuse("XDMA datagram names no server - session refused");
    return FALSE;
  }
  // The dotted text is both the host to send to and, kept in m_ServerAddress, what replying
  // senders are compared with.
  FormatDottedAddress(first.ServerAddress, ServerHost);
  m_ServerAddress = ServerHost;
  ServerPort = first.ServerPort;
  // The server-end socket's local port is what RewriteClient writes into every relayed datagram.
  ProxyPort = static_cast<WORD>(ServerSocket.GetLocalPort());
  if (!AdmitTarget()) return FALSE;
  // Only an 'X' datagram names a file; other kinds start relaying without a request entry in the
  // audit or the log.
  if (first.Kind == CXDMADatagram::kKindFile) {
    FileName = first.FileName;
    SetDescription(FormatString("XDMA://%s:%u/%s", ServerHost.c_str(),
                                static_cast<unsigned>(ServerPort), FileName.c_str()));
    SessionEngine().NotifySessionChanged(this);
    Audit(kAuditRequested, "%s", "");
    Log(kLogRequested, "%s", "");
  }
  // The deadline is reset on both sides of EnsureOnline, so the time taken going online does not
  // count against the idle time-out.
  ResetDeadline();
  SessionEngine().EnsureOnline(this);
  ResetDeadline();
  m_Relaying = TRUE;
  return TRUE;
}

BOOL CXDMASession::AdmitTarget() {
  ServerIP = SessionEngine().ResolveHost(ServerHost);
  if (!CheckRight(FALSE)) return FALSE;
  R4Socket* pServiceSocket = GetServiceSocket();
  const std::string localAddress =
      pServiceSocket != nullptr ? OwningService->ListenerAddressOf(*pServiceSocket) : std::string();
  if (DatagramTargetLeadsToEngine(ServerIP, ServerPort, m_ClientAddress, localAddress,
                                  *OwningService)) {
    Log(kLogFailedAuthorisation, "Connection to %s:%u refused - it leads back into the engine",
        ServerHost.c_str(), static_cast<unsigned>(ServerPort));
    Terminate(kSessionEndError);
    return FALSE;
  }
  return TRUE;
}

void CXDMASession::OnClientData(BYTE* buffer, DWORD length) {
  if (!m_Relaying || length == 0) return;
  CXDMADatagram::RewriteClient(buffer, length, ProxyPort);
  ClientBytesReceived += length;
  const int sent = ServerSocket.SendTo(buffer, static_cast<int>(length), ServerPort, ServerHost);
  if (sent > 0) ServerBytesSent += static_cast<DWORD>(sent);
  ResetDeadline();
  // Checked after the send, so the client's 'R' datagram still reaches the server.
  if (CXDMADatagram::KindOf(buffer, length) == CXDMADatagram::kKindLast)
    Terminate(kSessionEndNormal);
}

void CXDMASession::OnServerData() {
  std::string from;
  UINT port = 0;
  const int got =
      ServerSocket.ReceiveFrom(RelayBuffer, static_cast<int>(RelayBufferSize), from, port);
  // Only the server the client named may speak to it through this socket.
  if (got <= 0 || !m_Relaying || from != m_ServerAddress) return;
  R4Socket* pServiceSocket = GetServiceSocket();
  if (pServiceSocket == nullptr) return;
  ServerBytesReceived += static_cast<DWORD>(got);
  // Sent from the service socket, so the client hears the reply from the port it first wrote to.
  const int sent = pServiceSocket->SendTo(RelayBuffer, got, m_ClientPort, m_ClientAddress);
  if (sent > 0) ClientBytesSent += static_cast<DWORD>(sent);
  ResetDeadline();
}
