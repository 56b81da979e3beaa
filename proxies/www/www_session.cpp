/*
 * Implements the session that serves one WWW client connection. It takes its settings from the
 * owning service, receives and parses the request, dispatches it by protocol, and relays data
 * between the client socket and the server socket. OnRead and OnClose route each socket event, by
 * the handle in wParam, to the client, server or FTP data path, and turn socket exceptions into a
 * close or a termination. A single phase_ value records how far the exchange has gone: the Mark
 * methods move it through SentPhase, and RequestForwarded, ResponseHeaderReceived and ClientEnded
 * read it back. Cleanup releases the cache entry, the CGI program, the FTP data socket and any
 * kept server connection.
 */
#include "proxies/www/www_session.h"

#include <algorithm>
#include <chrono>

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/cache_file.h"
#include "proxies/www/error_page.h"
#include "proxies/www/request_path.h"
#include "proxies/www/www_service.h"

IMPLEMENT_SERIAL(CWWWSession, CTwoEndTCPSession, 1)

CWWWSession::CWWWSession() : m_IOBuffer(kWWWIOBufferSize + 1) { m_SessionType = kSessionTypeWWW; }

CWWWSession::CWWWSession(SOCKET accepted)
    : CTwoEndTCPSession(accepted), m_IOBuffer(kWWWIOBufferSize + 1) {
  SetDescription("http://");
  m_SessionType = kSessionTypeWWW;
}

CWWWSession::~CWWWSession() = default;

// The level is 2 when the Java client is used and 0 otherwise. It follows settings_, so a later
// SetUseJavaClient call changes it.
DWORD CWWWSession::GetLoginLevel() { return settings_.UseJavaClient ? 2 : 0; }

void CWWWSession::InitFromService(CService* pService) {
  CTwoEndTCPSession::InitFromService(pService);
  auto* pWWW = dynamic_cast<CWWWService*>(pService);
  // A service that is not a CWWWService leaves settings_ and service_ untouched.
  if (pWWW != nullptr) {
    settings_ = *pWWW;
    service_ = pWWW;
  }
}

void CWWWSession::SetNonProxyTarget(DWORD action, const std::string& host, UINT port,
                                    BOOL cache) {
  m_NonProxyRequestAction = action;
  m_NonProxyRequestHost = host;
  m_NonProxyRequestPort = port;
  settings_.CacheNonProxyRequests = cache;
}

void CWWWSession::TakeHandOver(const std::string& host, UINT port, SOCKET serverEnd) {
  // Only records the handover. The server-end socket is attached later, in Initialize.
  m_HandedOver = TRUE;
  m_HandOverHost = host;
  m_HandOverPort = port;
  m_HandOverSocket = serverEnd;
}

void CWWWSession::SetServicePort(UINT port) { m_ServicePort = port; }

void CWWWSession::SetUseJavaClient(BOOL use) { settings_.UseJavaClient = use; }

void CWWWSession::SendAccessDenied() {
  // A right can refuse before the request has come in: it is read first, for a bounded time, so
  // the page answers it and the close after the page never meets the request unread (a reset
  // that would take the page away from the client).
  constexpr auto kRequestWait = std::chrono::seconds(5);
  try {
    const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
    // Each pass waits no longer than what is left of the five seconds. The loop stops at the
    // deadline, when nothing becomes readable, or when ReceiveRequest returns 0 without the buffer
    // growing, which means the client closed. A 0 return with more bytes only means more header is
    // still to come.
    while (!RequestReceived()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !m_ClientSocket.WaitReadable(static_cast<DWORD>(left.count())))
        break;
      const int before = m_RequestBuffer.GetLength();
      if (ReceiveRequest() == 0 && m_RequestBuffer.GetLength() == before) break;  // it ended
    }
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
  const std::string title = GetHTTPErrorString("AccessDeniedTitle");
  const std::string text = GetHTTPErrorString("AccessDeniedDescription");
  // A request refused on a connection that its client keeps leaves it open for the next one.
  if (MayKeepClient()) {
    const std::string page = KeptReply(BuildErrorPage("200 OK", title, text));
    try {
      SendToClient(page);
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      replyKept_ = false;
    }
    // If a send failure has cleared replyKept_, the client end is closed. If replyKept_ still
    // holds, the connection goes on to EndKeepingClient for the client's next request.
    if (replyKept_) {
      EndKeepingClient(kSessionEndError);
      return;
    }
    CloseQuietly(m_ClientSocket);
    return;
  }
  // Without keeping, SendErrorPage sends the page and closes the client end.
  SendErrorPage("200 OK", title, text);
}

