/*
 * Serves one client connection to the SOCKS proxy, from the handshake to the relay. Client bytes
 * gather in m_Pending, and ReadMessage follows stage_ through the first message, an optional RFC
 * 1929 login and the version-5 request. ExecuteRequest then checks the right and carries out
 * CONNECT, BIND or UDP ASSOCIATE. CONNECT and BIND relay the stream between m_ClientSocket and
 * m_ServerSocket, while UDP ASSOCIATE relays datagrams through m_UDPClientSocket and lets each new
 * destination past the right once. A request aimed at the engine's own listener, or a plain web
 * request to port 80 or 8080, passes the client socket to another session, and this session then
 * ends.
 */
#include "proxies/socks/socks_session.h"

#include <algorithm>

#include "access/group_member_database.h"
#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/secret_compare.h"
#include "engine/text_helpers.h"
#include "framework/machine.h"
#include "framework/machine_map.h"
#include "framework/service_manager.h"
#include "framework/tcp_service.h"
#include "net/ipv4_helpers.h"
#include "platform/thread_messages.h"
#include "proxies/proxy_target.h"
#include "proxies/socks/socks4_request.h"
#include "proxies/socks/socks5_greeting.h"
#include "proxies/socks/socks5_login.h"
#include "proxies/socks/socks5_request.h"
#include "proxies/socks/socks_datagram_header.h"
#include "proxies/socks/socks_reply.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"

IMPLEMENT_SERIAL(CSOCKSSession, CTwoEndTCPSession, 1)

