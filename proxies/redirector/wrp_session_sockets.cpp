// The socket requests of CWRPSession once the LSP is logged in: socket records, outward
// connections and their link connections, redirected listening sockets and the hand-over of the
// connections they accept, socket options, and the UDP relay.
#include <algorithm>
#include <cstring>

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "platform/winsock_options.h"
#include "proxies/proxy_target.h"
#include "proxies/redirector/socket_option_text.h"
#include "proxies/redirector/tcp_link_session.h"
#include "proxies/redirector/wrp_messages.h"
#include "proxies/redirector/wrp_protocol.h"
#include "proxies/redirector/wrp_session.h"

namespace {

constexpr DWORD kLoopbackAddress = 0x7F000001;
// Bounds on what one LSP may hold at once, so that no client can exhaust the engine.
constexpr size_t kMaxSockets = 1024;
// This limit applies separately to m_PendingConnects and m_PendingAccepts.
constexpr size_t kMaxPending = 256;

// The bound local address as a number, for the address fields of replies.
DWORD LocalAddressOf(R4Socket& socket) { return ParseDottedAddress(socket.GetLocalAddress()); }

const char* TypeText(BYTE type) { return type == kWRPSocketDatagram ? "UDP" : "TCP"; }

}  // namespace

// ---- records ----

DWORD CWRPSession::NewHandle() {
  // Skips 0, kWRPNoHandle and any handle still used by a record, a handed-over connection or a
  // pending accept. This holds even after the counter wraps. Example: with nextHandle_ at 2 and
  // handles 2 and 3 in use, it returns 4 and leaves nextHandle_ at 5.
  for (;;) {
    const DWORD handle = nextHandle_++;
    if (handle == 0 || handle == kWRPNoHandle) continue;
    if (m_SocketMap.count(handle) != 0 || m_HandedOverSockets.count(handle) != 0) continue;
    bool pending = false;
    for (auto& [id, pRequest] : m_PendingAccepts) pending |= pRequest->AcceptedHandle == handle;
    if (!pending) return handle;
  }
}

void CWRPSession::AddSocket(std::unique_ptr<CWRPSocket> record) {
  const DWORD handle = record->Handle;
  m_SocketMap[handle] = std::move(record);
  // socketCount_ is updated after every change so that the timer can read the size without
  // touching the map.
  socketCount_ = m_SocketMap.size();
}

CWRPSocket* CWRPSession::FindSocket(DWORD handle) {
  if (handle == kWRPNoHandle) return nullptr;
  auto it = m_SocketMap.find(handle);
  return it == m_SocketMap.end() ? nullptr : it->second.get();
}

CWRPSocket* CWRPSession::FindSocketByDescriptor(SOCKET s) {
  for (auto& [handle, pRecord] : m_SocketMap)
    if (pRecord->Socket.SocketHandle == s) return pRecord.get();
  return nullptr;
}

void CWRPSession::RemoveSocket(DWORD handle) {
  auto it = m_SocketMap.find(handle);
  if (it == m_SocketMap.end()) return;
  // The record leaves the map before its socket closes, so a Close that throws leaves no entry
  // behind. OnCloseSocket catches that exception.
  std::unique_ptr<CWRPSocket> record = std::move(it->second);
  m_SocketMap.erase(it);
  socketCount_ = m_SocketMap.size();
  record->Socket.Close(TRUE);
}

BYTE* CWRPSession::RelayBuffer() {
  // One buffer serves both relay directions. Both run on the session's thread, so their uses never
  // overlap.
  if (!m_RelayBuffer) m_RelayBuffer = std::make_unique<BYTE[]>(kRelayBufferSize);
  return m_RelayBuffer.get();
}

void CWRPSession::OpenRelaySocket() {
  // The session has a single relay socket, shared by every datagram record. It is made on the
  // first datagram BIND or CONNECT.
  if (m_RelaySocket.SocketHandle != INVALID_SOCKET) return;
  m_RelaySocket.Create(SOCKET_DATAGRAM);
  // Port 0 lets the system choose the port. The chosen port is kept in m_RelayPort for the
  // replies.
  m_RelaySocket.Bind(0, m_InterfaceAddress.c_str());
  m_RelaySocket.SetAsyncEvents(FD_READ);
  m_RelaySocket.EnableAsync();
  m_RelayPort = m_RelaySocket.GetLocalPort();
}

