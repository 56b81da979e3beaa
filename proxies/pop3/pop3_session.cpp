/*
 * Runs one POP3 proxy connection in phases marked by m_ServerConnected and m_UserSent. Before the
 * server connection, client bytes are gathered into lines until a USER names a target, which is
 * then checked and connected. Until the server's first line arrives, later client bytes are held.
 * That first line either triggers the proxy's own USER, followed by the held bytes, or is passed
 * to the client. From then on both ends are relayed unread. OnClose drains whatever is still
 * waiting before it ends the session.
 */
#include "proxies/pop3/pop3_session.h"

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "proxies/proxy_login.h"
#include "proxies/proxy_target.h"

IMPLEMENT_SERIAL(CPOP3Session, CTwoEndTCPSession, 1)

namespace {

constexpr char kGreeting[] = "+OK Korvane Engine POP3 Gateway ready\r\n";
constexpr char kAccessDenied[] = "-ERR Access Denied\r\n";
constexpr char kBadUser[] = "-ERR bad username\r\n";
constexpr char kLineTooLong[] = "-ERR line too long\r\n";
constexpr int kReadPiece = 512;

// The first four characters of a command, as the unrecognised-command reply names them; bytes
// that could break the reply or a log line are left out.
std::string CommandStart(const std::string& line) {
  std::string start;
  for (size_t i = 0; i < line.size() && i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c != 0x7F) start += line[i];
  }
  return start;
}

}  // namespace

CPOP3Session::CPOP3Session() { m_SessionType = kSessionTypePOP3; }

CPOP3Session::CPOP3Session(SOCKET accepted, char delimiter)
    : CTwoEndTCPSession(accepted), m_Delimiter(delimiter) {
  m_SessionType = kSessionTypePOP3;
  SetDescription("POP3:");
}

void CPOP3Session::SendAccessDenied() { SendToClient(kAccessDenied); }

void CPOP3Session::GetVariable(DWORD index, CKVDataObject& value) {
  if (index == VarPOP3Username) {
    value.SetString(m_POP3User);
    return;
  }
  CTwoEndTCPSession::GetVariable(index, value);
}

// Nothing is connected yet: the server is known only once the client's USER names it.
void CPOP3Session::Initialize() { SendGreeting(kGreeting); }

void CPOP3Session::OnRead(WPARAM wParam, LPARAM lParam) {
  if (Ended()) return;
  RunGuarded("CPOP3Session::OnRead()", [&] {
    if (lParam != 1) ResetDeadline();
    if (IsClientEnd(wParam)) {
      if (!m_ServerConnected) {
        // The session enters the connected phase only when a USER named a target and the target
        // check and connect both succeeded.
        if (ProcessCommand() && ConnectCheckedServer(*this)) m_ServerConnected = TRUE;
      } else if (!m_UserSent) {
        // The server has not greeted yet, so these bytes wait and are sent after the proxy's USER.
        HoldClientBytes();
      } else {
        RelayWaiting(m_ClientSocket, m_ServerSocket);
      }
    } else if (IsServerEnd(wParam)) {
      // Until the USER has gone out, whatever the server sends is read as its greeting.
      if (!m_UserSent)
        OnServerGreeting();
      else
        RelayWaiting(m_ServerSocket, m_ClientSocket);
    }
  });
}

BOOL CPOP3Session::ProcessCommand() {
  char piece[kReadPiece];
  const int got = m_ClientSocket.Receive(piece, sizeof piece, 0);
  // With nothing read, the session stays in line mode and waits for the next notification.
  if (got <= 0) return FALSE;
  // The login line must come within the time-out from the client's first byte.
  BeginExchange();
  m_ClientText.Append(piece, static_cast<size_t>(got));
  std::string line;
  for (;;) {
    const CLineReader::Result result = m_ClientText.Next(line);
    // An unfinished line stays in m_ClientText and is completed by a later read.
    if (result == CLineReader::kNone) return FALSE;
    if (result == CLineReader::kTooLong) {
      // The client is told, and the session goes on to the next line.
      SendToClient(kLineTooLong);
      continue;
    }
    if (ProcessLine(line)) {
      FinishExchange();
      // What came after the USER goes to the server after the proxy's own USER.
      heldClientBytes_ = m_ClientText.TakeAll();
      return TRUE;
    }
    // ProcessLine may have ended the session, as it does for a refused non-proxy request.
    // Otherwise the client may still send a valid USER.
    if (Ended()) return FALSE;
  }
}

