/*
 * Runs one FTP proxy connection. The client's bytes are split into command lines that
 * HandleCommand sorts, and a USER naming a host opens the server connection. Commands that come
 * before the server greets are held and replayed by SendLogin once the proxy's own USER has gone.
 * Server replies pass through CFTPReplyReader, so the server's 220 greeting is swallowed and each
 * 227 is rewritten. PORT and 227 each open a fresh listener; OnAccept pairs the accepted socket
 * with an outgoing one and RelayData moves bytes until FinishDataConnection closes both and adds
 * their counts to the control sockets.
 */
#include "proxies/ftp/ftp_session.h"

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "proxies/proxy_login.h"
#include "proxies/proxy_target.h"

IMPLEMENT_SERIAL(CFTPSession, CTwoEndTCPSession, 1)

namespace {

constexpr char kGreeting[] = "220 Korvane Engine FTP Gateway ready\r\n";
constexpr char kAccessDenied[] = "500 Korvane Engine Access Denied\r\n";
constexpr char kBadUser[] = "500 Bad username format - format is user@host:port\r\n";
constexpr char kBadPort[] = "500 Bad Port command\r\n";
constexpr char kPasvOnly[] =
    "500 only PASV mode is supported for non-direct proxy connections\r\n";
constexpr char kNotImplemented[] = "502 Command not implemented\r\n";
constexpr char kLoginFirst[] = "530 Please login with USER user@host first\r\n";
constexpr char kLineTooLong[] = "500 Command line too long\r\n";
constexpr char kNoPassive[] = "425 Cannot open passive connection\r\n";
constexpr char kGoodbye[] = "221 Goodbye\r\n";

// Commands held back while the server has not greeted yet; more is not a real client.
constexpr size_t kMaxHeldCommands = 64;
// The least port a PORT command may name.
constexpr UINT kLeastDataPort = 1024;
constexpr int kDataBacklog = 5;
// Bytes taken from a control socket per Receive; longer lines are assembled across reads by the
// CLineReader up to its own cap.
constexpr int kControlPiece = 4096;

}  // namespace

CFTPSession::CFTPSession() { m_SessionType = kSessionTypeFTP; }

CFTPSession::CFTPSession(SOCKET accepted) : CTwoEndTCPSession(accepted) {
  m_SessionType = kSessionTypeFTP;
  SetDescription("FTP:");
}

CFTPSession::~CFTPSession() = default;

void CFTPSession::SendAccessDenied() { SendToClient(kAccessDenied); }

// Only the FTP user name is answered here; every other variable comes from the base session.
void CFTPSession::GetVariable(DWORD index, CKVDataObject& value) {
  if (index == VarFTPUsername) {
    value.SetString(m_FTPUser);
    return;
  }
  CTwoEndTCPSession::GetVariable(index, value);
}

// The greeting goes out before any server is chosen, because the client's USER is what names the
// server.
void CFTPSession::Initialize() { SendGreeting(kGreeting); }

void CFTPSession::OnEnd(DWORD reason) {
  CloseDataSockets();
  CTwoEndTCPSession::OnEnd(reason);
}

void CFTPSession::CloseDataSockets() {
  std::lock_guard<std::mutex> hold(dataLock_);
  // The accept and connect sockets are closed only when present; the listen socket is held by
  // value and closed in any case.
  if (m_DataAcceptSocket) CloseQuietly(*m_DataAcceptSocket);
  if (m_DataConnectSocket) CloseQuietly(*m_DataConnectSocket);
  CloseQuietly(m_DataListenSocket);
}

void CFTPSession::SendToServer(const std::string& text) {
  m_ServerSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

// The event's handle picks the route: client control, server control, or one of the two data
// sockets. A handle that matches none is ignored.
void CFTPSession::OnRead(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CFTPSession::OnRead()", [&] {
    ResetDeadline();
    if (IsClientEnd(wParam)) {
      OnClientText();
    } else if (IsServerEnd(wParam)) {
      OnServerText();
    } else {
      R4Socket* pOther = nullptr;
      R4Socket* pFrom = DataSocketOf(wParam, &pOther);
      if (pFrom != nullptr) RelayData(*pFrom, *pOther);
    }
  });
}

// --- The client's commands -------------------------------------------------------------------

