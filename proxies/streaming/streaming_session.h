// CStreamingSession: what the streaming proxies' TCP sessions (RealAudio, VDOLive) share beside
// the two-ended relay of their control connection: the buffer through which their datagram
// sockets relay the stream, and the rule that a datagram peer that is not listening loses
// that datagram without ending the session.
#pragma once

#include <memory>

#include "framework/two_end_tcp_session.h"

class CStreamingSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CStreamingSession)

 public:
  // The largest datagram relayed whole.
  static constexpr int kDatagramSize = 65536;

  CStreamingSession() = default;
  explicit CStreamingSession(SOCKET accepted) : CTwoEndTCPSession(accepted) {}

  // The control connection's bytes and those of the datagram sockets named by
  // CountDatagramsOf.
  DWORD GetClientBytesSent() override;
  DWORD GetClientBytesReceived() override;
  DWORD GetClientBytes() override { return GetClientBytesSent() + GetClientBytesReceived(); }
  DWORD GetServerBytesSent() override;
  DWORD GetServerBytesReceived() override;
  DWORD GetServerBytes() override { return GetServerBytesSent() + GetServerBytesReceived(); }
  DWORD GetTotalBytes() override { return GetClientBytes() + GetServerBytes(); }

 protected:
  // Which of the session's datagram sockets count as traffic with the client (the one that
  // sends to it, the one that receives from it) and with the server; set by the constructor.
  void CountDatagramsOf(R4Socket* toClient, R4Socket* fromClient, R4Socket* toServer,
                        R4Socket* fromServer);

  bool Ended() const { return m_TerminateCount.load() != 0; }
  // Whether wParam names that socket (an open one).
  static bool Is(const R4Socket& socket, WPARAM wParam) {
    return socket.SocketHandle != INVALID_SOCKET &&
           static_cast<SOCKET>(wParam) == socket.SocketHandle;
  }
  // kDatagramSize bytes, made on first use.
  BYTE* DatagramBuffer();
  // Runs one datagram's relay step. A peer that is not listening (the answer to an earlier
  // datagram) costs that datagram only; any other failure is thrown on.
  template <typename Step>
  void RelayDatagram(Step step) {
    try {
      step();
    } catch (R4SocketException* e) {
      if (e->ErrorCode != WSAECONNREFUSED) throw;
      TakeSocketException(e);
    }
  }

 private:
  std::unique_ptr<BYTE[]> m_Datagram;
  R4Socket* toClient_ = nullptr;
  R4Socket* fromClient_ = nullptr;
  R4Socket* toServer_ = nullptr;
  R4Socket* fromServer_ = nullptr;
};