BOOL CPOP3Session::ProcessLine(const std::string& line) {
  const std::string text = WithoutLineEnd(line);
  // The comparison ignores case, so "user bob#host" counts as USER.
  if (!TextEqualsNoCase(CommandStart(text), "USER")) {
    const std::string start = CommandStart(text);
    SendToClient(FormatString("-ERR unrecognised command %s\r\n", start.c_str()));
    Log(kLogError, "Unrecognised command %s", start.c_str());
    return FALSE;
  }
  CProxyLogin login;
  // 110 is the port when the login names none.
  if (!ParseProxyLogin(text, m_Delimiter, 110, login)) {
    SendToClient(kBadUser);
    Log(kLogError, "Bad username - client sent %s", text.c_str());
    return FALSE;
  }
  if (login.HasServer) {
    m_POP3User = login.User;
    m_ServerHost = login.Host;
    m_ServerPort = login.Port;
    SetDescription(
        LoginDescription("POP3", m_POP3User, m_ServerHost, login.Port, login.HasPort));
  } else {
    // A USER without the delimiter names no server, so it is a non-proxy request.
    m_IsNonProxyRequest = TRUE;
    m_POP3User = login.User;
    if (m_ConnectMethod != kConnectDirect) {
      // The upstream POP3 proxy finds the server from the name.
      m_ServerHost.clear();
      m_ServerPort = 0;
      SetDescription(FormatString("POP3: user %s piped through proxy", m_POP3User.c_str()));
    } else if (m_NonProxyRequestAction == 1 && !m_NonProxyRequestHost.empty()) {
      // Action 1 with a configured host sends the login to that fixed server. Its port appears in
      // the description only when it is not 110.
      m_ServerHost = m_NonProxyRequestHost;
      m_ServerPort = m_NonProxyRequestPort;
      SetDescription(
          LoginDescription("POP3", m_POP3User, m_ServerHost, m_ServerPort, m_ServerPort != 110));
    } else {
      // Refused, and with no server to name there is nothing more to talk about.
      Log(kLogError, "Non proxy request rejected - client sent %s", text.c_str());
      SendToClient(kBadUser);
      Terminate(kSessionEndError);
      return FALSE;
    }
  }
  // Notification, audit and the requested log line happen only once a target is known.
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  return TRUE;
}

void CPOP3Session::HoldClientBytes() {
  char piece[kReadPiece];
  const int got = m_ClientSocket.Receive(piece, sizeof piece, 0);
  if (got <= 0) return;
  // The total held may not pass kMaxPOP3HeldBytes, which is 65536, before the server greets.
  if (heldClientBytes_.size() + static_cast<size_t>(got) > kMaxPOP3HeldBytes) {
    Log(kLogError, "%s", "Client sent too much before the server's greeting - terminating");
    Terminate(kSessionEndError);
    return;
  }
  heldClientBytes_.append(piece, static_cast<size_t>(got));
}

std::string CPOP3Session::LoginCommand() const {
  // Through an upstream proxy with a known port, the login names the server. For example, user
  // bob, host h and port 995 give "USER bob#h:995\r\n", and port 110 gives "USER bob#h\r\n".
  if (m_ConnectMethod != kConnectUpstreamProxy || m_ServerPort == 0)
    return FormatString("USER %s\r\n", m_POP3User.c_str());
  // The upstream proxy's own form, whatever this service's delimiter is.
  if (m_ServerPort == 110)
    return FormatString("USER %s#%s\r\n", m_POP3User.c_str(), m_ServerHost.c_str());
  return FormatString("USER %s#%s:%u\r\n", m_POP3User.c_str(), m_ServerHost.c_str(),
                      static_cast<unsigned>(m_ServerPort));
}

bool CPOP3Session::OnServerGreeting() {
  char piece[kReadPiece];
  const int got = m_ServerSocket.Receive(piece, sizeof piece, 0);
  // Returning false with nothing read is what stops the greeting loop in OnClose.
  if (got <= 0) return false;
  m_ServerText.Append(piece, static_cast<size_t>(got));
  std::string line;
  const CLineReader::Result result = m_ServerText.Next(line);
  // The greeting line is not complete yet. True means more may come.
  if (result == CLineReader::kNone) return true;
  if (result == CLineReader::kTooLong) {
    Log(kLogError, "%s", "Server greeting too long - terminating");
    Terminate(kSessionEndError);
    return true;
  }
  // This is set after any complete first line, "+OK" or not, so everything after it is relayed.
  m_UserSent = TRUE;
  if (line.compare(0, 3, "+OK") == 0) {
    const std::string login = LoginCommand() + heldClientBytes_;
    m_ServerSocket.Send(login.data(), static_cast<int>(login.size()), 0);
  } else {
    // When the server does not greet with "+OK", its line goes to the client, and the held bytes
    // are dropped unsent.
    SendToClient(line);
  }
  heldClientBytes_.clear();
  // Whatever followed the first line is the relay's.
  const std::string rest = m_ServerText.TakeAll();
  // Server bytes that followed the greeting in the same read go to the client at once.
  if (!rest.empty()) SendToClient(rest);
  return true;
}

void CPOP3Session::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  RunGuarded("CPOP3Session::OnClose()", [&] {
    if (IsClientEnd(wParam)) {
      // What the client sent before its close (a QUIT) still reaches the server.
      if (m_UserSent) {
        // The loop repeats until RelayWaiting returns 0, so everything the client queued reaches
        // the server.
        while (RelayWaiting(m_ClientSocket, m_ServerSocket) != 0) {
        }
      }
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      // A close from the client ends the session with the error reason, even after a complete
      // exchange.
      Terminate(kSessionEndError);
    } else if (IsServerEnd(wParam)) {
      // The greeting is finished from whatever the server left. This may still send the proxy's
      // USER before the client end is drained.
      while (!Ended() && !m_UserSent && OnServerGreeting()) {
      }
      if (Ended()) return;
      if (m_UserSent) {
        while (RelayWaiting(m_ServerSocket, m_ClientSocket) != 0) {
        }
      }
      CloseQuietly(m_ClientSocket);
      CloseQuietly(m_ServerSocket);
      // Only a close from the server ends the session normally.
      Terminate(kSessionEndNormal);
    }
  });
}
