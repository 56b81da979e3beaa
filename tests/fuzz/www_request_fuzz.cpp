// Fuzzes the WWW proxy's intake of a client's request: where the header block ends, the scan of
// its request line and header lines, the framing of its body, the test of its host, the reading
// of a chunked body from the bytes after the block, and the path that the rules compare. The
// pieces must hold together: no header holds a line end, a framing that is not a length carries
// none, a chunked body never takes more bytes than it is given nor holds more data than its
// limit, and a compared path has no dot segment and no empty one left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxies/www/chunked_body.h"
#include "proxies/www/http_scanner.h"
#include "proxies/www/request_path.h"
#include "proxies/www/www_session.h"

namespace {

constexpr uint64_t kFuzzBodyLimit = 4096;

void CheckChunkedBody(const uint8_t* data, size_t size) {
  CChunkedBodyReader reader(kFuzzBodyLimit);
  std::string body;
  size_t used = 0;
  // In two pieces, so that a body cut anywhere is read on.
  const size_t half = size / 2;
  CChunkedBodyReader::Result result =
      reader.Read(reinterpret_cast<const char*>(data), half, body, used);
  if (used > half) std::abort();
  if (result == CChunkedBodyReader::kMore) {
    result = reader.Read(reinterpret_cast<const char*>(data) + half, size - half, body, used);
    if (used > size - half) std::abort();
  }
  if (body.size() > kFuzzBodyLimit || body.size() != reader.BodySize()) std::abort();
}

void CheckComparedPath(const std::string& path) {
  const std::string normalised = NormalisedRequestPath(path);
  if (normalised.find("//") != std::string::npos) std::abort();
  const std::string_view text(normalised);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    if (segment == "." || segment == "..") std::abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxHTTPHeaderBlock) return 0;
  const int length = static_cast<int>(size);
  const int rest = RequestBlockRest(data, length);
  if (rest < -1 || rest > length) std::abort();
  CScannedRequest request;
  ScanRequest(data, rest >= 0 ? length - rest : length, request);
  for (const CHTTPHeader& header : request.Headers.Entries())
    if (header.name.find('\n') != std::string::npos ||
        header.value.find('\n') != std::string::npos)
      std::abort();
  const CRequestFraming framing = ReadRequestFraming(request.Headers);
  if (framing.kind != CRequestFraming::Kind::kLength && framing.Length != 0) std::abort();
  if (IsHostText(request.HostAndPort) && HasControlBytes(request.HostAndPort)) std::abort();
  // The bytes after the block as a chunked body (whatever the headers say, so that every input
  // reaches the reader).
  if (rest > 0) CheckChunkedBody(data + (length - rest), static_cast<size_t>(rest));
  CheckComparedPath(request.Resource);
  return 0;
}
