// Forwarding a WWW request to its server and relaying the answer: the request rebuilt as
// HTTP/1.0 (directly or in the absolute form an upstream proxy wants), the CONNECT tunnel, the
// response header collected, parsed and re-sent as HTTP/1.0, and the body relayed until one
// side closes (or, on a kept client connection, to its known end; www_keep_alive.cpp).

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "access/kv_data_object.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "platform/ascii_text.h"
#include "proxies/cache/www_cache.h"
#include "proxies/proxy_target.h"
#include "proxies/www/error_page.h"
#include "proxies/www/www_session.h"

namespace {

// The most of a body relayed through the object file per read notification.
constexpr int kCachedRelayReads = 32;

// The index of the first occurrence of the pattern in the buffer, or -1.
int FindText(const CByteBuffer& buffer, const char* pattern) {
  return buffer.Find(pattern, static_cast<int>(std::char_traits<char>::length(pattern)));
}

}  // namespace

std::string CWWWSession::BuildServerRequest() {
  std::string text;
  if (m_ConnectMethod == kConnectUpstreamProxy) {
    if (m_Protocol == WWW_PROTOCOL_SSL) {
      text = FormatString("CONNECT %s:%u", m_ServerHost.c_str(), static_cast<unsigned>(m_ServerPort));
    } else {
      std::string hostPart;
      if (IsFTPScheme()) {
        hostPart = ftp_.URLLogin() + m_ServerHost;
        if (m_ServerPort != 21) hostPart += FormatString(":%u", static_cast<unsigned>(m_ServerPort));
      } else {
        hostPart = m_ServerHost;
        if (m_ServerPort != 80) hostPart += FormatString(":%u", static_cast<unsigned>(m_ServerPort));
      }
      text = m_Method + " " + m_Scheme + "://" + hostPart + m_Resource;
    }
  } else {
    text = m_Method + " " + (m_Resource.empty() ? std::string("/") : m_Resource);
  }
  if (!m_QueryString.empty()) text += "?" + m_QueryString;
  text += " HTTP/1.0\r\n";
  text += m_RequestHeaders.Format();
  text += "\r\n";
  return text;
}

std::string CWWWSession::BuildClientResponseHeader() {
  return FormatString("%s %3u %s\r\n", "HTTP/1.0", static_cast<unsigned>(m_ResponseCode),
                      m_ResponseReason.c_str()) +
         m_ResponseHeaders.Format() + "\r\n";
}

void CWWWSession::HTTPProcessRequest() {
  if (m_IsNonProxyRequest && (m_NonProxyRequestAction == NONPROXY_LOCALSERVER ||
                              m_Resource.find("korvane-internal") != std::string::npos)) {
    LocalProcessRequest();
    return;
  }
  try {
    if (AnswerFromCache()) return;
    Log(kLogDebug, "WWW Session sending server request in thread %x\n",
        static_cast<unsigned>(m_nThreadID));
    if (!BringServerWithinReach()) return;
    if (RedirectBySearchOrder()) return;
    OpenServerEnd();

    // The server (or the upstream proxy) learns the host from the URL, whatever the client
    // put in its own "Host" headers: exactly one goes out.
    while (m_RequestHeaders.Remove("Host")) {
    }
    if (m_Protocol == WWW_PROTOCOL_SSL) {
      m_RequestHeaders.Add("Host", FormatString("%s:%u", m_ServerHost.c_str(),
                                                static_cast<unsigned>(m_ServerPort)));
    } else {
      const UINT defaultPort = IsFTPScheme() ? 21 : 80;
      m_RequestHeaders.Add("Host", m_ServerPort == defaultPort
                                       ? m_ServerHost
                                       : FormatString("%s:%u", m_ServerHost.c_str(),
                                                      static_cast<unsigned>(m_ServerPort)));
    }
    // On a kept client connection the server is asked to keep its connection for the next
    // request too.
    if (MayReuseServerEnd()) m_RequestHeaders.Set("Connection", "keep-alive");
    const std::string text = BuildServerRequest();
    m_RequestBuffer.Clear();
    if (!m_RequestBuffer.Append(text.data(), static_cast<int>(text.size()))) {
      Log(kLogDebug, "%s", "Memory allocation error in ProcessRequest(1) - terminating");
      Terminate(kSessionEndOutOfMemory);
      return;
    }
    if (m_IOCount > 0 && !m_RequestBuffer.Append(m_IOBuffer.data(), m_IOCount)) {
      Log(kLogDebug, "%s", "Memory allocation error in ProcessRequest(2) - terminating");
      Terminate(kSessionEndOutOfMemory);
      return;
    }
    m_IOCount = 0;
    m_ServerSocket.Send(m_RequestBuffer.GetData(), m_RequestBuffer.GetLength(), 0);
    // Later client bytes are relayed while the body has more to come (a tunnel through the
    // upstream, a body whose length is not given, or not all of it came with the header).
    MarkRequestSent(clientBodyLeft_ != 0);
    // Client bytes that came while the connection was being made follow the request.
    if (RequestForwarded() && m_ClientDataWaiting) {
      m_ClientDataWaiting = FALSE;
      RelayClientData();
    }
  } catch (R4SocketException* e) {
    FailWithSocketError(TakeSocketException(e).ErrorText,
                        "Caught socket exception in CWWWSession::HTTPProcessRequest() %s - terminating");
  }
}

