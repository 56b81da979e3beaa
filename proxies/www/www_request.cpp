// The intake of a WWW request: collecting the header block, the one-pass scan of the request
// line and header lines, and the sorting of the request into an internal resource, a request
// for the engine itself, or a proxy request, with the rights check.
#include <algorithm>

#include "access/kv_data_object.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "proxies/www/error_page.h"
#include "proxies/www/www_session.h"

namespace {

// Whether a path holds a ".." segment between slashes or back slashes (or at an end).
bool HasParentSegment(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool IsLoopback(DWORD address) { return (address >> 24) == 127; }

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

void ScanRequest(const BYTE* bytes, int length, CScannedRequest& out) {
  enum State { kMethod, kScheme, kHost, kPath, kQuery, kVersion, kHeaders };
  State state = kMethod;
  CHeaderLineScanner headers;
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state) {
      case kMethod:
        if (c == ' ') {
          if (out.Method == "CONNECT") {
            out.Scheme = "SSL";
            state = kHost;
          } else {
            state = kScheme;
          }
        } else {
          out.Method += c;
        }
        break;
      case kScheme:
        if (c == '/') {
          out.IsNonProxyRequest = TRUE;
          out.Scheme = "http";
          out.Resource += '/';
          state = kPath;
        } else if (c == ':') {
          state = kHost;
          i += 2;  // the "//"
        } else {
          out.Scheme += c;
        }
        break;
      case kHost:
        if (c == '/') {
          out.Resource += '/';
          state = kPath;
        } else if (c == ' ') {
          state = kVersion;
        } else {
          out.HostAndPort += c;
        }
        break;
      case kPath:
        if (c == '?')
          state = kQuery;
        else if (c == ' ')
          state = kVersion;
        else
          out.Resource += c;
        break;
      case kQuery:
        if (c == ' ') {
          if (out.QueryString.empty()) out.Resource += '?';
          state = kVersion;
        } else {
          out.QueryString += c;
        }
        break;
      case kVersion:
        if (c == '\n')
          state = kHeaders;
        else if (c != '\r')
          out.RequestVersion += c;
        break;
      case kHeaders:
        headers.Feed(c, out.Headers);
        break;
    }
  }
}

int RequestBlockRest(const CByteBuffer& buffer) {
  const int blank = buffer.Find("\r\n\r\n", 4);
  if (blank >= 0) return buffer.GetLength() - blank - 4;
  const int lineEnd = buffer.Find("\r\n", 2);
  // A full request must end with a blank line; a request of one line has no version.
  if (lineEnd < 0 || buffer.Find("HTTP/", 5) >= 0) return -1;
  return buffer.GetLength() - lineEnd - 2;
}

int CWWWSession::ReceiveRequest() {
  const int got = m_ClientSocket.Receive(m_IOBuffer.data(), kWWWIOBufferSize, 0);
  if (got <= 0) return 0;
  if (m_RequestBuffer.GetLength() + got > kMaxHTTPHeaderBlock ||
      !m_RequestBuffer.Append(m_IOBuffer.data(), got)) {
    Log(kLogDebug, "%s", "Memory allocation error in ReceiveRequest - terminating");
    Terminate(kSessionEndWWW8);
    return 0;
  }
  const int rest = RequestBlockRest(m_RequestBuffer);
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
  m_RequestReceived = TRUE;
  return 1;
}

void CWWWSession::MoveRestToIOBuffer(CByteBuffer& buffer, int rest) {
  if (rest + 1 > static_cast<int>(m_IOBuffer.size())) m_IOBuffer.resize(rest + 1);
  std::copy_n(buffer.GetAt(buffer.GetLength() - rest), rest, m_IOBuffer.begin());
  m_IOBuffer[rest] = 0;
  m_IOCount = rest;
  buffer.Truncate(rest);
}

