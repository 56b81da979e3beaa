/*
 * Runs one RealAudio proxy connection: OnRead routes each socket event to the client, server or
 * one of two datagram handlers, and ClientPhase and ServerPhase choose how each end's bytes are
 * read. The client's side goes from commands (ReadPacket, DoCommand) through examined messages
 * (RelayClientMessage) to plain relay; the server's side goes from its examined record
 * (OpenUDPChannel) to plain relay. IOBuffer and serverBuffer_ keep partial units across reads and
 * are cleared once a unit has been forwarded or acted on. The UDP ports rewritten in those
 * messages and that record make client and server send their datagrams to the session's own
 * sockets.
 */
#include "proxies/streaming/realaudio_session.h"

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "proxies/proxy_login.h"
#include "proxies/proxy_target.h"
#include "proxies/streaming/realaudio_wire.h"
#include "proxies/streaming/session_datagram_socket.h"
#include "proxies/streaming/stream_bytes.h"

IMPLEMENT_SERIAL(CRealAudioSession, CStreamingSession, 1)

namespace {

constexpr char kConnectedOK[] = "Connected OK";
constexpr char kBadInfo[] = "Bad Info Passed";

}  // namespace

CRealAudioSession::CRealAudioSession() {
  CountDatagramsOf(&m_DataUDPSocket, &m_RobustUDPSocket, &m_RobustUDPSocket, &m_DataUDPSocket);
  m_SessionType = kSessionTypeRealAudio;
}

CRealAudioSession::CRealAudioSession(SOCKET accepted) : CStreamingSession(accepted) {
  CountDatagramsOf(&m_DataUDPSocket, &m_RobustUDPSocket, &m_RobustUDPSocket, &m_DataUDPSocket);
  m_SessionType = kSessionTypeRealAudio;
  // The description starts bare; DoServerName or the non-proxy path of CheckFirstPacket later
  // replaces it with the server's name.
  SetDescription("RealPlayer: ");
}

// Callers return straight after this, and because the session has ended, ReadPacket reports
// nothing taken.
void CRealAudioSession::Fail(const char* text, DWORD reason) {
  Log(kLogError, "%s", text);
  Terminate(reason);
}

void CRealAudioSession::SendStatus(BYTE status, const char* text) {
  SendToClient(CRealAudioWire::StatusMessage(status, text));
}

void CRealAudioSession::OnRead(WPARAM wParam, LPARAM lParam) {
  if (Ended()) return;
  // The failure's line names the socket that caused it.
  const char* name = "CRealAudioSession::OnRead() m_ClientSocket:";
  try {
    // A notification with lParam 1 does not push the session's deadline back; every other one
    // does.
    if (lParam != 1) ResetDeadline();
    // The datagram sockets are tested first; Is never matches a closed socket, and a handle that
    // matches none of the four sockets is ignored.
    if (Is(m_DataUDPSocket, wParam)) {
      name = "CRealAudioSession::OnRead() m_DataUDPSocket:";
      OnDataDatagram();
    } else if (Is(m_RobustUDPSocket, wParam)) {
      name = "CRealAudioSession::OnRead() m_RobustUDPSocket:";
      OnRobustDatagram();
    } else if (IsClientEnd(wParam)) {
      OnClientData();
    } else if (Is(m_ServerSocket, wParam)) {
      name = "CRealAudioSession::OnRead() m_ServerSocket:";
      OnServerData();
    }
  } catch (R4SocketException* e) {
    // name holds the socket being served when the exception came, the client's by default.
    EndAfterSocketError(name, TakeSocketException(e).ErrorText);
  } catch (...) {
    EndAfterUnknownError("CRealAudioSession::OnRead()");
  }
}

void CRealAudioSession::OnClientData() {
  // Loops so that every whole command or message already waiting is handled in one notification,
  // and bytes behind the connect go straight on to the next phase; it leaves when a step must wait
  // for more bytes or the session ends.
  while (!Ended()) {
    if (ClientPhase == kPhaseCommands) {
      // The commands, up to the connect, must come within the time-out from the first byte.
      BeginExchange();
      if (!ReadPacket()) return;
      // FinishExchange runs once, when the commands are over, whichever way the phase changed.
      if (ClientPhase != kPhaseCommands) FinishExchange();
    } else if (ClientPhase == kPhaseExamined) {
      if (!RelayClientMessage()) return;
    } else {
      // In plain relay one pass of RelayWaiting moves what is waiting; the next read notification
      // brings the rest.
      RelayWaiting(m_ClientSocket, m_ServerSocket);
      return;
    }
  }
}

