// CSOCKSReply: the proxy's answer to a request, in the client's version. Version 4: always 8
// bytes, 00, CD (90 granted, 91 failed), port, address. Version 5: always 10 bytes, 05, REP,
// 00, ATYP 1, BND.ADDR, BND.PORT. Written by the proxy, read by its clients.
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

enum SOCKS4ReplyCode : BYTE {
  SOCKS4_GRANTED = 90,
  SOCKS4_FAILED = 91,
};

enum SOCKS5ReplyCode : BYTE {
  SOCKS5_SUCCEEDED = 0,
  SOCKS5_GENERAL_FAILURE = 1,     // a socket error or a failed dial while carrying it out
  SOCKS5_NOT_ALLOWED = 2,         // refused by the right, or no method agreed
  SOCKS5_NETWORK_UNREACHABLE = 3,
  SOCKS5_HOST_UNREACHABLE = 4,    // also: no interface address for a BIND
  SOCKS5_CONNECTION_REFUSED = 5,  // also: another of the engine's own addresses
  SOCKS5_TTL_EXPIRED = 6,
  SOCKS5_COMMAND_NOT_SUPPORTED = 7,
  SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 8,
};

// The text of a version-5 reply code as RFC 1928 names it (codes 0-8), else "unassigned".
const char* SOCKS5ReplyText(BYTE code);

class CSOCKSReply {
 public:
  static constexpr size_t kSOCKS4Length = 8;
  static constexpr size_t kSOCKS5Length = 10;

  CSOCKSReply() = default;
  CSOCKSReply(BYTE version, BYTE code, DWORD address = 0, WORD port = 0)
      : Version(version), Code(code), Address(address), Port(port) {}

  // The bytes for Version 4 or 5; nothing for any other version.
  std::vector<BYTE> Write() const;
  // Reads a reply of the given version (4 or 5) from the start of data.
  SOCKSParse Parse(BYTE version, const BYTE* data, size_t size, size_t& used);

  BYTE Version = 5;
  BYTE Code = 0;
  DWORD Address = 0;  // host order
  WORD Port = 0;
};
