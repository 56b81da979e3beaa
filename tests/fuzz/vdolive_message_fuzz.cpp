// Fuzzes the VDOLive proxy's reading of a client's control message: its announced size, the
// proxy request, and the place of the client's UDP port, which is then rewritten. The input is
// copied into a buffer exactly its size, so that any read or write beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxies/streaming/stream_bytes.h"
#include "proxies/streaming/vdolive_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  uint64_t announced = 0;
  (void)CVDOLiveMessage::AnnouncedSize(message.data(), message.size(), announced);
  CVDOLiveMessage::ProxyRequest request;
  (void)CVDOLiveMessage::ParseProxyRequest(message.data(), message.size(), request);
  size_t offset = 0;
  if (CVDOLiveMessage::UDPPortOffset(message.data(), message.size(), offset))
    stream_bytes::Write32(message.data(), message.size(), offset, 7000);
  (void)CVDOLiveMessage::IsVDOLiveProgram(message.data(), message.size());
  return 0;
}
