/*
 * Runs one VDOLive client connection, with OnRead routing each read notification to the handler of
 * the socket it names. Client control bytes are gathered into IOBuffer one whole message at a
 * time. The first message goes to ReadRequest, which picks the server and connects. Later messages
 * go to RelayClientMessage, which rewrites port fields and forwards them until the "VDO Live"
 * program message switches the client side to plain relay.
 */
#include "proxies/streaming/vdolive_session.h"

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "proxies/proxy_target.h"
#include "proxies/streaming/session_datagram_socket.h"
#include "proxies/streaming/stream_bytes.h"
#include "proxies/streaming/vdolive_message.h"

IMPLEMENT_SERIAL(CVDOLiveSession, CStreamingSession, 1)

namespace {

constexpr char kUnknownFile[] = "Unknown File";

}  // namespace

CVDOLiveSession::CVDOLiveSession() {
  // On each side the same socket both sends and receives, so it is named twice.
  CountDatagramsOf(&ClientUDPSocket, &ClientUDPSocket, &ServerUDPSocket, &ServerUDPSocket);
  m_SessionType = kSessionTypeVDOLive;
}

CVDOLiveSession::CVDOLiveSession(SOCKET accepted) : CStreamingSession(accepted) {
  CountDatagramsOf(&ClientUDPSocket, &ClientUDPSocket, &ServerUDPSocket, &ServerUDPSocket);
  m_SessionType = kSessionTypeVDOLive;
  SetDescription("VDOLive: ");
}

void CVDOLiveSession::GetVariable(DWORD index, CKVDataObject& value) {
  if (index == VarVDOLiveFile) {
    value.SetString(FileName);
    return;
  }
  CTwoEndTCPSession::GetVariable(index, value);
}

void CVDOLiveSession::Fail(const char* text) {
  Log(kLogError, "%s", text);
  Terminate(kSessionEndError);
}

void CVDOLiveSession::OnRead(WPARAM wParam, LPARAM lParam) {
  if (Ended()) return;
  RunGuarded("CVDOLiveSession::OnRead()", [&] {
    if (lParam != 1) ResetDeadline();
    if (IsClientEnd(wParam)) {
      OnClientData();
    } else if (Is(m_ServerSocket, wParam)) {
      RelayWaiting(m_ServerSocket, m_ClientSocket);
    } else if (Is(ServerUDPSocket, wParam)) {
      OnServerDatagram();
    } else if (Is(ClientUDPSocket, wParam)) {
      OnClientDatagram();
    }
  });
}

void CVDOLiveSession::OnClientData() {
  // Once PlainRelay is set the loop stops, and the remaining client bytes go across unread below.
  while (!Ended() && !PlainRelay) {
    // Each message must be whole within the time-out from its first byte.
    if (!GatherMessage()) {
      if (IOBuffer.Size() != 0) BeginExchange();
      return;
    }
    FinishExchange();
    // RequestRead is set only at the end of ConnectServer.
    if (!RequestRead)
      ReadRequest();
    else
      RelayClientMessage();
    // Emptied so the next Fill counts from the next message's first byte.
    IOBuffer.Clear();
  }
  if (!Ended()) RelayWaiting(m_ClientSocket, m_ServerSocket);
}

bool CVDOLiveSession::GatherMessage() {
  if (!IOBuffer.Fill(m_ClientSocket, CVDOLiveMessage::kLengthSize)) return false;
  uint64_t size = 0;
  // This cannot fail here, because Fill has just ensured the four length bytes.
  CVDOLiveMessage::AnnouncedSize(IOBuffer.Data(), IOBuffer.Size(), size);
  if (size > CVDOLiveMessage::kMaxSize) {
    Fail("VDOLive control message longer than 2048 bytes - terminating");
    return false;
  }
  // Fewer than 8 bytes would hold no type, so after this check TypeOf always succeeds on a
  // gathered message.
  if (size < CVDOLiveMessage::kLengthSize + 4) {
    Fail("VDOLive control message without a type - terminating");
    return false;
  }
  return IOBuffer.Fill(m_ClientSocket, static_cast<size_t>(size));
}

void CVDOLiveSession::ReadRequest() {
  // Opened first because TakeClientPort writes this socket's local port into the client's message.
  OpenSessionDatagramSocket(*this, ServerUDPSocket);
  uint32_t type = 0;
  CVDOLiveMessage::TypeOf(IOBuffer.Data(), IOBuffer.Size(), type);
  if (type == CVDOLiveMessage::kTypeHello) {
    // The client takes the proxy for the server.
    m_IsNonProxyRequest = TRUE;
    // Action 0 refuses the client; action 1 sends it to the configured server.
    if (m_NonProxyRequestAction == 0) {
      CloseQuietly(m_ClientSocket);
      Terminate(kSessionEndError);
      return;
    }
    if (m_NonProxyRequestAction == 1) {
      m_ServerHost = m_NonProxyRequestHost;
      m_ServerPort = m_NonProxyRequestPort;
      FileName = kUnknownFile;
      // The hello carries the client's UDP port, which is rewritten here before the message is
      // forwarded below.
      if (!ConnectClientUDP()) return;
    }
  } else if (type == CVDOLiveMessage::kTypeProxyRequest) {
    CVDOLiveMessage::ProxyRequest request;
    if (!CVDOLiveMessage::ParseProxyRequest(IOBuffer.Data(), IOBuffer.Size(), request)) {
      Fail("Bad VDOLive proxy request - terminating");
      return;
    }
    m_ServerHost = request.ServerHost;
    m_ServerPort = request.ServerPort;
    FileName = request.FileName;
  }
  SetDescription(FormatString("VDOLive://%s:%u/%s", m_ServerHost.c_str(),
                              static_cast<unsigned>(m_ServerPort), FileName.c_str()));
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  // The hello path takes host and port from settings unchecked, so they are tested here.
  if (m_ServerHost.empty() || m_ServerPort == 0 || m_ServerPort > 0xFFFF) {
    Fail("No VDOLive server to connect to - terminating");
    return;
  }
  ConnectServer();
  if (Ended()) return;
  // The client's own first message goes on to the server, with the proxy's port in it.
  if (type == CVDOLiveMessage::kTypeHello)
    m_ServerSocket.Send(IOBuffer.Data(), static_cast<int>(IOBuffer.Size()), 0);
}