void CWRPSession::OpenLinkListener() {
  // The listener is made on the first completed outward connect. The LSP's link connections arrive
  // on it and are matched in OnLinkArrival.
  if (m_LinkListener.SocketHandle != INVALID_SOCKET) return;
  m_LinkListener.Create(SOCKET_STREAM);
  m_LinkListener.Bind(0, m_InterfaceAddress.c_str());
  m_LinkListener.SetAsyncEvents(FD_ACCEPT);
  m_LinkListener.EnableAsync();
  m_LinkListener.Listen(5);
  m_LinkListenerPort = m_LinkListener.GetLocalPort();
}

void CWRPSession::GetVariable(DWORD index, CKVDataObject& value) {
  // Once any destination has been checked, the server-end variables answer from the checked
  // fields; the base session answers everything else.
  if (!checkedHost_.empty() &&
      GetServerEndVariable(index, checkedHost_, checkedPort_, checkedIP_, value))
    return;
  CTCPSession::GetVariable(index, value);
}

bool CWRPSession::IsDestinationAllowed(DWORD address, WORD port, bool stream) {
  // The destination is stored first because GetVariable answers the right's server-end variables
  // from these fields while RightAdmits evaluates the right.
  checkedHost_ = DottedAddress(address);
  checkedPort_ = port;
  checkedIP_ = address;
  if (!RightAdmits(FALSE)) {
    const std::string text =
        FormatString("%s:%u", checkedHost_.c_str(), static_cast<unsigned>(port));
    Audit(kAuditFailedAuthorisation, "%s", text.c_str());
    Log(kLogFailedAuthorisation, "%s", text.c_str());
    return false;
  }
  // A datagram has no listener of the engine's to loop into; a connection may.
  const bool intoEngine =
      stream ? TargetLeadsToEngine(address, port, m_ClientAddress, m_ClientLocalAddress)
             : AddressLeadsToEngine(address, m_ClientAddress, m_ClientLocalAddress);
  if (!intoEngine) return true;
  Log(kLogFailedAuthorisation, "Connection to %s:%u refused - it leads back into the engine",
      checkedHost_.c_str(), static_cast<unsigned>(port));
  return false;
}

// ---- BIND ----

void CWRPSession::OnBind() {
  CWRPBindArgs args;
  // A request that cannot be read gets WSAEINVAL with every other field zero.
  if (!args.Read(m_Message)) {
    ReplySocketError(m_Message, WSAEINVAL);
    return;
  }
  Log(kLogDebug, "Request %u WRP_COMMAND_BIND %s %s:%u to %s:%u", RequestId(),
      TypeText(args.SocketType), DottedAddress(args.LSPAddress).c_str(), args.LSPPort,
      DottedAddress(args.BindAddress).c_str(), args.BindPort);
  // At kMaxSockets records, a new BIND gets WSAEMFILE.
  if (m_SocketMap.size() >= kMaxSockets) {
    ReplySocketError(m_Message, WSAEMFILE);
    return;
  }
  CWRPSocketReply reply;
  try {
    auto record = std::make_unique<CWRPSocket>();
    // Open makes a socket of the requested type. A socket failure here or in Bind is replied as
    // its Winsock error.
    record->Open(NewHandle(), args.SocketType, args.LSPAddress, args.LSPPort);
    Log(kLogDebug, "Request %u Created Socket %u", RequestId(), record->Handle);
    record->Socket.Bind(args.BindPort, DottedAddress(args.BindAddress).c_str());
    // Only datagram records get read events, which feed RelayToLSP. A stream record waits for
    // LISTEN or CONNECT.
    if (record->IsDatagram()) {
      record->Socket.SetAsyncEvents(FD_READ);
      record->Socket.EnableAsync();
    }
    reply.Handle = record->Handle;
    // Address1 and Port1 are where the socket actually bound, which differs from the request when
    // it asked for port 0.
    reply.Address1 = LocalAddressOf(record->Socket);
    reply.Port1 = static_cast<WORD>(record->Socket.GetLocalPort());
    Log(kLogDebug, "Request %u bound to %s:%u", RequestId(), DottedAddress(reply.Address1).c_str(),
        reply.Port1);
    // Datagram records also report the relay endpoint in Address2 and Port2. The LSP sends its
    // framed datagrams there.
    if (record->IsDatagram()) {
      OpenRelaySocket();
      reply.Address2 = ParseDottedAddress(m_InterfaceAddress);
      reply.Port2 = static_cast<WORD>(m_RelayPort);
      Log(kLogDebug, "Request %u UDP Relay %s:%u", RequestId(), m_InterfaceAddress.c_str(),
          m_RelayPort);
    }
    // The record is added only after every step has succeeded. If anything throws first, the
    // unfinished record is discarded.
    AddSocket(std::move(record));
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Request %u socket error %u", RequestId(), code);
    // On failure the reply carries only the error; every other field is zero.
    reply = CWRPSocketReply{};
    reply.Error = code;
  } catch (...) {
    Log(kLogDebug, "Request %u internal error", RequestId());
    reply = CWRPSocketReply{};
    reply.Error = kWRPInternalError;
  }
  SendReply(m_Message, [&](CBinaryMessage& out) { reply.Write(out); });
}

