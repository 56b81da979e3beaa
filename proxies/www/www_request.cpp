// The intake of a WWW request: collecting the header block, the one-pass scan of the request
// line and header lines, and the sorting of the request into an internal resource, a request
// for the engine itself, or a proxy request, with the rights check.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "access/kv_data_object.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "proxies/www/error_page.h"
#include "proxies/proxy_target.h"
#include "proxies/www/local_path.h"
#include "proxies/www/www_session.h"

namespace {

std::string Dotted(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

}  // namespace

DWORD WWWProtocolFromScheme(const std::string& scheme) {
  if (scheme.empty()) return WWW_PROTOCOL_NONE;
  static const struct {
    const char* text;
    DWORD protocol;
  } kSchemes[] = {{"HTTP", WWW_PROTOCOL_HTTP},     {"HTTPS", WWW_PROTOCOL_HTTPS},
                  {"FTP", WWW_PROTOCOL_FTP},       {"GOPHER", WWW_PROTOCOL_GOPHER},
                  {"WAIS", WWW_PROTOCOL_WAIS},     {"SSL", WWW_PROTOCOL_SSL}};
  for (const auto& row : kSchemes)
    if (TextEqualsNoCase(scheme, row.text)) return row.protocol;
  return WWW_PROTOCOL_OTHER;
}

int CWWWSession::ReceiveRequest() {
  const int got = m_ClientSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  if (got <= 0) return 0;
  if (m_RequestBuffer.GetLength() + got > kMaxHTTPHeaderBlock) {
    // A head that does not end within the cap is not a request this proxy takes.
    RefuseMalformedRequest(true);
    return 0;
  }
  if (!m_RequestBuffer.Append(m_IOBuffer.data(), got)) {
    Log(kLogDebug, "%s", "Memory allocation error in ReceiveRequest - terminating");
    Terminate(kSessionEndOutOfMemory);
    return 0;
  }
  // The header must be whole within the time-out from its first byte.
  BeginExchange();
  const int rest = RequestBlockRest(m_RequestBuffer.GetData(), m_RequestBuffer.GetLength());
  if (rest < 0) {
    Log(kLogDebug, "%s", "More to come in client request\n");
    return 0;
  }
  if (rest > 0) {
    MoveRestToIOBuffer(m_RequestBuffer, rest);
    Log(kLogDebug, "Client request contains %u bytes of resource data\n",
        static_cast<unsigned>(rest));
  } else {
    m_IOCount = 0;
  }
  MarkRequestReceived();
  FinishExchange();
  return 1;
}

void CWWWSession::MoveRestToIOBuffer(CByteBuffer& buffer, int rest) {
  if (rest + 1 > static_cast<int>(m_IOBuffer.size())) m_IOBuffer.resize(rest + 1);
  std::copy_n(buffer.GetAt(buffer.GetLength() - rest), rest, m_IOBuffer.begin());
  m_IOBuffer[rest] = 0;
  m_IOCount = rest;
  buffer.Truncate(rest);
}

// The request is read in the steps below, in this order; the first that decides ends it.
CWWWSession::RequestOutcome CWWWSession::ParseRequest() {
  std::string host;
  if (!TakeScannedRequest(host) || CarriesControlBytes(host) || m_Method.empty() ||
      !TakeBodyFraming())
    return RequestOutcome::kMalformed;
  clientAsksToKeep_ = ClientAsksToKeep();
  m_Protocol = WWWProtocolFromScheme(m_Scheme);
  if (TextEqualsNoCase(m_Method, "POST") && m_IOCount > 0)
    m_PostData.assign(reinterpret_cast<const char*>(m_IOBuffer.data()));  // up to the first NUL
  if (m_HandedOver) TakeHandOverTarget(host);
  if (m_IsNonProxyRequest && m_NonProxyRequestAction == NONPROXY_FORWARD)
    host = FormatString("%s:%u", m_NonProxyRequestHost.c_str(),
                        static_cast<unsigned>(m_NonProxyRequestPort));
  if (m_Protocol == WWW_PROTOCOL_FTP) TakeFTPLogin(host);
  if (!TakeHostAndPort(host)) return RequestOutcome::kMalformed;
  // A request for another machine names one: a URL without a host, or with one that no host
  // has, is malformed.
  if (!m_IsNonProxyRequest && !IsHostText(m_ServerHost)) return RequestOutcome::kMalformed;
  m_ServerIP = m_ServerHost.empty() ? kUnresolvedAddress : SessionEngine().ResolveHost(m_ServerHost);
  targetIsEngine_ = IsRequestForEngine();
  if (targetIsEngine_ || m_IsNonProxyRequest) {
    if (m_Resource.find("korvane-internal") == 1) {
      ServeInternalResource();
      Log(kLogDebug, "Sent Korvane Resource %s in thread %x\n", m_Resource.c_str() + 1,
          static_cast<unsigned>(m_nThreadID));
      return RequestOutcome::kDone;
    }
    m_IsNonProxyRequest = TRUE;
  }
  if (m_IsNonProxyRequest) {
    if (const std::optional<RequestOutcome> decided = ApplyNonProxyAction()) return *decided;
  }
  return AdmitProxyRequest();
}

bool CWWWSession::TakeScannedRequest(std::string& host) {
  SetDescription("");
  ClearHeaders();
  CScannedRequest scan;
  ScanRequest(m_RequestBuffer.GetData(), m_RequestBuffer.GetLength(), scan);
  if (scan.Scheme == "SSL") SetDescription("SSL: ");
  m_Method = scan.Method;
  m_Scheme = scan.Scheme;
  m_Resource = scan.Resource;
  m_QueryString = scan.QueryString;
  m_RequestVersion = scan.RequestVersion;
  m_RequestHeaders = scan.Headers;
  if (scan.IsNonProxyRequest) m_IsNonProxyRequest = TRUE;
  host = scan.HostAndPort;
  // A request line without a version is a simple request, which has no header lines.
  return !m_RequestVersion.empty() || !scan.HasHeaderLines;
}

bool CWWWSession::TakeBodyFraming() {
  const CRequestFraming framing = ReadRequestFraming(m_RequestHeaders);
  if (m_Method == "CONNECT") {
    clientBodyLeft_ = kBodyUnknown;  // a tunnel: whatever the client sends goes on
    return framing.kind != CRequestFraming::Kind::kInvalid;
  }
  switch (framing.kind) {
    case CRequestFraming::Kind::kInvalid:
      return false;
    case CRequestFraming::Kind::kChunked: {
      clientBodyLeft_ = kBodyUnknown;  // until its last chunk has come
      chunkedBody_ = std::make_unique<CChunkedBodyReader>(kMaxChunkedBody);
      if (!TakeChunkedBytes(m_IOBuffer.data(), m_IOCount)) return false;
      // The data that came with the header is what the request's POST data shows.
      if (chunkedBody_) PutInIOBuffer(chunkedData_);
      return true;
    }
    case CRequestFraming::Kind::kNoBody:
    case CRequestFraming::Kind::kLength:
      break;
  }
  // Bytes beyond the body (a request pipelined behind this one) never reach the server.
  const int64_t length = static_cast<int64_t>(framing.Length);
  if (m_IOCount > length) {
    clientBytesBeyond_ = true;
    m_IOCount = static_cast<int>(length);
    m_IOBuffer[m_IOCount] = 0;
  }
  clientBodyLeft_ = length - m_IOCount;
  return true;
}

bool CWWWSession::TakeChunkedBytes(const BYTE* bytes, int count) {
  size_t used = 0;
  switch (chunkedBody_->Read(reinterpret_cast<const char*>(bytes),
                              static_cast<size_t>(std::max(count, 0)), chunkedData_, used)) {
    case CChunkedBodyReader::kMore:
      return true;
    case CChunkedBodyReader::kDone:
      break;
    case CChunkedBodyReader::kInvalid:
    case CChunkedBodyReader::kTooLarge:
      return false;
  }
  // The body is whole; the bytes after its end (a request behind it) are let go, so they never
  // reach the server. It goes on as a body of its length, which an HTTP/1.0 server reads.
  if (used < static_cast<size_t>(std::max(count, 0))) clientBytesBeyond_ = true;
  while (m_RequestHeaders.Remove("Transfer-Encoding")) {
  }
  m_RequestHeaders.Add("Content-Length",
                       FormatString("%llu", static_cast<unsigned long long>(chunkedData_.size())));
  PutInIOBuffer(chunkedData_);
  std::string().swap(chunkedData_);
  chunkedBody_.reset();
  clientBodyLeft_ = 0;
  return true;
}

void CWWWSession::PutInIOBuffer(const std::string& bytes) {
  if (bytes.size() + 1 > m_IOBuffer.size()) m_IOBuffer.resize(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), m_IOBuffer.begin());
  m_IOBuffer[bytes.size()] = 0;
  m_IOCount = static_cast<int>(bytes.size());
}

