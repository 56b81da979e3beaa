// CXDMASession: one client (address and port) of the XDMA proxy. The client's first datagram
// names the server (CXDMADatagram); every client datagram goes there from the session's own
// server-end socket with the relayed flag set and the proxy's port written in, and the
// server's datagrams go back to the client unchanged from the service's socket. The client's
// 'R' datagram is relayed and ends the session. Only datagrams from the server's address are
// taken on the server-end socket.
#pragma once

#include <string>

#include "framework/two_end_udp_session.h"

class CXDMASession : public CTwoEndUDPSession {
  DECLARE_SERIAL(CXDMASession)

 public:
  CXDMASession();
  CXDMASession(CTwoEndUDPService* pService, SOCKET serviceSocket);

  // 25 FileName; the rest as every two-ended UDP session answers them.
  void GetVariable(DWORD index, CKVDataObject& value) override;
  // Reads the target from the service's current datagram, checks the right and brings the
  // connection up; FALSE (the session ended) when the datagram names no server, the target
  // leads back into the engine or the right refuses.
  BOOL InitializeRelay() override;
  void OnClientData(BYTE* buffer, DWORD length) override;
  void OnServerData() override;

  WORD ProxyPort = 0;  // the server-end socket's local port (host order)
  std::string FileName;

 private:
  // The target checks of InitializeRelay; FALSE when the session was ended.
  BOOL AdmitTarget();
  void Refuse(const char* why);

  BOOL m_Relaying = FALSE;  // InitializeRelay accepted the client
  std::string m_ServerAddress;  // the dotted server address, as senders are compared with it
};
