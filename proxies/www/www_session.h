// CWWWSession: the session of the WWW proxy, one object and one thread per accepted client
// connection. It reads the request's header block, parses and classifies it (an internal
// resource, a request for the engine itself, or a proxy request), checks the service's right,
// and then forwards the request rebuilt as HTTP/1.0 to the server (directly or through an
// upstream proxy) and relays the response back, re-sending its status line and headers as
// HTTP/1.0; a CONNECT request becomes a byte tunnel. The session handles exactly one request.
// When the service keeps client connections and the client asks for it, an answer with a known
// end (a Content-Length, a body-less status, a cached copy, the 304 and access-denied replies)
// says "Connection: keep-alive" and leaves the connection open: the session ends as any does
// (its end lines, its history record), and its thread waits on the idle connection for the
// client's next request, which its own session then takes over (www_keep_alive.cpp). The
// connection to the server goes along when the server's answer ended cleanly at its known end
// and the server keeps it: the next request goes on it when it is for the same server.
//
// The client end is the accepted connection (m_ClientSocket); the server end (m_ServerSocket)
// is the connection to the web server, the upstream proxy or the far end of a tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/two_end_tcp_session.h"
#include "platform/child_program.h"
#include "proxies/www/byte_buffer.h"
#include "proxies/www/chunked_body.h"
#include "proxies/www/http_header.h"
#include "proxies/ftp/ftp_control.h"
#include "proxies/www/ftp_reply.h"
#include "proxies/www/http_scanner.h"
#include "proxies/www/local_path.h"
#include "proxies/www/www_settings.h"

class CCacheEntry;
class CCacheFile;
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

