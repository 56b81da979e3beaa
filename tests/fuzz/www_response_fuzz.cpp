// Fuzzes the WWW proxy's reading of a server's response header: where it ends and its scan.
#include <cstddef>
#include <cstdint>

#include "proxies/www/http_scanner.h"
#include "proxies/www/www_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxHTTPHeaderBlock) return 0;
  const int length = static_cast<int>(size);
  (void)FindHeaderBlockEnd(data, length);
  CScannedResponse response;
  ScanResponseHeader(data, length, response);
  return 0;
}
