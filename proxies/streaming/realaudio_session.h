// CRealAudioSession: one client connection of the RealAudio proxy, with its own thread. The
// client names the server with proxy-protocol commands (or, when it does not speak that
// protocol, the service's non-proxy settings name it); the session connects there directly
// and relays the control connection. In UDP mode it replaces the UDP ports that client and
// server exchange by those of two datagram sockets of its own: the data channel
// (m_DataUDPSocket, server to client, taking datagrams from the server's address only) and the
// robust-UDP channel (m_RobustUDPSocket, client to server, taking datagrams from the client's
// address only). In TCP mode, and after the client's message 0, bytes pass unread.
//
// Commands, messages and records are gathered whole over as many reads as they take. The
// commands up to the connect must be whole within the session's time-out from their first byte,
// however their bytes trickle in.
#pragma once

#include <string>

#include "proxies/streaming/streaming_session.h"
#include "proxies/streaming/stream_gatherer.h"

class CRealAudioSession : public CStreamingSession {
  DECLARE_SERIAL(CRealAudioSession)

 public:
  enum Phase : DWORD { kPhaseCommands = 0, kPhasePlainRelay = 1, kPhaseExamined = 2 };

  CRealAudioSession();
  explicit CRealAudioSession(SOCKET accepted);

  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;

  // One proxy-protocol command; TRUE when one was taken whole (FALSE: wait, or the session
  // ended).
  BOOL ReadPacket();
  // One client message in phase 2; TRUE when one was taken whole.
  BOOL RelayClientMessage();
  // The server's opening bytes and record in phase 2; TRUE when the record was taken.
  BOOL OpenUDPChannel();

  CStreamGatherer IOBuffer;
  R4Socket m_DataUDPSocket;
  R4Socket m_RobustUDPSocket;
  DWORD ClientDataPort = 0;
  DWORD TCPMode = 0;
  BOOL FirstPacket = TRUE;
  DWORD ClientPhase = kPhaseCommands;
  DWORD ServerPhase = kPhaseExamined;
  DWORD ServerRobustPort = 0;
  std::string ServerAddress;
  BOOL ClientHeaderSent = FALSE;
  BOOL ServerHeaderSent = FALSE;

 private:
  void OnClientData();
  void OnServerData();
  void OnDataDatagram();
  void OnRobustDatagram();
  // The first three bytes decide whether the client speaks the proxy protocol; FALSE when they
  // have not all come or the session ended.
  BOOL CheckFirstPacket();
  // Acts on the whole command in IOBuffer.
  void DoCommand(BYTE command, const BYTE* payload, DWORD size);
  void DoConnect();
  void DoServerName(const BYTE* payload, DWORD size);
  // Steps 2-5 of the connect: the checks, the connection, ServerAddress; FALSE when refused.
  BOOL ConnectServer();
  void SendStatus(BYTE status, const char* text);
  void Fail(const char* text, DWORD reason);
  void CloseDatagramSockets();

  CStreamGatherer serverBuffer_;
};