// What the cache decided for a request (the session's CacheState); the server's 304 turns
// REVALIDATE into SERVE and PASS into NOT_MODIFIED.
enum WWWCacheState : DWORD {
  CACHESTATE_FETCH = 0,         // fetch from the server; the response may be stored
  CACHESTATE_SERVE = 2,         // send the cached copy
  CACHESTATE_NOT_MODIFIED = 3,  // answer "HTTP/1.0 304 Use cached copy"
  CACHESTATE_REVALIDATE = 4,    // ask the server with If-Modified-Since of the cached copy
  CACHESTATE_PASS = 5,          // forward the client's own If-Modified-Since
};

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
  // The thread's end: Cleanup, then, for a kept connection, the wait for its next request.
  int ExitInstance() override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // The SOCKS proxy's hand-over of a web request: the target of a forwarded non-proxy request.
  void SetNonProxyTarget(DWORD action, const std::string& host, UINT port, BOOL cache);
  // The SOCKS proxy's hand-over: the destination that its client asked for and, for a web
  // request made through it, its connected server end (INVALID_SOCKET when it hands over a
  // CONNECT to this service itself).
  void TakeHandOver(const std::string& host, UINT port, SOCKET serverEnd);
  // The WWW service whose port and Java client page a handed-over session shows.
  void SetServicePort(UINT port);
  void SetUseJavaClient(BOOL use);

  // What the reading of a complete request decided.
  enum class RequestOutcome {
    kGoOn,       // forward it, or serve it from the local server
    kMalformed,  // the malformed-request page
    kDone,       // answered already: the session ends normally
    kRefused,    // the right refused it and has ended the session
  };

 private:
  // The request tests read and set the fields of a parsed request and response
  // (tests/proxies/www_request_test.cpp).
  friend class CWWWSessionProbe;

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
  // Reads the collected header block into the request's fields, sorts the request (an
  // internal resource, a request for the engine itself, a proxy request) and checks the right.
  RequestOutcome ParseRequest();

  // Forwarding and the response (see www_forwarding.cpp).
  void HTTPProcessRequest();
  void SSLPreProcessRequest();
  void FTPProcessRequest();
  int HTTPReceiveResponse();
  void ParseResponseHeader();
  void ProcessResponse();
  // One read of the server end into the IO buffer; TRUE when it gave bytes.
  BOOL ReadServerData();
  void RelayToClient();
  void RelayClientData();
  // The cache (see www_cache_decision.cpp). CheckCache decides CacheState for a request about
  // to be forwarded; AnswerFromCache carries out a decision that needs no server (true when
  // the session has ended); SendCachedResource sends the cached copy (FALSE when its file is
  // gone or not whole). CreateCacheEntry opens the object of a response that may be stored,
  // FinishCacheEntry commits it (complete) or throws it away.
  void CheckCache();
  bool AnswerFromCache();
  BOOL SendCachedResource();
  void CreateCacheEntry();
  void FinishCacheEntry(BOOL complete);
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

  // The local web server (local_web_server.cpp): a GET of a file, a folder's default file or
  // listing, or an internal resource; a HEAD; a folder's listing; a listing line's icon.
  void ServeFile(const std::string& name);
  void SendFileHeader(const std::string& name);
  void BrowseDirectory(const std::string& folder, const std::string& path);
  std::string ChooseIcon(const std::string& name, bool isDirectory);
  // CGI (cgi_runner.cpp): the program named by the path started on a connection of its own,
  // the request's body to its standard input, its output answered as a server's response.
  void RunCGI();
  std::vector<std::string> SetCGIEnvironment(const std::string& pathInfo,
                                             const std::string& pathTranslated,
                                             const std::string& scriptName);

  // Receive buffer of every read while header blocks are collected: 8096 bytes and a NUL,
  // more only while a response collected whole is passed on unchanged.
  std::vector<BYTE> m_IOBuffer;
  int m_IOCount = 0;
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
  BOOL m_ClientDataWaiting = FALSE;
  SOCKET m_HandOverSocket = INVALID_SOCKET;
  BOOL m_HandedOver = FALSE;
  std::string m_HandOverHost;
  UINT m_HandOverPort = 0;
  UINT m_ServicePort = 80;
  // The copy of the service's WWW settings.
  CWWWSettings settings_;
  // The local port of the client end, read once (0 until then).
  UINT clientLocalPort_ = 0;
  // The port as the URL gives it ("" without one).
  std::string portText_;
  // The client's body bytes still to go to the server: its length less what went with the
  // request, or kBodyUnknown for a tunnel or a chunked body whose end has not yet come.
  static constexpr int64_t kBodyUnknown = -1;
  int64_t clientBodyLeft_ = 0;
  // A chunked body is read whole before its request goes on, and then goes as a body of that
  // length (an HTTP/1.0 server knows no chunks): its reader while its end has not come (null
  // otherwise), its data so far, and the most data it may hold.
  static constexpr uint64_t kMaxChunkedBody = 8u << 20;
  std::unique_ptr<CChunkedBodyReader> chunkedBody_;
  std::string chunkedData_;

  // Where the session's exchange stands. The client's side goes from the collecting of its
  // request to the end of its sending, the server's from the response head to its relay; each
  // phase after the request has gone is one combination of the two (a tunnel relays both ways
  // at once, and a server may answer before the body it is sent is whole). The phases only go
  // forward, but for a server's 304 that sends the request once more; a connection that
  // carried more than one request would go back to kReadingRequest after a response.
  enum class Phase : uint8_t {
    kReadingRequest,  // the request's header block is being collected
    kPreparing,       // the request is whole (a chunked body is read to its end first) and goes
                      // its way; client bytes meanwhile wait in the socket
    kRelayingBody,    // the request is with the server (or the tunnel is open), later client
                      // bytes follow it (the rest of its body, a tunnel, a CGI program's
                      // input), and the response head is awaited
    kRelayingBoth,    // as kRelayingBody, with the response relayed as it comes
    kAwaitingResponse,  // the whole request is with the server; the response head is awaited
    kRelayingResponse,  // the whole request is with the server; the response is relayed
    kClientEndedAwaitingResponse,  // the client has ended its sending (its close came once its
                                   // request was with the server); the head is awaited
    kClientEndedRelayingResponse,  // the client has ended its sending; the response is relayed
  };
  Phase phase_ = Phase::kReadingRequest;
  // The phase as each step asks about it: the request's header block is complete; the request
  // has gone to the server (client bytes beyond its body go nowhere); later client bytes are
  // relayed to the server; the response head has been dealt with (server data is relayed as it
  // comes); the client has ended its sending.
  bool RequestReceived() const { return phase_ != Phase::kReadingRequest; }
  bool RequestSent() const { return RequestReceived() && phase_ != Phase::kPreparing; }
  bool RequestForwarded() const;
  bool ResponseHeaderReceived() const;
  bool ClientEnded() const;
  // The steps from phase to phase. Once the client has ended its sending, only the response's
  // side moves: MarkRequestSent of a request sent again leaves it ended. MarkClientEnded tells
  // whether client bytes were still being relayed to the server.
  void MarkRequestReceived() { phase_ = Phase::kPreparing; }
  void MarkRequestSent(bool bodyFollows);
  void MarkBodyWhole();
  void MarkResponseHeaderReceived();
  void MarkResponseHeaderAwaited();
  bool MarkClientEnded();
  // The phase after the request has gone, by whether client bytes follow it, whether the client
  // has ended its sending and whether the response head has been dealt with.
  static Phase SentPhase(bool bodyFollows, bool clientEnded, bool headReceived);

  // The local port of the client end (on which the client reached the engine), read once.
  UINT ClientLocalPort();
  // The steps of ParseRequest, in their order. TakeScannedRequest gives the host-and-port text
  // of the request line, which the hand-over and an FTP login may change before it is split.
  // False when a request line without a version (a simple request) has header lines after it.
  bool TakeScannedRequest(std::string& host);
  bool CarriesControlBytes(const std::string& host) const;
  // The body's length as the header lines give it, and the body bytes that came with the
  // header cut to it; false when the framing is invalid.
  bool TakeBodyFraming();
  // Bytes of a chunked body; false when they are none (or the body is too large). Once the body
  // has ended it stands in the IO buffer with its length as the request's Content-Length, and
  // the reader is gone; whatever came after its end is let go.
  bool TakeChunkedBytes(const BYTE* bytes, int count);
  // The next read of a chunked body; its end sends the request on.
  void ReadChunkedBody();
  // Puts the bytes in the IO buffer, followed by a NUL.
  void PutInIOBuffer(const std::string& bytes);
  void TakeHandOverTarget(std::string& host);
  void TakeFTPLogin(std::string& host);
  // False when the port is not a port.
  bool TakeHostAndPort(const std::string& host);
  // Whether the target is this very listener, by the address the client came in on under any
  // of its names.
  bool IsRequestForEngine();
  // Whether the server is the owner's forward host for requests not meant for a proxy, rather
  // than one the client named: such a target may be a service on this machine itself.
  bool IsServerChosenByOwner() const;
  // The service's action for a request addressed to the engine itself; nothing when it goes on
  // as a proxy request.
  std::optional<RequestOutcome> ApplyNonProxyAction();
  // The description, the hop-by-hop headers gone, the consoles told, the "Requested" lines,
  // and the right checked with the request known.
  RequestOutcome AdmitProxyRequest();
  // The local-server branch of a request for the engine itself.
  void LocalProcessRequest();
  void ServeInternalResource();
  void SendFileDenied();
  // The protocol-error page, its error line and the end.
  void RefuseProtocol();
  // The malformed-request page, its error line and the end. While the client is still sending
  // (a head past the cap), what it sends is taken for a bounded time after the page, so that
  // the close does not reset the page away before the client has read it.
  void RefuseMalformedRequest(bool clientStillSending = false);
  // A dotless host that does not resolve, redirected by the first search pattern that
  // helps; true when the client got a redirect (and the session has ended).
  bool RedirectBySearchOrder();
  void OnClientData();
  // A request read whole and allowed goes its way by its protocol.
  void DispatchRequest();
  // The client's close before its request went on: the session ends (reason 1).
  void EndAtClientClose();
  // The client's close once its request is with the server: the end of its sending only.
  void OnClientEndedSending();
  // Client bytes that have nowhere to go (beyond the request's body) are read and let go, so
  // that neither the client's close nor the session's is held up by them.
  void DropClientData();
  void OnServerData();
  // The response's body that waits on the server end to the client: unless it goes into the
  // cache it moves in the relay's large pieces, else through the object file while it is
  // written. The bytes moved (0: nothing waited).
  DWORD RelayServerBody();
  void OnServerClosed();
  void SendToClient(const std::string& text);
  // Dial when needed and, for a name not resolved before, resolve it and check the right again;
  // then refuse a target back into the engine (AnswerEngineTarget). False when the session was
  // refused (it has ended).
  bool BringServerWithinReach();
  // The server end connected (unless a handed-over one is there) with its notifications on.
  void OpenServerEnd();
  // The 500 page with the socket error's text, the error line of the format, the end.
  void FailWithSocketError(const std::string& text, const char* lineFormat);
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

  // The cache's steps around the response (www_cache_decision.cpp): whether the response can be
  // stored and replayed from a hit; the cached copy sent after the server's 304 (or, when its
  // file has gone, the request sent again without its condition); and whether the written body
  // is whole (a Content-Length that matches, or none when `lengthRequired` is false).
  bool ResponseCanBeStored();
  void ServeAfterNotModified();
  // The consulted entry's object file could not be opened: the cache forgets the entry when
  // the file is really gone, so that the request fetched now can be stored afresh.
  void ForgetCachedCopyWithoutFile();
  bool WrittenBodyIsWhole(bool lengthRequired);

  // The cache state of this request (www_cache_decision.cpp): the cache's decision, whether the
  // response may be stored, whether it is being written, the entry consulted or being written,
  // and its object file while it is written.
  struct RequestCache {
    DWORD CacheState = CACHESTATE_FETCH;
    BOOL Cacheable = FALSE;
    BOOL Caching = FALSE;
    std::shared_ptr<CCacheEntry> CacheEntry;
    std::unique_ptr<CCacheFile> CacheFile;
    // Body bytes to the object file; false when the write failed or the file has grown past
    // what an entry can hold.
    bool Write(const BYTE* bytes, int count);
  };
  RequestCache cache_;

  int lastReadCount_ = 0;  // bytes of the last read of a response header
  // The request's target is this very listener (IsRequestForEngine).
  bool targetIsEngine_ = false;

  // FTP over HTTP (ftp_over_http.cpp): the session plays the FTP client.
  void OnFTPControlData();
  void ProcessFTPReply();
  void SendFTPCommand(DWORD number, const std::string& argument = std::string());
  void OnFTPData();
  void OnFTPDataClosed();
  void ParseFTPListing(const BYTE* data, int count);
  void SendFTPListingHead();
  void OpenFTPDataConnection();
  void EndFTP(DWORD reason);
  // Client bytes of a PUT to the data connection; the upload ends when all have gone.
  void RelayFTPUpload();

  // The FTP state (ftp_over_http.cpp): the session's side of its dialogue as the FTP client of
  // an ftp:// URL, and the login that the URL may carry.
  struct FTPState {
    R4Socket FTPDataSocket;
    std::string FTPUser = "anonymous";
    std::string FTPPassword = "Tuvoxly@";
    BOOL FTPLoginFromURL = FALSE;
    std::string FTPFileSize = "Unknown";
    CFTPReplyReader FTPReplies;
    std::string FTPReplyLine;  // the line that completed the last reply
    std::string FTPReplyText;  // the text of the last multi-line reply
    bool FTPInMultiLine = false;
    DWORD FTPLastCommand = 0;
    int FTPMode = 0;  // 0 list, 1 fetch, 2 store
    std::string FTPPath;  // the decoded path of the URL
    std::string FTPPartialLine;
    uint64_t FTPExpectedLength = 0;
    uint64_t FTPUploadSent = 0;  // the upload's bytes sent on the data connection
    bool FTPListingStarted = false;
    bool FTPHeaderSent = false;  // the download's header went to the client
    bool FTPDataEnded = false;  // the data connection closed before the header could go
    bool FTPStoring = false;    // STOR accepted: client bytes go to the data connection
    bool FTPUploadDone = false;

    // One line of the control connection, its line end cut; true when it ends a reply (its
    // code, -1 for one that has none, in `code`). The text of a multi-line reply is kept.
    bool TakeReplyLine(const std::string& line, int& code);
    // The path as the dialogue and the listing name it ("/" for none).
    std::string ShownPath() const;
    // "user:password@" of a login taken from the URL, else nothing.
    std::string URLLogin() const;
    bool FromDataSocket(WPARAM wParam) const;
    void CloseDataSocket();
  };
  FTPState ftp_;

  // Keep-alive (www_keep_alive.cpp). ClientAsksToKeep reads the request's version and its
  // Connection headers (before they are dropped); MayKeepClient tells whether the connection can
  // carry another request once the answer is whole (the request whole, nothing beyond it seen,
  // no tunnel, FTP or CGI); AnnounceKept adds "Connection: keep-alive" (and a Content-Length
  // for a body of `bodyLength` when the reply has none) to a reply head about to go when it
  // may, and says whether it did. DecideKeptResponse does it for a server's response head by
  // its framing, and ResponseBodyLeft, KeptResponseWhole and EndIfKeptResponseWhole follow its
  // body. EndKeepingClient ends the session leaving the client's connection open;
  // EndAfterReply does so for a kept reply, else ends it normally.
  bool ClientAsksToKeep() const;
  bool MayKeepClient() const;
  bool AnnounceKept(std::string& head, int64_t bodyLength = -1);
  std::string KeptReply(const std::string& message);
  void DecideKeptResponse();
  int64_t ResponseBodyLeft() const;
  bool EndIfKeptResponseWhole();
  void EndKeepingClient(DWORD reason = kSessionEndNormal);
  void EndAfterReply();
  // The next request's session takes the kept connection over when its bytes come in time.
  void PassKeptConnectionOn();
  // The service that made the session (nullptr for a hand-over): the owner of a kept connection.
  CWWWService* service_ = nullptr;
  // The client asked to keep its connection, and the service keeps client connections.
  bool clientAsksToKeep_ = false;
  // Client bytes beyond the request were seen (and let go): the connection closes after it.
  bool clientBytesBeyond_ = false;
  // The reply said "Connection: keep-alive".
  bool replyKept_ = false;
  // For a kept server response: its body's length and the client's byte count at its start.
  int64_t keptBodyLength_ = -1;
  DWORD keptBodyStart_ = 0;
  // The client's connection, taken out of the client end when the session ends keeping it.
  SOCKET keptClientHandle_ = INVALID_SOCKET;

  // The connection to the server kept with the client's (www_keep_alive.cpp). A server's answer
  // that ended cleanly at its known end, from a server that did not say close, leaves the
  // connection idle with the kept client connection; the next request's session uses it only
  // after its own right check, for the same server reached the same way for the same user, and
  // only while nothing (a byte, the server's close) waits on it; else it connects afresh. An
  // idle one ends with the client's connection. ServerEndKey is what a reuse must match;
  // MayReuseServerEnd tells whether the request may go on (and leave) a kept connection;
  // ServerSaysItKeeps reads the response's Connection headers (before they are dropped);
  // TakeOfferedServerEnd makes the offered connection the server end when it may;
  // KeepOrCloseServerEnd keeps the server end for the next request when it may, else closes it.
  struct KeptServerEnd {
    SOCKET handle = INVALID_SOCKET;
    std::string key;
    DWORD sendFlags = 0;
    KeptServerEnd() = default;
    KeptServerEnd(SOCKET handle, std::string key, DWORD sendFlags)
        : handle(handle), key(std::move(key)), sendFlags(sendFlags) {}
    KeptServerEnd(KeptServerEnd&& other) noexcept { *this = std::move(other); }
    KeptServerEnd& operator=(KeptServerEnd&& other) noexcept;
    ~KeptServerEnd() { Close(); }
    // The handle, which the caller now owns.
    SOCKET Release() { return std::exchange(handle, INVALID_SOCKET); }
    void Close();
  };
  std::string ServerEndKey();
  bool MayReuseServerEnd() const;
  bool ServerSaysItKeeps() const;
  bool TakeOfferedServerEnd();
  void KeepOrCloseServerEnd();
  // The connection the session before kept (taken or closed by this one), and the one this
  // session keeps for the next.
  KeptServerEnd offeredServer_;
  KeptServerEnd keptServer_;
  // The server's response allows its connection to carry another request; bytes beyond its
  // body came from the server.
  bool serverKeeps_ = false;
  bool serverBytesBeyond_ = false;

  // The local web server's steps.
  bool IsCGIPath() const;
  // Where a decoded name leads: an internal resource below the program's folder, else a name
  // below ServerRoot (nothing without one).
  CLocalPath FindLocalFile(const std::string& name);
  // The CGI state (cgi_runner.cpp): the running CGI program (none: processId 0), ended and
  // reaped with the session, and whether its output's head is still a program's to be read.
  struct CGIState {
    ChildProgram CGIProcess;
    bool RunsCGI = false;
    bool Running() const;
    // The program and its process group are ended, and the program reaped.
    void End();
  };
  CGIState cgi_;
  // A CGI program's answer in the document form becomes an HTTP/1.0 response head; false
  // while more of its header lines are to come.
  bool TakeCGIResponseHead();
  // Client body bytes (`pending` first, then what waits on the client end) to the program's
  // standard input, which is ended once the body is whole.
  void FeedCGIProgram(std::string pending);
};