void CRealAudioSession::OnServerData() {
  // While the server's side is examined, its opening bytes and record must pass through
  // OpenUDPChannel first; until the record is whole nothing is relayed, and once it is taken the
  // rest of the same read is relayed unread.
  if (ServerPhase == kPhaseExamined && !OpenUDPChannel()) return;
  if (!Ended()) RelayWaiting(m_ServerSocket, m_ClientSocket);
}

// Server-to-client stream: datagrams arrive on the proxy's data port, which RelayClientMessage
// wrote into the client's data message.
void CRealAudioSession::OnDataDatagram() {
  BYTE* buffer = DatagramBuffer();
  RelayDatagram([&] {
    std::string from;
    UINT port = 0;
    const int got = m_DataUDPSocket.ReceiveFrom(buffer, kDatagramSize, from, port);
    // The stream comes from the server alone.
    if (got <= 0 || from != ServerAddress || ClientDataPort == 0) return;
    // A ClientDataPort of 0 means no data message has come yet, so such datagrams are dropped
    // above.
    m_DataUDPSocket.SendTo(buffer, got, ClientDataPort, m_ClientAddress);
  });
}

// Client-to-server robust datagrams: the client learned the proxy's robust port from the server
// record that OpenUDPChannel rewrote.
void CRealAudioSession::OnRobustDatagram() {
  BYTE* buffer = DatagramBuffer();
  RelayDatagram([&] {
    std::string from;
    UINT port = 0;
    const int got = m_RobustUDPSocket.ReceiveFrom(buffer, kDatagramSize, from, port);
    // Robust-UDP datagrams come from the client alone, and go nowhere until the server's port
    // is known.
    if (got <= 0 || from != m_ClientAddress || ServerRobustPort == 0) return;
    // Only the sender's address is checked, not its port.
    m_RobustUDPSocket.SendTo(buffer, got, ServerRobustPort, ServerAddress);
  });
}

// --- Proxy-protocol commands -----------------------------------------------------------------

BOOL CRealAudioSession::ReadPacket() {
  // taken stays FALSE whenever a step has to wait, fails or ends the session inside the guard.
  BOOL taken = FALSE;
  RunGuarded("CRealAudioSession::ReadPacket()", [&] {
    if (FirstPacket && !CheckFirstPacket()) return;
    // When CheckFirstPacket moved the client out of the command phase, the bytes it left in
    // IOBuffer belong to the next phase; reporting them as taken lets OnClientData go on to it.
    if (ClientPhase != kPhaseCommands) {
      taken = !Ended();
      return;
    }
    // Fill returns FALSE until the header is whole; the gathered bytes stay for the next
    // notification.
    if (!IOBuffer.Fill(m_ClientSocket, CRealAudioWire::kCommandHeaderSize)) return;
    CRealAudioWire::CommandHeader header;
    if (!CRealAudioWire::ReadCommandHeader(IOBuffer.Data(), IOBuffer.Size(), header)) {
      Fail("Bad protocol - command without a command byte", kSessionEndError);
      return;
    }
    // A server-port command with a 2-byte payload, for example, needs kCommandHeaderSize + 2 bytes
    // before DoCommand runs.
    const size_t whole = CRealAudioWire::kCommandHeaderSize + header.PayloadSize;
    if (!IOBuffer.Fill(m_ClientSocket, whole)) return;
    DoCommand(header.Command, IOBuffer.Data() + CRealAudioWire::kCommandHeaderSize,
              header.PayloadSize);
    // Cleared only after DoCommand, so a command is never acted on twice or on half its bytes.
    IOBuffer.Clear();
    // A command that ended the session (a bad name, a refused connect) reports nothing taken,
    // which stops OnClientData's loop.
    taken = !Ended();
  });
  return taken;
}