namespace {

// The interface types a BIND and a datagram's local address are chosen from: address,
// dial-up entry, loopback.
constexpr DWORD kAnyInterfaceType = 7;
// AwaitMoreBytes sleeps this long between looks at the client socket, so each wait is a series of
// such polls on the session's thread.
constexpr DWORD kPollStepMs = 10;

std::string Dotted(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// An address text as a number for a reply; 0.0.0.0 for anything that is not one.
DWORD AddressOf(const std::string& text) {
  const DWORD address = ParseDottedAddress(text);
  return address == kUnresolvedAddress ? 0 : address;
}

bool IsLoopback(DWORD address) { return (address >> 24) == 127; }

// The first bytes of a plain web request, compared without regard to case.
bool BeginsWebRequest(const char* bytes) {
  // Reads exactly four bytes, so the caller must supply at least four. "HEAD" and "POST" match
  // without their trailing space.
  const std::string word(bytes, 4);
  return TextEqualsNoCase(word, "GET ") || TextEqualsNoCase(word, "HEAD") ||
         TextEqualsNoCase(word, "POST");
}

}  // namespace

CSOCKSSession::CSOCKSSession() { m_SessionType = kSessionTypeSOCKS; }

CSOCKSSession::CSOCKSSession(SOCKET accepted) : CTwoEndTCPSession(accepted) {
  m_SessionType = kSessionTypeSOCKS;
  SetDescription("SOCKS:");
}

void CSOCKSSession::Configure(BOOL useRFC1929, BOOL doReverseLookups, BOOL referHTTPRequests,
                              BOOL cacheReferredHTTPRequests, BOOL useSpecifiedPolicy,
                              const std::string& httpPolicy) {
  m_UseRFC1929 = useRFC1929;
  m_DoReverseLookups = doReverseLookups;
  m_ReferHTTPRequests = referHTTPRequests;
  m_CacheReferredHTTPRequests = cacheReferredHTTPRequests;
  m_UseSpecifiedPolicy = useSpecifiedPolicy;
  m_HTTPPolicy = httpPolicy;
  // With referral off, the web-request check counts as done, so OnRead never peeks at the first
  // data.
  m_HTTPCheckDone = !referHTTPRequests;
}

// Login is asked for only from version-5 clients while RFC 1929 is on. CheckLogin clears
// m_UseRFC1929 after a successful login, so from then on this returns 0.
DWORD CSOCKSSession::GetLoginLevel() { return m_UseRFC1929 && m_SocksVersion == 5 ? 1 : 0; }

// Besides the base check, CONNECT asks the two-end check. UDP ASSOCIATE compares against the local
// address chosen for datagrams, which stays empty until the first datagram is sent. Other commands
// add nothing.
BOOL CSOCKSSession::IsOwnAddress(const std::string& address) {
  if (CTCPSession::IsOwnAddress(address)) return TRUE;
  switch (m_Command) {
    case SOCKS_CMD_CONNECT: return CTwoEndTCPSession::IsOwnAddress(address);
    case SOCKS_CMD_UDP_ASSOCIATE: return !m_ServerLocalAddress.empty() && m_ServerLocalAddress == address;
    default: return FALSE;
  }
}

// A version-5 client gets code 2. SendFailureReply turns this into 91 for version 4.
void CSOCKSSession::SendAccessDenied() { SendFailureReply(SOCKS5_NOT_ALLOWED); }

void CSOCKSSession::GetVariable(DWORD index, CKVDataObject& value) {
  switch (index) {
    case VarSOCKSProtocolVersion: value.SetDWORD(m_SocksVersion); return;
    case VarSOCKSCommand: value.SetDWORD(m_Command); return;
    case VarSOCKSAddressType: value.SetDWORD(m_AddressType); return;
    default: CTwoEndTCPSession::GetVariable(index, value); return;
  }
}

void CSOCKSSession::Initialize() { m_ConnectMethod = kConnectDirect; }

// --- Replies

void CSOCKSSession::SendClientBytes(const void* bytes, size_t length) {
  m_ClientSocket.Send(bytes, static_cast<int>(length), 0);
}

void CSOCKSSession::SendReply(BYTE code, DWORD address, WORD port) {
  // Write is empty for any version other than 4 or 5, so a client with a bad first byte is sent
  // nothing.
  const std::vector<BYTE> bytes = CSOCKSReply(m_SocksVersion, code, address, port).Write();
  if (!bytes.empty()) SendClientBytes(bytes.data(), bytes.size());
}

// Whatever code is passed, a version-4 client receives 91.
void CSOCKSSession::SendFailureReply(BYTE code) {
  if (replied_) return;  // the stream now carries the client's data
  replied_ = TRUE;
  SendReply(m_SocksVersion == 4 ? static_cast<BYTE>(SOCKS4_FAILED) : code, 0, 0);
}

void CSOCKSSession::SendSuccessReply() {
  const BYTE granted =
      m_SocksVersion == 4 ? static_cast<BYTE>(SOCKS4_GRANTED) : static_cast<BYTE>(SOCKS5_SUCCEEDED);
  switch (m_Command) {
    case SOCKS_CMD_CONNECT:
      // A version-4 CONNECT reply carries zeros. A version-5 reply gives the local end of the
      // destination connection, or zeros when the socket does not report itself connected.
      if (m_SocksVersion == 4 || !m_ServerSocket.Connected)
        SendReply(granted, 0, 0);
      else
        SendReply(granted, AddressOf(m_ServerSocket.GetLocalAddress()),
                  static_cast<WORD>(m_ServerSocket.GetLocalPort()));
      break;
    case SOCKS_CMD_BIND: {
      SessionEngine().EnsureOnline(this);
      std::string local;
      // The address is the interface the engine would use toward the expected peer. The port comes
      // from the listener made in Bind.
      if (!SessionEngine().ChooseLocalAddress(m_ServerHost, static_cast<WORD>(m_ServerPort), local,
                                       kAnyInterfaceType)) {
        Log(kLogError, "Could not obtain interface address for BIND to %s:%u",
            m_ServerHost.c_str(), static_cast<unsigned>(m_ServerPort));
        SendFailureReply(SOCKS5_HOST_UNREACHABLE);
        // Nothing can come of the listener the client was not told about.
        Terminate(kSessionEndError);
        return;
      }
      SendReply(granted, AddressOf(local), static_cast<WORD>(m_BindSocket.GetLocalPort()));
      break;
    }
    case SOCKS_CMD_UDP_ASSOCIATE:
      // The address is the one the client reached the proxy on. The port is that of the datagram
      // socket, not the control connection's port.
      SendReply(granted, AddressOf(m_ClientSocket.GetLocalAddress()),
                static_cast<WORD>(m_UDPClientSocket.GetLocalPort()));
      break;
    default:
      // An unknown command sends nothing and leaves replied_ as it was.
      return;
  }
  // From here on SendFailureReply sends nothing, since the stream now carries relayed data.
  replied_ = TRUE;
}

// Sends the second BIND reply once the peer has connected. Version 4 gives the accepted
// connection's local end, and version 5 gives the peer's address and port.
void CSOCKSSession::SendBindReply() {
  if (m_SocksVersion == 4)
    SendReply(SOCKS4_GRANTED, AddressOf(m_ServerSocket.GetLocalAddress()),
              static_cast<WORD>(m_ServerSocket.GetLocalPort()));
  else
    SendReply(SOCKS5_SUCCEEDED, AddressOf(m_ServerSocket.GetPeerAddress()),
              static_cast<WORD>(m_ServerSocket.GetPeerPort()));
}

// --- Socket handlers

void CSOCKSSession::OnRead(WPARAM wParam, LPARAM) {
  // Any read event restarts the idle deadline, even one that is then ignored.
  ResetDeadline();
  // After a hand-over the client socket belongs to another session, so late events for it are
  // dropped here.
  if (m_LameHandled || m_HandedOver || Ended()) return;
  try {
    if (IsClientEnd(wParam)) {
      if (!m_RequestParsed) {
        TakeRequestBytes();
      } else if (m_Command == SOCKS_CMD_CONNECT) {
        if (!m_HTTPCheckDone) {
          m_HTTPCheckDone = TRUE;
          // The flag is set first, so only the first batch of CONNECT data is examined. Later
          // reads relay without a check, even if the hand-over declined.
          if (HandOverWebRequest()) return;
        }
        RelayFromEnd(wParam);
      } else if (m_Command == SOCKS_CMD_BIND) {
        // Before the BIND's connection comes, the client's bytes wait for it.
        if (m_ServerConnected) RelayFromEnd(wParam);
      } else {
        // Data on an association's control connection means nothing: it is read and let go.
        while (m_ClientSocket.Receive(m_IOBuffer, kIOBufferSize, 0) > 0) {
        }
      }
    } else if (Is(m_ServerSocket, wParam)) {
      RelayFromEnd(wParam);
    } else if (Is(m_UDPClientSocket, wParam)) {
      RelayDatagram();
    }
  } catch (R4SocketException* e) {
    // The text is taken before the failure reply. That reply may throw in turn, and its exception
    // is swallowed so the session still terminates.
    const std::string text = TakeSocketException(e).ErrorText;
    Log(kLogError, "Caught socket exception in CSOCKSSession::OnRead() %s - terminating",
        text.c_str());
    try {
      SendFailureReply(SOCKS5_GENERAL_FAILURE);
    } catch (R4SocketException* again) {
      TakeSocketException(again);
    }
    Terminate(kSessionEndError);
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CSOCKSSession::OnRead() - terminating");
    Terminate(kSessionEndError);
  }
}

void CSOCKSSession::OnAccept(WPARAM wParam, LPARAM) {
  // Only the BIND listener's accept events are handled, and none are handled after the session has
  // ended.
  if (Ended() || !Is(m_BindSocket, wParam)) return;
  try {
    // Only the first connection is taken. Closing the listener at once means no second peer can
    // connect.
    const SOCKET accepted = m_BindSocket.Accept();
    CloseQuietly(m_BindSocket);
    m_ServerSocket.Attach(accepted);
    // The destination may not have resolved when the request arrived, so it is tried again now.
    if (m_ServerIP == kUnresolvedAddress) m_ServerIP = SessionEngine().ResolveHost(m_ServerHost);
    const std::string expected = Dotted(m_ServerIP);
    const std::string peer = m_ServerSocket.GetPeerAddress();
    if (m_ServerIP == kUnresolvedAddress || peer != expected) {
      Log(kLogFailedAuthorisation, "BIND connection from %s refused - %s:%u was expected",
          peer.c_str(), m_ServerHost.c_str(), static_cast<unsigned>(m_ServerPort));
      Terminate(kSessionEndError);
      return;
    }
    SetDescription(FormatString("SOCKS%u Bind %s:%u - connected", m_SocksVersion,
                                m_ServerHost.c_str(), static_cast<unsigned>(m_ServerPort)));
    SessionEngine().NotifySessionChanged(this);
    Audit(kAuditRequested, "%s", "");
    Log(kLogRequested, "%s", "");
    m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    m_ServerSocket.EnableAsync();
    // The reply goes out before m_ServerConnected is set. Until then OnRead leaves the client's
    // bytes unread on the socket.
    SendBindReply();
    m_ServerConnected = TRUE;
    // What the client sent while it waited goes first.
    if (!m_Pending.empty()) {
      // These are bytes that followed the request in its batch. TakeRequestBytes did not send
      // them, because for BIND m_ServerConnected was still false at that point.
      m_ServerSocket.Send(m_Pending.data(), static_cast<int>(m_Pending.size()), 0);
      m_Pending.clear();
    }
    RelayWaiting(m_ClientSocket, m_ServerSocket);
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    // The failure is only logged. The session stays up and the client is sent no reply.
    Log(kLogError, "Caught socket exception in CSOCKSSession::OnAccept() %s - ignoring",
        text.c_str());
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CSOCKSSession::OnAccept() - ignoring");
  }
}

void CSOCKSSession::OnClose(WPARAM wParam, LPARAM) {
  if (m_LameHandled || m_HandedOver || Ended()) return;
  RunGuarded("CSOCKSSession::OnClose()", [&] {
    // For a datagram association, closing the control connection ends everything. For a stream
    // relay, each end's remaining data is still carried across.
    const bool relaying = m_ServerConnected && m_Command != SOCKS_CMD_UDP_ASSOCIATE;
    if (IsClientEnd(wParam)) {
      if (relaying)
        RelayRestFromEnd(wParam);
      else
        Terminate(kSessionEndNormal);
    } else if (Is(m_ServerSocket, wParam)) {
      RelayRestFromEnd(wParam);
    } else if (Is(m_BindSocket, wParam)) {
      // The listener closed before any peer connected, so the BIND cannot complete.
      Terminate(kSessionEndError);
    }
  });
}

// --- Reading the request

void CSOCKSSession::TakeRequestBytes() {
  // Reads only as much as m_Pending leaves room for within kIOBufferSize. For example, with 4096
  // and 4000 pending, at most 96 bytes are read.
  const size_t room = kIOBufferSize - std::min(m_Pending.size(), kIOBufferSize);
  if (room == 0) return;  // a whole message fits: ReadMessage has refused what does not
  const int got = m_ClientSocket.Receive(m_IOBuffer, static_cast<int>(room), 0);
  if (got <= 0) return;
  // The whole handshake, up to the request, must come within the time-out from its first byte.
  BeginExchange();
  // Bytes accumulate across read events until a whole message can be parsed.
  m_Pending.append(reinterpret_cast<const char*>(m_IOBuffer), static_cast<size_t>(got));
  Step step = Step::kNext;
  // Each kNext result reads the next message, so a greeting and a request that come in one batch
  // are both handled now. kWait leaves the rest for the next read event.
  while (step == Step::kNext && !m_RequestParsed && !Ended() && !m_Pending.empty())
    step = ReadMessage();
  if (m_RequestParsed) FinishExchange();
  // Bytes that followed the request are the client's first data, for the destination.
  if (m_RequestParsed && !Ended() && !m_Pending.empty() && m_ServerConnected) {
    // Data that followed the request in the same batch is sent straight on, and the web-request
    // check is skipped for it.
    m_HTTPCheckDone = TRUE;
    m_ServerSocket.Send(m_Pending.data(), static_cast<int>(m_Pending.size()), 0);
    m_Pending.clear();
  }
}

CSOCKSSession::Step CSOCKSSession::ReadMessage() {
  switch (stage_) {
    case Stage::kLogin: return ReadLogin();
    case Stage::kRequest5: return ReadSOCKS5Request();
    case Stage::kFirst: break;
  }
  // The loop in TakeRequestBytes only calls this while m_Pending is non-empty, so byte 0 exists.
  // In the first stage it is the version.
  m_SocksVersion = static_cast<BYTE>(m_Pending[0]);
  if (m_SocksVersion == 4) return ReadSOCKS4Request();
  if (m_SocksVersion == 5) return ReadGreeting();
  EndWithError(kSessionEndError, FormatString("Invalid SOCKS version (%u) in request - terminating",
                                              m_SocksVersion));
  return Step::kStop;
}

bool CSOCKSSession::AwaitMoreBytes(DWORD since, DWORD waitMs) {
  // The unsigned subtraction survives the tick count wrapping: since 0xFFFFFFF0 and now 0x10 give
  // 0x20 elapsed.
  while (!Ended() && GetTickCount() - since < waitMs) {
    // Waits by polling and sleeping, which holds the session's thread until data comes or the time
    // runs out.
    if (m_ClientSocket.BytesAvailable() > 0) {
      const size_t room = kIOBufferSize - std::min(m_Pending.size(), kIOBufferSize);
      const int got = m_ClientSocket.Receive(m_IOBuffer, static_cast<int>(room), 0);
      if (got <= 0) return false;  // the client has ended
      m_Pending.append(reinterpret_cast<const char*>(m_IOBuffer), static_cast<size_t>(got));
      return true;
    }
    Sleep(kPollStepMs);
  }
  return false;
}

void CSOCKSSession::EndWithError(DWORD reason, const std::string& line) {
  Log(kLogError, "%s", line.c_str());
  Terminate(reason);
}

std::string CSOCKSSession::NameForAddress(DWORD address) {
  std::string name;
  // The name comes from the engine, with a reverse lookup when enabled, and is used only if
  // IsSOCKSHostName accepts it. Otherwise the dotted address serves as the target name.
  if (SessionEngine().NameOfAddress(address, m_DoReverseLookups, name) && IsSOCKSHostName(name))
    return name;
  return Dotted(address);
}

CSOCKSSession::Step CSOCKSSession::ReadSOCKS4Request() {
  CSOCKS4Request request;
  size_t used = 0;
  SOCKSParse outcome = request.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()),
                                     m_Pending.size(), used);
  // The wait happens only once the fixed part has arrived. A shorter request returns kWait below
  // and waits for the next read event.
  if (outcome == SOCKSParse::kNeedMore && m_Pending.size() >= CSOCKS4Request::kFixedLength) {
    // The fixed part has come; its USERID (and a 4a name) may follow a moment later.
    const DWORD since = GetTickCount();
    // The whole wait counts from one start time, so a slow trickle of bytes cannot stretch it past
    // kUserIdWaitMs.
    while (outcome == SOCKSParse::kNeedMore && AwaitMoreBytes(since, kUserIdWaitMs))
      outcome = request.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()), m_Pending.size(),
                              used);
    if (outcome == SOCKSParse::kNeedMore) {
      if (Ended()) return Step::kStop;
      SetDescription("SOCKS4 Session did not send password - terminating");
      Audit(kAuditRequested, "%s", "");
      Log(kLogError, "%s", "SOCKS4 Session did not send password - terminating");
      SessionEngine().NotifySessionChanged(this);
      // A version-4 client is sent 91 here.
      SendFailureReply(SOCKS5_GENERAL_FAILURE);
      Terminate(kSessionEndNormal);
      return Step::kStop;
    }
  }
  if (outcome == SOCKSParse::kNeedMore) return Step::kWait;
  if (outcome != SOCKSParse::kComplete) {
    SendFailureReply(SOCKS5_GENERAL_FAILURE);
    EndWithError(kSessionEndError, "Invalid SOCKS4 request - terminating");
    return Step::kStop;
  }
  // Only the parsed request is removed; whatever remains is the client's first data.
  m_Pending.erase(0, used);
  m_Command = request.Command;
  m_ServerPort = request.Port;
  // The version-4 USERID is kept as the password.
  m_AuthPassword = request.UserId;
  // The 4a form carries a host name. Otherwise the target name comes from the address.
  if (request.NamesHost()) {
    m_ServerHost = request.HostName;
    m_TargetName = request.HostName;
  } else {
    m_ServerHost = Dotted(request.Address);
    m_TargetName = NameForAddress(request.Address);
  }
  // Returns kStop whether or not the command succeeded: the request always ends the handshake
  // loop.
  ExecuteRequest();
  return Step::kStop;
}

