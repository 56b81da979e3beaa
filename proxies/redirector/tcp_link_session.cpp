/*
 * Implements the redirected-link session. The control side passes both socket handles in;
 * Initialize then makes the remote handle the server end, checks the right, and turns on
 * asynchronous events. From then on each read is first peeked at by the sniffer and then relayed,
 * out-of-band data arrives as its own thread message and is sent straight across, and a close
 * relays whatever remains. The sniffer is created only after the right check passes, so Sniff does
 * nothing for a refused session.
 */
#include "proxies/redirector/tcp_link_session.h"

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CTCPLinkSession, CTwoEndTCPSession, 1)

CTCPLinkSession::CTCPLinkSession() {
  m_ApplicationName.clear();
  m_OSUserName.clear();
  SetDescription("TCPLink:");
}

CTCPLinkSession::CTCPLinkSession(const std::string& applicationName,
                                 const std::string& osUserName) {
  m_ApplicationName = applicationName;
  m_OSUserName = osUserName;
  SetDescription("TCPLink:");
}

CTCPLinkSession::~CTCPLinkSession() {
  // Initialize clears the handle when it moves it into m_ServerSocket, so from then on this
  // destructor leaves it alone.
  if (m_RemoteSocketHandle != INVALID_SOCKET) closesocket(m_RemoteSocketHandle);
}

void CTCPLinkSession::SetSocketHandles(SOCKET clientSide, SOCKET remoteSide) {
  m_ClientSocketHandle = clientSide;
  m_RemoteSocketHandle = remoteSide;
}

void CTCPLinkSession::Initialize() {
  RunGuarded("CTCPLinkSession::Initialize()", [&] {
    // The handle is copied and cleared before Attach so that the destructor no longer closes it.
    const SOCKET remote = m_RemoteSocketHandle;
    m_RemoteSocketHandle = INVALID_SOCKET;
    m_ServerSocket.Attach(remote);
    m_ServerHost = m_ServerSocket.GetPeerAddress();
    m_ServerPort = m_ServerSocket.GetPeerPort();
    m_ServerIP = ParseDottedAddress(m_ServerHost);
    std::string name;
    // A cached, non-empty name for the peer's address replaces the dotted text shown; m_ServerIP
    // keeps the parsed address.
    if (SessionEngine().CachedNameOf(m_ServerIP, name) && !name.empty()) m_ServerHost = name;
    if (!CheckRight(FALSE)) return;  // refused: the session has ended
    SetDescription(FormatString("TCPLink: %s:%u <-> %s:%u", m_ClientAddress.c_str(),
                                static_cast<unsigned>(m_ClientPort), m_ServerHost.c_str(),
                                static_cast<unsigned>(m_ServerPort)));
    SessionEngine().NotifySessionChanged(this);
    Audit(kAuditRequested, "%s", "");
    Log(kLogRequested, "%s", "");
    // The sniffer starts from the shown host. A cached name is not dotted, so an HTTP Host header
    // can then no longer replace it.
    sniffer_ = std::make_unique<CLinkSniffer>(m_ServerHost);
    // Events are turned on last, once the sniffer exists, so the first read notification already
    // finds it.
    for (R4Socket* pEnd : {&m_ClientSocket, &m_ServerSocket}) {
      pEnd->SetAsyncEvents(FD_READ | FD_OOB | FD_CLOSE);
      pEnd->EnableAsync();
    }
  });
}

void CTCPLinkSession::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_SOCKET_OOB) {
    OnOutOfBandData(msg.wParam, msg.lParam);
    return;
  }
  CTwoEndTCPSession::OnThreadMessage(msg);
}

void CTCPLinkSession::Sniff(WPARAM wParam) {
  if (!sniffer_) return;
  const bool fromClient = IsClientEnd(wParam);
  if (fromClient ? !sniffer_->WantsClient() : !sniffer_->WantsServer()) return;
  BYTE text[CLinkSniffer::kSniffLength];
  R4Socket& from = fromClient ? m_ClientSocket : m_ServerSocket;
  // Peek leaves the bytes in the socket for RelayFromEnd; only the first kSniffLength are looked
  // at, and a zero or failed peek skips sniffing.
  const int n = from.Peek(text, sizeof text);
  if (n <= 0) return;
  const size_t length = static_cast<size_t>(n);
  ApplyOutcome(fromClient ? sniffer_->OnClientData(text, length)
                          : sniffer_->OnServerData(text, length));
}

void CTCPLinkSession::ApplyOutcome(const CLinkSniffer::Outcome& outcome) {
  if (!outcome.Described) return;
  // The history record of the previous request on the link is not written: this engine keeps
  // no history table yet.
  m_SessionType = outcome.SessionType;
  // The host is taken back from the sniffer because an HTTP request may have replaced it.
  m_ServerHost = sniffer_->ServerHost();
  SetDescription(outcome.Description);
  // The requested audit and log lines are written again for each new description, so every
  // described HTTP request gets its own lines.
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  SessionEngine().NotifySessionChanged(this);
}

void CTCPLinkSession::OnRead(WPARAM wParam, LPARAM) {
  RunGuarded("CTCPLinkSession::OnRead()", [&] {
    ResetDeadline();
    // Sniffing comes before relaying because the peek must see the bytes before the relay takes
    // them.
    Sniff(wParam);
    RelayFromEnd(wParam);
  });
}

void CTCPLinkSession::OnOutOfBandData(WPARAM wParam, LPARAM) {
  RunGuarded("CTCPLinkSession::OnRead()", [&] {
    ResetDeadline();
    const bool fromClient = IsClientEnd(wParam);
    R4Socket& from = fromClient ? m_ClientSocket : m_ServerSocket;
    R4Socket& to = fromClient ? m_ServerSocket : m_ClientSocket;
    BYTE data[2048];
    // Up to 2048 urgent bytes per message; a zero or failed receive sends nothing.
    const int n = from.Receive(data, sizeof data, MSG_OOB);
    if (n > 0) to.Send(data, n, MSG_OOB);
  });
}

void CTCPLinkSession::OnClose(WPARAM wParam, LPARAM) {
  RunGuarded("CTCPLinkSession::OnClose()", [&] { RelayRestFromEnd(wParam); });
}
