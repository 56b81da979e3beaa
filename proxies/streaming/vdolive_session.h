// CVDOLiveSession: one client connection of the VDOLive proxy, with its own thread. The
// client's first control message names the server (a proxy request) or is its ordinary first
// message to a server (then the service's non-proxy settings name the server). The session
// connects there directly and relays the control connection, putting the port of its own
// server-facing datagram socket (ServerUDPSocket) in place of the client's UDP port in the
// messages that carry one, until the client's "VDO Live" message, after which client bytes are
// relayed unread. The stream's datagrams pass through ServerUDPSocket, which takes the first
// datagram from the server's address only and is then connected to its sender, and
// ClientUDPSocket, connected to the client's address and UDP port.
//
// Control messages are gathered whole over as many reads as they take (at most
// CVDOLiveMessage::kMaxSize bytes; a longer one ends the session).
#pragma once

#include <string>

#include "proxies/streaming/streaming_session.h"
#include "proxies/streaming/stream_gatherer.h"

class CVDOLiveSession : public CStreamingSession {
  DECLARE_SERIAL(CVDOLiveSession)

 public:

  CVDOLiveSession();
  explicit CVDOLiveSession(SOCKET accepted);

  // 21 FileName; the rest as every two-ended TCP session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // The first message, whole in IOBuffer: the target, the lines, the checks and the connection.
  void ReadRequest();
  // A later message, whole in IOBuffer, rewritten where it carries the client's port and sent.
  void RelayClientMessage();
  // For a type 6 message in IOBuffer: the client's port taken and replaced, ClientUDPSocket
  // pointed at it. FALSE (the session ended) when the message holds no usable port.
  BOOL ConnectClientUDP();

  BOOL ServerUDPConnected = FALSE;
  BOOL RequestRead = FALSE;
  BOOL PlainRelay = FALSE;
  CStreamGatherer IOBuffer;
  std::string FileName;
  DWORD ClientUDPPort = 0;
  R4Socket ClientUDPSocket;
  R4Socket ServerUDPSocket;

 private:
  // Takes client bytes into IOBuffer; true once a whole message is there. Ends the session
  // on a message longer than kMaxSize or too short for a type.
  bool GatherMessage();
  void OnClientData();
  // Takes the client's port at offset, puts ServerUDPSocket's port there, and points
  // ClientUDPSocket (opened on first use) at the client's port.
  BOOL TakeClientPort(size_t offset);
  void ConnectServer();
  void OnServerDatagram();
  void OnClientDatagram();
  void Fail(const char* text);

  std::string m_ServerAddress;  // the dotted address the server end is connected to
};
