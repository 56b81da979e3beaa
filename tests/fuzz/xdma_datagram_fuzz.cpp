// Fuzzes the XDMA proxy's reading and rewriting of a client datagram. The input is copied into
// a buffer exactly its size, so that any read or write beyond the datagram is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxies/streaming/xdma_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);
  CXDMADatagram parsed;
  (void)CXDMADatagram::ParseFirst(datagram.data(), datagram.size(), parsed);
  (void)CXDMADatagram::KindOf(datagram.data(), datagram.size());
  CXDMADatagram::RewriteClient(datagram.data(), datagram.size(), 8000);
  return 0;
}
