// Fuzzes the WWW proxy's reading of a server's response header: where it ends and its scan.
#include <cstddef>
#include <cstdint>

#include "proxies/www/byte_buffer.h"
#include "proxies/www/www_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxHTTPHeaderBlock) return 0;
  CByteBuffer buffer;
  buffer.Append(data, static_cast<int>(size));
  (void)FindResponseHeaderEnd(buffer);
  CScannedResponse response;
  ScanResponseHeader(data, static_cast<int>(size), response);
  return 0;
}
