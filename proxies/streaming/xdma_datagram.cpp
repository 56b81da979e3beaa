/*
 * Reads the server target and file name from a client's first XDMA datagram, and marks each later
 * datagram as relayed, with the proxy's port written into it in place.
 */
#include "proxies/streaming/xdma_datagram.h"

#include <cstring>

#include "proxies/streaming/stream_bytes.h"

bool CXDMADatagram::ParseFirst(const uint8_t* data, size_t length, CXDMADatagram& out) {
  // Reset first, so a datagram that is too short leaves every field at its default.
  out = CXDMADatagram();
  if (length < kTargetEnd) return false;
  out.Kind = data[0];
  stream_bytes::Read32(data, length, kServerAt, out.ServerAddress);
  stream_bytes::Read16(data, length, kPortAt, out.PortField);
  out.ServerPort = DecodeServerPort(out.PortField);
  // A datagram of exactly 52 bytes holds no name, and a name without a NUL runs to the datagram's
  // end.
  if (out.Kind == kKindFile && length > kFileNameAt) {
    const uint8_t* name = data + kFileNameAt;
    const size_t room = length - kFileNameAt;
    const void* end = std::memchr(name, 0, room);
    const size_t count = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - name)
                                        : room;
    out.FileName = stream_bytes::VisibleText(name, count);
  }
  return true;
}

uint32_t CXDMADatagram::DecodeServerPort(uint32_t field) {
  // Only the low 16 bits count, so the result is at most 65535; a field of 4 decodes to 0, which
  // names no server.
  field &= 0xFFFF;
  // The decimal text without a last digit "4" is the port: drop that digit when it is one.
  return field % 10 == 4 ? field / 10 : field;
}

uint8_t CXDMADatagram::KindOf(const uint8_t* data, size_t length) {
  return length > 0 ? data[0] : 0;
}

void CXDMADatagram::RewriteClient(uint8_t* data, size_t length, uint16_t proxyPort) {
  if (length > kFlagsAt) data[kFlagsAt] |= 0x01;
  stream_bytes::Write16(data, length, kPortAt, proxyPort);
}