// ---- CONNECT ----

bool CWRPSession::IsLame(const CWRPConnectArgs& args) const {
  // A loopback destination is always the LSP's own. Otherwise a destination on the client's
  // classful network is the LSP's own unless the request carries kWRPFlagForce.
  if (args.DestinationAddress == kLoopbackAddress) return true;
  const bool forced = (m_Message.GetFlags() & kWRPFlagForce) != 0;
  return !forced &&
         IsSameClassfulNetwork(args.DestinationAddress, ParseDottedAddress(m_ClientAddress));
}

void CWRPSession::OnConnectRequest() {
  CWRPConnectArgs args;
  if (!args.Read(m_Message)) {
    ReplySocketError(m_Message, WSAEINVAL);
    return;
  }
  Log(kLogDebug, "Request %u WRP_COMMAND_CONNECT %s socket %u %s:%u to %s:%u", RequestId(),
      TypeText(args.SocketType), args.Handle, DottedAddress(args.LSPAddress).c_str(), args.LSPPort,
      DottedAddress(args.DestinationAddress).c_str(), args.DestinationPort);
  // An unknown handle, kWRPNoHandle included, is a CONNECT without BIND, so a record with a new
  // handle is made here.
  CWRPSocket* pRecord = FindSocket(args.Handle);
  if (pRecord == nullptr) {
    if (m_SocketMap.size() >= kMaxSockets) {
      ReplySocketError(m_Message, WSAEMFILE);
      return;
    }
    try {
      auto record = std::make_unique<CWRPSocket>();
      record->Open(NewHandle(), args.SocketType, args.LSPAddress, args.LSPPort);
      pRecord = record.get();
      Log(kLogDebug, "Request %u Creating new socket %u", RequestId(), pRecord->Handle);
      AddSocket(std::move(record));
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      ReplySocketError(m_Message, kWRPInternalError);
      return;
    }
  }
  if (IsLame(args)) {
    Log(kLogDebug, "Request %u unforced lame request - redirecting back to self", RequestId());
    // The reply has error 0 and kWRPNoHandle and echoes the LSP and destination endpoints. The
    // record is then dropped, so the engine keeps nothing for that socket.
    CWRPSocketReply reply{0, kWRPNoHandle, args.LSPAddress, args.LSPPort, args.DestinationAddress,
                          args.DestinationPort};
    SendReply(m_Message, [&](CBinaryMessage& out) { reply.Write(out); });
    RemoveSocket(pRecord->Handle);
    return;
  }
  if (pRecord->IsDatagram())
    ConnectDatagram(*pRecord, args);
  else
    StartOutwardConnect(*pRecord, args);
}

void CWRPSession::ConnectDatagram(CWRPSocket& record, const CWRPConnectArgs& args) {
  Log(kLogDebug, "Request %u called connect on UDP", RequestId());
  // The right is checked with the destination known, before the socket connects. A refusal gets
  // WSAEACCES with zero fields.
  if (!IsDestinationAllowed(args.DestinationAddress, args.DestinationPort, false)) {
    ReplySocketError(m_Message, WSAEACCES);
    return;
  }
  // Remembering the destination lets RelayFromLSP send there without checking the right again.
  record.NoteDestinationChecked(args.DestinationAddress, args.DestinationPort);
  CWRPSocketReply reply;
  try {
    record.Socket.Connect(DottedAddress(args.DestinationAddress), args.DestinationPort);
    // What the connected socket receives is relayed, as for a bound datagram socket.
    record.Socket.SetAsyncEvents(FD_READ);
    record.Socket.EnableAsync();
    OpenRelaySocket();
    reply.Handle = record.Handle;
    reply.Address1 = LocalAddressOf(record.Socket);
    reply.Port1 = static_cast<WORD>(record.Socket.GetLocalPort());
    reply.Address2 = ParseDottedAddress(m_InterfaceAddress);
    reply.Port2 = static_cast<WORD>(m_RelayPort);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    reply = CWRPSocketReply{};
    reply.Error = code;
  }
  SendReply(m_Message, [&](CBinaryMessage& out) { reply.Write(out); });
}