bool CWWWSession::CarriesControlBytes(const std::string& host) const {
  // Nothing a client sent may carry a line break or another control byte into the request
  // that goes out, into a header or into a log line.
  for (const std::string* piece : {&m_Method, &m_Scheme, &host, &m_Resource, &m_QueryString,
                                   &m_RequestVersion}) {
    if (HasControlBytes(*piece)) return true;
  }
  for (const CHTTPHeader& header : m_RequestHeaders.Entries()) {
    std::string joined = header.name + header.value;
    std::replace(joined.begin(), joined.end(), '\t', ' ');
    if (HasControlBytes(joined)) return true;
  }
  return false;
}

void CWWWSession::TakeHandOverTarget(std::string& host) {
  // A handed-over session whose request names a full URL was talking to a proxy: the
  // handed-over connection leads to that upstream proxy.
  if (!m_IsNonProxyRequest && m_HandOverSocket != INVALID_SOCKET) {
    m_ConnectMethod = kConnectUpstreamProxy;
    m_ProxyServer = m_HandOverHost;
    m_ProxyPort = m_HandOverPort;
  }
  const std::string hostHeader = GetRequestHeader("Host");  // leading blanks already gone
  if (!hostHeader.empty()) {
    host = hostHeader;
    m_IsNonProxyRequest = FALSE;
  }
}

