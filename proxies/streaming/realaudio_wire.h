// CRealAudioWire: the RealAudio proxy's wire formats, read from and written to buffers whose
// length the caller passes (nothing beyond it is read or written). All numbers big-endian.
//
// Proxy-protocol command, client to proxy:  length (2, counting what follows), command (1),
//   length - 1 bytes of payload. Commands: 0 connect, 1 hello (1 byte), 2 server name,
//   3 server port (2), 4 client port offset (2), 5 TCP mode (1), 6 status text.
// Status message, proxy to client: text length + 2 (2), 6, status (1), the text.
// Client message after the connection: id (2), length (2), payload; ids 1 (data channel) and
//   7 (robust UDP) carry the client's UDP port in the payload's first two bytes.
// Server record after its 9 opening bytes: 10 bytes; 'O', 8, then 7 (2) is the acceptance of
//   robust UDP, with the server's robust-UDP port in the next two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CRealAudioWire {
 public:
  static constexpr size_t kCommandHeaderSize = 3;
  static constexpr size_t kMessageHeaderSize = 4;
  static constexpr size_t kClientOpeningSize = 5;
  static constexpr size_t kServerOpeningSize = 9;
  static constexpr size_t kServerRecordSize = 10;
  // The longest server name or status text taken.
  static constexpr size_t kMaxText = 255;

  enum Command : uint8_t {
    kCommandConnect = 0,
    kCommandHello = 1,
    kCommandServerName = 2,
    kCommandServerPort = 3,
    kCommandClientPortOffset = 4,
    kCommandTCPMode = 5,
    kCommandStatus = 6,
  };
  enum MessageId : uint32_t { kMessageEndOfControl = 0, kMessageData = 1, kMessageRobust = 7 };
  enum Status : uint8_t { kStatusConnected = 0, kStatusBadInfo = 2 };

  struct CommandHeader {
    uint8_t Command = 0;
    uint32_t PayloadSize = 0;  // the length less the command byte
  };
  struct MessageHeader {
    uint32_t Id = 0;
    uint32_t PayloadSize = 0;
  };

  // A command's header from its first three bytes; false with fewer, or for a length of 0
  // (no command byte).
  static bool ReadCommandHeader(const uint8_t* data, size_t length, CommandHeader& out);
  // A client message's header from its first four bytes; false with fewer.
  static bool ReadMessageHeader(const uint8_t* data, size_t length, MessageHeader& out);
  // The status message with the text.
  static std::string StatusMessage(uint8_t status, const std::string& text);
  // The answer to a hello with the byte 1.
  static std::string HelloAnswer() { return std::string("\x02\x00\x01\x01", 4); }

  // The port that a data or robust message (header included) carries, and putting another in
  // its place; false when its payload is shorter than a port.
  static bool ReadMessagePort(const uint8_t* data, size_t length, uint32_t& port);
  static bool WriteMessagePort(uint8_t* data, size_t length, uint32_t port);
  // Whether the 10-byte record accepts robust UDP; its port, and another put in its place.
  static bool IsRobustAcceptance(const uint8_t* data, size_t length);
  static bool ReadRecordPort(const uint8_t* data, size_t length, uint32_t& port);
  static bool WriteRecordPort(uint8_t* data, size_t length, uint32_t port);
};