CSOCKSSession::Step CSOCKSSession::ReadGreeting() {
  CSOCKS5Greeting greeting;
  size_t used = 0;
  const SOCKSParse outcome =
      greeting.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()), m_Pending.size(), used);
  if (outcome == SOCKSParse::kNeedMore) return Step::kWait;
  m_Pending.erase(0, used);
  // Enough already: the right needs no login.
  if (m_AuthLevel >= m_RequiredLevel) {
    const BYTE accepted[] = {5, SOCKS5_METHOD_NONE};
    SendClientBytes(accepted, sizeof accepted);
    m_Negotiated = TRUE;
    stage_ = Stage::kRequest5;
    return Step::kNext;
  }
  // The username/password method is announced before the checks. When login is off or the client
  // did not offer it, FailNegotiation then follows with a not-allowed reply.
  const BYTE userPass[] = {5, SOCKS5_METHOD_USERPASS};
  SendClientBytes(userPass, sizeof userPass);
  if (!m_UseRFC1929 || !greeting.Offers(SOCKS5_METHOD_USERPASS)) {
    FailNegotiation();
    return Step::kStop;
  }
  stage_ = Stage::kLogin;
  // The login's wait is measured from the moment the method was sent.
  messageStart_ = GetTickCount();
  return Step::kNext;
}

