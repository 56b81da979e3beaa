// Fuzzes the WWW proxy's intake of a client's header block: where the block ends, the scan of
// its request line and header lines, the framing of its body and the test of its host. The
// pieces must hold together: no header holds a line end, and a framing that is not a length
// carries none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/www/http_scanner.h"
#include "proxies/www/www_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxHTTPHeaderBlock) return 0;
  const int length = static_cast<int>(size);
  const int rest = RequestBlockRest(data, length);
  if (rest < -1 || rest > length) std::abort();
  CScannedRequest request;
  ScanRequest(data, rest >= 0 ? length - rest : length, request);
  for (const CHTTPHeader& header : request.Headers.Entries())
    if (header.m_Name.find('\n') != std::string::npos ||
        header.m_Value.find('\n') != std::string::npos)
      std::abort();
  const CRequestFraming framing = ReadRequestFraming(request.Headers);
  if (framing.kind != CRequestFraming::Kind::kLength && framing.Length != 0) std::abort();
  if (IsHostText(request.HostAndPort) && HasControlBytes(request.HostAndPort)) std::abort();
  return 0;
}