void CWWWSession::TakeFTPLogin(std::string& host) {
  const size_t at = host.find('@');
  if (at == std::string::npos) return;
  const std::string userInfo = host.substr(0, at);
  host = host.substr(at + 1);
  const size_t colon = userInfo.find(':');
  if (colon == std::string::npos) return;
  ftp_.FTPUser = userInfo.substr(0, colon);
  ftp_.FTPPassword = userInfo.substr(colon + 1);
  ftp_.FTPLoginFromURL = TRUE;
}

bool CWWWSession::TakeHostAndPort(const std::string& host) {
  const size_t colon = host.find(':');
  m_ServerHost = host.substr(0, colon);
  portText_ = colon == std::string::npos ? std::string() : host.substr(colon + 1);
  if (!portText_.empty()) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(portText_.c_str(), &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return false;
    m_ServerPort = static_cast<DWORD>(port);
  } else if (m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS ||
             m_Protocol == WWW_PROTOCOL_SSL) {
    m_ServerPort = 80;
  } else if (m_Protocol == WWW_PROTOCOL_FTP) {
    m_ServerPort = 21;
  }
  m_URLKey = m_ServerHost;
  if (m_ServerPort != 80) m_URLKey += ":" + portText_;
  m_URLKey += m_Resource.empty() ? "/" : m_Resource;
  return true;
}

