// The control connection of CWRPSession: reading and framing the messages, the greeting, the
// client information and the login. The socket requests are in wrp_session_sockets.cpp.
#include "proxies/redirector/wrp_session.h"

#include <cstring>

#include "access/group_member_database.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/machine.h"
#include "net/secure_channel.h"
#include "platform/socket_messages.h"
#include "proxies/redirector/wrp_messages.h"
#include "proxies/redirector/wrp_protocol.h"

IMPLEMENT_SERIAL(CWRPSession, CTCPSession, 1)

namespace {

// Asks the session's thread to send KEEPALIVE: the control socket is written by that thread only.
constexpr UINT WM_WRP_KEEPALIVE = WM_USER + 40;

}  // namespace

CWRPSession::CWRPSession() {
  m_SessionType = kSessionTypeRedirector;
  SetDescription("WRP Control Session");
}

CWRPSession::CWRPSession(SOCKET accepted) : CTCPSession(accepted) {
  m_SessionType = kSessionTypeRedirector;
  SetDescription("WRP Control Session");
}

CWRPSession::~CWRPSession() = default;

// Time-outs are off while any socket record exists. socketCount_ is atomic because the timer reads
// it outside the session's thread.
BOOL CWRPSession::IsTimeoutEnabled() { return m_TimeOutSessions && socketCount_ == 0; }

BOOL CWRPSession::OnTick() {
  // This only posts a message. The KEEPALIVE itself goes out when OnThreadMessage handles
  // WM_WRP_KEEPALIVE on the session's thread.
  PostThreadMessage(WM_WRP_KEEPALIVE, 0, 0);
  return TRUE;
}

BOOL CWRPSession::IsOwnAddress(const std::string& address) {
  return CTCPSession::IsOwnAddress(address) || socketCount_ != 0;
}

void CWRPSession::SendAccessDenied() { SendError(kWRPErrorAccessDenied, 1); }

void CWRPSession::Initialize() {
  RunGuarded("CWRPSession::Initialize()", [&] {
    // The control connection's local address becomes the interface address. The relay socket, the
    // link listener and each accept's ToLSP socket bind to it, and replies advertise it.
    m_InterfaceAddress = m_ClientSocket.GetLocalAddress();
    // The greeting starts the login chain: the VERSION reply leads to CLIENTINFO, and its reply
    // leads to LOGGEDIN or AUTHENTICATE.
    SendCommand(WRP_COMMAND_VERSION, true, [](CBinaryMessage& out) { WriteVersionCommand(out); });
    // The dial-up state monitor, which would announce the link states to the new client, is not
    // part of this engine.
  });
}

void CWRPSession::Cleanup() {
  // Closes what the session still owns: socket records, pending outward connects, pending accepts'
  // ToLSP sockets, the relay and the link listener. Clearing m_PendingAccepts also closes each
  // accepted connection through CWRPAcceptRequest's destructor.
  for (auto& [handle, pRecord] : m_SocketMap) CloseQuietly(pRecord->Socket);
  m_SocketMap.clear();
  socketCount_ = 0;
  for (auto& [s, pRequest] : m_PendingConnects) CloseQuietly(pRequest->Outward);
  m_PendingConnects.clear();
  for (auto& [id, pRequest] : m_PendingAccepts) CloseQuietly(pRequest->ToLSP);
  m_PendingAccepts.clear();
  CloseQuietly(m_RelaySocket);
  CloseQuietly(m_LinkListener);
}

void CWRPSession::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_SOCKET_CONNECT: OnConnect(msg.wParam, msg.lParam); break;
    case WM_WRP_KEEPALIVE:
      // A pass that came just before the end finds the control connection closed.
      if (!endDelivered_) RunGuarded("CWRPSession::OnRead()", [&] { SendKeepAlive(); });
      break;
    default: CTCPSession::OnThreadMessage(msg); break;
  }
}

void CWRPSession::OnClose(WPARAM wParam, LPARAM) {
  // Only the close of the control connection ends the session; close events on its other sockets
  // are ignored here.
  if (static_cast<SOCKET>(wParam) != m_ClientSocket.SocketHandle) return;
  Terminate(kSessionEndNormal);
}

