#include "framework/two_end_tcp_session.h"

#include <algorithm>
#include <climits>

#include "access/kv_data_object.h"
#include "engine/engine_interface.h"
#include "framework/interface.h"
#include "framework/service.h"
#include "framework/upstream_exchange.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket_exception.h"

IMPLEMENT_SERIAL(CTwoEndTCPSession, CTCPSession, 1)

namespace {

// The relay copies data in pieces of this size, asks the pipe for up to a splice piece at a
// time (as much as the pipe holds), and serves one direction for at most a burst before it
// returns to the message loop.
constexpr int kRelayPieceSize = 65536;
constexpr int kRelaySplicePiece = 1024 * 1024;
constexpr DWORD kRelaySpliceThreshold = 16 * 1024;
constexpr DWORD kRelayBurstBytes = 1024 * 1024;

}  // namespace

CTwoEndTCPSession::CTwoEndTCPSession() = default;

CTwoEndTCPSession::CTwoEndTCPSession(SOCKET accepted) : CTCPSession(accepted) {}

CTwoEndTCPSession::~CTwoEndTCPSession() { SocketCloseSplicePipe(&relayPipe_); }

void CTwoEndTCPSession::ConnectServerEnd() {
  m_ServerSocket.Create(SOCKET_STREAM);
  ConnectToCheckedServer(m_ServerSocket);
  m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ServerSocket.EnableAsync();
}

void CTwoEndTCPSession::ConnectToCheckedServer(R4Socket& socket) {
  if (m_ConnectMethod != kConnectDirect) {
    ConnectToServer(socket, m_ServerHost, m_ServerPort);
    return;
  }
  if (m_ServerIP == kUnresolvedAddress) ThrowHostLookupFailed(m_ServerHost);
  std::string address;
  FormatDottedAddress(m_ServerIP, address);
  ConnectToServer(socket, address, m_ServerPort);
}

void CTwoEndTCPSession::ConnectToServer(R4Socket& socket, const std::string& host, UINT port) {
  const bool connects = m_ConnectMethod == kConnectDirect ||
                        m_ConnectMethod == kConnectUpstreamProxy ||
                        m_ConnectMethod == kConnectSOCKS4 || m_ConnectMethod == kConnectHTTPConnect;
  // A service that sends from chosen interfaces has its server ends leave from the session's
  // outgoing interface, on the directly attached network only.
  if (connects && m_InterfaceMethod != kInterfaceAny) {
    const std::string address = m_OutgoingInterface.GetIP();
    if (!address.empty() && address != kAnyInterfaceName) {
      socket.Bind(0, address.c_str());
      socket.SendFlags = MSG_DONTROUTE;
    }
  }
  switch (m_ConnectMethod) {
    case kConnectDirect:
      socket.Connect(host, port);
      break;
    case kConnectUpstreamProxy:
      socket.Connect(m_ProxyServer, m_ProxyPort);
      break;
    // Through a SOCKS 4 or CONNECT proxy the secure login, when asked for, runs with the target
    // once the proxy has made the way there, never with the proxy itself.
    case kConnectSOCKS4:
      socket.ConnectToUpstream(m_ProxyServer, m_ProxyPort);
      SOCKS4Connect(socket, host, port, m_SOCKS4Password);
      if (socket.SecureRequested) socket.ClientHandshake();
      break;
    case kConnectHTTPConnect:
      socket.ConnectToUpstream(m_ProxyServer, m_ProxyPort);
      HTTPConnectTunnel(socket, host, port);
      if (socket.SecureRequested) socket.ClientHandshake();
      break;
    default:
      // No connection: the protocol's first send on the socket fails.
      break;
  }
}

void CTwoEndTCPSession::OnEnd(DWORD reason) {
  CloseQuietly(m_ServerSocket);
  CTCPSession::OnEnd(reason);
}

BOOL CTwoEndTCPSession::IsOwnAddress(const std::string& address) {
  if (CTCPSession::IsOwnAddress(address)) return TRUE;
  return IsLocalAddressOf(m_ServerSocket, m_ServerLocalAddress, address);
}

void CTwoEndTCPSession::GetVariable(DWORD index, CKVDataObject& value) {
  if (GetServerEndVariable(index, m_ServerHost, m_ServerPort, m_ServerIP, value)) return;
  CSession::GetVariable(index, value);
}