void CWRPSession::StartOutwardConnect(CWRPSocket& record, const CWRPConnectArgs& args) {
  const std::string destination = DottedAddress(args.DestinationAddress);
  if (!IsDestinationAllowed(args.DestinationAddress, args.DestinationPort, true)) {
    // A refused stream CONNECT returns the record's handle, and the record stays until
    // CLOSESOCKET.
    ReplySocketError(m_Message, WSAEACCES, record.Handle);
    return;
  }
  if (m_PendingConnects.size() >= kMaxPending) {
    ReplySocketError(m_Message, WSAENOBUFS, record.Handle);
    return;
  }
  SOCKET outward = INVALID_SOCKET;
  try {
    auto request = std::make_unique<CWRPConnectRequest>();
    // m_Message is reset once this handler returns. The copy keeps the id and type for the
    // completion reply that comes later.
    request->Request.CopyFrom(m_Message);
    request->Handle = record.Handle;
    request->LSPAddress = record.LSPAddress;
    request->LSPPort = static_cast<WORD>(record.LSPPort);
    request->Outward.Create(SOCKET_STREAM);
    request->Outward.SetAsyncEvents(FD_CONNECT);
    request->Outward.EnableAsync();
    // The outward socket's handle is the map key. OnConnect uses it to tell this connect from an
    // accept's connection to the LSP.
    outward = request->Outward.SocketHandle;
    CWRPConnectRequest& pending = *request;
    m_PendingConnects[outward] = std::move(request);
    Log(kLogDebug, "Request %u starting async connect", RequestId());
    SessionEngine().EnsureOnline(this);
    pending.Outward.ConnectAsync(destination, args.DestinationPort);
  } catch (...) {
    // A failure after the entry was stored removes it again, so no pending connect is left waiting
    // for an event.
    if (outward != INVALID_SOCKET) m_PendingConnects.erase(outward);
    ReplySocketError(m_Message, kWRPInternalError);
  }
}

void CWRPSession::OnConnect(WPARAM wParam, LPARAM lParam) {
  const SOCKET s = static_cast<SOCKET>(wParam);
  const int error = static_cast<int>(lParam);
  try {
    // Outward connects and accept hand-overs both complete by FD_CONNECT. A socket not in
    // m_PendingConnects is looked up among the pending accepts.
    if (m_PendingConnects.count(s) != 0) {
      OnOutwardConnected(s, error);
    } else {
      OnLSPConnected(s, error);
    }
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Log(kLogError, "Caught unknown exception in CWRPSession::OnConnect() - ignoring");
  } catch (...) {
    Log(kLogError, "Caught unknown exception in CWRPSession::OnConnect() - ignoring");
  }
}

void CWRPSession::OnOutwardConnected(SOCKET outward, int error) {
  auto it = m_PendingConnects.find(outward);
  // OnConnect calls this only for a socket it found in m_PendingConnects, so the iterator is
  // valid.
  CWRPConnectRequest& request = *it->second;
  CWRPSocketReply reply;
  reply.Handle = request.Handle;
  if (error == 0) {
    // On success the LSP learns the outward local endpoint and the link listener's endpoint. The
    // LSP must then connect to the listener from the endpoint recorded for its socket.
    OpenLinkListener();
    // OnLinkArrival matches only requests marked connected, so a link cannot pair with a connect
    // still in progress.
    request.Connected = true;
    reply.Address1 = LocalAddressOf(request.Outward);
    reply.Port1 = static_cast<WORD>(request.Outward.GetLocalPort());
    reply.Address2 = ParseDottedAddress(m_InterfaceAddress);
    reply.Port2 = static_cast<WORD>(m_LinkListenerPort);
    Log(kLogDebug, "Request %u connect completion %s:%u", IdOf(request.Request),
        request.Outward.GetPeerAddress().c_str(), request.Outward.GetPeerPort());
    SendReply(request.Request, [&](CBinaryMessage& out) { reply.Write(out); });
    return;  // the request waits for the LSP's link connection
  }
  reply.Error = static_cast<DWORD>(error);
  Log(kLogDebug, "Request %u connect error %u", IdOf(request.Request), reply.Error);
  // The request message is copied out first, because erasing the entry destroys the request that
  // holds it.
  CBinaryMessage message;
  message.CopyFrom(request.Request);
  m_PendingConnects.erase(it);
  SendReply(message, [&](CBinaryMessage& out) { reply.Write(out); });
}

