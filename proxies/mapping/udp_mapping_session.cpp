/*
 * Relays one client address and port of a UDP mapping. InitializeRelay runs FindTarget, then
 * CheckTarget, then connects ServerSocket, and only then sets m_Relaying. Until that flag is set,
 * OnClientData and OnServerData pass nothing on. Client datagrams go out through ServerSocket.
 * Answers from the target are read from ServerSocket and sent back through the service's own
 * socket. Both directions update the byte counters and re-arm the idle deadline.
 */
#include "proxies/mapping/udp_mapping_session.h"

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/two_end_udp_service.h"
#include "proxies/mapping/mapping_target_check.h"

IMPLEMENT_SERIAL(CUDPMappingSession, CTwoEndUDPSession, 1)

CUDPMappingSession::CUDPMappingSession() {
  m_SessionType = kSessionTypeMapping;
  SetDescription("UDPMapping:");
}

CUDPMappingSession::CUDPMappingSession(CTwoEndUDPService* pService, SOCKET serviceSocket)
    : CTwoEndUDPSession(pService, serviceSocket) {
  m_SessionType = kSessionTypeMapping;
  SetDescription("UDPMapping:");
}

BOOL CUDPMappingSession::InitializeRelay() {
  // Every way out before the end ends the session, which may delete it: nothing of it is
  // touched after a FALSE step.
  if (!FindTarget()) return FALSE;
  if (!CheckTarget()) return FALSE;
  // Connecting the datagram socket fixes its peer, so the Receive calls in OnServerData take
  // datagrams only from this target.
  ServerSocket.Connect(ServerHost, ServerPort);
  SetDescription(FormatString("UDPMapping: %s:%u -> %s:%u", m_ClientAddress.c_str(),
                              static_cast<unsigned>(m_ClientPort), ServerHost.c_str(),
                              static_cast<unsigned>(ServerPort)));
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  // This flag is set last, so no datagram is relayed before the description, the audit and the log
  // line are in place.
  m_Relaying = TRUE;
  return TRUE;
}

BOOL CUDPMappingSession::FindTarget() {
  // An owning service of another type counts as no mapping, just as a failed rule look-up does.
  auto* pService = dynamic_cast<CTwoEndUDPService*>(OwningService);
  CHostPort target;
  if (pService == nullptr || !pService->Mappings.FindMapping(*this, target)) {
    Log(kLogFailedAuthorisation, "%s", kNoMappingText);
    Terminate(kSessionEndError);
    return FALSE;
  }
  ServerHost = target.Host;
  ServerPort = target.Port;
  return TRUE;
}

BOOL CUDPMappingSession::CheckTarget() {
  // Returns FALSE once the session has ended, so nothing of the session is used after that.
  if (!ResolveCheckAndDial(*this, ServerHost, ServerIP)) return FALSE;
  R4Socket* pServiceSocket = GetServiceSocket();
  // This is the address the client's datagrams arrived on. Without a service socket it is empty,
  // and the loop check then has no arrival address to compare with.
  const std::string arrival = pServiceSocket != nullptr ? pServiceSocket->GetLocalAddress() : "";
  const bool loops = IsMappingsOwnEndpoint(
      ServerIP, ServerPort, arrival, [this](const std::string& address, UINT port) {
        return OwningService != nullptr && OwningService->IsListeningOn(address, port);
      });
  // RefuseMappingTarget returns false when the target may be used.
  if (!RefuseMappingTarget(*this, ServerIP, ServerPort, loops)) return TRUE;
  Terminate(kSessionEndError);
  return FALSE;
}

void CUDPMappingSession::OnClientData(BYTE* buffer, DWORD length) {
  if (!m_Relaying) return;
  ServerSocket.Send(buffer, static_cast<int>(length), 0);
  ClientBytesReceived += length;
  ServerBytesSent += length;
  ResetDeadline();
}

// Every datagram that arrives is read, even before relaying starts. This empties the socket, and
// the datagram is then dropped.
void CUDPMappingSession::OnServerData() {
  int got = 0;
  try {
    got = ServerSocket.Receive(RelayBuffer, static_cast<int>(RelayBufferSize), 0);
  } catch (R4SocketException* e) {
    // A refused port on the target's side (an ICMP answer) and the like: nothing to pass on.
    Log(kLogDebug, "%s", TakeSocketException(e).ErrorText.c_str());
    return;
  }
  // Before the relay is set up, nothing that reaches the socket is passed on.
  if (!m_Relaying || got <= 0) return;
  R4Socket* pServiceSocket = GetServiceSocket();
  if (pServiceSocket == nullptr) return;
  // Sent from the service socket to the client's recorded address and port, so the answer seems to
  // come from the endpoint the client wrote to.
  pServiceSocket->SendTo(RelayBuffer, got, m_ClientPort, m_ClientAddress);
  ServerBytesReceived += static_cast<DWORD>(got);
  ClientBytesSent += static_cast<DWORD>(got);
  ResetDeadline();
}
