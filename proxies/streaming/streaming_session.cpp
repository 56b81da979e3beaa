/*
 * Gives streaming sessions a datagram buffer made on demand, and byte counters that add the
 * datagram sockets' traffic to the control connection's.
 */
#include "proxies/streaming/streaming_session.h"

IMPLEMENT_SERIAL(CStreamingSession, CTwoEndTCPSession, 1)

BYTE* CStreamingSession::DatagramBuffer() {
  // Made on the first datagram only, so a session that never relays one carries no 64 KB buffer.
  if (!m_Datagram) m_Datagram = std::make_unique<BYTE[]>(kDatagramSize);
  return m_Datagram.get();
}

namespace {

// A socket not named by CountDatagramsOf adds 0.
DWORD SentBy(const R4Socket* socket) { return socket != nullptr ? socket->BytesSent.load() : 0; }
DWORD ReceivedBy(const R4Socket* socket) {
  return socket != nullptr ? socket->BytesReceived.load() : 0;
}

}  // namespace

void CStreamingSession::CountDatagramsOf(R4Socket* toClient, R4Socket* fromClient,
                                         R4Socket* toServer, R4Socket* fromServer) {
  toClient_ = toClient;
  fromClient_ = fromClient;
  toServer_ = toServer;
  fromServer_ = fromServer;
}

DWORD CStreamingSession::GetClientBytesSent() {
  // A socket named as both sender and receiver, as the VDOLive session does, counts its sent bytes
  // here and its received bytes in the receive getter.
  return m_ClientSocket.BytesSent + SentBy(toClient_);
}

DWORD CStreamingSession::GetClientBytesReceived() {
  return m_ClientSocket.BytesReceived + ReceivedBy(fromClient_);
}

DWORD CStreamingSession::GetServerBytesSent() {
  return m_ServerSocket.BytesSent + SentBy(toServer_);
}

DWORD CStreamingSession::GetServerBytesReceived() {
  return m_ServerSocket.BytesReceived + ReceivedBy(fromServer_);
}
