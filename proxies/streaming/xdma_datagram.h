// CXDMADatagram: the fields of an XDMA client datagram that the proxy reads and writes. Every
// other byte passes unchanged. Offsets from the start of the datagram:
//
//   0   1 byte   kind: 'X' names a file, 'R' is the client's last datagram
//   1   1 byte   flags: the proxy sets bit 0 in every client datagram it relays
//   4   4 bytes  server IPv4 address, network order (first datagram)
//   8   2 bytes  port, big-endian: in the first datagram the server's port, encoded (below);
//                in every relayed datagram the proxy's own port
//   52  ...      file name up to a NUL byte ('X' datagrams)
//
// Port encoding: the value as decimal text; when its last digit is "4" that digit is dropped;
// the rest read as a decimal number is the server's port (12344 -> 1234, 7070 -> 7070).
// A datagram shorter than a field simply lacks it: nothing outside its length is read or
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CXDMADatagram {
 public:
  static constexpr uint8_t kKindFile = 'X';
  static constexpr uint8_t kKindLast = 'R';
  static constexpr size_t kFlagsAt = 1;
  static constexpr size_t kServerAt = 4;
  static constexpr size_t kPortAt = 8;
  static constexpr size_t kFileNameAt = 52;
  // The bytes a first datagram needs to name its server.
  static constexpr size_t kTargetEnd = kPortAt + 2;

  // Reads a client's first datagram; false when it is too short to name a server. The file
  // name is read for an 'X' datagram only, up to its NUL or the datagram's end, with control
  // bytes shown as '?'.
  static bool ParseFirst(const uint8_t* data, size_t length, CXDMADatagram& out);
  // The server's port that the port field encodes (0 when it names none).
  static uint32_t DecodeServerPort(uint32_t field);
  // The kind byte, or 0 for an empty datagram.
  static uint8_t KindOf(const uint8_t* data, size_t length);
  // Sets bit 0 of the flags and writes proxyPort (host order) into the port field, as far as
  // the datagram holds them.
  static void RewriteClient(uint8_t* data, size_t length, uint16_t proxyPort);

  uint8_t Kind = 0;
  uint32_t ServerAddress = 0;  // host order
  uint32_t PortField = 0;
  uint32_t ServerPort = 0;
  std::string FileName;
};