void CFTPSession::OnClientText() {
  char piece[kControlPiece];
  const int got = m_ClientSocket.Receive(piece, sizeof piece, 0);
  // A zero or failed read does nothing here; a closed client is handled by OnClose.
  if (got <= 0) return;
  // Until a USER line has named the server, the login must come within the time-out from the
  // client's first byte.
  if (!ServerStarted()) BeginExchange();
  m_CommandLine.Append(piece, static_cast<size_t>(got));
  std::string line;
  for (;;) {
    const CLineReader::Result result = m_CommandLine.Next(line);
    if (result == CLineReader::kNone) return;
    // An over-long line is answered with 500, and reading goes on with the next line rather than
    // ending the session.
    if (result == CLineReader::kTooLong) {
      Log(kLogError, "%s", "Command line too long - dropped");
      SendToClient(kLineTooLong);
      continue;
    }
    HandleCommand(line);
    // A QUIT or too many held commands may have ended the session inside HandleCommand, so no
    // further lines are handled.
    if (Ended()) return;
  }
}

void CFTPSession::HandleCommand(const std::string& line) {
  // USER and the extended commands are dealt with before the login state is checked, so they get
  // the same answer at any stage.
  const DWORD kind = ClassifyFTPCommand(line);
  if (kind == kFTPCommandUser) {
    HandleUser(line);
    return;
  }
  if (kind == kFTPCommandExtended) {
    SendToClient(kNotImplemented);
    return;
  }
  // With no server socket yet, only QUIT is honoured. Empty lines are ignored and any other
  // command is told to log in first.
  if (!ServerStarted()) {
    if (kind == kFTPCommandQuit) {
      SendToClient(kGoodbye);
      Terminate(kSessionEndNormal);
    } else if (kind != kFTPCommandEmpty) {
      SendToClient(kLoginFirst);
    }
    return;
  }
  if (!loginSent_) {
    // The server has not greeted yet: the command follows the proxy's USER.
    if (heldCommands_.size() >= kMaxHeldCommands) {
      Log(kLogError, "%s", "Too many commands before the server's greeting - terminating");
      Terminate(kSessionEndError);
      return;
    }
    heldCommands_.push_back(line);
    return;
  }
  switch (kind) {
    case kFTPCommandPort:
      HandlePort(line);
      return;
    // PASV goes on unchanged; the flag tells ConnectDataTarget and FinishDataConnection which data
    // socket faces the client.
    case kFTPCommandPasv:
      m_PassiveMode = TRUE;
      SendToServer(line);
      return;
    default:
      SendToServer(line);
      return;
  }
}

void CFTPSession::HandleUser(const std::string& line) {
  if (ServerStarted()) {
    // A new login on the same server: the name goes on, the server part is the session's.
    CProxyLogin login;
    // Only login.User is used here; a host or port in this later USER is parsed but ignored.
    if (!ParseProxyLogin(line, '@', 21, login)) {
      SendToClient(kBadUser);
      return;
    }
    m_FTPUser = login.User;
    if (!loginSent_) return;  // the greeting's USER will carry it
    SendToServer(LoginCommand());
    return;
  }
  if (!ParseUserCommand(line)) {
    SendToClient(kBadUser);
    Log(kLogError, "Bad Username format - user sent %s", WithoutLineEnd(line).c_str());
    return;
  }
  // FinishExchange pairs with the BeginExchange in OnClientText; ConnectCheckedServer then opens
  // the server side.
  FinishExchange();
  ConnectCheckedServer(*this);
}

BOOL CFTPSession::ParseUserCommand(const std::string& line) {
  CProxyLogin login;
  if (!ParseProxyLogin(line, '@', 21, login)) return FALSE;
  if (login.HasServer) {
    m_FTPUser = login.User;
    m_ServerHost = login.Host;
    m_ServerPort = login.Port;
    SetDescription(LoginDescription("FTP", m_FTPUser, m_ServerHost, login.Port, login.HasPort));
  } else {
    // The flag is set before the checks below, so it stays set even when the bare USER is refused.
    m_IsNonProxyRequest = TRUE;
    // A bare USER goes on only when the action is 1 and a host is set, and then only to that host
    // and port.
    if (m_NonProxyRequestAction != 1 || m_NonProxyRequestHost.empty()) return FALSE;
    m_FTPUser = login.User;
    m_ServerHost = m_NonProxyRequestHost;
    m_ServerPort = m_NonProxyRequestPort;
    SetDescription(
        LoginDescription("FTP", m_FTPUser, m_ServerHost, m_ServerPort, m_ServerPort != 21));
  }
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  return TRUE;
}

