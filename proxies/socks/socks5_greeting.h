// CSOCKS5Greeting: a SOCKS 5 client's method selection, VER (5), NMETHODS (0-255), then that
// many method bytes. Read from the bytes a client has sent so far, and written for clients.
#pragma once

#include <vector>

#include "proxies/socks/socks_wire.h"

class CSOCKS5Greeting {
 public:
  SOCKSParse Parse(const BYTE* data, size_t size, size_t& used);
  std::vector<BYTE> Write() const;
  bool Offers(BYTE method) const;

  std::vector<BYTE> Methods;
};
