// CTwoEndTCPSession: a TCP session with a server end, a second socket that the session connects
// to the real server directly or through an upstream proxy (ConnectMethod, copied from the
// service). Protocol sessions relay between the two ends in their own handlers, with the relay
// steps below.
#pragma once

#include <memory>
#include <string>

#include "framework/tcp_session.h"

// How a two-ended session reaches its server.
enum ConnectMethod : DWORD {
  kConnectDirect = 0,
  kConnectUpstreamProxy = 1,  // an upstream proxy of the session's own protocol
  kConnectSOCKS4 = 2,
  kConnectNone = 3,
  kConnectHTTPConnect = 4,
};

class CTwoEndTCPSession : public CTCPSession {
  DECLARE_SERIAL(CTwoEndTCPSession)

 public:
  CTwoEndTCPSession();
  explicit CTwoEndTCPSession(SOCKET accepted);
  ~CTwoEndTCPSession() override;

  // Connects socket (already created as a stream socket) to host:port by ConnectMethod: 0
  // directly; 1 to the upstream proxy, whose protocol the session then speaks; 2 through the
  // SOCKS 4 server; 4 through an HTTP CONNECT tunnel; 3 and any other value leave it
  // unconnected. When the session has an outgoing interface (InterfaceMethod not 0, address not
  // 0.0.0.0) a connecting socket is first bound to its address and sends with MSG_DONTROUTE.
  // Blocks the session's thread; failures are thrown (R4SocketException*).
  virtual void ConnectToServer(R4Socket& socket, const std::string& host, UINT port);
  // Connects socket (as ConnectToServer) to the session's server, whose name m_ServerHost the
  // target checks resolved to m_ServerIP: a direct connection goes to exactly that address, so
  // that no second lookup of the name can lead elsewhere, and a name that did not resolve fails
  // as its lookup did, without another; through an upstream proxy the name goes to the proxy,
  // which resolves it. What the server is sent (its name in a request) is the caller's.
  void ConnectToCheckedServer(R4Socket& socket);
  // Creates the server end, connects it to the checked m_ServerHost:m_ServerPort
  // (ConnectToCheckedServer) and switches its FD_READ and FD_CLOSE notifications on. Failures
  // are thrown.
  void ConnectServerEnd();

  // Also shuts the server end down, so that a relay blocked on it returns when another thread
  // ends the session.
  void OnEnd(DWORD reason) override;
  // The client end's local address, else (once connected) the server end's.
  BOOL IsOwnAddress(const std::string& address) override;

  DWORD GetServerBytesSent() override { return m_ServerSocket.BytesSent; }
  DWORD GetServerBytesReceived() override { return m_ServerSocket.BytesReceived; }
  DWORD GetServerBytes() override { return GetServerBytesSent() + GetServerBytesReceived(); }
  DWORD GetTotalBytes() override { return GetClientBytes() + GetServerBytes(); }
  // 2 ServerHost, 3 ServerPort, 34 ServerIP; the rest as every session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;

  R4Socket m_ServerSocket;
  std::string m_ServerLocalAddress;
  std::string m_ServerHost;
  DWORD m_ServerIP = 0;  // host order
  DWORD m_ServerPort = 0;
  DWORD m_ConnectMethod = kConnectDirect;
  std::string m_ProxyServer;
  DWORD m_ProxyPort = 0;
  std::string m_SOCKS4Password;
  BOOL m_BypassProxyOnLocal = FALSE;

 protected:
  // Relay steps for the protocol's handlers. RelayWaiting moves what waits on `from` to `to`
  // (at most a burst per call, so that the other direction is served too, and never more than
  // `most` bytes; what is left re-arms the read notification) and returns the bytes moved; each
  // piece counts as traffic. Plain ends pass the bytes through a kernel pipe rather than the
  // session's buffer; what the peers receive and the counts are the same either way.
  static constexpr DWORD kRelayAll = 0xFFFFFFFF;
  DWORD RelayWaiting(R4Socket& from, R4Socket& to, DWORD most = kRelayAll);
  // The same steps for a socket notification (wParam names the end). RelayFromEnd relays what
  // waits on that end to the other. RelayRestFromEnd takes that end's close, which is the end
  // of its sending only (its peer may still read): what it sent before goes to the other end,
  // whose sending side is then shut down, so that its peer reads the end too; the other
  // direction goes on. Once both ends have ended their sending the session ends normally; it
  // ends so at once when the end was a failure (a reset), whose peer reads nothing more.
  // Relaying towards an end whose sending has ended, a failure is taken as that end's peer
  // being gone altogether: the session ends normally, as it would have at that close.
  DWORD RelayFromEnd(WPARAM wParam);
  void RelayRestFromEnd(WPARAM wParam);
  // Whether wParam names the client end; the server end (false before it is created).
  bool IsClientEnd(WPARAM wParam) const;
  bool IsServerEnd(WPARAM wParam) const;

 private:
  // One piece of the relay, at most `most` bytes: through the pipe when the ends allow it, else
  // copied through the buffer. The bytes moved, 0 when nothing waits; *drained is set when the
  // piece shows that nothing more waited (it may stay false when that is not known).
  int RelayPiece(R4Socket& from, R4Socket& to, int most, bool* drained);
  int CopyPiece(R4Socket& from, R4Socket& to, int most, bool* drained);
  // Runs a relay step towards `to`; once `to`'s sending has ended (toEnded), a failure ends
  // the session normally instead of reaching the handler.
  template <typename Step>
  void TowardsEnd(bool toEnded, Step step);

  // The relay's buffer and pipe, made on first use; a pipe that cannot be had (or that a
  // failure left with bytes in it) is not used again.
  std::unique_ptr<BYTE[]> relayBuffer_;
  SocketSplicePipe relayPipe_;
  bool relayPipeTried_ = false;
  // Which ends have ended their sending (their close has come).
  bool clientEnded_ = false;
  bool serverEnded_ = false;
};