std::string CFTPSession::LoginCommand() const {
  // Any route other than an upstream proxy logs in with the bare name. An upstream proxy gets the
  // host, and the port unless it is 21, for example "USER name@host:2121".
  if (m_ConnectMethod != kConnectUpstreamProxy)
    return FormatString("USER %s\r\n", m_FTPUser.c_str());
  if (m_ServerPort == 21)
    return FormatString("USER %s@%s\r\n", m_FTPUser.c_str(), m_ServerHost.c_str());
  return FormatString("USER %s@%s:%u\r\n", m_FTPUser.c_str(), m_ServerHost.c_str(),
                      static_cast<unsigned>(m_ServerPort));
}

void CFTPSession::SendLogin() {
  SendToServer(LoginCommand());
  // loginSent_ is set before the replay, so HandleCommand forwards the held lines instead of
  // holding them again.
  loginSent_ = true;
  std::vector<std::string> held;
  // The swap empties heldCommands_ before the replay, so each held line is handled exactly once.
  held.swap(heldCommands_);
  for (const std::string& line : held) {
    HandleCommand(line);
    if (Ended()) return;
  }
}

void CFTPSession::HandlePort(const std::string& line) {
  const std::string shown = WithoutLineEnd(line);
  // For any connect method other than direct or upstream proxy, PORT is refused and the client is
  // told to use PASV.
  if (m_ConnectMethod != kConnectDirect && m_ConnectMethod != kConnectUpstreamProxy) {
    SendToClient(kPasvOnly);
    Log(kLogError, "%s",
        "User sent PORT command, but we are configured for connection out through a proxy - "
        "only PASV is supported for this");
    return;
  }
  CFTPHostPort target;
  if (!ParseFTPPortCommand(line, target)) {
    SendToClient(kBadPort);
    Log(kLogError, "Bad Port command - user sent %s", shown.c_str());
    return;
  }
  // The data connection goes only back to the client itself, never to a third host or to a
  // privileged port (a bounce through the proxy).
  if (target.Address != ParseDottedAddress(m_ClientAddress) || target.Port < kLeastDataPort ||
      TargetLeadsToEngine(target.Address, target.Port, m_ClientAddress, m_ClientLocalAddress)) {
    SendToClient(kBadPort);
    Log(kLogFailedAuthorisation, "Refused PORT command to %s:%u - user sent %s",
        DottedAddress(target.Address).c_str(), target.Port, shown.c_str());
    return;
  }
  // The client's address and port are remembered as the target, while the server is told the
  // proxy's own listener. That listener sits on the server connection's local address and takes
  // only the server's address.
  m_PassiveMode = FALSE;
  m_DataTargetAddress = DottedAddress(target.Address);
  m_DataTargetPort = target.Port;
  const std::string local = m_ServerSocket.GetLocalAddress();
  OpenDataListener(local, m_ServerSocket.GetPeerAddress());
  SendToServer("PORT " +
               FormatFTPHostPort(ParseDottedAddress(local), m_DataListenSocket.GetLocalPort()) +
               "\r\n");
}

// --- The server's replies --------------------------------------------------------------------

bool CFTPSession::OnServerText() {
  char piece[kControlPiece];
  const int got = m_ServerSocket.Receive(piece, sizeof piece, 0);
  if (got <= 0) return false;
  m_ReplyText.Append(piece, static_cast<size_t>(got));
  std::string toClient;
  std::string line;
  for (;;) {
    const CLineReader::Result result = m_ReplyText.Next(line);
    if (result == CLineReader::kNone) break;
    if (result == CLineReader::kTooLong) {
      Log(kLogError, "%s", "Server reply line too long - dropped");
      continue;
    }
    bool last = false;
    const int code = replyReader_.Feed(line, last);
    // Before the proxy's USER has gone, every line of a 220 reply is dropped. On its last line,
    // text gathered so far is flushed first, which keeps the order, and then SendLogin sends USER
    // and replays the held commands.
    if (!loginSent_ && code == 220) {
      // The server's greeting stays here: the client had the proxy's own.
      if (last) {
        SendToClient(toClient);
        toClient.clear();
        SendLogin();
        if (Ended()) return true;
      }
      continue;
    }
    if (code == 227 && last) {
      toClient += RewritePassiveReply(line);
      continue;
    }
    toClient += line;
  }
  // All complete lines from one read go to the client in a single send.
  if (!toClient.empty()) SendToClient(toClient);
  return true;
}

std::string CFTPSession::ServerDataAddress() {
  if (m_ConnectMethod == kConnectSOCKS4 || m_ConnectMethod == kConnectHTTPConnect)
    return m_ServerHost;
  return m_ServerSocket.GetPeerAddress();
}