void CWWWSession::GetHeaderField(const std::string& name, CKVDataObject& value) {
  value.SetString(m_RequestHeaders.Get(name));
}

void CWWWSession::GetVariable(DWORD index, CKVDataObject& value) {
  switch (index) {
    case VarHTTPProtocol: value.SetString(m_Scheme); return;
    case VarHTTPMethod: value.SetString(m_Method); return;
    // The path as its server reads it (the query stays outside both).
    case VarHTTPResource: value.SetString(NormalisedRequestPath(m_Resource)); return;
    case VarHTTPURL: {
      // A key without '/' makes find return npos, so min turns it into the key's size: the whole
      // key counts as the host part and an empty path is normalised. For "example.org:8080/a/../b"
      // the host part is "example.org:8080", and only "/a/../b" goes through
      // NormalisedRequestPath.
      const size_t path = std::min(m_URLKey.find('/'), m_URLKey.size());
      value.SetString(m_URLKey.substr(0, path) + NormalisedRequestPath(m_URLKey.substr(path)));
      return;
    }
    case VarHTTPPostData: value.SetString(m_PostData); return;
    case VarHTTPQueryString: value.SetString(m_QueryString); return;
    case VarHTTPHeaderField: return;  // criteria ask GetHeaderField by name
    case VarSessionWasHandedOver: value.SetDWORD(m_HandedOver ? 1 : 0); return;
    default: CTwoEndTCPSession::GetVariable(index, value); return;
  }
}

void CWWWSession::Initialize() {
  // This attaches the handed-over server end as the server socket before any request is read. It
  // works only if TakeHandOver was called before Initialize; otherwise the socket is
  // INVALID_SOCKET and nothing is attached.
  if (m_HandOverSocket != INVALID_SOCKET) m_ServerSocket.Attach(m_HandOverSocket);
}

void CWWWSession::Cleanup() {
  // An entry still open is finished with FALSE, the same value EndAtClientClose passes for a body
  // that is not provably whole.
  if (cache_.Caching) FinishCacheEntry(FALSE);
  cache_.CacheFile.reset();
  // A CGI program still running when the session ends is killed with its group, and reaped.
  cgi_.End();
  ftp_.CloseDataSocket();
  // A kept server connection that this request did not go on is not passed on.
  offeredServer_.Close();
  ClearHeaders();
}

void CWWWSession::AddRequestHeader(const std::string& name, const std::string& value) {
  m_RequestHeaders.Add(name, value);
}
void CWWWSession::RemoveRequestHeader(const std::string& name) { m_RequestHeaders.Remove(name); }
std::string CWWWSession::GetRequestHeader(const std::string& name) {
  return m_RequestHeaders.Get(name);
}
void CWWWSession::SetRequestHeader(const std::string& name, const std::string& value) {
  m_RequestHeaders.Set(name, value);
}
void CWWWSession::AddResponseHeader(const std::string& name, const std::string& value) {
  m_ResponseHeaders.Add(name, value);
}
void CWWWSession::RemoveResponseHeader(const std::string& name) { m_ResponseHeaders.Remove(name); }
std::string CWWWSession::GetResponseHeader(const std::string& name) {
  return m_ResponseHeaders.Get(name);
}
void CWWWSession::ClearHeaders() {
  m_RequestHeaders.Clear();
  m_ResponseHeaders.Clear();
}

