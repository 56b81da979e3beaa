// A client's connection kept for its next request. Each request stays a session of its own: the
// session whose answer had a known end ends as any does (its end lines, its history record) but
// leaves the connection open, and its thread waits on it. When the client's next bytes come
// within the service's KeepAliveTimeout, the service makes a new session for the connection,
// which checks its right, reads its request and answers it like one on a new connection. An
// idle connection past its time, one that the engine sheds for new clients, and one whose client
// has closed are closed by the waiting thread.
//
// A request on a kept connection is framed as any: bytes beyond its end (a request pipelined
// behind it) are never forwarded with it, and the connection then closes after its answer, so
// that such a request is neither answered out of order nor ever reaches a server unchecked.
//
// The connection to the server goes along with a kept client connection when the server's
// answer ended cleanly at its known end and the server did not say close: the next request's
// session, once its own right has admitted it, sends it on that connection when it goes to the
// same server by the same way for the same user, and only when nothing waits on the idle
// connection (a server that has closed it meanwhile is found so before anything is sent, and
// the request goes on a new connection). Every other session closes the connection it was
// offered; a session that ends in an error, a time-out or a refusal never passes one on.
#include <algorithm>

#include "engine/text_helpers.h"
#include "framework/kept_connections.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"

namespace {

constexpr char kKeptHeader[] = "Connection: keep-alive\r\n";

// Whether a Connection header's value names the token (without regard to case).
bool NamesToken(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t first = value.find_first_not_of(" \t", start);
    size_t last = value.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first &&
        TextEqualsNoCase(value.substr(first, last - first + 1), token))
      return true;
    start = end + 1;
  }
  return false;
}

// What the Connection and Proxy-Connection headers of a list say of keeping the connection.
struct ConnectionTokens {
  bool close = false;
  bool keepAlive = false;
};
ConnectionTokens ReadConnectionTokens(const CHTTPHeaderList& headers) {
  ConnectionTokens tokens;
  for (const CHTTPHeader& header : headers.Entries()) {
    if (!TextEqualsNoCase(header.name, "Connection") &&
        !TextEqualsNoCase(header.name, "Proxy-Connection"))
      continue;
    tokens.close = tokens.close || NamesToken(header.value, "close");
    tokens.keepAlive = tokens.keepAlive || NamesToken(header.value, "keep-alive");
  }
  return tokens;
}

// A status whose response never has a body, whatever its header says.
bool StatusHasNoBody(DWORD code) { return code == 204 || code == 304 || (code >= 100 && code < 200); }

}  // namespace

bool CWWWSession::ClientAsksToKeep() const {
  if (!settings_.KeepClientConnections || m_HandedOver || service_ == nullptr) return false;
  const ConnectionTokens tokens = ReadConnectionTokens(m_RequestHeaders);
  if (tokens.close) return false;
  if (TextEqualsNoCase(m_RequestVersion, "HTTP/1.1")) return true;
  return TextEqualsNoCase(m_RequestVersion, "HTTP/1.0") && tokens.keepAlive;
}

bool CWWWSession::ServerSaysItKeeps() const {
  const ConnectionTokens tokens = ReadConnectionTokens(m_ResponseHeaders);
  if (tokens.close) return false;
  return tokens.keepAlive || TextEqualsNoCase(m_ResponseVersion, "HTTP/1.1");
}

bool CWWWSession::MayKeepClient() const {
  return clientAsksToKeep_ && !clientBytesBeyond_ && !Ended() && m_ClientSocket.Connected &&
         RequestReceived() && clientBodyLeft_ == 0 && !chunkedBody_ && !ClientEnded() &&
         (m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS) &&
         !TextEqualsNoCase(m_Method, "CONNECT") && !cgi_.RunsCGI && !m_ClientDataWaiting;
}

bool CWWWSession::AnnounceKept(std::string& head, int64_t bodyLength) {
  if (!MayKeepClient()) return false;
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string added = kKeptHeader;
  if (bodyLength >= 0)
    added += FormatString("Content-Length: %lld\r\n", static_cast<long long>(bodyLength));
  head.insert(end + 2, added);
  replyKept_ = true;
  return true;
}

