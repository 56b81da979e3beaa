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

// A status whose response never has a body, whatever its header says.
bool StatusHasNoBody(DWORD code) { return code == 204 || code == 304 || (code >= 100 && code < 200); }

}  // namespace

bool CWWWSession::ClientAsksToKeep() const {
  if (!m_Settings.KeepClientConnections || m_HandedOver || m_Service == nullptr) return false;
  bool close = false;
  bool keepAlive = false;
  for (const CHTTPHeader& header : m_RequestHeaders.Entries()) {
    if (!TextEqualsNoCase(header.m_Name, "Connection") &&
        !TextEqualsNoCase(header.m_Name, "Proxy-Connection"))
      continue;
    close = close || NamesToken(header.m_Value, "close");
    keepAlive = keepAlive || NamesToken(header.m_Value, "keep-alive");
  }
  if (close) return false;
  if (TextEqualsNoCase(m_RequestVersion, "HTTP/1.1")) return true;
  return TextEqualsNoCase(m_RequestVersion, "HTTP/1.0") && keepAlive;
}

bool CWWWSession::MayKeepClient() const {
  return m_ClientAsksToKeep && !m_ClientBytesBeyond && !Ended() && m_ClientSocket.Connected &&
         RequestReceived() && m_ClientBodyLeft == 0 && !m_ChunkedBody && !ClientEnded() &&
         (m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS) &&
         !TextEqualsNoCase(m_Method, "CONNECT") && !m_CGI.RunsCGI && !m_ClientDataWaiting;
}

bool CWWWSession::AnnounceKept(std::string& head, int64_t bodyLength) {
  if (!MayKeepClient()) return false;
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string added = kKeptHeader;
  if (bodyLength >= 0)
    added += FormatString("Content-Length: %lld\r\n", static_cast<long long>(bodyLength));
  head.insert(end + 2, added);
  m_ReplyKept = true;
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
  m_KeptBodyLength = -1;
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
  m_ReplyKept = true;
  m_KeptBodyLength = length;
}

int64_t CWWWSession::ResponseBodyLeft() const {
  if (m_KeptBodyLength < 0) return -1;
  const DWORD sent = m_ClientSocket.BytesSent.load() - m_KeptBodyStart;
  return std::max<int64_t>(0, m_KeptBodyLength - static_cast<int64_t>(sent));
}

bool CWWWSession::EndIfKeptResponseWhole() {
  if (Ended() || m_KeptBodyLength < 0 || ResponseBodyLeft() != 0) return false;
  if (m_Cache.Caching) FinishCacheEntry(WrittenBodyIsWhole(true) ? TRUE : FALSE);
  CloseServerEnd();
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
  m_KeptClientHandle = handle;
  Log(kLogDebug, "Client connection kept for its next request in thread %x",
      static_cast<unsigned>(m_nThreadID));
  Terminate(reason);
}

void CWWWSession::EndAfterReply() {
  if (m_ReplyKept)
    EndKeepingClient();
  else
    Terminate(kSessionEndNormal);
}

int CWWWSession::ExitInstance() {
  const int code = CTwoEndTCPSession::ExitInstance();
  if (m_KeptClientHandle != INVALID_SOCKET) PassKeptConnectionOn();
  return code;
}

void CWWWSession::PassKeptConnectionOn() {
  const SOCKET handle = std::exchange(m_KeptClientHandle, INVALID_SOCKET);
  CKeptConnections& kept = CKeptConnections::Instance();
  bool passed = false;
  if (kept.AwaitNextRequest(handle, m_Service, m_Settings.KeepAliveMilliseconds()) ==
      CKeptConnections::kBytesWait) {
    // The service makes the next session as for a new connection (its settings and right as
    // they stand now); the connection's place among its client's stays taken.
    kept.WithLiveOwner(m_Service, [&] {
      CSession* pNext = nullptr;
      try {
        pNext = m_Service->CreateSession(handle);
        if (pNext == nullptr) return;
        pNext->m_ClientPlace = std::move(m_ClientPlace);
        m_Service->ConfigureSession(*pNext);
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