bool CWWWSession::RequestForwarded() const {
  // Each predicate groups the Phase values that share one fact. Here the fact is that client bytes
  // are still being relayed to the server after the request went out.
  return phase_ == Phase::kRelayingBody || phase_ == Phase::kRelayingBoth;
}

bool CWWWSession::ResponseHeaderReceived() const {
  return phase_ == Phase::kRelayingBoth || phase_ == Phase::kRelayingResponse ||
         phase_ == Phase::kClientEndedRelayingResponse;
}

bool CWWWSession::ClientEnded() const {
  return phase_ == Phase::kClientEndedAwaitingResponse ||
         phase_ == Phase::kClientEndedRelayingResponse;
}

// Maps three facts onto one Phase. An ended client takes precedence over a following body, so an
// ended client never counts as forwarding. For example, bodyFollows true, clientEnded false and
// headReceived true give kRelayingBoth; with clientEnded true the result is
// kClientEndedRelayingResponse.
CWWWSession::Phase CWWWSession::SentPhase(bool bodyFollows, bool clientEnded, bool headReceived) {
  if (clientEnded)
    return headReceived ? Phase::kClientEndedRelayingResponse : Phase::kClientEndedAwaitingResponse;
  if (bodyFollows) return headReceived ? Phase::kRelayingBoth : Phase::kRelayingBody;
  return headReceived ? Phase::kRelayingResponse : Phase::kAwaitingResponse;
}

void CWWWSession::MarkRequestSent(bool bodyFollows) {
  // Once the client has ended, a later send cannot bring back a phase in which its bytes are
  // relayed.
  if (!ClientEnded()) phase_ = SentPhase(bodyFollows, false, ResponseHeaderReceived());
}

void CWWWSession::MarkBodyWhole() {
  // This changes the phase only while body bytes were being relayed, and keeps whether the
  // response head has come.
  if (RequestForwarded()) phase_ = SentPhase(false, false, ResponseHeaderReceived());
}

void CWWWSession::MarkResponseHeaderReceived() {
  // It has no effect until the request is sent, so a response head is never recorded before a
  // request exists.
  if (RequestSent()) phase_ = SentPhase(RequestForwarded(), ClientEnded(), true);
}

void CWWWSession::MarkResponseHeaderAwaited() {
  if (RequestSent()) phase_ = SentPhase(RequestForwarded(), ClientEnded(), false);
}

bool CWWWSession::MarkClientEnded() {
  // The forwarding state is read before the phase changes. The return value tells the caller
  // whether the server must be told that the client's sending has ended.
  const bool forwarded = RequestForwarded();
  phase_ = SentPhase(false, true, ResponseHeaderReceived());
  return forwarded;
}

UINT CWWWSession::ClientLocalPort() {
  // The port is cached after the first read; 0 means it is not read yet. It is fetched only while
  // the socket is connected.
  if (clientLocalPort_ == 0 && m_ClientSocket.Connected)
    clientLocalPort_ = m_ClientSocket.GetLocalPort();
  return clientLocalPort_;
}

bool CWWWSession::FromServer(WPARAM wParam) const {
  // A closed server socket never matches, even when wParam itself is INVALID_SOCKET.
  return m_ServerSocket.SocketHandle != INVALID_SOCKET &&
         static_cast<SOCKET>(wParam) == m_ServerSocket.SocketHandle;
}

void CWWWSession::CloseServerEnd() {
  if (m_ServerSocket.SocketHandle != INVALID_SOCKET) CloseQuietly(m_ServerSocket);
}

