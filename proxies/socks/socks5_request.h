// CSOCKS5Request: a SOCKS 5 client's request, VER (5), CMD, RSV (ignored), ATYP, DST.ADDR
// (ATYP 1: 4 bytes; ATYP 3: a length byte and that many bytes of name), DST.PORT (2 bytes).
// Read from the bytes a client has sent so far, and written for clients.
//
// An address type other than 1 and 3 is kBadAddressType as soon as its byte is there (the
// proxy answers it at once); a name that IsSOCKSHostName refuses is kBadFormat.
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

class CSOCKS5Request {
 public:
  SOCKSParse Parse(const BYTE* data, size_t size, size_t& used);
  std::vector<BYTE> Write() const;

  BYTE Command = 0;
  BYTE AddressType = 0;
  DWORD Address = 0;  // host order, ATYP 1
  std::string HostName;  // ATYP 3
  WORD Port = 0;
};