std::string CFTPSession::RewritePassiveReply(const std::string& line) {
  CFTPHostPort offered;
  // A 227 without six readable numbers reaches the client as a 425, so the server's text is never
  // passed on.
  if (!ParseFTPPassiveReply(line, offered)) {
    Log(kLogError, "Unreadable passive reply - server sent %s", WithoutLineEnd(line).c_str());
    return kNoPassive;
  }
  // Only the port is taken: the data connection goes to the server the session knows, never
  // to an address that the server's text names.
  m_DataTargetAddress = ServerDataAddress();
  m_DataTargetPort = offered.Port;
  // The engine check applies only to direct connects, where the proxy itself dials that address.
  if (m_ConnectMethod == kConnectDirect &&
      TargetLeadsToEngine(ParseDottedAddress(m_DataTargetAddress), m_DataTargetPort,
                          m_ClientAddress, m_ClientLocalAddress)) {
    Log(kLogFailedAuthorisation, "Passive data connection to %s:%u refused - it leads back into "
        "the engine", m_DataTargetAddress.c_str(), m_DataTargetPort);
    return kNoPassive;
  }
  const std::string local = m_ClientSocket.GetLocalAddress();
  OpenDataListener(local, m_ClientAddress);
  return "227 Entering passive mode (" +
         FormatFTPHostPort(ParseDottedAddress(local), m_DataListenSocket.GetLocalPort()) + ")\r\n";
}

// --- Data connections ------------------------------------------------------------------------

void CFTPSession::OpenDataListener(const std::string& localAddress, const std::string& peer) {
  // Any earlier listener is closed first, so only the latest PORT or PASV can be connected to.
  // Port 0 lets the system choose the port.
  CloseQuietly(m_DataListenSocket);
  m_DataListenSocket.Create(SOCKET_STREAM);
  m_DataListenSocket.SetAsyncEvents(FD_ACCEPT);
  m_DataListenSocket.Bind(0, localAddress.c_str());
  m_DataListenSocket.Listen(kDataBacklog);
  m_DataListenSocket.EnableAsync();
  expectedDataPeer_ = peer;
}

void CFTPSession::OnAccept(WPARAM wParam, LPARAM) {
  // Only accept events of the current listener count; a handle from a listener already closed is
  // ignored.
  if (Ended() || m_DataListenSocket.SocketHandle == INVALID_SOCKET ||
      static_cast<SOCKET>(wParam) != m_DataListenSocket.SocketHandle)
    return;
  try {
    auto accepted = std::make_unique<R4Socket>();
    accepted->Attach(m_DataListenSocket.Accept());
    const std::string peer = accepted->GetPeerAddress();
    if (peer != expectedDataPeer_) {
      // Someone else came first: turned away, and the listener waits on for the right peer.
      Log(kLogFailedAuthorisation, "Data connection from %s refused - expected %s",
          peer.c_str(), expectedDataPeer_.c_str());
      CloseQuietly(*accepted);
      return;
    }
    // A transfer still open is finished before the new pair goes in, so its counts are added and
    // its sockets closed.
    FinishDataConnection();
    auto connecting = std::make_unique<R4Socket>();
    connecting->Create(SOCKET_STREAM);
    // If the connect throws, the catch below logs it and the listener stays open, because it is
    // closed only further down.
    ConnectDataTarget(*connecting);
    {
      // Both pointers are set under dataLock_, so CloseDataSockets on another thread sees either
      // neither of them or both.
      std::lock_guard<std::mutex> hold(dataLock_);
      m_DataAcceptSocket = std::move(accepted);
      m_DataConnectSocket = std::move(connecting);
    }
    for (R4Socket* pSocket : {m_DataAcceptSocket.get(), m_DataConnectSocket.get()}) {
      pSocket->SetAsyncEvents(FD_READ | FD_CLOSE);
      pSocket->EnableAsync();
    }
    // One connection per listener: once a pair is made, no further peer is taken.
    CloseQuietly(m_DataListenSocket);
    // An end decided in another thread meanwhile did not find these sockets yet.
    if (Ended()) CloseDataSockets();
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    Log(kLogError, "Caught socket exception in CFTPSession::OnAccept() %s - ignoring",
        text.c_str());
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CFTPSession::OnAccept() - ignoring");
  }
}