void CWRPSession::OnRead(WPARAM wParam, LPARAM) {
  const SOCKET s = static_cast<SOCKET>(wParam);
  RunGuarded("CWRPSession::OnRead()", [&] {
    if (s == m_ClientSocket.SocketHandle) {
      // Any activity on the control connection pushes the deadline back, whether or not it
      // completes a message.
      ResetDeadline();
      ReadControlConnection();
    } else if (s == m_RelaySocket.SocketHandle) {
      RelayFromLSP();
    } else if (CWRPSocket* pRecord = FindSocketByDescriptor(s)) {
      // Read events on a stream record are ignored; only datagram records relay what they receive.
      if (pRecord->IsDatagram()) RelayToLSP(*pRecord);
    }
  });
}

void CWRPSession::SendError(DWORD code, BYTE flag) {
  SendCommand(WRP_COMMAND_ERROR, false,
              [&](CBinaryMessage& out) { WriteErrorCommand(out, code, flag); });
}

// ---- framing ----

void CWRPSession::ReadControlConnection() {
  // Bytes that were not consumed earlier sit at the buffer's start, so each read appends after
  // controlCount_.
  const int room = static_cast<int>(kControlBufferSize - controlCount_);
  const int received = m_ClientSocket.Receive(controlBuffer_ + controlCount_, room);
  if (received <= 0) return;
  controlCount_ += static_cast<DWORD>(received);
  size_t offset = 0;
  // One read may hold several messages and one message may span several reads. When a read holds a
  // whole message and the start of the next, the first pass dispatches the first message. The
  // second pass gives the rest to m_Message, which holds it until later reads complete it.
  while (offset < controlCount_ && !endDelivered_) {
    size_t taken = 0;
    BOOL complete = FALSE;
    try {
      complete =
          m_Message.AddReceivedData(controlBuffer_ + offset, controlCount_ - offset, &taken);
    } catch (const CBinaryMessageException& e) {
      // The stream can no longer be framed: a header length below 8 or past 512 bytes.
      Log(kLogError, "Invalid message length %u from the client - terminating",
          static_cast<unsigned>(e.m_nLength));
      Terminate(kSessionEndError);
      return;
    }
    // Each message must be whole within the time-out from its first byte.
    if (complete)
      FinishExchange();
    else
      BeginExchange();
    if (taken == 0 && !complete) break;  // the first byte of a length: kept for the next read
    offset += taken;
    if (!complete) continue;
    // The header flags tell requests from replies. Reset is needed afterwards because the handlers
    // build their replies inside m_Message.
    if (m_Message.IsRequest())
      ProcessRequest();
    else
      ProcessReply();
    m_Message.Reset();
  }
  // Bytes not yet taken, such as a held-back first byte of a length, move to the buffer's start so
  // the next Receive appends after them.
  const size_t rest = controlCount_ - offset;
  if (rest != 0 && offset != 0) std::memmove(controlBuffer_, controlBuffer_ + offset, rest);
  controlCount_ = static_cast<DWORD>(rest);
}

// ---- commands and replies ----

WORD CWRPSession::SendCommand(WORD type, bool newId, const PayloadWriter& fill) {
  CBinaryMessage out;
  // Commands go out with flags 0. The LSP's answers are routed by type in ProcessReply.
  out.SetFlags(0);
  out.SetType(type);
  // Id 0 is used for commands that expect no reply. The counter starts at 1 and is
  // pre-incremented, so the first numbered command (VERSION) gets id 2.
  const WORD id = newId ? ++m_CommandId : 0;
  // The engine's own ids go out in little-endian order.
  const BYTE raw[2] = {static_cast<BYTE>(id), static_cast<BYTE>(id >> 8)};
  // For example, id 258 goes out as byte 2 followed by byte 1 on any host.
  WORD wire = 0;
  std::memcpy(&wire, raw, 2);
  out.SetId(wire);
  fill(out);
  m_ClientSocket.Send(out.GetOutData(), out.GetOutLength());
  // The plain number is returned; OnIncomingConnection keys its pending accept by it, and IdOf
  // reads it back from the LSP's reply.
  return id;
}

WORD CWRPSession::SendCommand(WORD type, bool newId) {
  return SendCommand(type, newId, [](CBinaryMessage&) {});
}

void CWRPSession::SendReply(CBinaryMessage& request, const PayloadWriter& fill) {
  // The request's own message object is filled and sent back, so the answer keeps the type and id
  // the LSP sent.
  fill(request);
  Log(kLogDebug, "Request %u sending response packet", IdOf(request));
  m_ClientSocket.Send(request.GetOutData(), request.GetOutLength());
}