// ---- links ----

void CWRPSession::OnAccept(WPARAM wParam, LPARAM) {
  const SOCKET s = static_cast<SOCKET>(wParam);
  RunGuarded("CWRPSession::OnAccept()", [&] {
    if (s == m_LinkListener.SocketHandle) {
      OnLinkArrival();
    } else if (CWRPSocket* pListener = FindSocketByDescriptor(s)) {
      OnIncomingConnection(*pListener);
    }
  }, AfterFailure::kIgnore);
}

void CWRPSession::OnLinkArrival() {
  const SOCKET link = m_LinkListener.Accept();
  DWORD peerAddress = 0;
  WORD peerPort = 0;
  SocketGetPeerAddress(link, kNoSocketTag, &peerAddress, &peerPort);
  // A link matches the first connected pending request, in socket order, whose recorded LSP
  // address and port equal the link's peer.
  auto match = std::find_if(m_PendingConnects.begin(), m_PendingConnects.end(), [&](auto& entry) {
    return entry.second->LSPAddress == peerAddress && entry.second->LSPPort == peerPort &&
           entry.second->Connected;
  });
  if (match == m_PendingConnects.end()) {
    Log(kLogDebug, "Link from %s:%u matches no connect - closed",
        DottedAddress(peerAddress).c_str(), peerPort);
    // A link that no request is waiting for is closed at once.
    closesocket(link);
    return;
  }
  std::unique_ptr<CWRPConnectRequest> request = std::move(match->second);
  m_PendingConnects.erase(match);
  Log(kLogDebug, "Request %u Connect completion stage 2 - LSP has connected to us",
      IdOf(request->Request));
  const SOCKET outward = request->Outward.SocketHandle;
  // Events stop and the handle is detached, so destroying the request does not close the socket
  // the link session now uses.
  request->Outward.DisableAsync();
  request->Outward.Attach(INVALID_SOCKET);  // the link session owns it from here
  StartLink(link, outward);
}

void CWRPSession::StartLink(SOCKET lspSide, SOCKET remoteSide) {
  // The link session is created with new and not kept. It gets this session's application and user
  // names, its log settings and its right.
  auto* pLink = new CTCPLinkSession(m_ApplicationName, m_OSUserName);
  pLink->SetSocketHandles(lspSide, remoteSide);
  pLink->SetLog(m_LogOptions, m_LogFile);
  pLink->SetRight(m_SessionRight);
  pLink->Start();  // the session owns itself and both handles from here
}

// ---- LISTEN and the hand-over of accepted connections ----

void CWRPSession::OnListen() {
  CWRPHandleArgs args;
  // LISTEN reads the handle and the backlog.
  if (!args.Read(m_Message, true)) {
    ReplyError(WSAEINVAL);
    return;
  }
  Log(kLogDebug, "Request %u WRP_COMMAND_LISTEN Socket %u", RequestId(), args.Handle);
  CWRPSocket* pRecord = FindSocket(args.Handle);
  if (pRecord == nullptr) {
    Log(kLogDebug, "Request %u no such socket sending WSAENOTSOCK", RequestId());
    ReplyError(WSAENOTSOCK);
    return;
  }
  try {
    // Accept events are enabled before listen, so no incoming connection's event is missed. Each
    // accepted connection reaches OnIncomingConnection through OnAccept.
    pRecord->Socket.SetAsyncEvents(FD_ACCEPT);
    pRecord->Socket.EnableAsync();
    pRecord->Socket.Listen(args.Backlog);
    Log(kLogDebug, "Request %u Listen successful", RequestId());
    ReplyError(0);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Request %u socket error %u", RequestId(), code);
    ReplyError(code);
  }
}