int CWWWSession::ParseRequest() {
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
  std::string host = scan.HostAndPort;

  // Nothing a client sent may carry a line break or another control byte into the request
  // that goes out, into a header or into a log line.
  for (const std::string* piece : {&m_Method, &m_Scheme, &host, &m_Resource, &m_QueryString,
                                   &m_RequestVersion}) {
    if (HasControlBytes(*piece)) return 0;
  }
  for (const CHTTPHeader& header : m_RequestHeaders.Entries()) {
    std::string joined = header.m_Name + header.m_Value;
    std::replace(joined.begin(), joined.end(), '\t', ' ');
    if (HasControlBytes(joined)) return 0;
  }
  if (m_Method.empty()) return 0;

  m_Protocol = WWWProtocolFromScheme(m_Scheme);
  if (TextEqualsNoCase(m_Method, "POST") && m_IOCount > 0)
    m_PostData.assign(reinterpret_cast<const char*>(m_IOBuffer.data()));  // up to the first NUL

  // A handed-over session whose request names a full URL was talking to a proxy: the
  // handed-over connection leads to that upstream proxy.
  if (m_HandedOver) {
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
  if (m_IsNonProxyRequest && m_NonProxyRequestAction == NONPROXY_FORWARD)
    host = FormatString("%s:%u", m_NonProxyRequestHost.c_str(),
                        static_cast<unsigned>(m_NonProxyRequestPort));
  if (m_Protocol == WWW_PROTOCOL_FTP) {
    const size_t at = host.find('@');
    if (at != std::string::npos) {
      const std::string userInfo = host.substr(0, at);
      host = host.substr(at + 1);
      const size_t colon = userInfo.find(':');
      if (colon != std::string::npos) {
        m_FTPUser = userInfo.substr(0, colon);
        m_FTPPassword = userInfo.substr(colon + 1);
        m_FTPLoginFromURL = TRUE;
      }
    }
  }
  const size_t colon = host.find(':');
  m_ServerHost = host.substr(0, colon);
  std::string portText = colon == std::string::npos ? std::string() : host.substr(colon + 1);
  if (!portText.empty()) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return 0;
    m_ServerPort = static_cast<DWORD>(port);
  } else if (m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS ||
             m_Protocol == WWW_PROTOCOL_SSL) {
    m_ServerPort = 80;
  } else if (m_Protocol == WWW_PROTOCOL_FTP) {
    m_ServerPort = 21;
  }
  m_URLKey = m_ServerHost;
  if (m_ServerPort != 80) m_URLKey += ":" + portText;
  m_URLKey += m_Resource.empty() ? "/" : m_Resource;

  // A request for the engine itself: by the address and port on which the client reached the
  // engine (or, handed over, the destination its client asked for). The target is compared
  // by its address, so that "localhost" or another name of this machine cannot make the proxy
  // connect to itself; and a client from elsewhere cannot use the proxy to reach a service that
  // listens on this machine's loopback address only.
  std::string ownAddress = m_ClientLocalAddress;
  UINT ownPort = ClientLocalPort();
  if (m_HandedOver) {
    ownAddress = m_HandOverHost;
    ownPort = m_HandOverPort;
  }
  m_ServerIP = m_ServerHost.empty() ? kUnresolvedAddress : Engine().ResolveHost(m_ServerHost);
  bool targetIsEngine = false;
  if (!m_IsNonProxyRequest && !m_ServerHost.empty()) {
    const bool ownTarget = m_ServerHost == ownAddress ||
                           (m_ServerIP != kUnresolvedAddress &&
                            (m_ServerIP == 0 || IsLoopback(m_ServerIP) ||
                             Engine().IsLocalAddress(Dotted(m_ServerIP)) ||
                             Dotted(m_ServerIP) == ownAddress));
    const bool clientIsLocal =
        IsLoopback(ParseDottedAddress(m_ClientAddress)) || m_ClientAddress == ownAddress;
    // Own: this listener (a loop), any other listener of the engine, or, for a client from
    // elsewhere, anything on the loopback address.
    targetIsEngine =
        ownTarget &&
        (m_ServerPort == ownPort ||
         (m_ServerIP != kUnresolvedAddress &&
          (Engine().FindTCPServiceListeningOn(Dotted(m_ServerIP), m_ServerPort) !=
               nullptr ||
           (IsLoopback(m_ServerIP) && !clientIsLocal))));
  }
  m_TargetIsEngine = targetIsEngine;
  if (targetIsEngine || m_IsNonProxyRequest) {
    if (m_Resource.find("korvane-internal") == 1) {
      ServeInternalResource();
      Log(kLogDebug, "Sent Korvane Resource %s in thread %x\n", m_Resource.c_str() + 1,
          static_cast<unsigned>(m_nThreadID));
      return -1;
    }
    m_IsNonProxyRequest = TRUE;
  }

  if (m_IsNonProxyRequest) {
    switch (m_NonProxyRequestAction) {
      case NONPROXY_REFUSE:
        return 0;
      case NONPROXY_FORWARD:
        m_ServerHost = m_NonProxyRequestHost;
        if (m_PrependResource) m_Resource = m_PrependInfo + m_Resource;
        if (m_NonProxyRequestPort != 80) {
          m_ServerPort = m_NonProxyRequestPort;
          portText = FormatString("%u", static_cast<unsigned>(m_NonProxyRequestPort));
        }
        m_ServerIP = Engine().ResolveHost(m_ServerHost);
        m_TargetIsEngine = false;
        break;
      case NONPROXY_REDIRECT:
        SendToClient(FormatString("HTTP/1.0 302 Found\r\nLocation: %s\r\n\r\n",
                                  m_RedirectURL.c_str()));
        return -1;
      case NONPROXY_LOCALSERVER:
        SetDescription(FormatString("http: %s %s", m_Method.c_str(),
                                    m_Resource.empty() ? "/" : m_Resource.c_str()));
        m_Protocol = WWW_PROTOCOL_HTTP;
        return 1;
      default:
        break;  // on as a proxy request to the host it names
    }
  }

  std::string description = m_Scheme + "://" + m_ServerHost;
  if (!portText.empty()) description += ":" + portText;
  SetDescription(description + m_Resource);
  // Hop-by-hop headers end at this proxy, and so do the client's credentials for it.
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization"})
    while (m_RequestHeaders.Remove(name)) {
    }
  Engine().NotifySessionChanged(this);
  Audit(kAuditRequested, "%s", "");
  Log(kLogRequested, "%s", "");
  // ServerIP was resolved above (again for a forwarded request); a name that could not be
  // resolved is tried again once the connection is up.
  if (!CheckRight(FALSE)) return -2;
  if (m_AuthLevel < m_RequiredLevel) {
    SendJavaClientPage();
    return -1;
  }
  return 1;
}

bool CWWWSession::PathLeavesFolder(const std::string& resource) {
  std::string decoded;
  URLDecode(resource, decoded);
  return HasParentSegment(resource) || HasParentSegment(decoded);
}
