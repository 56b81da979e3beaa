// CSOCKS4Request: the request of a SOCKS 4 client, and of a SOCKS 4a client that leaves the
// name lookup to the proxy. Read from the bytes a client has sent so far, and written (for
// clients of the proxy: tests and the benchmark).
//
//   offset 0  VN        4
//          1  CD        1 CONNECT, 2 BIND
//          2  DSTPORT   2 bytes
//          4  DSTIP     4 bytes; 0.0.0.x with x not 0: a 4a request, the host name follows
//          8  USERID    bytes up to a NUL
//             HOSTNAME  (4a only) bytes up to a NUL
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

class CSOCKS4Request {
 public:
  static constexpr size_t kFixedLength = 8;
  // The longest request read, both texts and their NULs included.
  static constexpr size_t kMaxLength = 2048;

  // Reads one request from the start of data; used is its length when it is complete.
  SOCKSParse Parse(const BYTE* data, size_t size, size_t& used);
  std::vector<BYTE> Write() const;

  // Whether the destination is named (4a) rather than given as an address.
  bool NamesHost() const { return Address != 0 && Address <= 0xFF; }

  BYTE Command = 0;
  WORD Port = 0;
  DWORD Address = 0;  // host order
  std::string UserId;
  std::string HostName;  // 4a only
};
