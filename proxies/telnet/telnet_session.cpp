/*
 * Drives one Telnet proxy connection through its phases. Initialize opens the option negotiation
 * and asks for a login or shows the prompt. OnRead feeds typed bytes through input_ and OnLine,
 * whose m_LineState walks through login, password and command. ProcessConnectRequest parses the
 * destination, checks it and connects the server end; m_Relaying then makes OnRead and OnClose
 * pass bytes straight between the two sockets. OnRead and OnClose do nothing once the session has
 * been terminated.
 */
#include "proxies/telnet/telnet_session.h"

#include "access/group_member_database.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/secret_compare.h"
#include "engine/text_helpers.h"
#include "framework/machine.h"
#include "proxies/proxy_login.h"
#include "proxies/proxy_target.h"
#include "proxies/telnet/telnet_destination.h"

IMPLEMENT_SERIAL(CTelnetSession, CTwoEndTCPSession, 1)

namespace {

// Offers to echo and to suppress go-ahead, and asks the client to suppress go-ahead too, so that
// the proxy does the echoing.
constexpr BYTE kStartNegotiation[] = {telnet::kIAC, telnet::kWILL, telnet::kOptionEcho,
                                      telnet::kIAC, telnet::kWILL, telnet::kOptionSuppressGoAhead,
                                      telnet::kIAC, telnet::kDO,   telnet::kOptionSuppressGoAhead};
constexpr char kAccessDenied[] = "Access Denied\r\n";
constexpr char kBadDestination[] = "Invalid host or port\r\n";
constexpr int kRelayPiece = 2048;

// Only trailing blanks go; leading blanks stay part of the user name or password.
std::string TrimmedRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// The text as it may show in a log line: bytes below 0x20 and DEL as "?".
std::string Printable(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

CTelnetSession::CTelnetSession() { m_SessionType = kSessionTypeTelnet; }

CTelnetSession::CTelnetSession(SOCKET accepted, const std::string& prompt, BOOL enableLogin)
    : CTwoEndTCPSession(accepted), m_Prompt(prompt), m_EnableLogin(enableLogin) {
  m_SessionType = kSessionTypeTelnet;
  m_ServerPort = kTelnetPort;
  SetDescription("Telnet:");
}

// Empty text sends nothing, so a reply the line editor left empty costs no send.
void CTelnetSession::Send(const std::string& text) {
  if (!text.empty()) m_ClientSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CTelnetSession::SendAccessDenied() {
  try {
    Send(kAccessDenied);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
}

void CTelnetSession::SendPrompt() {
  std::string text;
  input_.Echo(m_Prompt, text);
  Send(text);
}

void CTelnetSession::Initialize() {
  m_ClientSocket.Send(kStartNegotiation, static_cast<int>(sizeof kStartNegotiation), 0);
  // A login is asked for only when the session's level is below the one required; otherwise the
  // prompt shows at once.
  if (m_AuthLevel < m_RequiredLevel) {
    Send("Login: ");
    m_LineState = kTelnetLineLogin;
  } else {
    Send(m_Prompt);
    m_LineState = kTelnetLineCommand;
  }
}

void CTelnetSession::OnRead(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CTelnetSession::OnRead()", [&] {
    ResetDeadline();
    if (IsClientEnd(wParam)) {
      if (m_Relaying) {
        RelayClientBytes();
      } else {
        BYTE piece[kRelayPiece];
        const int got = m_ClientSocket.Receive(piece, sizeof piece, 0);
        if (got <= 0) return;
        // The login and the destination must come within the time-out from the first byte.
        BeginExchange();
        OnCommandBytes(piece, got);
      }
    } else if (IsServerEnd(wParam) && m_Relaying) {
      RelayWaiting(m_ServerSocket, m_ClientSocket);
    }
  });
}

void CTelnetSession::OnCommandBytes(const BYTE* bytes, int count) {
  std::string reply;
  for (int i = 0; i < count; ++i) {
    // A line earlier in this piece may have connected the destination: for "host\nls\n" the "ls\n"
    // goes there, after the echo gathered so far.
    if (m_Relaying) {
      // Typed ahead of the connection: the destination's.
      Send(reply);
      SendToServer(bytes + i, count - i);
      return;
    }
    if (!input_.Feed(bytes[i], reply)) continue;
    // The echo, ending in CR LF, goes out before the line is acted on, so any answer follows it.
    Send(reply);
    reply.clear();
    OnLine(input_.TakeLine());
    // QUIT, EXIT or a failed login may have ended the session mid-piece; the rest of the piece is
    // dropped.
    if (Ended()) return;
  }
  Send(reply);
}

void CTelnetSession::OnLine(const std::string& line) {
  switch (m_LineState) {
    case kTelnetLineLogin:
      m_TypedUser = TrimmedRight(line);
      m_LineState = kTelnetLinePassword;
      input_.SetMasked(true);
      Send("Password: ");
      return;
    case kTelnetLinePassword:
      input_.SetMasked(false);
      CheckLogin(TrimmedRight(line));
      return;
    default:
      if (TrimmedRight(line).empty())
        SendPrompt();
      else
        ProcessConnectRequest(line);
      return;
  }
}

void CTelnetSession::CheckLogin(const std::string& password) {
  bool matches = false;
  {
    // The account lock is held only for the lookup and the comparison.
    CGroupMemberDatabase& accounts = Engine().Accounts();
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    const CUser* pUser = accounts.FindUser(m_TypedUser);
    matches = pUser != nullptr && SecretsEqual(pUser->Password, password);
  }
  // One wrong password ends the session; there is no second try.
  if (!matches) {
    Send(kAccessDenied);
    const std::string shown = Printable(m_TypedUser);
    Audit(kAuditFailedAuthorisation, "user %s failed login", shown.c_str());
    Log(kLogFailedAuthorisation, "user %s failed login", shown.c_str());
    Terminate(kSessionEndError);
    return;
  }
  // A GUEST login, or a session not at level 0, keeps its level and user.
  if (m_AuthLevel == 0 && !TextEqualsNoCase(m_TypedUser, "GUEST")) {
    if (m_Machine != nullptr) {
      CLockGuard<CMachine> guard(*m_Machine);
      m_Machine->m_UserName = m_TypedUser;
      m_Machine->SetLoginState(1, TRUE);
    }
    m_UserName = m_TypedUser;
    m_AuthLevel = 1;
  }
  m_LineState = kTelnetLineCommand;
  // The login is over, so GetLoginLevel reports 0 from here on.
  m_EnableLogin = FALSE;
  if (!CheckRight(TRUE)) return;
  SendPrompt();
}

void CTelnetSession::ProcessConnectRequest(const std::string& line) {
  const CTelnetDestination destination = ParseTelnetDestination(line);
  m_ServerHost = destination.Host;
  m_ServerPort = destination.Port;
  // Port 23 is left out of the description, and the host shows with control bytes as '?'.
  SetDescription(m_ServerPort == kTelnetPort
                     ? FormatString("Telnet: %s", Printable(m_ServerHost).c_str())
                     : FormatString("Telnet: %s:%u", Printable(m_ServerHost).c_str(),
                                    static_cast<unsigned>(m_ServerPort)));
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  // QUIT and EXIT are audited and logged as requests before they end the session.
  if (TextEqualsNoCase(m_ServerHost, "QUIT") || TextEqualsNoCase(m_ServerHost, "EXIT")) {
    Terminate(kSessionEndNormal);
    return;
  }
  // Port 0 is ParseTelnetDestination's mark for an unusable port; the session stays, so the user
  // may type again.
  if (m_ServerHost.empty() || HasControlBytes(m_ServerHost) || m_ServerPort == 0) {
    Send(kBadDestination);
    return;
  }
  // A refused destination does not end the session: the client may name another.
  TargetCheck check = CheckServerTarget(*this);
  if (check == TargetCheck::kLeadsToEngine) Send(kAccessDenied);
  if (check != TargetCheck::kGo) return;
  try {
    Send(FormatString("Connecting to host %s...", m_ServerHost.c_str()));
    // The check is repeated once the engine is online, before the server end connects.
    check = GoOnlineAndRecheck(*this);
    if (check == TargetCheck::kLeadsToEngine) Send(kAccessDenied);
    if (check != TargetCheck::kGo) return;
    ConnectServerEnd();
    Send("Connected\r\n");
    // Only a server on port 23 gets the client's option requests, replayed as the client made
    // them.
    if (m_ServerPort == kTelnetPort) {
      const std::string replay = input_.ReplayBytes();
      if (!replay.empty()) m_ServerSocket.Send(replay.data(), static_cast<int>(replay.size()), 0);
    }
    m_Relaying = TRUE;
    FinishExchange();
    input_.SetEchoOn(false);
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    CloseQuietly(m_ServerSocket);  // a later destination starts afresh
    // The client may be gone as well, so the error text is sent under its own guard.
    try {
      Send(text + "\r\n");
    } catch (R4SocketException* sendError) {
      TakeSocketException(sendError);
    }
    Log(kLogError, "Caught socket exception in CTelnetSession::ProcessConnectRequest() %s",
        text.c_str());
  }
}

void CTelnetSession::SendToServer(const BYTE* bytes, int count) {
  if (m_ServerPort == kTelnetPort) {
    m_ServerSocket.Send(bytes, count, 0);
    return;
  }
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  for (char& c : text)
    if (c == '\0') c = '\n';
  m_ServerSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CTelnetSession::RelayClientBytes() {
  // Port 23 relays raw through RelayWaiting; for other ports a piece is read here so that its NUL
  // bytes can become LF.
  if (m_ServerPort == kTelnetPort) {
    RelayWaiting(m_ClientSocket, m_ServerSocket);
    return;
  }
  BYTE piece[kRelayPiece];
  const int got = m_ClientSocket.Receive(piece, sizeof piece, 0);
  if (got > 0) SendToServer(piece, got);
}

void CTelnetSession::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CTelnetSession::OnClose()", [&] {
    if (IsClientEnd(wParam)) {
      // Bytes the client sent before closing are still passed on before both sockets close.
      if (m_Relaying) {
        while (m_ClientSocket.BytesAvailable() > 0) RelayClientBytes();
      }
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      Terminate(kSessionEndNormal);
    } else if (IsServerEnd(wParam)) {
      // Drains every waiting server byte to the client before the closing notice.
      while (RelayWaiting(m_ServerSocket, m_ClientSocket) != 0) {
      }
      Send("Connection terminated by remote host\r\n");
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      Terminate(kSessionEndNormal);
    }
  });
}