void CWRPSession::OnIncomingConnection(CWRPSocket& listener) {
  // The connection is accepted before the cap check, which lets a refused connection be closed
  // rather than left queued.
  const SOCKET accepted = listener.Socket.Accept();
  auto request = std::make_unique<CWRPAcceptRequest>();
  request->Accepted = accepted;
  // Returning here destroys the request, whose destructor closes the accepted connection.
  if (m_PendingAccepts.size() >= kMaxPending) return;  // closed with the request
  // The accepted connection gets a new handle for the LSP. NewHandle avoids the handles of other
  // pending accepts.
  request->AcceptedHandle = NewHandle();
  request->ListenerHandle = listener.Handle;
  request->LSPAddress = listener.LSPAddress;
  request->LSPPort = static_cast<WORD>(listener.LSPPort);
  request->ToLSP.Create(SOCKET_STREAM);
  // ToLSP binds now so that its local port can be named in ACCEPT. This tells the LSP which engine
  // endpoint will connect to it.
  request->ToLSP.Bind(0, m_InterfaceAddress.c_str());
  request->ToLSP.SetAsyncEvents(FD_CONNECT);
  request->ToLSP.EnableAsync();

  CWRPAcceptCommand command;
  command.Handle = request->AcceptedHandle;
  command.EngineAddress = ParseDottedAddress(m_InterfaceAddress);
  command.EnginePort = static_cast<WORD>(request->ToLSP.GetLocalPort());
  SocketGetPeerAddress(accepted, kNoSocketTag, &command.PeerAddress, &command.PeerPort);
  SocketGetLocalAddress(accepted, kNoSocketTag, &command.LocalAddress, &command.LocalPort);
  // The returned command id keys the pending accept, and OnAcceptReply finds the request by the id
  // of the LSP's reply.
  const WORD id = SendCommand(WRP_COMMAND_ACCEPT, true,
                              [&](CBinaryMessage& out) { command.Write(out); });
  Log(kLogDebug,
      "Command %u incoming on socket %u created socket %u sending WRP_COMMAND_ACCEPT to LSP", id,
      listener.Handle, request->AcceptedHandle);
  // The request is stored only after the command went out. An exception before this leaves the
  // request to its destructor, which closes the accepted connection.
  m_PendingAccepts[id] = std::move(request);
}

void CWRPSession::OnAcceptReply() {
  const unsigned id = RequestId();
  Log(kLogDebug, "Command %u WRP_COMMAND_ACCEPT response received from LSP", id);
  auto it = m_PendingAccepts.find(id);
  if (it == m_PendingAccepts.end()) {
    Log(kLogDebug, "Command %u original command not found", id);
    return;
  }
  Log(kLogDebug, "Command %u doing async connect", id);
  // The hand-over goes to the client's own address: the engine connects nowhere else for it.
  try {
    // The destination is the LSP port recorded for the listening socket. Completion comes back as
    // FD_CONNECT to OnLSPConnected.
    it->second->ToLSP.ConnectAsync(m_ClientAddress, it->second->LSPPort);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Command %u accept completion error connecting to LSP %u", id, code);
    // A connect that cannot start ends the hand-over. Erasing the request closes the accepted
    // connection.
    m_PendingAccepts.erase(it);
  }
}

void CWRPSession::OnLSPConnected(SOCKET toLSP, int error) {
  // Pending accepts are keyed by command id, so the completed socket is searched for among them.
  auto it = std::find_if(m_PendingAccepts.begin(), m_PendingAccepts.end(),
                         [&](auto& entry) { return entry.second->ToLSP.SocketHandle == toLSP; });
  if (it == m_PendingAccepts.end()) return;  // in neither map: ignored
  const unsigned id = it->first;
  std::unique_ptr<CWRPAcceptRequest> request = std::move(it->second);
  m_PendingAccepts.erase(it);
  if (error != 0) {
    Log(kLogDebug, "Command %u accept completion error connecting to LSP %u", id,
        static_cast<unsigned>(error));
    CloseQuietly(request->ToLSP);
    return;  // the accepted connection closes with the request
  }
  request->ToLSP.DisableAsync();
  // Detaching keeps the request's destruction from closing the socket the link session now uses.
  request->ToLSP.Attach(INVALID_SOCKET);
  const SOCKET accepted = request->Accepted;
  // Clearing Accepted stops the request's destructor from closing the connection handed to the
  // link.
  request->Accepted = INVALID_SOCKET;
  // Only CLOSESOCKET forgets a handed-over handle: the oldest goes when an LSP never sends it.
  if (m_HandedOverSockets.size() >= kMaxSockets)
    m_HandedOverSockets.erase(m_HandedOverSockets.begin());
  // The handle is remembered so that NewHandle does not reuse it and a later CLOSESOCKET of it
  // succeeds.
  m_HandedOverSockets.insert(request->AcceptedHandle);
  StartLink(toLSP, accepted);
  Log(kLogDebug, "Command %u accept completion connected to LSP", id);
}

// ---- CLOSESOCKET and socket options ----