BOOL CRealAudioSession::CheckFirstPacket() {
  // The bytes stay in IOBuffer: they are the start of a command or of the client's stream.
  if (!IOBuffer.Fill(m_ClientSocket, CRealAudioWire::kCommandHeaderSize)) return FALSE;
  // Cleared as soon as the header bytes are in, so the check runs only once, even when it refuses.
  FirstPacket = FALSE;
  // A hello command byte at offset 2 marks the proxy protocol; anything else makes a non-proxy
  // client, handled as m_NonProxyRequestAction says.
  if (IOBuffer.Data()[2] == CRealAudioWire::kCommandHello) return TRUE;
  m_IsNonProxyRequest = TRUE;
  // Action 0 rejects the client: a bad-info status, a log line, the client socket closed and a
  // normal end.
  if (m_NonProxyRequestAction == 0) {
    SendStatus(CRealAudioWire::kStatusBadInfo, kBadInfo);
    Log(kLogError, "%s", "Non proxy request rejected");
    CloseQuietly(m_ClientSocket);
    Terminate(kSessionEndNormal);
    return FALSE;
  }
  // Any action but 0 and 1 lets these bytes be read as commands all the same.
  if (m_NonProxyRequestAction != 1) return TRUE;
  // Action 1 connects to the configured host and port and goes straight to examining messages, so
  // RelayClientMessage reads the gathered bytes as the start of the client's opening bytes.
  m_ServerHost = m_NonProxyRequestHost;
  m_ServerPort = m_NonProxyRequestPort;
  if (!ConnectServer()) return FALSE;
  ClientPhase = kPhaseExamined;
  SetDescription(FormatString("RealPlayer: %s:%u", m_ServerHost.c_str(),
                              static_cast<unsigned>(m_ServerPort)));
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  return TRUE;
}

void CRealAudioSession::DoCommand(BYTE command, const BYTE* payload, DWORD size) {
  // In the handlers below, a payload of the wrong size is ignored without ending the session.
  uint32_t value = 0;
  switch (command) {
    case CRealAudioWire::kCommandConnect:
      DoConnect();
      return;
    case CRealAudioWire::kCommandHello:
      if (size != 1) return;
      // A one-byte hello must carry 1; any other value ends the session.
      if (payload[0] != 1) {
        Terminate(kSessionEndError);
        return;
      }
      SendToClient(CRealAudioWire::HelloAnswer());
      return;
    case CRealAudioWire::kCommandServerName:
      DoServerName(payload, size);
      return;
    case CRealAudioWire::kCommandServerPort:
      // Read16 fails on a short payload and size != 2 rejects a long one, so only an exact 2-byte
      // payload sets the port; a value of 0 is stored and refused later by DoConnect.
      if (!stream_bytes::Read16(payload, size, 0, value) || size != 2) return;
      m_ServerPort = value;
      Log(kLogDebug, "RealPlayer: Server port number %u", static_cast<unsigned>(value));
      return;
    case CRealAudioWire::kCommandClientPortOffset:
      if (!stream_bytes::Read16(payload, size, 0, value) || size != 2) return;
      // The offset is only logged; no port is derived from it.
      Log(kLogDebug, "RealPlayer: Client port offset %u", static_cast<unsigned>(value));
      return;
    case CRealAudioWire::kCommandTCPMode:
      if (size != 1) return;
      // The byte becomes the high byte: payload 0x01 gives TCPMode 0x100, and any nonzero byte
      // makes DoConnect choose plain relay.
      TCPMode = static_cast<DWORD>(payload[0]) << 8;
      if (TCPMode != 0) Log(kLogDebug, "%s", "RealPlayer: using TCP mode");
      return;
    case CRealAudioWire::kCommandStatus: {
      // The status text is cut to kMaxText bytes before it is logged.
      const std::string text =
          stream_bytes::VisibleText(payload, size > CRealAudioWire::kMaxText ? CRealAudioWire::kMaxText : size);
      Log(kLogDebug, "RealPlayer: status %s", text.c_str());
      return;
    }
    default:
      // Its payload is skipped: the next command follows it.
      Log(kLogDebug, "Received unknown command in RealPlayer Proxy session %u",
          static_cast<unsigned>(command));
      return;
  }
}

