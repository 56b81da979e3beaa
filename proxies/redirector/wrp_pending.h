// The two kinds of connection a redirector control session has in progress.
//
// CWRPConnectRequest: an outward stream connection asked for by CONNECT, from the request until
// its connect fails or the LSP's link connection arrives; it keeps the request (whose id and type
// the late reply carries), the outward socket, and the handle and LSP endpoint of the socket
// record the LSP named (by value: the record may be closed meanwhile).
//
// CWRPAcceptRequest: a connection accepted on a redirected listening socket, from the accept
// until the engine's connection to the LSP completes; it keeps the accepted connection, the
// socket that connects to the LSP and the listening record's handle and LSP endpoint.
#pragma once

#include "net/binary_message.h"
#include "net/r4_socket.h"

struct CWRPConnectRequest {
  CBinaryMessage Request;
  R4Socket Outward;
  DWORD Handle = 0;
  DWORD LSPAddress = 0;
  WORD LSPPort = 0;
  bool Connected = false;  // the outward connect has completed; the link may come
};

struct CWRPAcceptRequest {
  DWORD AcceptedHandle = 0;  // the id the LSP was told
  SOCKET Accepted = INVALID_SOCKET;
  R4Socket ToLSP;
  DWORD ListenerHandle = 0;
  DWORD LSPAddress = 0;
  WORD LSPPort = 0;
  ~CWRPAcceptRequest() {
    if (Accepted != INVALID_SOCKET) closesocket(Accepted);
  }
};
