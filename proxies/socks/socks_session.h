// CSOCKSSession: the session of the SOCKS proxy, one object and one thread per client
// connection. It reads one request (after the method negotiation and an optional RFC 1929
// login for version 5), checks the session's right with the request known, and then:
//   CONNECT        connects to the destination and relays bytes both ways;
//   BIND           listens, tells the client where, accepts one connection from the expected
//                  host and relays bytes both ways;
//   UDP ASSOCIATE  (version 5) relays datagrams between the client and the hosts it sends to,
//                  with the RFC 1928 datagram header on the client's side.
// A CONNECT to the engine itself is refused, or handed to the engine's own service that
// listens there; a CONNECT to port 80 or 8080 whose first data is a web request is handed to a
// new CWWWSession with the connected server end (ReferHTTPRequests). Either way the new
// session takes this session's id and its sockets, and this session ends at once.
//
// The client's bytes are collected until a whole message has come, so a request split over
// several reads is put together; the bytes a client sends after its request (before the
// reply) go to the destination in order. Every destination, of a CONNECT and of each new UDP
// peer, is checked with the right and refused when it leads back into the engine; replies
// reach the client's datagram socket only from hosts and ports it has sent to.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "framework/two_end_tcp_session.h"

class CSOCKSDatagramHeader;
class CTCPService;
class CWWWSession;
class CService;

class CSOCKSSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CSOCKSSession)

 public:
  // The receive buffer of requests and datagrams.
  static constexpr size_t kIOBufferSize = 2048;
  // The most UDP peers one association may send to.
  static constexpr size_t kMaxUDPPeers = 1024;
  // How long a version-4 request's USERID and a version-5 login may take to arrive once
  // their message has begun.
  static constexpr DWORD kUserIdWaitMs = 1000;
  static constexpr DWORD kLoginWaitMs = 20000;

  CSOCKSSession();
  explicit CSOCKSSession(SOCKET accepted);

  // Copies the service's settings; HTTPCheckDone := NOT referHTTPRequests.
  void Configure(BOOL useRFC1929, BOOL doReverseLookups, BOOL referHTTPRequests,
                 BOOL cacheReferredHTTPRequests, BOOL useSpecifiedPolicy,
                 const std::string& httpPolicy);

  // 1 while a version-5 client may still log in with a name and password, else 0.
  DWORD GetLoginLevel() override;
  // The client end's address; for CONNECT also the server end's; for UDP ASSOCIATE the local
  // address towards the first destination.
  BOOL IsOwnAddress(const std::string& address) override;
  void SendAccessDenied() override;
  // 22 version, 23 command, 24 address type; the rest as the two-ended session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;
  // Takes the direct connection: the service's upstream settings do not apply to SOCKS.
  void Initialize() override;
  void OnAccept(WPARAM wParam, LPARAM lParam) override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // The replies in the client's version (see socks_reply.h): a failure with the version-5
  // code (version 4: CD 91); the first success reply of the command; the second BIND reply.
  void SendFailureReply(BYTE code);
  void SendSuccessReply();
  void SendBindReply();
  // A CONNECT aimed at the engine itself: refused (another of its addresses) or handed to the
  // service listening there. TRUE when the request has been dealt with.
  BOOL HandleLameRequest();

  BYTE m_SocksVersion = 5;
  BYTE m_AddressType = 0;
  BYTE m_Command = 0;
  std::string m_TargetName = "0.0.0.0";
  std::string m_AuthUser;
  std::string m_AuthPassword;  // for version 4 the USERID
  BOOL m_RequestParsed = FALSE;
  BOOL m_Negotiated = FALSE;
  BOOL m_UseRFC1929 = FALSE;
  BOOL m_DoReverseLookups = FALSE;
  BOOL m_ReferHTTPRequests = TRUE;
  BOOL m_CacheReferredHTTPRequests = TRUE;
  BOOL m_UseSpecifiedPolicy = TRUE;
  std::string m_HTTPPolicy;
  BOOL m_HTTPCheckDone = FALSE;
  BOOL m_HandedOver = FALSE;
  BOOL m_LameHandled = FALSE;
  R4Socket m_BindSocket;
  R4Socket m_UDPClientSocket;

 private:
  // What one step of reading the collected client bytes came to.
  enum class Step { kNext, kWait, kStop };
  enum class Stage { kFirst, kLogin, kRequest5 };

  bool Ended() const { return m_TerminateCount.load() != 0; }
  bool Is(const R4Socket& socket, WPARAM wParam) const {
    return socket.SocketHandle != INVALID_SOCKET &&
           static_cast<SOCKET>(wParam) == socket.SocketHandle;
  }
  // Sends the bytes to the client; failures are thrown.
  void SendClientBytes(const void* bytes, size_t length);
  void SendReply(BYTE code, DWORD address, WORD port);

  // Reading the request: the client's waiting bytes are added to m_Pending and read message by
  // message (the first byte chooses version 4 or 5).
  void TakeRequestBytes();
  Step ReadMessage();
  Step ReadSOCKS4Request();
  Step ReadGreeting();
  Step ReadLogin();
  Step ReadSOCKS5Request();
  // Waits up to the time (from `since`) for more client bytes and adds them; false when none
  // came.
  bool AwaitMoreBytes(DWORD since, DWORD waitMs);
  // The error line, and the session's end.
  void EndWithError(DWORD reason, const std::string& line);
  // The name shown for an IPv4 destination.
  std::string NameForAddress(DWORD address);
  // The login of RFC 1929; FALSE when it failed (the session is ending).
  BOOL CheckLogin(const std::string& user, const std::string& password);
  void FailNegotiation();

  // Carrying the request out.
  void ExecuteRequest();
  void Connect();
  void Bind();
  void AssociateUDP();
  // The description, "Requested" lines and the consoles' notice.
  void AnnounceRequest(const char* what);
  // Dial when needed and, for a name not resolved before, resolve it and check the right
  // again; false when the right refused (the session has ended).
  bool BringServerWithinReach();
  // The address a server end connects to: the resolved address as dotted text, else the name.
  std::string ConnectTarget() const;

  // The web-request hand-over; TRUE when the connection now belongs to a WWW session.
  BOOL HandOverWebRequest();
  // The right and log of a handed-over web session: this session's, or those of the WWW
  // service named by HTTPPolicy; false when that service is not there.
  bool GivePolicyTo(CWWWSession& session);
  // The new session joins the client machine under this session's id and starts; this one ends.
  void PassOnTo(CSession* pSession);

  // The datagram relay.
  void RelayDatagram();
  void RelayFromClient(BYTE* datagram, int length);
  void RelayToClient(BYTE* buffer, int length, const std::string& from, UINT fromPort);
  // Whether the association may send to that peer (a new one is checked with the right and
  // the engine-target rule); false when the session has been ended or the datagram is dropped.
  bool AdmitPeer(DWORD address, UINT port);

  Stage stage_ = Stage::kFirst;
  std::string m_Pending;  // client bytes of the request not read yet
  DWORD messageStart_ = 0;  // tick when the message now read began (v4 user id, login)
  BOOL replied_ = FALSE;  // the first reply has gone: no failure reply may follow
  BOOL m_ServerConnected = FALSE;
  std::string uDPClientAddress_;
  UINT uDPClientPort_ = 0;  // 0 until the client's first datagram names it
  std::set<std::pair<DWORD, UINT>> uDPPeers_;
  BYTE m_IOBuffer[kIOBufferSize + 16] = {};
};
