// CWRPSession: one control connection of a client-side redirector (the LSP), on a thread of its
// own. The session greets the LSP (VERSION), asks for its client information (CLIENTINFO), logs
// the client's user in (by password or challenge digest; by the reported logon name only when
// the service's AcceptLogonName is on), and then carries out the LSP's socket requests: BIND,
// CONNECT, LISTEN, CLOSESOCKET, GETSOCKOPT, SETSOCKOPT. Stream data never crosses the control
// connection: each outward connection and each connection accepted for the LSP gets a link
// connection between the LSP and the engine, relayed by a CTCPLinkSession. Datagrams pass
// through the session's UDP relay socket with a 10-byte header (CWRPRelayHeader).
//
// Socket handles given to the LSP are ids of this session alone. A CONNECT is checked against
// the session's right with its destination known before anything connects, and so is each new
// destination of relayed datagrams; the relay takes datagrams only from the client's address.
// Everything runs on the session's thread (the timer's keep-alive is posted to it).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/tcp_session.h"
#include "net/binary_message.h"
#include "proxies/redirector/wrp_pending.h"
#include "proxies/redirector/wrp_socket.h"

struct CWRPConnectArgs;

class CWRPSession : public CTCPSession {
  DECLARE_SERIAL(CWRPSession)

 public:
  static constexpr size_t kControlBufferSize = 8192;
  static constexpr size_t kRelayBufferSize = 32768;

  CWRPSession();
  explicit CWRPSession(SOCKET accepted);
  ~CWRPSession() override;

  DWORD GetLoginLevel() override { return 2; }
  // Time-outs apply only while the LSP holds no socket.
  BOOL IsTimeoutEnabled() override;
  // Every fifth timer pass: KEEPALIVE, sent by the session's thread.
  BOOL OnTick() override;
  // Every address is the session's own while the LSP holds a socket.
  BOOL IsOwnAddress(const std::string& address) override;
  void SendAccessDenied() override;
  // The destination of the CONNECT or datagram being checked: 2 ServerHost, 3 ServerPort,
  // 34 ServerIP; the rest as every session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;

  void Initialize() override;
  void Cleanup() override;
  void OnThreadMessage(const MSG& msg) override;
  void OnAccept(WPARAM wParam, LPARAM lParam) override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;
  void OnConnect(WPARAM wParam, LPARAM lParam);

  void SendError(DWORD code, BYTE flag);

  BOOL acceptLogonName_ = FALSE;  // the service's AcceptLogonName
  std::string m_InterfaceAddress;
  DWORD m_RelayPort = 0;
  DWORD m_LinkListenerPort = 0;
  BOOL m_LoggedIn = FALSE;
  BOOL m_MethodOffered[3] = {FALSE, FALSE, FALSE};
  std::string m_Challenge;

 private:
  // --- The control connection and the login (wrp_session.cpp)
  void ReadControlConnection();
  void ProcessRequest();
  void ProcessReply();
  void OnVersionReply();
  void OnClientInfoReply();
  void OnAuthenticateReply();
  // Takes the reported logon name as the machine's and, with AcceptLogonName, as its user.
  void NoteLogonName(const std::string& logonName, bool& changed);
  // AUTHENTICATE by the best method the LSP offers that can reach the required level; FALSE
  // when none can.
  BOOL SendAuthenticate();
  void SendLoggedIn();
  // Sends the command of that type with a new id (or id 0) and what fill writes as payload;
  // returns the id.
  using PayloadWriter = std::function<void(CBinaryMessage&)>;
  WORD SendCommand(WORD type, bool newId, const PayloadWriter& fill);
  WORD SendCommand(WORD type, bool newId);
  // Sends the reply that the request prepared, with the payload fill writes.
  void SendReply(CBinaryMessage& request, const PayloadWriter& fill);
  // Replies of the socket requests that failed: the error and zeros (BIND, CONNECT), or the
  // error alone.
  void ReplySocketError(CBinaryMessage& request, DWORD code, DWORD handle = 0);
  void ReplyError(DWORD code);
  void SendKeepAlive();

  // --- The socket requests, links and the relay (wrp_session_sockets.cpp)
  void OnBind();
  void OnConnectRequest();
  void OnListen();
  void OnCloseSocket();
  void OnGetSocketOption();
  void OnSetSocketOption();
  void OnAcceptReply();
  // Whether the CONNECT is one the LSP makes itself (see the lame test in the .cpp).
  bool IsLame(const CWRPConnectArgs& args) const;
  void StartOutwardConnect(CWRPSocket& record, const CWRPConnectArgs& args);
  void ConnectDatagram(CWRPSocket& record, const CWRPConnectArgs& args);
  void OnOutwardConnected(SOCKET outward, int error);
  void OnLSPConnected(SOCKET toLSP, int error);
  void OnLinkArrival();
  void OnIncomingConnection(CWRPSocket& listener);
  void RelayFromLSP();
  void RelayToLSP(CWRPSocket& record);
  // Whether the session's right admits a connection (stream) or datagrams to that destination
  // and it does not lead back into the engine (failed-authorisation lines written when not);
  // the session goes on either way.
  bool IsDestinationAllowed(DWORD address, WORD port, bool stream);
  // The relay buffer, made on first use.
  BYTE* RelayBuffer();
  // Makes and starts a link session between the two connected handles, which it then owns.
  void StartLink(SOCKET lspSide, SOCKET remoteSide);
  void OpenRelaySocket();
  void OpenLinkListener();
  DWORD NewHandle();
  void AddSocket(std::unique_ptr<CWRPSocket> record);
  CWRPSocket* FindSocket(DWORD handle);
  CWRPSocket* FindSocketByDescriptor(SOCKET s);
  void RemoveSocket(DWORD handle);
  // The id of a message as a number, for the log lines and the pending accepts.
  static unsigned IdOf(const CBinaryMessage& message);
  unsigned RequestId() const { return IdOf(m_Message); }

  std::map<DWORD, std::unique_ptr<CWRPSocket>> m_SocketMap;  // by handle
  std::atomic<size_t> socketCount_{0};  // m_SocketMap's size, read by the timer
  std::map<SOCKET, std::unique_ptr<CWRPConnectRequest>> m_PendingConnects;  // by outward socket
  std::map<DWORD, std::unique_ptr<CWRPAcceptRequest>> m_PendingAccepts;     // by command id
  std::set<DWORD> m_HandedOverSockets;
  R4Socket m_RelaySocket;
  R4Socket m_LinkListener;
  DWORD nextHandle_ = 1;
  WORD m_CommandId = 1;
  BYTE controlBuffer_[kControlBufferSize];
  DWORD controlCount_ = 0;
  std::unique_ptr<BYTE[]> m_RelayBuffer;
  CBinaryMessage m_Message;
  // The destination being checked, which GetVariable answers.
  std::string checkedHost_;
  DWORD checkedPort_ = 0;
  DWORD checkedIP_ = 0;
};