DWORD CTwoEndTCPSession::RelayWaiting(R4Socket& from, R4Socket& to, DWORD most) {
  DWORD moved = 0;
  while (moved < kRelayBurstBytes && moved < most) {
    bool drained = false;
    const int got =
        RelayPiece(from, to, static_cast<int>(std::min<DWORD>(most - moved, INT_MAX)), &drained);
    if (got <= 0) break;
    moved += static_cast<DWORD>(got);
    ResetDeadline();
    if (drained) break;
  }
  return moved;
}

int CTwoEndTCPSession::RelayPiece(R4Socket& from, R4Socket& to, int most, bool* drained) {
  // A pipe pays for itself only on bulk data: a session whose pieces are small (a short answer)
  // copies and never makes one; one whose first copied piece is large splices the rest.
  if (!relayPipeTried_) {
    const int got = CopyPiece(from, to, most, drained);
    if (got >= static_cast<int>(kRelaySpliceThreshold)) {
      relayPipeTried_ = true;
      SocketOpenSplicePipe(&relayPipe_);
    }
    return got;
  }
  if (relayPipe_.readEnd >= 0) {
    try {
      const int moved = from.SpliceTo(to, std::min(most, kRelaySplicePiece), relayPipe_);
      if (moved >= 0) return moved;
    } catch (R4SocketException*) {
      SocketCloseSplicePipe(&relayPipe_);
      throw;
    }
  }
  return CopyPiece(from, to, most, drained);
}

int CTwoEndTCPSession::CopyPiece(R4Socket& from, R4Socket& to, int most, bool* drained) {
  // Not zeroed: a short answer touches only the pages its bytes land on.
  if (!relayBuffer_) relayBuffer_ = std::make_unique_for_overwrite<BYTE[]>(kRelayPieceSize);
  const int asked = std::min(most, kRelayPieceSize);
  const int got = from.Receive(relayBuffer_.get(), asked, 0);
  if (got > 0) to.Send(relayBuffer_.get(), got, 0);
  // A plain stream gives less than was asked only when no more waited: whatever comes later
  // brings a notification of its own. (A deciphering end gives a record at a time.)
  *drained = got < asked && !from.CipherOn;
  return got;
}

bool CTwoEndTCPSession::IsClientEnd(WPARAM wParam) const {
  return static_cast<SOCKET>(wParam) == m_ClientSocket.SocketHandle;
}

bool CTwoEndTCPSession::IsServerEnd(WPARAM wParam) const {
  return m_ServerSocket.SocketHandle != INVALID_SOCKET &&
         static_cast<SOCKET>(wParam) == m_ServerSocket.SocketHandle;
}

template <typename Step>
void CTwoEndTCPSession::TowardsEnd(bool toEnded, Step step) {
  if (!toEnded) {
    step();
    return;
  }
  try {
    step();
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Terminate(kSessionEndNormal);
  }
}

DWORD CTwoEndTCPSession::RelayFromEnd(WPARAM wParam) {
  const bool fromClient = IsClientEnd(wParam);
  R4Socket& from = fromClient ? m_ClientSocket : m_ServerSocket;
  R4Socket& to = fromClient ? m_ServerSocket : m_ClientSocket;
  DWORD moved = 0;
  TowardsEnd(fromClient ? serverEnded_ : clientEnded_,
             [&] { moved = RelayWaiting(from, to); });
  return moved;
}

void CTwoEndTCPSession::RelayRestFromEnd(WPARAM wParam) {
  const bool fromClient = IsClientEnd(wParam);
  R4Socket& from = fromClient ? m_ClientSocket : m_ServerSocket;
  R4Socket& to = fromClient ? m_ServerSocket : m_ClientSocket;
  bool& fromEnded = fromClient ? clientEnded_ : serverEnded_;
  const bool toEnded = fromClient ? serverEnded_ : clientEnded_;
  if (fromEnded) return;
  fromEnded = true;
  TowardsEnd(toEnded, [&] {
    while (RelayWaiting(from, to) != 0) {
    }
    // An end that came with a failure (a reset) leaves nobody to read what the other end would
    // still send: the session ends now instead of waiting for that end's close.
    if (toEnded || from.KnownFailed()) {
      Terminate(kSessionEndNormal);
    } else {
      to.ShutdownSend();
    }
  });
}