void CWRPSession::ReplySocketError(CBinaryMessage& request, DWORD code, DWORD handle) {
  CWRPSocketReply reply;
  reply.Error = code;
  reply.Handle = handle;
  SendReply(request, [&](CBinaryMessage& out) { reply.Write(out); });
}

void CWRPSession::ReplyError(DWORD code) {
  // Answers m_Message with the error alone. LISTEN, CLOSESOCKET and SETSOCKOPT use it, with 0 for
  // success.
  SendReply(m_Message, [&](CBinaryMessage& out) { out.PutDWORD(code); });
}

void CWRPSession::SendKeepAlive() { SendCommand(WRP_COMMAND_KEEPALIVE, false); }

void CWRPSession::SendLoggedIn() {
  SendCommand(WRP_COMMAND_LOGGEDIN, false);
  // From here ProcessRequest accepts socket requests, and later CLIENTINFO and AUTHENTICATE
  // replies are ignored.
  m_LoggedIn = TRUE;
}

unsigned CWRPSession::IdOf(const CBinaryMessage& message) {
  const WORD id = message.GetId();
  BYTE raw[2];
  std::memcpy(raw, &id, 2);
  // Reads the wire id as little-endian on any host. This makes log numbers and m_PendingAccepts
  // keys match what SendCommand returned.
  return static_cast<unsigned>(raw[0] | (raw[1] << 8));
}

void CWRPSession::ProcessReply() {
  switch (m_Message.GetType()) {
    case WRP_COMMAND_VERSION: OnVersionReply(); break;
    case WRP_COMMAND_CLIENTINFO: OnClientInfoReply(); break;
    case WRP_COMMAND_AUTHENTICATE: OnAuthenticateReply(); break;
    case WRP_COMMAND_ACCEPT: OnAcceptReply(); break;
    default: break;  // nothing else is answered
  }
}

void CWRPSession::ProcessRequest() {
  // A request before the login ends the session without a reply.
  if (!m_LoggedIn) {
    Terminate(kSessionEndNormal);
    return;
  }
  switch (m_Message.GetType()) {
    case WRP_COMMAND_BIND: OnBind(); break;
    case WRP_COMMAND_CONNECT: OnConnectRequest(); break;
    case WRP_COMMAND_LISTEN: OnListen(); break;
    case WRP_COMMAND_CLOSESOCKET: OnCloseSocket(); break;
    case WRP_COMMAND_GETSOCKOPT: OnGetSocketOption(); break;
    case WRP_COMMAND_SETSOCKOPT: OnSetSocketOption(); break;
    // Name lookups are only logged; the LSP gets no reply to them.
    case WRP_COMMAND_GETHOSTBYNAME:
      Log(kLogDebug, "Request %u WRP_COMMAND_GETHOSTBYNAME - unhandled command", RequestId());
      break;
    case WRP_COMMAND_GETHOSTBYADDR:
      Log(kLogDebug, "Request %u WRP_COMMAND_GETHOSTBYADDR - unhandled command", RequestId());
      break;
    default: break;  // ignored without a reply
  }
}

// ---- the login ----

void CWRPSession::OnVersionReply() {
  CWRPVersionReply reply;
  reply.Read(m_Message);
  for (BYTE method : reply.Methods)
    if (method <= kWRPMethodDigest) m_MethodOffered[method] = TRUE;
  // Only version 1.0 goes on to CLIENTINFO. Any other version gets kWRPErrorVersion with flag 1,
  // and the session ends.
  if (reply.Major == 1 && reply.Minor == 0) {
    SendCommand(WRP_COMMAND_CLIENTINFO, true,
                [](CBinaryMessage& out) { WriteClientInfoCommand(out); });
    return;
  }
  SendError(kWRPErrorVersion, 1);
  Terminate(kSessionEndRedirector);
}