void CWWWSession::SendToClient(const std::string& text) {
  m_ClientSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CWWWSession::SendErrorPage(const std::string& status, const std::string& title,
                                const std::string& text) {
  try {
    SendToClient(BuildErrorPage(status, title, text));
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
  // The client end is closed whether or not the page went out.
  CloseQuietly(m_ClientSocket);
}

void CWWWSession::OnRead(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  try {
    // The client handle is tested first, so an event on it is never taken for the server or the
    // FTP data socket.
    const bool fromClient = IsClientEnd(wParam);
    // A read event from either end moves the deadline on.
    ResetDeadline();
    if (fromClient) {
      OnClientData();
    } else if (FromServer(wParam)) {
      if (CarriesHTTP())
        OnServerData();
      else if (m_Protocol == WWW_PROTOCOL_FTP)
        OnFTPControlData();
    } else if (ftp_.FromDataSocket(wParam)) {
      OnFTPData();
    }
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    if (ClientEnded()) {
      // The client has gone altogether, not only ended its sending.
      EndAtClientClose();
      return;
    }
    // Any other socket failure ends the session with an error.
    FailWithSocketError(text, "Caught socket exception in CWWWSession::OnRead() %s - terminating");
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CWWWSession::OnRead() - terminating");
    Terminate(kSessionEndError);
  }
}

void CWWWSession::OnClientData() {
  // Once the request is in, each later read goes to the first consumer whose condition holds, in
  // this order. A chunked body still arriving comes first, because its request has not been
  // dispatched yet.
  if (RequestReceived()) {
    if (chunkedBody_) {
      ReadChunkedBody();
    } else if (m_Protocol == WWW_PROTOCOL_FTP && TextEqualsNoCase(m_Method, "PUT")) {
      // The upload's bytes wait in the client end until the server has taken STOR.
      if (ftp_.FTPStoring)
        RelayFTPUpload();
      else
        m_ClientDataWaiting = TRUE;
    } else if (RequestForwarded() && CarriesHTTP()) {
      RelayClientData();
    } else if (RequestSent()) {
      DropClientData();
    } else {
      m_ClientDataWaiting = TRUE;  // left in the socket until the request is in place
    }
    return;
  }
  // A 0 return means the header is not yet whole, or ReceiveRequest has already refused the
  // request or terminated the session.
  if (ReceiveRequest() != 1) return;
  ResetDeadline();  // the request is whole: the session's idle clock starts again
  switch (ParseRequest()) {
    case RequestOutcome::kGoOn:
      break;
    case RequestOutcome::kDone:
      Terminate(kSessionEndNormal);
      return;
    case RequestOutcome::kRefused:
      return;
    case RequestOutcome::kMalformed:
      RefuseMalformedRequest();
      return;
  }
  // A chunked body still coming is read to its end first.
  if (!chunkedBody_) DispatchRequest();
}

void CWWWSession::ReadChunkedBody() {
  // Each read goes to the chunk reader. When the last chunk arrives, TakeChunkedBytes resets
  // chunkedBody_ and leaves the whole body in m_IOBuffer, and only then is the request dispatched.
  const int got = m_ClientSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  if (got <= 0) return;
  if (!TakeChunkedBytes(m_IOBuffer.data(), got)) {
    RefuseMalformedRequest();
    return;
  }
  if (!chunkedBody_) DispatchRequest();
}

void CWWWSession::DispatchRequest() {
  // Only HTTP and HTTPS consult the cache. GOPHER, WAIS, OTHER and any other protocol value get
  // RefuseProtocol.
  switch (m_Protocol) {
    case WWW_PROTOCOL_HTTP:
    case WWW_PROTOCOL_HTTPS:
      CheckCache();
      HTTPProcessRequest();
      break;
    case WWW_PROTOCOL_FTP:
      FTPProcessRequest();
      break;
    case WWW_PROTOCOL_SSL:
      SSLPreProcessRequest();
      break;
    default:
      RefuseProtocol();
      break;
  }
}

void CWWWSession::RefuseMalformedRequest(bool clientStillSending) {
  // After the 400 page, the client's remaining bytes are drained for at most 2000 ms or 4 << 20 =
  // 4194304 bytes, whichever limit comes first. This way the close does not meet unread data.
  constexpr DWORD kDiscardMs = 2000;
  constexpr int kDiscardBytes = 4 << 20;
  Log(kLogError, "%s", "Malformed Request");
  if (clientStillSending) {
    try {
      SendToClient(BuildErrorPage("400 Malformed Request",
                                  GetHTTPErrorString("MalformedRequestTitle"),
                                  GetHTTPErrorString("MalformedRequestDescription")));
      // Only the send direction is shut down: the client learns the reply is over, while its
      // remaining bytes can still be read and discarded.
      m_ClientSocket.ShutdownSend();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiscardMs);
      for (int taken = 0; taken < kDiscardBytes;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_ClientSocket.WaitReadable(static_cast<DWORD>(left.count())))
          break;
        const int got = m_ClientSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
        if (got <= 0) break;
        taken += got;
      }
    } catch (R4SocketException* e) {
      TakeSocketException(e);
    }
    CloseQuietly(m_ClientSocket);
  } else {
    SendErrorPage("400 Malformed Request", GetHTTPErrorString("MalformedRequestTitle"),
                  GetHTTPErrorString("MalformedRequestDescription"));
  }
  // Both branches end the session with an error.
  Terminate(kSessionEndError);
}

