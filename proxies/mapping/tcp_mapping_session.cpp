/*
 * Forwards one accepted TCP connection to the target chosen by the shared mapping rules.
 * Initialize finds the target, runs the optional secure login of the client, records the target,
 * checks it and connects. OnRead and OnClose then relay data between the two ends. Any failing
 * step logs and terminates the session before the next step runs, and each entry point runs under
 * RunGuarded.
 */
#include "proxies/mapping/tcp_mapping_session.h"

#include <utility>

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/service.h"
#include "net/secure_channel.h"
#include "proxies/mapping/mapping_target_check.h"
#include "proxies/mapping/mappings.h"

IMPLEMENT_SERIAL(CTCPMappingSession, CTwoEndTCPSession, 1)

CTCPMappingSession::CTCPMappingSession() {
  m_SessionType = kSessionTypeMapping;
  SetDescription("TCPMapping:");
}

CTCPMappingSession::CTCPMappingSession(SOCKET accepted, std::shared_ptr<CMappings> mappings,
                                       const MappingLinkSecurity& link,
                                       const CService* pOwnService)
    : CTwoEndTCPSession(accepted),
      Link(link),
      mappings_(std::move(mappings)),
      ownService_(pOwnService) {
  m_SessionType = kSessionTypeMapping;
  SetDescription("TCPMapping:");
}

void CTCPMappingSession::Initialize() {
  RunGuarded("CTCPMappingSession::Initialize()", [&] {
    CHostPort target;
    // A session no rule or default fits has already ended inside FindTarget.
    if (!FindTarget(target)) return;
    LogInClient();
    // The host and port must be set before CheckTarget, which resolves m_ServerHost into
    // m_ServerIP.
    m_ServerHost = target.Host;
    m_ServerPort = target.Port;
    SetDescription(FormatString("TCPMapping: Connected to %s:%u", m_ServerHost.c_str(),
                                static_cast<unsigned>(m_ServerPort)));
    if (!CheckTarget()) return;
    ConnectTarget();
  });
}

BOOL CTCPMappingSession::FindTarget(CHostPort& target) {
  // A session built without rules, such as one from the default constructor, never finds a target.
  if (mappings_ != nullptr && mappings_->FindMapping(*this, target)) return TRUE;
  Log(kLogFailedAuthorisation, "%s", kNoMappingText);
  Terminate(kSessionEndError);
  return FALSE;
}

void CTCPMappingSession::LogInClient() {
  if (!Link.EncryptConnectionsIn) return;
  m_ClientSocket.EnableSecureChannel(kSecureClientMappingLink, FALSE,
                                     Link.SpecifyUserForIncomingConnection, Link.UsernameIn,
                                     Link.PasswordIn);
  // The handshake runs with the notifications off; the relay needs them back.
  m_ClientSocket.ServerHandshake();
  m_ClientSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ClientSocket.EnableAsync();
}

BOOL CTCPMappingSession::CheckTarget() {
  if (!ResolveCheckAndDial(*this, m_ServerHost, m_ServerIP)) return FALSE;
  // Through an upstream proxy the proxy makes the connection.
  if (m_ConnectMethod != kConnectDirect) return TRUE;
  // Only the service listening on that address and port decides a loop: a target served by another
  // service on this machine stays allowed.
  const bool loops = IsMappingsOwnEndpoint(
      m_ServerIP, m_ServerPort, m_ClientLocalAddress, [this](const std::string& address, UINT port) {
        return ownService_ != nullptr &&
               SessionEngine().FindTCPServiceListeningOn(address, port) == ownService_;
      });
  if (!RefuseMappingTarget(*this, m_ServerIP, m_ServerPort, loops))
    return TRUE;
  Terminate(kSessionEndError);
  return FALSE;
}

void CTCPMappingSession::ConnectTarget() {
  m_ServerSocket.Create(SOCKET_STREAM);
  // The outgoing secure channel is set up before the connection is made, with the fixed outgoing
  // user and password.
  if (Link.EncryptConnectionsOut)
    m_ServerSocket.EnableSecureChannel(kSecureClientMappingLink, FALSE, FALSE, Link.UsernameOut,
                                       Link.PasswordOut);
  ConnectToCheckedServer(m_ServerSocket);
  // Read and close notifications start only once the server end is connected, so the relay does
  // not run before then.
  m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ServerSocket.EnableAsync();
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
}

void CTCPMappingSession::OnRead(WPARAM wParam, LPARAM) {
  // wParam tells RelayFromEnd which end has data; exceptions are caught by RunGuarded.
  RunGuarded("CTCPMappingSession::OnRead()", [&] { RelayFromEnd(wParam); });
}

void CTCPMappingSession::OnClose(WPARAM wParam, LPARAM) {
  // The closing end's remaining data is relayed before the session ends.
  RunGuarded("CTCPMappingSession::OnClose()", [&] { RelayRestFromEnd(wParam); });
}