void CSOCKSSession::FailNegotiation() {
  Log(kLogError, "%s", "Could not negotiate SOCKS5 access - terminating");
  SendFailureReply(SOCKS5_NOT_ALLOWED);
  Terminate(kSessionEndIdle);
}

CSOCKSSession::Step CSOCKSSession::ReadLogin() {
  CSOCKS5Login login;
  size_t used = 0;
  SOCKSParse outcome =
      login.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()), m_Pending.size(), used);
  // Waits for the rest of the login up to kLoginWaitMs from messageStart_.
  while (outcome == SOCKSParse::kNeedMore && AwaitMoreBytes(messageStart_, kLoginWaitMs))
    outcome = login.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()), m_Pending.size(), used);
  if (outcome != SOCKSParse::kComplete) {
    if (Ended()) return Step::kStop;
    const BYTE refused[] = {5, SOCKS5_METHOD_USERPASS};
    SendClientBytes(refused, sizeof refused);
    FailNegotiation();
    return Step::kStop;
  }
  m_Pending.erase(0, used);
  m_AuthUser = login.User;
  m_AuthPassword = login.Password;
  // CheckLogin sends its own refusal and ends the session when it fails.
  if (!CheckLogin(login.User, login.Password)) return Step::kStop;
  // The RFC 1929 status reply: version 1, status 0 for success.
  const BYTE success[] = {1, 0};
  SendClientBytes(success, sizeof success);
  m_Negotiated = TRUE;
  stage_ = Stage::kRequest5;
  return Step::kNext;
}