bool CWWWSession::RedirectBySearchOrder() {
  if (m_ServerHost.empty() || m_ServerHost.find('.') != std::string::npos) return false;
  if (m_ServerIP != kUnresolvedAddress) return false;  // resolved once more just before
  for (UINT n = 0;; ++n) {
    const std::string pattern =
        RegGetString("Settings\\HTTPSearchOrder", FormatString("Format%u", n).c_str(), "");
    if (pattern.empty()) return false;
    // The pattern comes from the configuration: only its "%s" is filled.
    const std::string candidate = FillConfiguredText(pattern, m_ServerHost);
    if (HasControlBytes(candidate)) continue;
    if (AsciiStartsWithNoCase(candidate, "HTTP://")) {
      SendToClient(FormatString("HTTP/1.0 302 Moved Temporarily\r\nLocation: %s\r\n\r\n",
                                candidate.c_str()));
      Terminate(kSessionEndNormal);
      return true;
    }
    if (SessionEngine().ResolveHost(candidate) != kUnresolvedAddress) {
      SendToClient(FormatString("HTTP/1.0 302 Moved Temporarily\r\nLocation: http://%s\r\n\r\n",
                                candidate.c_str()));
      Terminate(kSessionEndNormal);
      return true;
    }
  }
}

void CWWWSession::SSLPreProcessRequest() {
  Log(kLogDebug, "WWW Session processing SSL TUNNELING request in thread %x\n",
      static_cast<unsigned>(m_nThreadID));
  if (m_ConnectMethod == kConnectUpstreamProxy) {
    HTTPProcessRequest();
    return;
  }
  try {
    if (SessionEngine().IsLocalAddress(m_ServerHost) || m_ServerHost == m_ClientLocalAddress) {
      if (m_ServerHost != m_ClientLocalAddress) {
        Log(kLogFailedAuthorisation, "%s",
            "SSL tunnelling attempted connection back to ourselves on another interface - "
            "possible security breach attempt - denied");
      }
      // A tunnel to the engine itself only reaches the address the client came in on.
      m_ServerHost = m_ClientLocalAddress;
      m_ServerIP = ParseDottedAddress(m_ClientLocalAddress);
    }
    if (!BringServerWithinReach()) return;
    OpenServerEnd();
    SendToClient("HTTP/1.0 200 Connection established\r\n\r\n");
    // A tunnel relays both ways from here on.
    MarkRequestSent(true);
    MarkResponseHeaderReceived();
    // Bytes that came with the CONNECT (a client that did not wait for the answer) go first.
    if (m_IOCount > 0) {
      m_ServerSocket.Send(m_IOBuffer.data(), m_IOCount, 0);
      m_IOCount = 0;
    }
    if (m_ClientDataWaiting) {
      RelayClientData();
      m_ClientDataWaiting = FALSE;
    }
  } catch (R4SocketException* e) {
    FailWithSocketError(TakeSocketException(e).ErrorText,
                        "Socket error in SSLPreProcessRequest %s - terminating");
  }
}

