/*
 * Reads and builds the RealAudio proxy's wire fields at fixed offsets, with every access going
 * through stream_bytes so it is checked against the length passed in. The port writers change a
 * buffer in place, so the proxy can put its own port where the client's or server's stood before
 * passing the bytes on.
 */
#include "proxies/streaming/realaudio_wire.h"

#include "proxies/streaming/stream_bytes.h"

namespace {

constexpr size_t kMessagePortAt = 4;  // the payload's first bytes
// Comes after 'O', the size byte 8 and the two-byte kind.
constexpr size_t kRecordPortAt = 4;
constexpr uint8_t kRecordAccept = 'O';
constexpr uint8_t kRecordAcceptSize = 8;
constexpr uint32_t kRecordAcceptRobust = 7;

}  // namespace

bool CRealAudioWire::ReadCommandHeader(const uint8_t* data, size_t length, CommandHeader& out) {
  uint32_t counted = 0;
  if (!stream_bytes::Read16(data, length, 0, counted) || length < kCommandHeaderSize) return false;
  if (counted == 0) return false;
  out.Command = data[2];
  // The count includes the command byte, so a count of 3 means the command plus two payload bytes
  // (PayloadSize 2), as for a server port.
  out.PayloadSize = counted - 1;
  return true;
}

bool CRealAudioWire::ReadMessageHeader(const uint8_t* data, size_t length, MessageHeader& out) {
  return stream_bytes::Read16(data, length, 0, out.Id) &&
         stream_bytes::Read16(data, length, 2, out.PayloadSize);
}

std::string CRealAudioWire::StatusMessage(uint8_t status, const std::string& text) {
  // The count is two more than the text, for the command and status bytes: "ok" gives 00 04 06
  // status 'o' 'k'.
  const size_t counted = text.size() + 2;
  std::string message;
  message += static_cast<char>(counted >> 8 & 0xFF);
  message += static_cast<char>(counted & 0xFF);
  message += static_cast<char>(kCommandStatus);
  message += static_cast<char>(status);
  return message + text;
}

bool CRealAudioWire::ReadMessagePort(const uint8_t* data, size_t length, uint32_t& port) {
  MessageHeader header;
  return ReadMessageHeader(data, length, header) && header.PayloadSize >= 2 &&
         stream_bytes::Read16(data, length, kMessagePortAt, port);
}

bool CRealAudioWire::WriteMessagePort(uint8_t* data, size_t length, uint32_t port) {
  MessageHeader header;
  return ReadMessageHeader(data, length, header) && header.PayloadSize >= 2 &&
         stream_bytes::Write16(data, length, kMessagePortAt, port);
}

bool CRealAudioWire::IsRobustAcceptance(const uint8_t* data, size_t length) {
  // The length test runs first, so data[0] and data[1] are read only from a whole record.
  uint32_t kind = 0;
  return length >= kServerRecordSize && data[0] == kRecordAccept && data[1] == kRecordAcceptSize &&
         stream_bytes::Read16(data, length, 2, kind) && kind == kRecordAcceptRobust;
}

bool CRealAudioWire::ReadRecordPort(const uint8_t* data, size_t length, uint32_t& port) {
  return stream_bytes::Read16(data, length, kRecordPortAt, port);
}

bool CRealAudioWire::WriteRecordPort(uint8_t* data, size_t length, uint32_t port) {
  return stream_bytes::Write16(data, length, kRecordPortAt, port);
}