BOOL CSOCKSSession::CheckLogin(const std::string& user, const std::string& password) {
  bool matches = false;
  {
    // The account is looked up and compared under the accounts lock. The lock is released before
    // any audit, log or reply.
    CGroupMemberDatabase& accounts = Engine().Accounts();
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    const CUser* pUser = accounts.FindUser(user);
    matches = pUser != nullptr && SecretsEqual(pUser->Password, password);
  }
  if (!matches) {
    // A name with control bytes is logged as "(unprintable)" rather than as written.
    const std::string shown = HasControlBytes(user) ? std::string("(unprintable)") : user;
    Audit(kAuditFailedAuthorisation, "user %s failed login", shown.c_str());
    Log(kLogFailedAuthorisation, "user %s failed login", shown.c_str());
    const BYTE refused[] = {5, SOCKS5_METHOD_USERPASS};
    SendClientBytes(refused, sizeof refused);
    FailNegotiation();
    return FALSE;
  }
  // Only a session not yet logged in takes the user as its login, and "GUEST" in any case leaves
  // the level and the machine's user unchanged.
  if (m_AuthLevel == 0 && !TextEqualsNoCase(user, "GUEST")) {
    if (m_Machine != nullptr) {
      CLockGuard<CMachine> guard(*m_Machine);
      m_Machine->m_UserName = user;
      m_Machine->SetLoginState(1, TRUE);
    }
    m_UserName = user;
    m_AuthLevel = 1;
  }
  // Cleared so that GetLoginLevel returns 0 from now on. The right is then checked with TRUE.
  m_UseRFC1929 = FALSE;
  return CheckRight(TRUE);
}

