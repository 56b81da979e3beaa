// Fuzzes the RealAudio proxy's reading of what client and server send: a run of proxy-protocol
// commands taken one after another by their lengths, and the same bytes as a client message
// and as a server record with their ports rewritten. Each piece is copied into a buffer exactly
// its size, so that any read or write beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxies/streaming/realaudio_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  for (size_t at = 0; at < size;) {
    CRealAudioWire::CommandHeader command;
    if (!CRealAudioWire::ReadCommandHeader(message.data() + at, size - at, command)) break;
    at += CRealAudioWire::kCommandHeaderSize + command.PayloadSize;
  }
  CRealAudioWire::MessageHeader header;
  (void)CRealAudioWire::ReadMessageHeader(message.data(), message.size(), header);
  uint32_t port = 0;
  if (CRealAudioWire::ReadMessagePort(message.data(), message.size(), port))
    CRealAudioWire::WriteMessagePort(message.data(), message.size(), port ^ 0xFFFF);
  if (CRealAudioWire::IsRobustAcceptance(message.data(), message.size()) &&
      CRealAudioWire::ReadRecordPort(message.data(), message.size(), port))
    CRealAudioWire::WriteRecordPort(message.data(), message.size(), port + 1);
  return 0;
}