void CFTPSession::ConnectDataTarget(R4Socket& socket) {
  // In passive mode without an upstream proxy, ConnectToServer takes the same route as the control
  // connection.
  if (m_PassiveMode && m_ConnectMethod != kConnectUpstreamProxy) {
    // To the server's data port, by the way the control connection went.
    ConnectToServer(socket, m_DataTargetAddress, m_DataTargetPort);
    return;
  }
  // To the client's data port (after PORT) or to the data port of an upstream FTP proxy: a
  // direct connection, leaving from the address the peer knows.
  const std::string local =
      m_PassiveMode ? std::string() : m_ClientSocket.GetLocalAddress();
  if (!local.empty()) socket.Bind(0, local.c_str());
  socket.Connect(m_DataTargetAddress, m_DataTargetPort);
}

R4Socket* CFTPSession::DataSocketOf(WPARAM wParam, R4Socket** other) {
  const SOCKET handle = static_cast<SOCKET>(wParam);
  // Both sockets exist only between OnAccept installing them and FinishDataConnection resetting
  // them.
  if (!m_DataAcceptSocket || !m_DataConnectSocket) return nullptr;
  if (handle == m_DataAcceptSocket->SocketHandle) {
    *other = m_DataConnectSocket.get();
    return m_DataAcceptSocket.get();
  }
  if (handle == m_DataConnectSocket->SocketHandle) {
    *other = m_DataAcceptSocket.get();
    return m_DataConnectSocket.get();
  }
  return nullptr;
}

void CFTPSession::RelayData(R4Socket& from, R4Socket& to) {
  try {
    RelayWaiting(from, to);
  } catch (R4SocketException* e) {
    // A data connection that fails ends the transfer, not the session.
    const std::string text = TakeSocketException(e).ErrorText;
    Log(kLogError, "Data connection failed %s", text.c_str());
    FinishDataConnection();
  }
}

void CFTPSession::OnDataClosed(R4Socket& closing, R4Socket& other) {
  try {
    // All that is still waiting on the closing socket is relayed until a call moves no bytes, and
    // then the pair is finished.
    while (RelayWaiting(closing, other) != 0) {
    }
  } catch (R4SocketException* e) {
    TakeSocketException(e);  // the other end is gone as well
  }
  FinishDataConnection();
}

void CFTPSession::FinishDataConnection() {
  std::lock_guard<std::mutex> hold(dataLock_);
  if (!m_DataAcceptSocket || !m_DataConnectSocket) return;
  // In passive mode the accepted socket faces the client and the made one faces the server; after
  // PORT it is the other way round.
  R4Socket& clientSide = m_PassiveMode ? *m_DataAcceptSocket : *m_DataConnectSocket;
  R4Socket& serverSide = m_PassiveMode ? *m_DataConnectSocket : *m_DataAcceptSocket;
  CloseQuietly(*m_DataAcceptSocket);
  CloseQuietly(*m_DataConnectSocket);
  // exchange(0) zeroes each count as it is added, so no count is added twice.
  m_ClientSocket.BytesSent += clientSide.BytesSent.exchange(0);
  m_ClientSocket.BytesReceived += clientSide.BytesReceived.exchange(0);
  m_ServerSocket.BytesSent += serverSide.BytesSent.exchange(0);
  m_ServerSocket.BytesReceived += serverSide.BytesReceived.exchange(0);
  m_DataAcceptSocket.reset();
  m_DataConnectSocket.reset();
}

// --- Closing ---------------------------------------------------------------------------------

void CFTPSession::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  try {
    if (IsClientEnd(wParam)) {
      // A client close ends the session at once as an error; anything the server has not yet sent
      // is lost.
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      Terminate(kSessionEndError);
    } else if (IsServerEnd(wParam)) {
      // What the server said last (its goodbye) still reaches the client.
      while (!Ended() && OnServerText()) {
      }
      // If reading those lines ended the session, that end stands and nothing more is closed here.
      if (Ended()) return;
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      Terminate(kSessionEndNormal);
    } else {
      R4Socket* pOther = nullptr;
      R4Socket* pClosing = DataSocketOf(wParam, &pOther);
      if (pClosing != nullptr) OnDataClosed(*pClosing, *pOther);
    }
  } catch (R4SocketException* e) {
    // TakeSocketException takes over the thrown exception object before the session is ended.
    TakeSocketException(e);
    Log(kLogError, "%s", "Caught unknown exception in CFTPSession::OnClose() - terminating");
    Terminate(kSessionEndError);
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CFTPSession::OnClose() - terminating");
    Terminate(kSessionEndError);
  }
}
