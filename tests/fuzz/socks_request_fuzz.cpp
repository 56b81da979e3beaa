// Fuzzes the SOCKS proxy's reading of what a client sends: the first byte chooses the message
// (version 4 request, version 5 greeting, RFC 1929 login, version 5 request, datagram header),
// the rest is read as it would arrive, in two pieces split at the second byte's offset, the way
// the session puts a request together.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxies/socks/socks4_request.h"
#include "proxies/socks/socks5_greeting.h"
#include "proxies/socks/socks5_login.h"
#include "proxies/socks/socks5_request.h"
#include "proxies/socks/socks_datagram_header.h"

namespace {

template <class Message>
void ReadInPieces(const BYTE* data, size_t size, size_t split) {
  std::vector<BYTE> pending(data, data + (split < size ? split : size));
  for (int piece = 0; piece < 2; ++piece) {
    Message message;
    size_t used = 0;
    const SOCKSParse outcome = message.Parse(pending.data(), pending.size(), used);
    if (outcome == SOCKSParse::kComplete) {
      if (used == 0 || used > pending.size()) __builtin_trap();
      (void)message.Write();
      return;
    }
    if (outcome != SOCKSParse::kNeedMore) return;
    pending.assign(data, data + size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const BYTE* body = data + 2;
  const size_t length = size - 2;
  switch (data[0] % 5) {
    case 0: ReadInPieces<CSOCKS4Request>(body, length, data[1]); break;
    case 1: ReadInPieces<CSOCKS5Greeting>(body, length, data[1]); break;
    case 2: ReadInPieces<CSOCKS5Login>(body, length, data[1]); break;
    case 3: ReadInPieces<CSOCKS5Request>(body, length, data[1]); break;
    default: {
      CSOCKSDatagramHeader header;
      size_t headerLength = 0;
      if (header.Parse(body, length, headerLength) == SOCKSParse::kComplete &&
          headerLength > length)
        __builtin_trap();
      break;
    }
  }
  return 0;
}
