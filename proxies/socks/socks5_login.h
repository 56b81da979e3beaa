// CSOCKS5Login: the username/password request of a SOCKS 5 client (RFC 1929): a version byte
// (1 by the RFC; not checked), ULEN, that many bytes of name, PLEN, that many bytes of password.
// The replies are two bytes: 01 00 for success (and 05 02 for a refusal, see the session).
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

class CSOCKS5Login {
 public:
  // The longest request: 1 + 1 + 255 + 1 + 255 bytes.
  static constexpr size_t kMaxLength = 513;

  SOCKSParse Parse(const BYTE* data, size_t size, size_t& used);
  std::vector<BYTE> Write() const;

  BYTE Version = 1;
  std::string User;
  std::string Password;
};
