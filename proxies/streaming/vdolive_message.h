// CVDOLiveMessage: one control message of a VDOLive client, held whole with its length word.
// Every number is 32-bit big-endian; strings are counted and padded with 0-3 bytes to a
// multiple of 4. Offsets from the start of the message:
//
//   0   length L of what follows (the message is L + 4 bytes)
//   4   type
//   type 32 (proxy request, never passed on):
//       8 server port; 12 host length n; 16 host, padded; then file-name length m; the file name
//   type 6 (the client's first message to a server):
//       8 name length n; 12 name, padded; 8 bytes; at 20 + padded n the client's UDP port
//   type 1: 8 the program name, 8 bytes ("VDO Live" carries a port); 16 the client's UDP port
//
// Every length and offset is checked against the message: a field that would lie beyond it
// makes the reader answer false, at any value up to 2^32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CVDOLiveMessage {
 public:
  // The longest message held, length word included.
  static constexpr size_t kMaxSize = 2048;
  static constexpr size_t kLengthSize = 4;
  static constexpr uint32_t kTypeProgram = 1;
  static constexpr uint32_t kTypeHello = 6;
  static constexpr uint32_t kTypeProxyRequest = 32;

  struct ProxyRequest {
    uint32_t ServerPort = 0;
    std::string ServerHost;
    std::string FileName;  // control bytes shown as '?'
  };

  // The whole size (L + 4) that a message's first four bytes announce; false with fewer bytes.
  static bool AnnouncedSize(const uint8_t* data, size_t length, uint64_t& size);
  // The type; false when the message is too short to hold one.
  static bool TypeOf(const uint8_t* data, size_t length, uint32_t& type);
  // A type 32 message; false when a field lies beyond the message, the port is not 1-65535, or
  // the host is empty or holds a control byte.
  static bool ParseProxyRequest(const uint8_t* data, size_t length, ProxyRequest& out);
  // Where the client's UDP port stands in a type 6 message, or in a type 1 message whose
  // program name is exactly "VDO Live"; false for any other message or when it lies beyond.
  static bool UDPPortOffset(const uint8_t* data, size_t length, size_t& offset);
  // Whether the message is of type 1 with the program name "VDO Live" (exact case).
  static bool IsVDOLiveProgram(const uint8_t* data, size_t length);
  // The string length plus its padding to a multiple of 4.
  static uint64_t Padded(uint32_t count) { return (static_cast<uint64_t>(count) + 3) & ~uint64_t{3}; }
};