bool CWWWSession::IsRequestForEngine() {
  // By the address and port on which the client reached the engine (or, handed over, the
  // destination its client asked for). The target is compared by its address too, so that
  // "localhost" or another name of this machine names this listener as well. Every other
  // destination on this machine is for the check before the connection (AnswerEngineTarget).
  if (m_IsNonProxyRequest || m_ServerHost.empty()) return false;
  std::string ownAddress = m_ClientLocalAddress;
  UINT ownPort = ClientLocalPort();
  if (m_HandedOver) {
    ownAddress = m_HandOverHost;
    ownPort = m_HandOverPort;
  }
  if (m_ServerPort != ownPort) return false;
  return m_ServerHost == ownAddress ||
         (m_ServerIP != kUnresolvedAddress && Dotted(m_ServerIP) == ownAddress);
}

bool CWWWSession::IsServerChosenByOwner() const {
  return m_IsNonProxyRequest && m_NonProxyRequestAction == NONPROXY_FORWARD;
}

std::optional<CWWWSession::RequestOutcome> CWWWSession::ApplyNonProxyAction() {
  switch (m_NonProxyRequestAction) {
    case NONPROXY_REFUSE:
      return RequestOutcome::kMalformed;
    case NONPROXY_FORWARD:
      m_ServerHost = m_NonProxyRequestHost;
      if (settings_.PrependResource) m_Resource = settings_.PrependInfo + m_Resource;
      if (m_NonProxyRequestPort != 80) {
        m_ServerPort = m_NonProxyRequestPort;
        portText_ = FormatString("%u", static_cast<unsigned>(m_NonProxyRequestPort));
      }
      m_ServerIP = SessionEngine().ResolveHost(m_ServerHost);
      targetIsEngine_ = false;
      return std::nullopt;
    case NONPROXY_REDIRECT:
      SendToClient(FormatString("HTTP/1.0 302 Found\r\nLocation: %s\r\n\r\n",
                                settings_.RedirectURL.c_str()));
      return RequestOutcome::kDone;
    case NONPROXY_LOCALSERVER:
      SetDescription(FormatString("http: %s %s", m_Method.c_str(),
                                  m_Resource.empty() ? "/" : m_Resource.c_str()));
      m_Protocol = WWW_PROTOCOL_HTTP;
      return RequestOutcome::kGoOn;
    default:
      // On as a proxy request to the host it names; without one it is malformed. This very
      // listener would only get it again.
      if (!IsHostText(m_ServerHost)) return RequestOutcome::kMalformed;
      if (targetIsEngine_) {
        Log(kLogFailedAuthorisation, "Connection to %s:%u refused - it leads back into the engine",
            m_ServerHost.c_str(), static_cast<unsigned>(m_ServerPort));
        SendAccessDenied();
        Terminate(kSessionEndError);
        return RequestOutcome::kRefused;
      }
      return std::nullopt;
  }
}

CWWWSession::RequestOutcome CWWWSession::AdmitProxyRequest() {
  std::string description = m_Scheme + "://" + m_ServerHost;
  if (!portText_.empty()) description += ":" + portText_;
  SetDescription(description + m_Resource);
  // Hop-by-hop headers end at this proxy, and so do the client's credentials for it.
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization"})
    while (m_RequestHeaders.Remove(name)) {
    }
  SessionEngine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  // ServerIP was resolved before (again for a forwarded request); a name that could not be
  // resolved is tried again once the connection is up.
  if (!CheckRight(FALSE)) return RequestOutcome::kRefused;
  // A request that would connect (even one that a cached copy answers) never leads back into
  // the engine; the others get the protocol-error page.
  const bool connects = m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS ||
                        m_Protocol == WWW_PROTOCOL_FTP || m_Protocol == WWW_PROTOCOL_SSL;
  if (connects && !IsServerChosenByOwner() && AnswerEngineTarget(*this))
    return RequestOutcome::kRefused;
  if (m_AuthLevel < m_RequiredLevel) {
    SendJavaClientPage();
    return RequestOutcome::kDone;
  }
  return RequestOutcome::kGoOn;
}

bool CWWWSession::PathLeavesFolder(const std::string& resource) {
  std::string decoded;
  URLDecode(resource, decoded);
  return HasParentSegment(resource) || HasParentSegment(decoded);
}
