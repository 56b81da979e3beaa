// Fuzzes the discovery service's reading of a datagram: the binary messages it holds one after
// another, each request's fields, and an answer written back into the message.
#include <cstddef>
#include <cstdint>

#include "netsvc/znp/znp_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  CBinaryMessage message;
  size_t at = 0;
  while (at < size) {
    size_t taken = 0;
    BOOL complete = FALSE;
    try {
      complete = message.AddReceivedData(data + at, size - at, &taken);
    } catch (const CBinaryMessageException&) {
      break;
    }
    if (taken == 0 || !complete) break;
    at += taken;
    CZNPRequest request;
    if (message.IsRequest() && request.Read(message))
      request.WriteAnswer(message, 0x7F000001, 53, 1, "ENGINE", "DNS Service");
    message.Reset();
  }
  return 0;
}
