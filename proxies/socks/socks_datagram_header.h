// CSOCKSDatagramHeader: the header in front of every datagram between a UDP ASSOCIATE client
// and the proxy (RFC 1928 section 7): RSV (2 bytes), FRAG, ATYP, DST.ADDR, DST.PORT, then the
// data. A datagram is read whole: a header cut short is kBadFormat. Datagrams to the client
// always carry RSV 0, FRAG 0, ATYP 1 and the sender's address and port: kToClientLength bytes.
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

class CSOCKSDatagramHeader {
 public:
  static constexpr size_t kToClientLength = 10;

  // Reads the header at the start of a datagram; length is the header's byte count (the data
  // starts there).
  SOCKSParse Parse(const BYTE* data, size_t size, size_t& length);
  std::vector<BYTE> Write() const;
  // Writes the header of a datagram to the client into its kToClientLength bytes at out.
  static void WriteToClient(BYTE* out, DWORD address, WORD port);

  BYTE Fragment = 0;
  BYTE AddressType = SOCKS_ATYP_IPV4;
  DWORD Address = 0;  // host order, ATYP 1
  std::string HostName;  // ATYP 3
  WORD Port = 0;
};