void CWRPSession::OnCloseSocket() {
  CWRPHandleArgs args;
  if (!args.Read(m_Message, false)) {
    ReplyError(WSAEINVAL);
    return;
  }
  Log(kLogDebug, "Request %u WRP_COMMAND_CLOSESOCKET Socket %u", RequestId(), args.Handle);
  if (FindSocket(args.Handle) != nullptr) {
    try {
      // RemoveSocket closes the record's socket, and a close error is replied as its code.
      RemoveSocket(args.Handle);
      ReplyError(0);
    } catch (R4SocketException* e) {
      const DWORD code = TakeSocketException(e).ErrorCode;
      Log(kLogDebug, "Request %u socket error %u", RequestId(), code);
      ReplyError(code);
    }
    return;
  }
  // A connection handed to a link session is that session's: it ends when the LSP's side of
  // the link closes. An accepted connection not handed over yet is dropped here.
  if (m_HandedOverSockets.erase(args.Handle) != 0) {
    ReplyError(0);
    return;
  }
  // Erasing a pending accept closes its accepted connection through the request's destructor.
  for (auto it = m_PendingAccepts.begin(); it != m_PendingAccepts.end(); ++it) {
    if (it->second->AcceptedHandle != args.Handle) continue;
    m_PendingAccepts.erase(it);
    ReplyError(0);
    return;
  }
  Log(kLogDebug, "Request %u no such socket, sending WSAENOTSOCK", RequestId());
  ReplyError(WSAENOTSOCK);
}

void CWRPSession::OnGetSocketOption() {
  CWRPSocketOptionArgs args;
  // The arguments are read even when incomplete, so the handle can be logged before the WSAEINVAL
  // reply.
  const bool complete = args.Read(m_Message, false);
  Log(kLogDebug, "Request %u WRP_COMMAND_GETSOCKOPT on Socket %u", RequestId(), args.Handle);
  // Each GETSOCKOPT reply carries the error, the value length and the value. Failures send length
  // 0 and no value.
  auto replyWith = [&](DWORD code, const BYTE* value, size_t length) {
    SendReply(m_Message, [&](CBinaryMessage& out) {
      out.PutDWORD(code);
      out.PutDWORD(static_cast<DWORD>(length));
      out.PutRaw(value, length);
    });
  };
  if (!complete) {
    replyWith(WSAEINVAL, nullptr, 0);
    return;
  }
  CWRPSocket* pRecord = FindSocket(args.Handle);
  if (pRecord == nullptr) {
    Log(kLogDebug, "Request %u no such socket, sending WSAENOTSOCK", RequestId());
    replyWith(WSAENOTSOCK, nullptr, 0);
    return;
  }
  // The buffer is zeroed, and GetWinsockOption returns how many bytes of it hold the value.
  BYTE value[kWinsockOptionValueMax] = {};
  try {
    const size_t length = pRecord->Socket.GetWinsockOption(args.Level, args.Option, value);
    replyWith(0, value, length);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Request %u socket error %u", RequestId(), code);
    replyWith(code, nullptr, 0);
  }
}

void CWRPSession::OnSetSocketOption() {
  CWRPSocketOptionArgs args;
  const bool complete = args.Read(m_Message, true);
  Log(kLogDebug, "Request %u WRP_COMMAND_SETSOCKOPT %s on Socket %u", RequestId(),
      DescribeSocketOption(args.Option, args.Value).c_str(), args.Handle);
  // A value longer than its buffer, or one the message does not hold, is refused.
  const bool bufferSize = args.Option == 0x1001 || args.Option == 0x1002;
  // The two options treated as buffer sizes must carry exactly 4 bytes. An incomplete request is
  // refused before its handle is looked up.
  if (!complete || (bufferSize && args.Value.size() != 4)) {
    Log(kLogDebug, "Request %u invalid parameter, sending WSAEINVAL", RequestId());
    ReplyError(WSAEINVAL);
    return;
  }
  CWRPSocket* pRecord = FindSocket(args.Handle);
  if (pRecord == nullptr) {
    Log(kLogDebug, "Request %u no such socket, sending WSAENOTSOCK", RequestId());
    ReplyError(WSAENOTSOCK);
    return;
  }
  try {
    // The value is passed with the length the LSP sent.
    pRecord->Socket.SetWinsockOption(args.Level, args.Option, args.Value.data(),
                                     args.Value.size());
    ReplyError(0);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Request %u socket error %u", RequestId(), code);
    ReplyError(code);
  }
}

// ---- the UDP relay ----

