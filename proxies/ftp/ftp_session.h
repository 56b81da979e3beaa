// CFTPSession: the session of the FTP proxy, one object and one thread per client connection.
// The client gets the proxy's own greeting and names the real server in its USER command
// ("USER name@host" or "USER name@host:port"); the session connects there (directly or through
// the service's upstream method), logs in with the plain name when the server greets it, and
// from then on relays the control dialogue line by line. PORT commands and 227 passive replies
// are rewritten so that every data connection runs through a listening socket of the session,
// which then relays the data connection's bytes; their counts join the control connection's.
//
// Safety: a PORT must name the client's own address and a port from 1024; a 227 reply is used
// for its port only, with the server's real address; a data listener takes only the peer it
// expects (the server after PORT, the client after PASV) and listens on the one address that
// peer uses. EPSV, EPRT, LPSV and LPRT are answered 502 so that clients fall back to PASV and
// PORT. Control lines are taken one at a time and capped in length.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/two_end_tcp_session.h"
#include "proxies/ftp/ftp_control.h"
#include "proxies/line_reader.h"

// The longest control line taken from the client and from the server, line end included.
constexpr size_t kMaxFTPCommandLine = 4096;
constexpr size_t kMaxFTPReplyLine = 65536;

class CFTPSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CFTPSession)

 public:
  CFTPSession();
  explicit CFTPSession(SOCKET accepted);
  ~CFTPSession() override;

  void SendAccessDenied() override;
  void GetVariable(DWORD index, CKVDataObject& value) override;
  void Initialize() override;
  void OnAccept(WPARAM wParam, LPARAM lParam) override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;
  // Also ends the data connections, so that a relay blocked on one returns.
  void OnEnd(DWORD reason) override;

  // Reads a USER line: FTPUser, the server's host and port and the description. FALSE when it
  // names no usable server (the caller answers the client).
  BOOL ParseUserCommand(const std::string& line);

  BOOL m_PassiveMode = FALSE;  // the last data-connection command was PASV
  R4Socket m_DataListenSocket;
  std::unique_ptr<R4Socket> m_DataAcceptSocket;   // the data connection the session accepted
  std::unique_ptr<R4Socket> m_DataConnectSocket;  // the data connection the session made
  std::string m_FTPUser;
  std::string m_DataTargetAddress;
  UINT m_DataTargetPort = 0;
  CLineReader m_CommandLine{kMaxFTPCommandLine};
  CLineReader m_ReplyText{kMaxFTPReplyLine};

 private:
  bool Ended() const { return m_TerminateCount.load() != 0; }
  bool ServerStarted() const { return m_ServerSocket.SocketHandle != INVALID_SOCKET; }
  void SendToServer(const std::string& text);

  void OnClientText();
  void HandleCommand(const std::string& line);
  void HandleUser(const std::string& line);
  void HandlePort(const std::string& line);
  // The proxy's own USER to the server, then the commands held back until it went.
  void SendLogin();
  std::string LoginCommand() const;

  // Reads what the server sent; false when nothing was waiting.
  bool OnServerText();
  std::string RewritePassiveReply(const std::string& line);
  // The address of the server's data connections: that of the server end's peer, or, through
  // a SOCKS or CONNECT upstream, the server's name, which the upstream resolves.
  std::string ServerDataAddress();

  // A new listener for the next data connection on that local address, which takes only a
  // connection from `peer`.
  void OpenDataListener(const std::string& localAddress, const std::string& peer);
  void ConnectDataTarget(R4Socket& socket);
  // Which data socket the handle is, and its partner; nullptr when it is none.
  R4Socket* DataSocketOf(WPARAM wParam, R4Socket** other);
  void RelayData(R4Socket& from, R4Socket& to);
  void OnDataClosed(R4Socket& closing, R4Socket& other);
  void CloseDataSockets();
  // Closes both data connections and adds their counts to the control connection's.
  void FinishDataConnection();

  bool loginSent_ = false;  // the proxy's USER went to the server
  std::vector<std::string> heldCommands_;
  CFTPReplyReader replyReader_;
  std::string expectedDataPeer_;
  // Guards the data sockets' pointers against an end decided in another thread.
  std::mutex dataLock_;
};
