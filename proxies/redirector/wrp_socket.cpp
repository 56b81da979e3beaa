/*
 * Opens one redirected socket and keeps a bounded set of UDP destinations already checked, each
 * keyed by its address and port packed into one 64-bit number.
 */
#include "proxies/redirector/wrp_socket.h"

#include "net/ipv4_helpers.h"

namespace {
uint64_t DestinationKey(DWORD address, WORD port) {
  // The address takes bits 16 to 47 and the port bits 0 to 15, so each pair gets its own key:
  // address 0x0A000001 with port 80 gives 0x0A0000010050.
  return (static_cast<uint64_t>(address) << 16) | port;
}
}  // namespace

void CWRPSocket::Open(DWORD handle, BYTE type, DWORD lspAddress, WORD lspPort) {
  Handle = handle;
  SocketType = type;
  LSPAddress = lspAddress;
  LSPPort = lspPort;
  FormatDottedAddress(lspAddress, LSPAddressText);
  OnlineChecked = FALSE;
  Socket.Create(type == 2 ? SOCKET_DATAGRAM : SOCKET_STREAM);
}

bool CWRPSocket::IsDestinationChecked(DWORD address, WORD port) const {
  return checkedDestinations_.count(DestinationKey(address, port)) != 0;
}

void CWRPSocket::NoteDestinationChecked(DWORD address, WORD port) {
  // At kMaxCheckedDestinations entries the whole set is dropped, not one entry, so memory stays
  // bounded and every destination is checked again.
  if (checkedDestinations_.size() >= kMaxCheckedDestinations) checkedDestinations_.clear();
  checkedDestinations_.insert(DestinationKey(address, port));
}