std::string CWWWSession::KeptReply(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  if (end == std::string::npos) return message;
  std::string head = message.substr(0, end + 4);
  // The engine's own replies (error pages, the 304) carry no length of their own.
  if (!AnnounceKept(head, static_cast<int64_t>(message.size() - end - 4))) return message;
  return head + message.substr(end + 4);
}

void CWWWSession::DecideKeptResponse() {
  keptBodyLength_ = -1;
  if (!m_InterpretResponse || m_ResponseCode < 200 || m_ResponseVersion.empty() ||
      !MayKeepClient())
    return;
  int64_t length = -1;
  if (StatusHasNoBody(m_ResponseCode) || TextEqualsNoCase(m_Method, "HEAD")) {
    length = 0;
  } else {
    const CRequestFraming framing = ReadRequestFraming(m_ResponseHeaders);
    // A body without a length ends with the server's close: the client's must end with it.
    if (framing.kind != CRequestFraming::Kind::kLength) return;
    length = static_cast<int64_t>(std::min<uint64_t>(framing.Length, INT64_MAX));
  }
  // A server that sent more than its length with the head is not taken at its word: the answer
  // goes as it came, and the connection ends with it.
  if (m_IOCount > length) return;
  // The client's byte count tells where the body stands; it holds 32 bits.
  if (length > static_cast<int64_t>(UINT32_MAX / 2)) return;
  m_ResponseHeaders.Add("Connection", "keep-alive");
  replyKept_ = true;
  keptBodyLength_ = length;
}

int64_t CWWWSession::ResponseBodyLeft() const {
  if (keptBodyLength_ < 0) return -1;
  const DWORD sent = m_ClientSocket.BytesSent.load() - keptBodyStart_;
  return std::max<int64_t>(0, keptBodyLength_ - static_cast<int64_t>(sent));
}

bool CWWWSession::EndIfKeptResponseWhole() {
  if (Ended() || keptBodyLength_ < 0 || ResponseBodyLeft() != 0) return false;
  if (cache_.Caching) FinishCacheEntry(WrittenBodyIsWhole(true) ? TRUE : FALSE);
  KeepOrCloseServerEnd();
  EndKeepingClient();
  return true;
}

void CWWWSession::EndKeepingClient(DWORD reason) {
  if (Ended()) return;
  // The connection leaves the client end, so that the session's end does not close it; its
  // byte counts stay for the end lines and the history record.
  const SOCKET handle = m_ClientSocket.SocketHandle;
  try {
    m_ClientSocket.DisableAsync();
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Terminate(reason);
    return;
  }
  m_ClientSocket.Attach(INVALID_SOCKET);
  m_ClientSocket.Connected = FALSE;
  keptClientHandle_ = handle;
  Log(kLogDebug, "Client connection kept for its next request in thread %x",
      static_cast<unsigned>(m_nThreadID));
  Terminate(reason);
}

void CWWWSession::EndAfterReply() {
  if (replyKept_)
    EndKeepingClient();
  else
    Terminate(kSessionEndNormal);
}

int CWWWSession::ExitInstance() {
  const int code = CTwoEndTCPSession::ExitInstance();
  if (keptClientHandle_ != INVALID_SOCKET) PassKeptConnectionOn();
  keptServer_.Close();
  return code;
}

void CWWWSession::PassKeptConnectionOn() {
  const SOCKET handle = std::exchange(keptClientHandle_, INVALID_SOCKET);
  CKeptConnections& kept = CKeptConnections::Instance();
  bool passed = false;
  if (kept.AwaitNextRequest(handle, service_, settings_.KeepAliveMilliseconds()) ==
      CKeptConnections::kBytesWait) {
    // The service makes the next session as for a new connection (its settings and right as
    // they stand now); the connection's place among its client's stays taken.
    kept.WithLiveOwner(service_, [&] {
      CSession* pNext = nullptr;
      try {
        pNext = service_->CreateSession(handle);
        if (pNext == nullptr) return;
        pNext->m_ClientPlace = std::move(m_ClientPlace);
        if (auto* pWWW = dynamic_cast<CWWWSession*>(pNext))
          pWWW->offeredServer_ = std::move(keptServer_);
        service_->ConfigureSession(*pNext);
      } catch (...) {
        delete pNext;
        return;
      }
      // From here the session owns the connection, whether its thread starts or not.
      passed = true;
      pNext->Start();
    });
  }
  if (!passed) closesocket(handle);
}