void CWRPSession::RelayFromLSP() {
  BYTE* buffer = RelayBuffer();
  std::string sender;
  UINT senderPort = 0;
  int received = 0;
  try {
    received = m_RelaySocket.ReceiveFrom(buffer, static_cast<int>(kRelayBufferSize), sender,
                                         senderPort);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "UDP Relay receive error %u - datagram dropped", code);
    return;
  }
  // An empty read, or one with nothing received, relays nothing.
  if (received <= 0) return;
  Log(kLogDebug, "Receiving %u bytes on UDP Relay socket", static_cast<unsigned>(received));
  // Only the session's own client may send through its relay.
  if (sender != m_ClientAddress) {
    Log(kLogDebug, "UDP Relay datagram from %s:%u is not from the client - dropped",
        sender.c_str(), senderPort);
    return;
  }
  CWRPRelayHeader header;
  // A datagram shorter than the header is dropped.
  if (!header.ReadFromLSP(buffer, static_cast<size_t>(received))) {
    Log(kLogDebug, "UDP Relay datagram of %u bytes has no header - dropped",
        static_cast<unsigned>(received));
    return;
  }
  // Example: a 110-byte datagram holds 100 bytes of data after the 10-byte header, and those 100
  // count as received from the client.
  const int data = received - static_cast<int>(CWRPRelayHeader::kSize);
  m_ClientSocket.BytesReceived += static_cast<DWORD>(data);
  CWRPSocket* pRecord = FindSocket(header.Handle);
  // The handle must name a datagram record of this session; anything else is discarded.
  if (pRecord == nullptr || !pRecord->IsDatagram()) {
    Log(kLogDebug, "Could not find socket from socket handle %u discarding data", header.Handle);
    return;
  }
  // Each new destination of a record is checked against the right once. A refused datagram is
  // dropped after the failed-authorisation lines.
  if (!pRecord->IsDestinationChecked(header.Address, header.Port)) {
    if (!IsDestinationAllowed(header.Address, header.Port, false)) return;
    pRecord->NoteDestinationChecked(header.Address, header.Port);
  }
  const std::string destination = DottedAddress(header.Address);
  Log(kLogDebug, "Sending %u bytes to %s:%u", static_cast<unsigned>(data), destination.c_str(),
      header.Port);
  // The online check runs once per record, on its first relayed datagram.
  if (!pRecord->OnlineChecked) {
    SessionEngine().EnsureOnline(this);
    pRecord->OnlineChecked = TRUE;
  }
  try {
    pRecord->Socket.SendTo(buffer + CWRPRelayHeader::kSize, data, header.Port, destination);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "Sending to %s:%u failed %u - datagram dropped", destination.c_str(),
        header.Port, code);
  }
}

void CWRPSession::RelayToLSP(CWRPSocket& record) {
  // Nothing is read while the relay socket is not open.
  if (m_RelaySocket.SocketHandle == INVALID_SOCKET) return;
  BYTE* buffer = RelayBuffer();
  std::string sender;
  UINT senderPort = 0;
  int received = 0;
  try {
    // Data lands after room for the header, so the header can be written in front without copying.
    // One datagram can hold at most the buffer size less the header.
    const int room = static_cast<int>(kRelayBufferSize - CWRPRelayHeader::kSize);
    received = record.Socket.ReceiveFrom(buffer + CWRPRelayHeader::kSize, room, sender,
                                         senderPort);
  } catch (R4SocketException* e) {
    const DWORD code = TakeSocketException(e).ErrorCode;
    Log(kLogDebug, "UDP socket %u receive error %u - datagram dropped", record.Handle, code);
    return;
  }
  if (received < 0) return;
  Log(kLogDebug, "Receiving %u bytes on UDP socket %u from %s:%u - sending to %s:%u",
      static_cast<unsigned>(received), record.Handle, sender.c_str(), senderPort,
      m_ClientAddress.c_str(), record.LSPPort);
  CWRPRelayHeader header;
  header.Handle = record.Handle;
  // The header tells the LSP which socket received the datagram and who sent it.
  header.Address = ParseDottedAddress(sender);
  header.Port = static_cast<WORD>(senderPort);
  header.WriteToLSP(buffer);
  const int length = received + static_cast<int>(CWRPRelayHeader::kSize);
  // Relayed datagrams go to the client's own address only.
  m_RelaySocket.SendTo(buffer, length, record.LSPPort, m_ClientAddress);
  // The count includes the header bytes, unlike the count of data sent from the LSP.
  m_ClientSocket.BytesSent += static_cast<DWORD>(length);
}