void CWWWSession::OnClose(WPARAM wParam, LPARAM) {
  if (Ended()) return;
  try {
    if (IsClientEnd(wParam)) {
      if (cgi_.Running()) {
        // Nobody waits for the program's answer any more: it ends now, with its group, not
        // at the session's time-out.
        cgi_.End();
        EndAtClientClose();
      } else if (RequestSent()) {
        OnClientEndedSending();
      } else {
        EndAtClientClose();
      }
    } else if (FromServer(wParam)) {
      if (m_Protocol == WWW_PROTOCOL_FTP) {
        OnFTPControlData();  // the replies that came before the close
        // A 530 reply from the FTP server becomes a 403 page, unless handling the earlier replies
        // has already ended the session.
        if (!Ended() && m_ResponseCode == 530)
          SendErrorPage("403 Anonymous Access Denied",
                        GetHTTPErrorString("AnonymousAccessDeniedTitle"),
                        GetHTTPErrorString("AnonymousAccessDeniedDescription"));
        ftp_.CloseDataSocket();
      }
      // The close is passed on only when neither the FTP replies nor the error page has ended the
      // session.
      if (!Ended()) OnServerClosed();
    } else if (ftp_.FromDataSocket(wParam)) {
      OnFTPDataClosed();
    }
  } catch (R4SocketException* e) {
    const std::string text = TakeSocketException(e).ErrorText;
    // A socket failure after the client has ended is taken as the client having gone, not as an
    // error of the exchange.
    if (ClientEnded()) {
      EndAtClientClose();
      return;
    }
    Log(kLogError, "Caught socket exception in CWWWSession::OnClose() %s - terminating",
        text.c_str());
    Terminate(kSessionEndError);
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CWWWSession::OnClose() - terminating");
    Terminate(kSessionEndError);
  }
}

void CWWWSession::EndAtClientClose() {
  // A response that the client did not wait for is kept only when it is provably whole.
  if (cache_.Caching)
    FinishCacheEntry(WrittenBodyIsWhole(true) ? TRUE : FALSE);
  // Both ends are closed before Terminate.
  CloseQuietly(m_ClientSocket);
  CloseServerEnd();
  Log(kLogDebug, "Client closed connection in thread %x", static_cast<unsigned>(m_nThreadID));
  Terminate(kSessionEndError);
}

void CWWWSession::OnClientEndedSending() {
  // The request is with the server: its answer is relayed until the server closes. While the
  // client's bytes were still being relayed (a tunnel, a body not yet whole) the server is told
  // that they have ended.
  if (MarkClientEnded()) m_ServerSocket.ShutdownSend();
}

void CWWWSession::DropClientData() {
  // Bytes that arrive after the request was sent are not served as a new request. One read's worth
  // is taken off the socket and discarded, and clientBytesBeyond_ records that they came.
  clientBytesBeyond_ = true;
  m_ClientSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  Log(kLogDebug, "WWW Session has already received a request in thread %x\n",
      static_cast<unsigned>(m_nThreadID));
}