CWWWSession::KeptServerEnd& CWWWSession::KeptServerEnd::operator=(KeptServerEnd&& other) noexcept {
  if (this != &other) {
    Close();
    handle = other.Release();
    key = std::move(other.key);
    sendFlags = other.sendFlags;
  }
  return *this;
}

void CWWWSession::KeptServerEnd::Close() {
  if (handle == INVALID_SOCKET) return;
  // The connection may still be registered to the thread of the session that kept it: it is
  // taken over by this thread, which alone may close it.
  const SOCKET held = Release();
  const SocketTag tag = SocketRegisterThread(held, 0);
  if (tag != kNoSocketTag) SocketClose(held, tag);
}

std::string CWWWSession::ServerEndKey() {
  // The right is told by its object: a right changed since is another right.
  return FormatString("%u %s:%u %s %u:%u %s %s %u %p", static_cast<unsigned>(m_ConnectMethod),
                      m_ProxyServer.c_str(), static_cast<unsigned>(m_ProxyPort),
                      m_ServerHost.c_str(), static_cast<unsigned>(m_ServerIP),
                      static_cast<unsigned>(m_ServerPort), m_OutgoingInterface.GetIP().c_str(),
                      m_UserName.c_str(), static_cast<unsigned>(m_AuthLevel),
                      static_cast<const void*>(m_SessionRight));
}

bool CWWWSession::MayReuseServerEnd() const {
  return clientAsksToKeep_ && !m_HandedOver && m_HandOverSocket == INVALID_SOCKET &&
         (m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS) &&
         !TextEqualsNoCase(m_Method, "CONNECT") && !cgi_.RunsCGI &&
         !m_ServerSocket.SecureRequested;
}

bool CWWWSession::TakeOfferedServerEnd() {
  KeptServerEnd offered = std::move(offeredServer_);
  if (offered.handle == INVALID_SOCKET || !MayReuseServerEnd() || offered.key != ServerEndKey())
    return false;
  try {
    m_ServerSocket.Attach(offered.handle);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    return false;  // the offered connection closes as it goes
  }
  offered.Release();
  m_ServerSocket.SendFlags = offered.sendFlags;
  // An idle connection has nothing to read: the server's close, a reset or bytes it was never
  // asked for make it stale, and nothing of the request has gone yet.
  bool stale = true;
  try {
    stale = m_ServerSocket.WaitReadable(0) != FALSE;
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
  if (stale) {
    Log(kLogDebug, "Kept server connection has ended - connecting again in thread %x",
        static_cast<unsigned>(m_nThreadID));
    CloseQuietly(m_ServerSocket);
    return false;
  }
  Log(kLogDebug, "Kept server connection reused in thread %x", static_cast<unsigned>(m_nThreadID));
  return true;
}

void CWWWSession::KeepOrCloseServerEnd() {
  const SOCKET handle = m_ServerSocket.SocketHandle;
  if (!serverKeeps_ || serverBytesBeyond_ || !MayReuseServerEnd() || handle == INVALID_SOCKET ||
      !m_ServerSocket.Connected || m_ServerSocket.CipherOn) {
    CloseServerEnd();
    return;
  }
  // The connection leaves the server end, whose byte counts stay for this session's end lines.
  try {
    m_ServerSocket.DisableAsync();
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    CloseServerEnd();
    return;
  }
  keptServer_ = KeptServerEnd(handle, ServerEndKey(), m_ServerSocket.SendFlags);
  m_ServerSocket.Attach(INVALID_SOCKET);
  m_ServerSocket.Connected = FALSE;
}