bool CWWWSession::IsFTPScheme() const { return TextEqualsNoCase(m_Scheme, "FTP"); }

bool CWWWSession::BringServerWithinReach() {
  SessionEngine().EnsureOnline(this);
  if (m_ServerIP == kUnresolvedAddress) {
    // A name that could not be resolved before the dial is tried again, and the right with it.
    m_ServerIP = SessionEngine().ResolveHost(m_ServerHost);
    if (!CheckRight(FALSE)) return false;
  }
  return IsServerChosenByOwner() || !AnswerEngineTarget(*this);
}

void CWWWSession::OpenServerEnd() {
  if (m_HandOverSocket == INVALID_SOCKET && !TakeOfferedServerEnd()) {
    m_ServerSocket.Create(SOCKET_STREAM);
    ConnectToCheckedServer(m_ServerSocket);
  }
  m_ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  m_ServerSocket.EnableAsync();
}

void CWWWSession::FailWithSocketError(const std::string& text, const char* lineFormat) {
  SendErrorPage("500 Internal Server Error", GetHTTPErrorString("SocketErrorTitle"),
                HTMLEscape(text));
  Log(kLogError, lineFormat, text.c_str());
  Terminate(kSessionEndError);
}

void CWWWSession::RefuseProtocol() {
  SendErrorPage("501 Protocol not supported", GetHTTPErrorString("ProtocolErrorTitle"),
                GetHTTPErrorString("ProtocolErrorDescription"));
  Log(kLogError, "Protocol not supported - requested %s", m_Scheme.c_str());
  Terminate(kSessionEndError);
}

int CWWWSession::HTTPReceiveResponse() {
  lastReadCount_ = m_ServerSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  if (lastReadCount_ <= 0) return 0;
  if (m_ResponseHeaderBuffer.GetLength() + lastReadCount_ > kMaxHTTPHeaderBlock ||
      !m_ResponseHeaderBuffer.Append(m_IOBuffer.data(), lastReadCount_)) {
    Log(kLogDebug, "%s", "Memory allocation error in HTTPReceiveResponse - terminating");
    Terminate(kSessionEndOutOfMemory);
    return 0;
  }
  // A CGI program's header lines become a response head first.
  if (cgi_.RunsCGI && !TakeCGIResponseHead()) return 0;
  const CByteBuffer& buffer = m_ResponseHeaderBuffer;
  const int length = buffer.GetLength();
  // A status line that has come only in part: wait for the rest before deciding.
  static const char kTag[] = "HTTP/1.";
  const int tagLength = static_cast<int>(sizeof kTag - 1);
  if (length < 12 && std::equal(buffer.GetData(), buffer.GetData() + std::min(length, tagLength),
                                kTag)) {
    return 0;
  }
  int rest;
  if (length > 8 && !std::equal(kTag, kTag + tagLength, buffer.GetData())) {
    rest = length;
    Log(kLogDebug, "%s",
        "No HTTP/1.x tag in server response - passing data unmodified. This is probably caused "
        "by a NPH-CGI with no headers in the CGI");
    m_InterpretResponse = FALSE;
  } else {
    const CHeaderEnd end = FindHeaderBlockEnd(buffer.GetData(), length);
    if (end.index >= 0) {
      rest = length - end.index - end.size;
    } else if (FindText(buffer, "200") == 9) {
      Log(kLogDebug, "%s", "More to come in server response server response 200\n");
      return 0;
    } else {
      rest = length;
      if (FindText(buffer, "304") == 9) {
        Log(kLogDebug, "%s", "No End of Header in server 304 response (broken CGI?)");
        m_ResponseCode = 304;
      } else {
        m_InterpretResponse = FALSE;
        Log(kLogDebug, "%s",
            "No End of Header in server response - not 200 code, so piping unmodified to "
            "client (broken CGI?)");
      }
    }
  }
  if (rest > 0) {
    MoveRestToIOBuffer(m_ResponseHeaderBuffer, rest);
    Log(kLogDebug, "Server response contains %u bytes of resource data\n",
        static_cast<unsigned>(rest));
  } else {
    m_IOCount = 0;
  }
  MarkResponseHeaderReceived();
  return 1;
}