void CRealAudioSession::DoServerName(const BYTE* payload, DWORD size) {
  const std::string name(reinterpret_cast<const char*>(payload), size);
  // The name must have 1 to kMaxText bytes and no control bytes, since it goes into the
  // description and log lines; a failing name gets the bad-info status and ends the session.
  if (name.empty() || size > CRealAudioWire::kMaxText || HasControlBytes(name)) {
    SendStatus(CRealAudioWire::kStatusBadInfo, kBadInfo);
    Fail("Bad protocol - server name empty, too long or with control bytes", kSessionEndError);
    return;
  }
  // A later name replaces an earlier one, and each accepted name logs the request again.
  m_ServerHost = name;
  Log(kLogDebug, "RealPlayer: Server name %s", name.c_str());
  SetDescription(FormatString("RealPlayer: %s", name.c_str()));
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
}

void CRealAudioSession::DoConnect() {
  // The name and a nonzero port must both have come in earlier commands; ending here counts as a
  // normal end.
  if (m_ServerHost.empty() || m_ServerPort == 0) {
    SendStatus(CRealAudioWire::kStatusBadInfo, kBadInfo);
    Fail("Bad protocol - no server name given or bad port number", kSessionEndNormal);
    return;
  }
  if (!ConnectServer()) return;
  // The connected status is sent only once the server end is up.
  SendStatus(CRealAudioWire::kStatusConnected, kConnectedOK);
  // TCP mode relays both ends unread from now on; otherwise the client's messages are examined
  // next, and the server's side is still in the examined phase it started in.
  if (TCPMode != 0) {
    ClientPhase = kPhasePlainRelay;
    ServerPhase = kPhasePlainRelay;
  } else {
    ClientPhase = kPhaseExamined;
  }
}

BOOL CRealAudioSession::ConnectServer() {
  // When AdmitDirectTarget refuses the target, no connection is made.
  if (!AdmitDirectTarget(*this)) return FALSE;
  ConnectServerEnd();
  // OnDataDatagram compares each datagram's sender with ServerAddress.
  ServerAddress = m_ServerSocket.GetPeerAddress();
  return TRUE;
}

// --- UDP mode: the client's messages and the server's record ---------------------------------

BOOL CRealAudioSession::RelayClientMessage() {
  // The client's opening bytes go to the server once, unchanged, before the first message.
  if (!ClientHeaderSent) {
    if (!IOBuffer.Fill(m_ClientSocket, CRealAudioWire::kClientOpeningSize)) return FALSE;
    m_ServerSocket.Send(IOBuffer.Data(), static_cast<int>(IOBuffer.Size()), 0);
    ClientHeaderSent = TRUE;
    IOBuffer.Clear();
  }
  if (!IOBuffer.Fill(m_ClientSocket, CRealAudioWire::kMessageHeaderSize)) return FALSE;
  CRealAudioWire::MessageHeader header;
  CRealAudioWire::ReadMessageHeader(IOBuffer.Data(), IOBuffer.Size(), header);
  // The header alone shows whether this is the end-of-control message, which is forwarded on its
  // own and switches the client to plain relay.
  if (header.Id == CRealAudioWire::kMessageEndOfControl) {
    m_ServerSocket.Send(IOBuffer.Data(), static_cast<int>(IOBuffer.Size()), 0);
    IOBuffer.Clear();
    // Every later byte, including any payload this header announced, now passes unread.
    ClientPhase = kPhasePlainRelay;
    return TRUE;
  }
  // The rest waits until the whole message, header plus announced payload, has been gathered.
  if (!IOBuffer.Fill(m_ClientSocket, CRealAudioWire::kMessageHeaderSize + header.PayloadSize))
    return FALSE;
  if (header.Id == CRealAudioWire::kMessageData || header.Id == CRealAudioWire::kMessageRobust) {
    uint32_t port = 0;
    // Data and robust messages name the client's UDP port; a missing or zero port ends the
    // session.
    if (!CRealAudioWire::ReadMessagePort(IOBuffer.Data(), IOBuffer.Size(), port) || port == 0) {
      Fail("Client message without its UDP port - terminating", kSessionEndError);
      return FALSE;
    }
    R4Socket& channel =
        header.Id == CRealAudioWire::kMessageData ? m_DataUDPSocket : m_RobustUDPSocket;
    // Only the data port is kept, as the target of the server's stream; robust datagrams are taken
    // from the client's address on any port.
    if (header.Id == CRealAudioWire::kMessageData) ClientDataPort = port;
    // Both channels talk to the client as well as to the server: on every address.
    if (channel.SocketHandle == INVALID_SOCKET) OpenSessionDatagramSocket(*this, channel, false);
    // The socket is opened the first time its message comes and reused afterwards; the client's
    // port is replaced with that socket's local port, so the server addresses the proxy.
    CRealAudioWire::WriteMessagePort(IOBuffer.Data(), IOBuffer.Size(), channel.GetLocalPort());
  }
  // Every other message is forwarded unchanged.
  m_ServerSocket.Send(IOBuffer.Data(), static_cast<int>(IOBuffer.Size()), 0);
  Log(kLogDebug, "Client Message ID %u length %u, received %u", static_cast<unsigned>(header.Id),
      static_cast<unsigned>(header.PayloadSize), static_cast<unsigned>(header.PayloadSize));
  IOBuffer.Clear();
  return TRUE;
}

