/*
 * Reads and writes the header SOCKS 5 puts before each relayed datagram: two reserved bytes, FRAG,
 * then the shared address block.
 */
#include "proxies/socks/socks_datagram_header.h"

#include <cstring>

#include "proxies/socks/socks_address.h"

SOCKSParse CSOCKSDatagramHeader::Parse(const BYTE* data, size_t size, size_t& length) {
  if (size < 4) return SOCKSParse::kBadFormat;
  Fragment = data[2];
  AddressType = data[3];
  size_t addressLength = 0;
  const SOCKSParse address =
      ParseSOCKSAddress(data + 3, size - 3, Address, HostName, Port, addressLength);
  // A datagram arrives whole, so a header that runs short is malformed rather than incomplete.
  if (address == SOCKSParse::kNeedMore) return SOCKSParse::kBadFormat;
  // Example: an IPv4 header is 3 + 7 = 10 bytes, and the payload starts at that offset.
  if (address == SOCKSParse::kComplete) length = 3 + addressLength;
  return address;
}

std::vector<BYTE> CSOCKSDatagramHeader::Write() const {
  std::vector<BYTE> out{0, 0, Fragment};
  AppendSOCKSAddress(out, AddressType, Address, HostName, Port);
  return out;
}

// Writes ten bytes: reserved bytes and FRAG as zero, ATYP 1, the address and the port; out must
// have room for all ten.
void CSOCKSDatagramHeader::WriteToClient(BYTE* out, DWORD address, WORD port) {
  std::memset(out, 0, 3);
  out[3] = SOCKS_ATYP_IPV4;
  SOCKSWriteDword(out + 4, address);
  SOCKSWriteWord(out + 8, port);
}