void CWRPSession::OnClientInfoReply() {
  if (m_LoggedIn) return;  // the login is settled; a second reply changes nothing
  CWRPClientInfoReply info;
  info.Read(m_Message);
  m_NetBIOSName = info.ComputerName;
  m_OSUserName = info.LogonName;
  m_ApplicationName = info.ProgramName;

  bool changed = false;
  // The shared machine record is locked, and its computer name is filled only when it has none
  // yet.
  if (m_Machine != nullptr) {
    CLockGuard<CMachine> guard(*m_Machine);
    if (m_Machine->m_ComputerName.empty() && !info.ComputerName.empty()) {
      m_Machine->m_ComputerName = info.ComputerName;
      changed = true;
    }
  }
  NoteLogonName(info.LogonName, changed);
  // Machine-login listeners hear of it only when a computer or logon name was newly recorded.
  if (changed) SessionEngine().NotifyMachineLoginChanged(m_ClientAddress);
  SetDescription(FormatString("WRP Control Session - %s", info.ProgramName.c_str()));
  SessionEngine().NotifySessionChanged(this);

  if (!CheckRight(FALSE)) return;  // the denial is sent and the session ended
  // A level already reached, such as level 1 from an accepted logon name, logs in without
  // AUTHENTICATE.
  if (m_AuthLevel >= m_RequiredLevel) {
    SendLoggedIn();
    return;
  }
  // When no offered method can reach the required level, the session ends as idle and no ERROR is
  // sent.
  if (!SendAuthenticate()) Terminate(kSessionEndIdle);
}

void CWRPSession::NoteLogonName(const std::string& logonName, bool& changed) {
  if (m_Machine == nullptr || logonName.empty()) return;
  CLockGuard<CMachine> guard(*m_Machine);
  // A Windows user name already on the machine is kept, so the first reported name wins.
  if (!m_Machine->m_WindowsUserName.empty()) return;
  m_Machine->m_WindowsUserName = logonName;
  changed = true;
  // The logon name logs the machine in only with AcceptLogonName on and the machine's login state
  // at most 1.
  if (!acceptLogonName_ || m_Machine->m_LoginState > 1) return;
  // Machine before the account database: the one order allowed.
  CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
  // A name unknown to the account database grants nothing, though it stays recorded as the Windows
  // user.
  if (Engine().Accounts().FindUserOrGroup(logonName, FALSE) == nullptr) return;
  m_Machine->m_UserName = logonName;
  m_Machine->SetLoginState(1, FALSE);
  m_UserName = logonName;
  // This path grants level 1 only; a higher required level still goes through AUTHENTICATE.
  m_AuthLevel = 1;
}

BOOL CWRPSession::SendAuthenticate() {
  // Digest wins whenever the LSP offered it. A fresh challenge is stored so that
  // OnAuthenticateReply can check the answer against it.
  if (m_MethodOffered[kWRPMethodDigest]) {
    m_Challenge = NewSecureChallenge();
    SendCommand(WRP_COMMAND_AUTHENTICATE, true, [&](CBinaryMessage& out) {
      WriteAuthenticateCommand(out, kWRPMethodDigest, m_Challenge);
    });
    return TRUE;
  }
  // The clear password form is used only when the required level is at most 1. Higher levels
  // therefore need digest.
  if (m_RequiredLevel <= 1 && m_MethodOffered[kWRPMethodPassword]) {
    SendCommand(WRP_COMMAND_AUTHENTICATE, true, [](CBinaryMessage& out) {
      WriteAuthenticateCommand(out, kWRPMethodPassword, "");
    });
    return TRUE;
  }
  return FALSE;
}

void CWRPSession::OnAuthenticateReply() {
  if (m_LoggedIn) return;
  CWRPAuthenticateReply reply;
  reply.Read(m_Message);
  BOOL ok = FALSE;
  switch (reply.Method) {
    case kWRPMethodNone:
      // Method none is the client declining to log in: access denied is sent and the session ends.
      SendAccessDenied();
      Terminate(kSessionEndIdle);
      return;
    case kWRPMethodPassword:
      ok = SessionEngine().AuthenticateUser(this, reply.UserName, reply.Secret, "", FALSE);
      break;
    case kWRPMethodDigest:
      // A challenge answers once: the next attempt gets a new one.
      ok = !m_Challenge.empty() &&
           SessionEngine().AuthenticateUser(this, reply.UserName, reply.Secret, m_Challenge, TRUE);
      m_Challenge.clear();
      break;
    default: break;
  }
  if (ok) {
    SendLoggedIn();
    return;
  }
  // Flag 0 keeps the session open after a failed login. With digest offered, the retry carries a
  // new challenge because the old one was cleared.
  SendError(kWRPErrorLoginFailed, 0);
  SendAuthenticate();  // when no form applies, nothing more is sent and the session stays
}