void CWWWSession::ParseResponseHeader() {
  if (!m_InterpretResponse) return;
  CScannedResponse scan;
  ScanResponseHeader(m_ResponseHeaderBuffer.GetData(), m_ResponseHeaderBuffer.GetLength(), scan);
  m_ResponseVersion = scan.Version;
  m_ResponseReason = scan.Reason;
  m_ResponseHeaders = scan.Headers;
  if (m_ResponseCode == 0) m_ResponseCode = static_cast<DWORD>(std::strtoul(scan.Code.c_str(), nullptr, 10));
  serverKeeps_ = ServerSaysItKeeps();
  // The answer goes to the client as HTTP/1.0 on a connection that closes after it.
  for (const char* name : {"Connection", "Keep-Alive"})
    while (m_ResponseHeaders.Remove(name)) {
    }
}

void CWWWSession::ProcessResponse() {
  if (!m_InterpretResponse) return;
  Log(kLogDebug, "WWW Session processing HTTP response in thread %x - response code %u \n",
      static_cast<unsigned>(m_nThreadID), static_cast<unsigned>(m_ResponseCode));
  switch (m_ResponseCode) {
    case 200:
      cache_.CacheState = 0;
      if (TextEqualsNoCase(GetResponseHeader("Pragma"), "no-cache")) {
        cache_.Cacheable = FALSE;
        Log(kLogDebug, "%s", "Pragma: no-cache in server response - disabling caching");
      }
      if (!GetResponseHeader("Set-Cookie").empty()) {
        cache_.Cacheable = FALSE;
        Log(kLogDebug, "%s", "Cookie set in server response - disabling caching");
      }
      if (!GetResponseHeader("Accept-Cookie").empty()) {
        cache_.Cacheable = FALSE;
        Log(kLogDebug, "%s", "Cookie required in server response - disabling caching");
      }
      break;
    case 304:
      if (cache_.CacheState == 4) cache_.CacheState = 2;
      if (cache_.CacheState == 5) cache_.CacheState = 3;
      cache_.Cacheable = FALSE;
      break;
    default:
      Log(kLogDebug, "Unintercepted Server Response code %u\n",
          static_cast<unsigned>(m_ResponseCode));
      cache_.CacheState = 0;
      cache_.Cacheable = FALSE;
      break;
  }
  if (cache_.CacheState == 3) {
    SendToClient(KeptReply("HTTP/1.0 304 Use cached copy\r\n\r\n"));
    EndAfterReply();
    return;
  }
  if (cache_.CacheState == CACHESTATE_SERVE) {
    ServeAfterNotModified();
    return;
  }
  if (cache_.Cacheable && (Engine().Cache().CacheOptions.load() & CACHEOPT_STORE) != 0 &&
      ResponseCanBeStored())
    CreateCacheEntry();
  if (m_ResponseCode != 0 && !m_ResponseVersion.empty()) {
    DecideKeptResponse();
    // The body bytes that came with the header go in the same send: one segment for a small
    // answer instead of two.
    std::string head = BuildClientResponseHeader();
    const size_t headLength = head.size();
    if (m_IOCount > 0 && !cache_.Caching) {
      head.append(reinterpret_cast<const char*>(m_IOBuffer.data()), static_cast<size_t>(m_IOCount));
      m_IOCount = 0;
    }
    SendToClient(head);
    // Where the body starts in the client's byte count, for a kept connection's answer.
    keptBodyStart_ = m_ClientSocket.BytesSent.load() - static_cast<DWORD>(head.size() - headLength);
  }
}

BOOL CWWWSession::ReadServerData() {
  m_IOCount = m_ServerSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  if (m_IOCount < 0) m_IOCount = 0;
  return m_IOCount > 0 ? TRUE : FALSE;
}