void CVDOLiveSession::ConnectServer() {
  // A refused target returns before RequestRead is set.
  if (!AdmitDirectTarget(*this)) return;
  SessionEngine().NotifySessionChanged(this);
  ConnectServerEnd();
  // Kept as the only sender whose first datagram OnServerDatagram accepts.
  m_ServerAddress = m_ServerSocket.GetPeerAddress();
  RequestRead = TRUE;
}

void CVDOLiveSession::RelayClientMessage() {
  uint32_t type = 0;
  CVDOLiveMessage::TypeOf(IOBuffer.Data(), IOBuffer.Size(), type);
  // The program message is the last one read: its port is rewritten, then PlainRelay makes every
  // later client byte pass unread.
  if (CVDOLiveMessage::IsVDOLiveProgram(IOBuffer.Data(), IOBuffer.Size())) {
    size_t offset = 0;
    if (!CVDOLiveMessage::UDPPortOffset(IOBuffer.Data(), IOBuffer.Size(), offset)) {
      Fail("VDOLive message without the client's UDP port - terminating");
      return;
    }
    if (!TakeClientPort(offset)) return;
    PlainRelay = TRUE;
  } else if (type == CVDOLiveMessage::kTypeHello) {
    // A hello after the first message also has its port replaced.
    if (!ConnectClientUDP()) return;
  }
  // Reached only when no port step ended the session.
  m_ServerSocket.Send(IOBuffer.Data(), static_cast<int>(IOBuffer.Size()), 0);
}

BOOL CVDOLiveSession::ConnectClientUDP() {
  size_t offset = 0;
  if (!CVDOLiveMessage::UDPPortOffset(IOBuffer.Data(), IOBuffer.Size(), offset)) {
    Fail("VDOLive message without the client's UDP port - terminating");
    return FALSE;
  }
  return TakeClientPort(offset);
}

BOOL CVDOLiveSession::TakeClientPort(size_t offset) {
  uint32_t port = 0;
  // The result is ignored because UDPPortOffset has already checked the four bytes at offset.
  stream_bytes::Read32(IOBuffer.Data(), IOBuffer.Size(), offset, port);
  if (port == 0 || port > 0xFFFF) {
    Fail("VDOLive message with a bad UDP port - terminating");
    return FALSE;
  }
  ClientUDPPort = port;
  // Puts ServerUDPSocket's port in the client's place, so the port the server reads is the
  // proxy's.
  stream_bytes::Write32(IOBuffer.Data(), IOBuffer.Size(), offset, ServerUDPSocket.GetLocalPort());
  // Opened once; a later port message only reconnects it.
  if (ClientUDPSocket.SocketHandle == INVALID_SOCKET)
    OpenSessionDatagramSocket(*this, ClientUDPSocket);
  ClientUDPSocket.Connect(m_ClientAddress, ClientUDPPort);
  return TRUE;
}

void CVDOLiveSession::OnServerDatagram() {
  BYTE* buffer = DatagramBuffer();
  RelayDatagram([&] {
    int got = 0;
    // Until the first accepted datagram the socket is unconnected, so ReceiveFrom reports each
    // sender.
    if (!ServerUDPConnected) {
      std::string from;
      UINT port = 0;
      got = ServerUDPSocket.ReceiveFrom(buffer, kDatagramSize, from, port);
      // Only the server may open the stream's path back to the client.
      if (got <= 0 || from != m_ServerAddress) return;
      // Connecting fixes the peer, so later Receive calls take datagrams from that address and
      // port only.
      ServerUDPSocket.Connect(from, port);
      ServerUDPConnected = TRUE;
    } else {
      got = ServerUDPSocket.Receive(buffer, kDatagramSize, 0);
    }
    // Dropped when the client-side datagram socket was never opened.
    if (got > 0 && ClientUDPSocket.SocketHandle != INVALID_SOCKET)
      ClientUDPSocket.Send(buffer, got, 0);
  });
}

void CVDOLiveSession::OnClientDatagram() {
  BYTE* buffer = DatagramBuffer();
  RelayDatagram([&] {
    const int got = ClientUDPSocket.Receive(buffer, kDatagramSize, 0);
    // Until the server's first datagram there is nowhere to send the client's.
    if (got > 0 && ServerUDPConnected) ServerUDPSocket.Send(buffer, got, 0);
  });
}

void CVDOLiveSession::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CVDOLiveSession::OnClose()", [&] {
    const bool fromClient = IsClientEnd(wParam);
    // A close of a datagram socket ends nothing.
    if (!fromClient && !Is(m_ServerSocket, wParam)) return;
    // What the closing end sent before its close still goes across.
    if (fromClient && PlainRelay) {
      // Waiting client bytes are passed on before closing only in plain relay.
      while (RelayWaiting(m_ClientSocket, m_ServerSocket) != 0) {
      }
    } else if (!fromClient) {
      while (RelayWaiting(m_ServerSocket, m_ClientSocket) != 0) {
      }
    }
    CloseQuietly(m_ClientSocket);
    CloseQuietly(m_ServerSocket);
    // A client close ends the session as an error, a server close as normal.
    Terminate(fromClient ? kSessionEndError : kSessionEndNormal);
  });
}
