// Fuzzes the WWW proxy's intake of a client's header block: where the block ends, and the scan
// of its request line and header lines.
#include <cstddef>
#include <cstdint>

#include "proxies/www/http_scanner.h"
#include "proxies/www/www_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxHTTPHeaderBlock) return 0;
  const int length = static_cast<int>(size);
  (void)RequestBlockRest(data, length);
  CScannedRequest request;
  ScanRequest(data, length, request);
  return 0;
}