BOOL CRealAudioSession::OpenUDPChannel() {
  if (!ServerHeaderSent) {
    // The server's opening bytes go to the client once, unchanged, before its record.
    if (!serverBuffer_.Fill(m_ServerSocket, CRealAudioWire::kServerOpeningSize)) return FALSE;
    m_ClientSocket.Send(serverBuffer_.Data(), static_cast<int>(serverBuffer_.Size()), 0);
    ServerHeaderSent = TRUE;
    serverBuffer_.Clear();
  }
  if (!serverBuffer_.Fill(m_ServerSocket, CRealAudioWire::kServerRecordSize)) return FALSE;
  BYTE* record = serverBuffer_.Data();
  const size_t size = serverBuffer_.Size();
  // A record that accepts robust UDP carries the server's robust port, which OnRobustDatagram
  // sends to.
  if (CRealAudioWire::IsRobustAcceptance(record, size)) {
    uint32_t port = 0;
    CRealAudioWire::ReadRecordPort(record, size, port);
    ServerRobustPort = port;
    // Without the client's robust message there is no channel of the proxy's to offer.
    if (m_RobustUDPSocket.SocketHandle != INVALID_SOCKET)
      CRealAudioWire::WriteRecordPort(record, size, m_RobustUDPSocket.GetLocalPort());
  } else {
    Log(kLogDebug, "%s", "Robust UDP not supported by server");
    // Without robust acceptance the robust socket is closed, so nothing more is relayed on it, and
    // the record goes on unchanged.
    CloseQuietly(m_RobustUDPSocket);
  }
  m_ClientSocket.Send(record, static_cast<int>(size), 0);
  serverBuffer_.Clear();
  // After this one record, the server's bytes pass unread.
  ServerPhase = kPhasePlainRelay;
  return TRUE;
}

// --- Closing -----------------------------------------------------------------------------------

void CRealAudioSession::CloseDatagramSockets() {
  CloseQuietly(m_DataUDPSocket);
  CloseQuietly(m_RobustUDPSocket);
}

void CRealAudioSession::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CRealAudioSession::OnClose()", [&] {
    const bool fromClient = IsClientEnd(wParam);
    // A close on anything but the client or server socket does nothing inside the guard.
    if (!fromClient && !Is(m_ServerSocket, wParam)) return;
    // What the closing end sent before its close still goes across when it passes unread.
    if (fromClient && ClientPhase == kPhasePlainRelay) {
      // RelayWaiting is repeated until it moves nothing; in the command or examined phase, the
      // waiting bytes go no further.
      while (RelayWaiting(m_ClientSocket, m_ServerSocket) != 0) {
      }
    } else if (!fromClient && ServerPhase == kPhasePlainRelay) {
      while (RelayWaiting(m_ServerSocket, m_ClientSocket) != 0) {
      }
    }
    CloseQuietly(m_ClientSocket);
    CloseQuietly(m_ServerSocket);
    // A client close ends with the error reason, a server close with the normal one.
    Terminate(fromClient ? kSessionEndError : kSessionEndNormal);
  });
  CloseDatagramSockets();
}
