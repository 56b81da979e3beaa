/*
 * Parses a VDOLive client's control message in place, checking every offset against the length
 * before any byte is read. Lengths and padded ends are computed in 64 bits, so a 32-bit count near
 * 2^32 cannot wrap past a check. The proxy-request parser reads the counted host and then the file
 * name, each starting where the previous one's padding ends.
 */
#include "proxies/streaming/vdolive_message.h"

#include <cstring>

#include "proxies/proxy_login.h"
#include "proxies/streaming/stream_bytes.h"

namespace {

constexpr size_t kTypeAt = 4;
constexpr size_t kRequestPortAt = 8;
constexpr size_t kRequestHostLengthAt = 12;
constexpr size_t kRequestHostAt = 16;
constexpr size_t kHelloNameLengthAt = 8;
constexpr size_t kHelloPortAfterName = 20;  // 12 + padded name + 8 bytes
constexpr size_t kProgramNameAt = 8;
constexpr size_t kProgramPortAt = 16;
constexpr char kVDOLiveProgram[] = "VDO Live";

// The counted string at `at` (its 32-bit length first); `next` gets the offset after its
// padding. False when it runs past the message.
bool ReadCounted(const uint8_t* data, size_t length, size_t at, std::string& text, size_t& next) {
  uint32_t count = 0;
  if (!stream_bytes::Read32(data, length, at, count)) return false;
  const size_t start = at + 4;
  // The string's own bytes must fit; its padding need not.
  if (!stream_bytes::Fits(length, start, count)) return false;
  text.assign(reinterpret_cast<const char*>(data + start), count);
  const uint64_t end = start + CVDOLiveMessage::Padded(count);
  // A padded end beyond the message becomes length + 1, which no later Fits accepts, so a
  // following string reads as missing; host "abc" at 12 starts at 16 and gives next 20.
  next = end > length ? length + 1 : static_cast<size_t>(end);
  return true;
}

}  // namespace

bool CVDOLiveMessage::AnnouncedSize(const uint8_t* data, size_t length, uint64_t& size) {
  uint32_t announced = 0;
  if (!stream_bytes::Read32(data, length, 0, announced)) return false;
  // Computed in 64 bits, so an announced 0xFFFFFFFF gives 2^32 + 3 rather than wrapping to a small
  // size.
  size = static_cast<uint64_t>(announced) + kLengthSize;
  return true;
}

bool CVDOLiveMessage::TypeOf(const uint8_t* data, size_t length, uint32_t& type) {
  return stream_bytes::Read32(data, length, kTypeAt, type);
}

bool CVDOLiveMessage::ParseProxyRequest(const uint8_t* data, size_t length, ProxyRequest& out) {
  out = ProxyRequest();
  uint32_t type = 0;
  if (!TypeOf(data, length, type) || type != kTypeProxyRequest) return false;
  if (!stream_bytes::Read32(data, length, kRequestPortAt, out.ServerPort)) return false;
  if (out.ServerPort == 0 || out.ServerPort > 0xFFFF) return false;
  // The host's length stands just before it, at 12.
  static_assert(kRequestHostAt == kRequestHostLengthAt + 4);
  size_t next = 0;
  if (!ReadCounted(data, length, kRequestHostLengthAt, out.ServerHost, next)) return false;
  if (out.ServerHost.empty() || HasControlBytes(out.ServerHost)) return false;
  std::string file;
  size_t after = 0;
  // The file name's count stands right after the host's padding.
  if (!ReadCounted(data, length, next, file, after)) return false;
  out.FileName =
      stream_bytes::VisibleText(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  return true;
}

bool CVDOLiveMessage::UDPPortOffset(const uint8_t* data, size_t length, size_t& offset) {
  uint32_t type = 0;
  if (!TypeOf(data, length, type)) return false;
  if (type == kTypeHello) {
    uint32_t count = 0;
    if (!stream_bytes::Read32(data, length, kHelloNameLengthAt, count)) return false;
    // For a name of 5 bytes the port stands at 20 + 8 = 28.
    const uint64_t at = kHelloPortAfterName + Padded(count);
    if (at > length) return false;
    offset = static_cast<size_t>(at);
  } else if (IsVDOLiveProgram(data, length)) {
    offset = kProgramPortAt;
  } else {
    return false;
  }
  return stream_bytes::Fits(length, offset, 4);
}

bool CVDOLiveMessage::IsVDOLiveProgram(const uint8_t* data, size_t length) {
  uint32_t type = 0;
  // Compares exactly 8 bytes, the text without its terminator.
  return TypeOf(data, length, type) && type == kTypeProgram &&
         stream_bytes::Fits(length, kProgramNameAt, 8) &&
         std::memcmp(data + kProgramNameAt, kVDOLiveProgram, 8) == 0;
}