DWORD CWWWSession::RelayServerBody() {
  // A kept connection's answer gets its body and nothing beyond it.
  const int64_t left = ResponseBodyLeft();
  if (left == 0) return 0;
  if (!cache_.Caching)
    return left < 0 ? RelayWaiting(m_ServerSocket, m_ClientSocket)
                    : RelayWaiting(m_ServerSocket, m_ClientSocket,
                                   static_cast<DWORD>(std::min<int64_t>(left, kRelayAll - 1)));
  DWORD moved = 0;
  for (int read = 0; read < kCachedRelayReads && cache_.Caching && ResponseBodyLeft() != 0 &&
                     ReadServerData();
       ++read) {
    moved += static_cast<DWORD>(m_IOCount);
    ResetDeadline();
    RelayToClient();
  }
  // Storing may have stopped part-way (a failed write): the rest goes the plain way.
  if (!cache_.Caching && moved == 0) return RelayWaiting(m_ServerSocket, m_ClientSocket);
  return moved;
}

void CWWWSession::RelayToClient() {
  const int64_t left = ResponseBodyLeft();
  if (left >= 0 && m_IOCount > left) {
    m_IOCount = static_cast<int>(left);
    serverBytesBeyond_ = true;
  }
  if (m_IOCount <= 0) return;
  if (cache_.Caching && !cache_.Write(m_IOBuffer.data(), m_IOCount)) {
    Log(kLogError, "Error (%u) writing to cache file - deleting file, stopping caching",
        static_cast<unsigned>(errno));
    FinishCacheEntry(FALSE);
  }
  m_ClientSocket.Send(m_IOBuffer.data(), m_IOCount, 0);
  m_IOCount = 0;
}

void CWWWSession::RelayClientData() {
  if (!m_ServerSocket.Connected) {
    DropClientData();  // nowhere to go
    return;
  }
  if (cgi_.Running()) {
    FeedCGIProgram(std::string());
    return;
  }
  if (clientBodyLeft_ == kBodyUnknown) {
    RelayWaiting(m_ClientSocket, m_ServerSocket);
    return;
  }
  // The body's bytes and nothing beyond them: once it is whole, later bytes are let go.
  const DWORD most = static_cast<DWORD>(std::min<int64_t>(clientBodyLeft_, kRelayAll - 1));
  clientBodyLeft_ -= RelayWaiting(m_ClientSocket, m_ServerSocket, most);
  if (clientBodyLeft_ == 0) MarkBodyWhole();
}

void CWWWSession::OnServerData() {
  if (!ResponseHeaderReceived()) {
    if (HTTPReceiveResponse() != 1) return;
    ParseResponseHeader();
    ProcessResponse();
    if (!Ended() && m_IOCount > 0) RelayToClient();
    EndIfKeptResponseWhole();
    return;
  }
  // The body: unless it goes into the cache it moves in the relay's large pieces.
  RelayServerBody();
  EndIfKeptResponseWhole();
}

void CWWWSession::OnServerClosed() {
  serverKeeps_ = false;
  if (CarriesHTTP()) {
    // Everything the server sent before its close still reaches the client: a header that
    // never got its end goes as it came.
    while (!Ended() && !ResponseHeaderReceived()) {
      if (HTTPReceiveResponse() == 1) {
        ParseResponseHeader();
        ProcessResponse();
        if (!Ended() && m_IOCount > 0) RelayToClient();
      } else if (lastReadCount_ <= 0) {
        break;
      }
    }
    if (Ended()) return;
    if (!ResponseHeaderReceived() && m_ResponseHeaderBuffer.GetLength() > 0) {
      m_ClientSocket.Send(m_ResponseHeaderBuffer.GetData(), m_ResponseHeaderBuffer.GetLength(), 0);
      m_ResponseHeaderBuffer.Clear();
    }
    while (RelayServerBody() != 0) {
    }
    if (EndIfKeptResponseWhole()) return;
    if (cache_.Caching) FinishCacheEntry(WrittenBodyIsWhole(false) ? TRUE : FALSE);
  }
  CloseQuietly(m_ClientSocket);
  CloseServerEnd();
  Log(kLogDebug, "Server closed connection in thread %x", static_cast<unsigned>(m_nThreadID));
  Terminate(kSessionEndNormal);
}