CSOCKSSession::Step CSOCKSSession::ReadSOCKS5Request() {
  CSOCKS5Request request;
  size_t used = 0;
  const SOCKSParse outcome =
      request.Parse(reinterpret_cast<const BYTE*>(m_Pending.data()), m_Pending.size(), used);
  if (outcome == SOCKSParse::kNeedMore) return Step::kWait;
  // The command and address type are recorded before the outcome is checked, so the error below
  // can report the type.
  m_Command = request.Command;
  m_AddressType = request.AddressType;
  if (outcome == SOCKSParse::kBadAddressType) {
    SendFailureReply(SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
    EndWithError(kSessionEndError,
                 FormatString("Unsupported or invalid address type (%u) in SOCKS5 request - "
                              "terminating",
                              m_AddressType));
    return Step::kStop;
  }
  if (outcome != SOCKSParse::kComplete) {
    SendFailureReply(SOCKS5_GENERAL_FAILURE);
    EndWithError(kSessionEndError, "Invalid SOCKS5 request - terminating");
    return Step::kStop;
  }
  // Only the parsed request is removed; any bytes after it stay as client data.
  m_Pending.erase(0, used);
  m_ServerPort = request.Port;
  if (request.AddressType == SOCKS_ATYP_IPV4) {
    m_ServerHost = Dotted(request.Address);
    m_TargetName = NameForAddress(request.Address);
  } else {
    m_ServerHost = request.HostName;
    m_TargetName = request.HostName;
  }
  ExecuteRequest();
  return Step::kStop;
}

// --- Carrying the request out

void CSOCKSSession::ExecuteRequest() {
  // The address is resolved before the right is checked, so the check can see it. It may stay
  // kUnresolvedAddress, and BringServerWithinReach tries again.
  m_ServerIP = SessionEngine().ResolveHost(m_ServerHost);
  if (!CheckRight(FALSE)) return;
  switch (m_Command) {
    case SOCKS_CMD_CONNECT: Connect(); break;
    case SOCKS_CMD_BIND: Bind(); break;
    case SOCKS_CMD_UDP_ASSOCIATE:
      if (m_SocksVersion == 5) {
        AssociateUDP();
        break;
      }
      // A version-4 client asking for UDP ASSOCIATE is treated as sending an unsupported command.
      [[fallthrough]];
    default:
      if (m_SocksVersion == 4) {
        // A version-4 client receives 91 whatever code is passed.
        SendFailureReply(SOCKS5_COMMAND_NOT_SUPPORTED);
        EndWithError(kSessionEndError, "Invalid command received in SOCKS session - terminating");
      } else {
        SendFailureReply(SOCKS5_COMMAND_NOT_SUPPORTED);
        EndWithError(kSessionEndNormal,
                     FormatString("Unsupported or invalid command (%u) in SOCKS5 request - "
                                  "terminating",
                                  m_Command));
      }
      return;
  }
  // Set even when the command itself ended the session. TakeRequestBytes checks Ended() before it
  // forwards anything.
  m_RequestParsed = TRUE;
}

void CSOCKSSession::AnnounceRequest(const char* what) {
  SetDescription(FormatString("SOCKS%u %s %s:%u", m_SocksVersion, what, m_TargetName.c_str(),
                              static_cast<unsigned>(m_ServerPort)));
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  SessionEngine().NotifySessionChanged(this);
}

// The engine is brought online first. When the earlier lookup failed, it resolves again and
// rechecks the right with the new address, returning false if the right refuses. An address still
// unresolved then falls back to the host name through ConnectTarget.
bool CSOCKSSession::BringServerWithinReach() {
  SessionEngine().EnsureOnline(this);
  if (m_ServerIP != kUnresolvedAddress) return true;
  m_ServerIP = SessionEngine().ResolveHost(m_ServerHost);
  return CheckRight(FALSE) != FALSE;
}

std::string CSOCKSSession::ConnectTarget() const {
  return m_ServerIP != kUnresolvedAddress ? Dotted(m_ServerIP) : m_ServerHost;
}

void CSOCKSSession::Connect() {
  // A request aimed at the engine itself is dealt with before it is announced or dialled.
  if (HandleLameRequest()) return;
  AnnounceRequest("Connect");
  if (!BringServerWithinReach()) return;
  // A destination that the rule on engine targets refuses gets a not-allowed reply and ends the
  // session.
  if (RefuseEngineTarget(*this)) {
    SendFailureReply(SOCKS5_NOT_ALLOWED);
    Terminate(kSessionEndError);
    return;
  }
  m_ServerSocket.Create(SOCKET_STREAM);
  // The address checked above is the one connected to: no second lookup can lead elsewhere.
  ConnectToServer(m_ServerSocket, ConnectTarget(), m_ServerPort);
  m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ServerSocket.EnableAsync();
  // Set before the reply so that the data following the request, and later reads, go to the
  // destination.
  m_ServerConnected = TRUE;
  SendSuccessReply();
}

void CSOCKSSession::Bind() {
  AnnounceRequest("Bind");
  m_BindSocket.Create(SOCKET_STREAM);
  // Listens on a port the system chooses. The client learns that port from the reply below.
  m_BindSocket.Bind(0);
  m_BindSocket.Listen(5);
  m_BindSocket.SetAsyncEvents(FD_ACCEPT | FD_CLOSE);
  m_BindSocket.EnableAsync();
  // This is the first of BIND's two replies; SendBindReply sends the second once a peer connects.
  SendSuccessReply();
}

void CSOCKSSession::AssociateUDP() {
  AnnounceRequest("UDP Associate");
  if (!BringServerWithinReach()) return;
  // Datagrams count as the client's only when they come from the address of its control
  // connection.
  uDPClientAddress_ = m_ClientAddress;
  // A client that names its port is answered there; else its first datagram tells.
  uDPClientPort_ = m_ServerPort;
  m_UDPClientSocket.Create(SOCKET_DATAGRAM);
  // The socket is bound to a port the system chooses. The client learns that port from the reply.
  m_UDPClientSocket.Bind(0);
  m_UDPClientSocket.SetAsyncEvents(FD_READ);
  m_UDPClientSocket.EnableAsync();
  SendSuccessReply();
}

// --- The datagram relay

void CSOCKSSession::RelayDatagram() {
  // Datagrams are received past the first kToClientLength bytes. That leaves room to write the
  // header for the client in front of the payload without copying it.
  BYTE* const data = m_IOBuffer + CSOCKSDatagramHeader::kToClientLength;
  const int room = static_cast<int>(kIOBufferSize - CSOCKSDatagramHeader::kToClientLength);
  // Handles at most 64 datagrams per event, so one busy association cannot hold the thread.
  // Further datagrams wait for a later read event.
  for (int i = 0; i < 64 && !Ended(); ++i) {
    std::string from;
    UINT fromPort = 0;
    const int got = m_UDPClientSocket.ReceiveFrom(data, room, from, fromPort);
    if (got <= 0) return;
    // Once the client's port is known, it must match too. With port 0, the first datagram from the
    // client's address fixes the port.
    const bool fromClient =
        from == uDPClientAddress_ && (uDPClientPort_ == 0 || fromPort == uDPClientPort_);
    if (fromClient) {
      uDPClientPort_ = fromPort;
      // The count includes the datagram's SOCKS header.
      m_ClientSocket.BytesReceived += static_cast<DWORD>(got);
      RelayFromClient(data, got);
    } else {
      // Any datagram not from the client is treated as a possible answer to it.
      RelayToClient(m_IOBuffer, got, from, fromPort);
    }
  }
}

void CSOCKSSession::RelayFromClient(BYTE* datagram, int length) {
  CSOCKSDatagramHeader header;
  size_t headerLength = 0;
  const SOCKSParse outcome = header.Parse(datagram, static_cast<size_t>(length), headerLength);
  // Fragments are not reassembled: a non-zero FRAG ends the session.
  if (outcome != SOCKSParse::kComplete || header.Fragment != 0) {
    // Reports a fragment when the header parsed. Otherwise it reports the address type, which is
    // also the message for a header cut short.
    EndWithError(kSessionEndError,
                 header.Fragment != 0 && outcome == SOCKSParse::kComplete
                     ? "Fragmented SOCKS5 datagram received - terminating"
                     : FormatString("Unsupported or invalid address type (%u) in SOCKS5 datagram "
                                    "- terminating",
                                    header.AddressType));
    return;
  }
  // A host name is resolved anew for each datagram.
  const DWORD address = header.AddressType == SOCKS_ATYP_IPV4 ? header.Address
                                                               : SessionEngine().ResolveHost(header.HostName);
  if (address == kUnresolvedAddress) return;  // nowhere to send it: dropped
  if (!AdmitPeer(address, header.Port)) return;
  const std::string destination = Dotted(address);
  // Only the payload after the client's header is sent.
  const int sent = m_UDPClientSocket.SendTo(datagram + headerLength,
                                            length - static_cast<int>(headerLength),
                                            header.Port, destination);
  m_ServerSocket.BytesSent += static_cast<DWORD>(sent > 0 ? sent : 0);
  if (m_ServerLocalAddress.empty() &&
      !SessionEngine().ChooseLocalAddress(destination, header.Port, m_ServerLocalAddress,
                                   kAnyInterfaceType))
    m_ServerLocalAddress = "0.0.0.0";
}

// Each distinct address and port passes the right once and is then remembered in uDPPeers_. New
// destinations beyond kMaxUDPPeers are dropped.
bool CSOCKSSession::AdmitPeer(DWORD address, UINT port) {
  if (uDPPeers_.count({address, port}) != 0) return true;
  if (uDPPeers_.size() >= kMaxUDPPeers) {
    Log(kLogError, "Datagram to %s:%u dropped - too many destinations", Dotted(address).c_str(),
        port);
    return false;
  }
  // The session's target is overwritten so that CheckRight and the engine-target rule judge this
  // destination.
  m_ServerHost = Dotted(address);
  m_ServerIP = address;
  m_ServerPort = port;
  if (!CheckRight(FALSE)) return false;
  if (RefuseEngineTarget(*this)) {
    // A destination inside the engine ends the whole association, not just this one datagram.
    Terminate(kSessionEndError);
    return false;
  }
  uDPPeers_.insert({address, port});
  return true;
}

void CSOCKSSession::RelayToClient(BYTE* buffer, int length, const std::string& from,
                                  UINT fromPort) {
  // A sender whose address text does not parse gets 0, which matches no admitted peer.
  const DWORD address = AddressOf(from);
  // Only the hosts and ports the client sent to may answer it, and only where it listens.
  if (uDPClientPort_ == 0 || uDPPeers_.count({address, fromPort}) == 0) return;
  m_ServerSocket.BytesReceived += static_cast<DWORD>(length);
  // The header fills the space RelayDatagram left in front of the payload. A 100-byte payload goes
  // out as 110 bytes.
  CSOCKSDatagramHeader::WriteToClient(buffer, address, static_cast<WORD>(fromPort));
  const int sent = m_UDPClientSocket.SendTo(
      buffer, length + static_cast<int>(CSOCKSDatagramHeader::kToClientLength), uDPClientPort_,
      uDPClientAddress_);
  m_ClientSocket.BytesSent += static_cast<DWORD>(sent > 0 ? sent : 0);
}

// --- Hand-overs

BOOL CSOCKSSession::HandleLameRequest() {
  // A request already handed over stays handed over.
  if (m_LameHandled) return TRUE;
  const std::string target = ConnectTarget();
  // A dotted destination is its own target: the interface list is walked once for it.
  const bool ownInterface = SessionEngine().IsLocalAddress(m_ServerHost) ||
                            (target != m_ServerHost && SessionEngine().IsLocalAddress(target));
  // A loopback destination counts only when it resolved.
  const bool loopback = m_ServerIP != kUnresolvedAddress && IsLoopback(m_ServerIP);
  if (!ownInterface && !loopback) return FALSE;
  // Only the very address the client came in on is handed on; the engine's name or another of
  // its addresses is refused, even when it resolves to that address.
  if (m_ServerHost != m_ClientLocalAddress) {
    // Another loopback address or name is left to the rule on targets inside the engine.
    if (!ownInterface) return FALSE;
    // Some other own interface of the engine is refused with code 5 and ends the session.
    SendFailureReply(SOCKS5_CONNECTION_REFUSED);
    m_LameHandled = TRUE;
    Terminate(kSessionEndNormal);
    return TRUE;
  }
  try {
    // Looks for the engine's TCP service listening on the address and port the client asked for.
    // If there is none, the request is left to go on as usual.
    CService* pFound = SessionEngine().FindTCPServiceListeningOn(m_ClientLocalAddress, m_ServerPort);
    auto* pService = dynamic_cast<CTCPService*>(pFound);
    if (pService == nullptr) return FALSE;
    SetDescription("handover");
    SessionEngine().NotifySessionChanged(this);
    Log(kLogDebug, "SOCKS Session made lame request - passing request to %s",
        pService->GetName().c_str());
    // The new session is built on this session's client socket handle.
    CSession* pSession = pService->CreateSession(m_ClientSocketHandle);
    if (pSession == nullptr) return FALSE;
    m_LameHandled = TRUE;
    // The new session keeps this session's id.
    pSession->m_SessionId = m_SessionId;
    pService->ConfigureSession(*pSession);
    if (auto* pWWW = dynamic_cast<CWWWSession*>(pSession)) {
      pWWW->TakeHandOver(m_TargetName, m_ServerPort, INVALID_SOCKET);
      pWWW->SetServicePort(pService->PortNumber);
    }
    m_ClientSocket.DisableAsync();
    m_Command = SOCKS_CMD_CONNECT;
    // The command is set to CONNECT so that SendSuccessReply sends a CONNECT reply. The server
    // socket is not connected, so a version-5 reply carries zeros.
    SendSuccessReply();
    // The client socket is detached before PassOnTo, because its handle now belongs to pSession.
    m_ClientSocket.Attach(INVALID_SOCKET);
    PassOnTo(pSession);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  } catch (...) {
  }
  // Exceptions are swallowed. The result tells whether the hand-over got as far as taking the
  // client.
  return m_LameHandled;
}

BOOL CSOCKSSession::HandOverWebRequest() {
  // Only ports 80 and 8080 are checked, and only while referral is on.
  if (!m_ReferHTTPRequests || (m_ServerPort != 80 && m_ServerPort != 8080)) return FALSE;
  char first[6];
  // Peek leaves the bytes for the new session. Fewer than six available means no hand-over, and
  // the check is not repeated.
  if (m_ClientSocket.Peek(first, sizeof first) < static_cast<int>(sizeof first)) return FALSE;
  if (!BeginsWebRequest(first)) return FALSE;
  SetDescription("handover");
  SessionEngine().NotifySessionChanged(this);
  m_ClientSocket.DisableAsync();
  // The web session takes this session's client socket handle.
  auto* pWWW = new CWWWSession(m_ClientSocketHandle);
  pWWW->m_SessionId = m_SessionId;
  pWWW->m_ConnectMethod = kConnectDirect;
  pWWW->m_OutgoingInterface = m_OutgoingInterface;
  pWWW->m_InterfaceMethod = m_InterfaceMethod;
  pWWW->SetTimeout(m_TimeOutSessions, m_TimeoutSeconds);
  pWWW->SetNonProxyTarget(NONPROXY_FORWARD, m_TargetName, m_ServerPort,
                          m_CacheReferredHTTPRequests);
  // If the named policy cannot be found, the new session is deleted and this one ends. TRUE still
  // tells OnRead not to relay.
  if (!GivePolicyTo(*pWWW)) {
    delete pWWW;
    Log(kLogError, "%s", "Could not lookup specified WWW Server for HTTP Handover");
    Terminate(kSessionEndError);
    return TRUE;
  }
  // The web session also receives the already connected destination socket, which this session
  // then detaches.
  pWWW->TakeHandOver(m_TargetName, m_ServerPort, m_ServerSocket.SocketHandle);
  m_ServerSocket.DisableAsync();
  m_ServerSocket.Attach(INVALID_SOCKET);
  m_ClientSocket.Attach(INVALID_SOCKET);
  m_HandedOver = TRUE;
  m_HTTPCheckDone = TRUE;
  PassOnTo(pWWW);
  return TRUE;
}

bool CSOCKSSession::GivePolicyTo(CWWWSession& session) {
  // Without a named policy, the web session takes this session's right and log settings.
  if (!m_UseSpecifiedPolicy) {
    session.SetRight(m_SessionRight);
    session.SetLog(m_LogOptions, m_LogFile);
    return true;
  }
  CServiceManager& services = Engine().Services();
  // The service list stays locked while the service is found and its settings are copied.
  CLockGuard<CServiceManager> guard(services);
  auto* pService = dynamic_cast<CWWWService*>(services.FindByName(m_HTTPPolicy));
  if (pService == nullptr) return false;
  session.SetRightFromService(pService);
  session.SetLogFromService(pService);
  session.SetUseJavaClient(pService->UseJavaClient);
  session.SetServicePort(pService->PortNumber);
  return true;
}

void CSOCKSSession::PassOnTo(CSession* pSession) {
  if (m_Machine != nullptr) {
    CLockGuard<CMachineMap> machines(Engine().Machines());
    pSession->AttachMachine(m_Machine);
  }
  // The new session starts before this one ends, so the client never sees the connection drop.
  pSession->Start();
  // The machine's entry for the id is the new session's now: this one ends without it.
  m_ClientSocketHandle = INVALID_SOCKET;
  m_TerminateCount.fetch_add(1);
  DeliverEnd(kSessionEndNormal);
}
