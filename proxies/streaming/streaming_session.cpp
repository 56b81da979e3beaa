#include "proxies/streaming/streaming_session.h"

IMPLEMENT_SERIAL(CStreamingSession, CTwoEndTCPSession, 1)

BYTE* CStreamingSession::DatagramBuffer() {
  if (!m_Datagram) m_Datagram = std::make_unique<BYTE[]>(kDatagramSize);
  return m_Datagram.get();
}

namespace {

DWORD SentBy(const R4Socket* socket) { return socket != nullptr ? socket->BytesSent.load() : 0; }
DWORD ReceivedBy(const R4Socket* socket) {
  return socket != nullptr ? socket->BytesReceived.load() : 0;
}

}  // namespace

void CStreamingSession::CountDatagramsOf(R4Socket* toClient, R4Socket* fromClient,
                                         R4Socket* toServer, R4Socket* fromServer) {
  m_toClient = toClient;
  m_fromClient = fromClient;
  m_toServer = toServer;
  m_fromServer = fromServer;
}

DWORD CStreamingSession::GetClientBytesSent() {
  return m_ClientSocket.BytesSent + SentBy(m_toClient);
}

DWORD CStreamingSession::GetClientBytesReceived() {
  return m_ClientSocket.BytesReceived + ReceivedBy(m_fromClient);
}

DWORD CStreamingSession::GetServerBytesSent() {
  return m_ServerSocket.BytesSent + SentBy(m_toServer);
}

DWORD CStreamingSession::GetServerBytesReceived() {
  return m_ServerSocket.BytesReceived + ReceivedBy(m_fromServer);
}
