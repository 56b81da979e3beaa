// CWWWSession: the session of the WWW proxy, one object and one thread per accepted client
// connection. It reads the request's header block, parses and classifies it (an internal
// resource, a request for the engine itself, or a proxy request), checks the service's right,
// and then forwards the request rebuilt as HTTP/1.0 to the server (directly or through an
// upstream proxy) and relays the response back, re-sending its status line and headers as
// HTTP/1.0; a CONNECT request becomes a byte tunnel. The session handles exactly one request.
//
// The client end is the accepted connection (m_ClientSocket); the server end (m_ServerSocket)
// is the connection to the web server, the upstream proxy or the far end of a tunnel.
#pragma once

#include <string>
#include <vector>

#include "framework/two_end_tcp_session.h"
#include "proxies/proxy_login.h"  // HasControlBytes
#include "proxies/www/byte_buffer.h"
#include "proxies/www/http_header.h"

class CWWWService;

// The protocol of a request, from its scheme text (compared without regard to case).
enum WWWProtocol : DWORD {
  WWW_PROTOCOL_NONE = 0,  // no scheme
  WWW_PROTOCOL_OTHER = 1,
  WWW_PROTOCOL_HTTP = 2,
  WWW_PROTOCOL_HTTPS = 3,
  WWW_PROTOCOL_FTP = 4,
  WWW_PROTOCOL_GOPHER = 5,
  WWW_PROTOCOL_WAIS = 6,
  WWW_PROTOCOL_SSL = 7,  // a CONNECT request
};
DWORD WWWProtocolFromScheme(const std::string& scheme);

// What the session does with a request addressed to the engine itself.
enum NonProxyAction : DWORD {
  NONPROXY_REFUSE = 0,
  NONPROXY_FORWARD = 1,
  NONPROXY_REDIRECT = 2,
  NONPROXY_LOCALSERVER = 3,
};

// The size of every read of the session's sockets while a header block is collected.
constexpr int kWWWIOBufferSize = 8096;
// The largest request or response header block collected before its end arrives.
constexpr int kMaxHTTPHeaderBlock = 64 * 1024;

// What one pass over a request's header block gives: the request line's pieces and the
// header lines, before any of them is interpreted.
struct CScannedRequest {
  std::string Method;
  std::string Scheme;
  std::string HostAndPort;  // as the request line gives it (may hold user information)
  std::string Resource;     // from the first "/" up to "?" (with "?" kept for an empty query)
  std::string QueryString;
  std::string RequestVersion;
  BOOL IsNonProxyRequest = FALSE;  // the target began with "/"
  CHTTPHeaderList Headers;
};
// Scans the header block byte by byte (see www_request.cpp for the states).
void ScanRequest(const BYTE* bytes, int length, CScannedRequest& out);

// What one pass over a response header gives.
struct CScannedResponse {
  std::string Version;
  std::string Code;  // the status code's text
  std::string Reason;
  CHTTPHeaderList Headers;
};
void ScanResponseHeader(const BYTE* bytes, int length, CScannedResponse& out);

// How many bytes of a collected request follow its header block (the body that came with it),
// or -1 while the block is not complete: it ends at a blank line, or, for a simple request of one
// line without "HTTP/", at that line's end.
int RequestBlockRest(const CByteBuffer& buffer);

// Where a collected header block ends: its index and the size of the blank line, or -1.
struct CHeaderEnd {
  int index = -1;
  int size = 0;
};
// The first of "\r\n\r\n", "\n\n" and "\n\r\n" in a response header.
CHeaderEnd FindResponseHeaderEnd(const CByteBuffer& buffer);


class CWWWSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CWWWSession)

 public:
  CWWWSession();
  explicit CWWWSession(SOCKET accepted);
  ~CWWWSession() override;

  DWORD GetLoginLevel() override;
  void InitFromService(CService* pService) override;
  void SendAccessDenied() override;
  void GetHeaderField(const std::string& name, CKVDataObject& value) override;
  void GetVariable(DWORD index, CKVDataObject& value) override;
  void Initialize() override;
  void Cleanup() override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // The SOCKS proxy's hand-over of a web request: the target of a forwarded non-proxy request.
  void SetNonProxyTarget(DWORD action, const std::string& host, UINT port, BOOL cache);

  // The request and response header lists.
  void AddRequestHeader(const std::string& name, const std::string& value);
  void RemoveRequestHeader(const std::string& name);
  std::string GetRequestHeader(const std::string& name);
  void SetRequestHeader(const std::string& name, const std::string& value);
  void AddResponseHeader(const std::string& name, const std::string& value);
  void RemoveResponseHeader(const std::string& name);
  std::string GetResponseHeader(const std::string& name);
  void ClearHeaders();

  // Reads what the client has sent into the request buffer; 1 when the header block is
  // complete.
  int ReceiveRequest();
  // 1 go on, 0 malformed, -1 done (end normally), -2 refused (already ended).
  int ParseRequest();

  // Forwarding and the response (see www_forwarding.cpp).
  void HTTPProcessRequest();
  void SSLPreProcessRequest();
  void FTPProcessRequest();
  int HTTPReceiveResponse();
  void ParseResponseHeader();
  void ProcessResponse();
  void RelayToClient();
  void RelayClientData();
  // The request text as it goes to the server, by the ConnectMethod that holds now.
  std::string BuildServerRequest();
  // The status line and headers of the response as they go to the client.
  std::string BuildClientResponseHeader();

  // The error page to the client, which is then closed; socket errors are swallowed.
  void SendErrorPage(const std::string& status, const std::string& title,
                     const std::string& text);
  // The page through which a client whose level is too low logs in.
  void SendJavaClientPage();
  // Whether a path holds a ".." segment, as it stands or once decoded.
  static bool PathLeavesFolder(const std::string& resource);

  // Receive buffer of every read while header blocks are collected: 8096 bytes and a NUL,
  // more only while a response collected whole is passed on unchanged.
  std::vector<BYTE> m_IOBuffer;
  int m_IOCount = 0;
  BOOL m_RequestReceived = FALSE;
  BOOL m_ResponseHeaderReceived = FALSE;
  BOOL m_InterpretResponse = TRUE;
  CByteBuffer m_RequestBuffer;
  CByteBuffer m_ResponseHeaderBuffer;
  std::string m_Method;
  DWORD m_Protocol = WWW_PROTOCOL_NONE;
  std::string m_Scheme;
  std::string m_Resource;
  std::string m_RequestVersion;
  CHTTPHeaderList m_RequestHeaders;
  std::string m_URLKey;
  std::string m_PostData;
  std::string m_QueryString;
  std::string m_ResponseVersion;
  DWORD m_ResponseCode = 0;
  std::string m_ResponseReason;
  CHTTPHeaderList m_ResponseHeaders;
  // The cache state of the request; nothing here caches, so a request is always fetched.
  DWORD m_CacheState = 0;
  BOOL m_Cacheable = FALSE;
  BOOL m_Caching = FALSE;
  // A login taken from an FTP URL.
  std::string m_FTPUser = "anonymous";
  std::string m_FTPPassword;
  BOOL m_FTPLoginFromURL = FALSE;
  std::string m_FTPFileSize = "Unknown";
  BOOL m_ClientDataWaiting = FALSE;
  BOOL m_RequestForwarded = FALSE;
  SOCKET m_HandOverSocket = INVALID_SOCKET;
  BOOL m_HandedOver = FALSE;
  std::string m_HandOverHost;
  UINT m_HandOverPort = 0;
  UINT m_ServicePort = 80;
  // Copies of the service's WWW settings.
  BOOL m_CacheNonProxyRequests = FALSE;
  BOOL m_PrependResource = FALSE;
  std::string m_PrependInfo;
  std::string m_RedirectURL;
  std::string m_ServerRoot;
  std::string m_DefaultFilename;
  BOOL m_AllowDirectoryBrowsing = FALSE;
  BOOL m_EnableCGI = FALSE;
  std::string m_CGIRoot;
  std::string m_CGILabel;
  BOOL m_UseJavaClient = FALSE;
  // The local port of the client end, read once (0 until then).
  UINT m_ClientLocalPort = 0;

 private:
  // The local port of the client end (on which the client reached the engine), read once.
  UINT ClientLocalPort();
  // The local-server branch of a request for the engine itself.
  void LocalProcessRequest();
  void ServeInternalResource();
  void SendFileDenied();
  // The protocol-error page, its error line and the end.
  void RefuseProtocol();
  // A dotless host that does not resolve, redirected by the first search pattern that
  // helps; true when the client got a redirect (and the session has ended).
  bool RedirectBySearchOrder();
  void OnClientData();
  void OnServerData();
  void OnServerClosed();
  void SendToClient(const std::string& text);
  // Dial when needed and, for a name not resolved before, resolve it and check the right again;
  // false when the right refused (the session has ended).
  bool BringServerWithinReach();
  // The server end connected (unless a handed-over one is there) with its notifications on.
  void OpenServerEnd();
  // The 500 page with the exception's text, the error line of the format, the end.
  void FailWithSocketError(R4SocketException* e, const char* lineFormat);
  // Whether the request's answers are HTTP (or a tunnel) read from the server end.
  bool CarriesHTTP() const {
    return m_Protocol == WWW_PROTOCOL_HTTP || m_Protocol == WWW_PROTOCOL_HTTPS ||
           m_Protocol == WWW_PROTOCOL_SSL;
  }
  // Whether the URL's scheme is ftp (kept when the request goes to an upstream as HTTP).
  bool IsFTPScheme() const;
  bool Ended() const { return m_TerminateCount.load() != 0; }
  bool FromServer(WPARAM wParam) const;
  void CloseServerEnd();
  // Moves a collected block's last `rest` bytes into the IO buffer and cuts them from it.
  void MoveRestToIOBuffer(CByteBuffer& buffer, int rest);

  int m_LastReadCount = 0;  // bytes of the last read of a response header
  // The request's target is this machine (by its resolved address), not another host.
  bool m_TargetIsEngine = false;
};
