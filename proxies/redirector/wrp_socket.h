// CWRPSocket: the engine's side of one socket that a client-side redirector (the LSP) redirects:
// the real socket, its type, and the LSP's own endpoint for it (where relayed datagrams go, where
// accepted connections are handed over, or where the link connection of an outward connection
// comes from). The LSP names it by Handle, an id of its control session only (never a
// descriptor, so no request can reach another session's socket). Owned by the session.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "net/r4_socket.h"
#include "platform/win_types.h"

class CWRPSocket {
 public:
  // The most UDP destinations whose right check is remembered; past it the checks start again.
  static constexpr size_t kMaxCheckedDestinations = 256;

  // Stores the LSP's endpoint and creates the socket of the type (1 stream, 2 datagram) in the
  // calling thread.
  void Open(DWORD handle, BYTE type, DWORD lspAddress, WORD lspPort);

  bool IsDatagram() const { return SocketType == 2; }
  // Whether the right admitted datagrams to that destination already; and noting that it has.
  bool IsDestinationChecked(DWORD address, WORD port) const;
  void NoteDestinationChecked(DWORD address, WORD port);

  DWORD Handle = 0;
  BOOL OnlineChecked = FALSE;  // the first relayed datagram has asked for the connection
  R4Socket Socket;
  BYTE SocketType = 0;
  std::string LSPAddressText;
  DWORD LSPPort = 0;
  DWORD LSPAddress = 0;  // host order

 private:
  std::set<uint64_t> checkedDestinations_;
};
