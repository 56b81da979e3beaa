// Fuzzes the reading of a CGI program's output head: a head made from the document form is one
// status line and header lines without stray line ends, ends with one blank line, and its body
// starts within the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/www/cgi_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const CCGIResponseHead head = ReadCGIResponseHead(reinterpret_cast<const char*>(data), size);
  if (head.kind != CCGIResponseHead::Kind::kDocument) return 0;
  if (head.bodyStart > size || head.head.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  const size_t end = head.head.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != head.head.size()) std::abort();
  for (size_t i = 0; i < end; ++i) {
    const char c = head.head[i];
    if ((c == '\r' && head.head[i + 1] != '\n') || (c == '\n' && head.head[i - 1] != '\r'))
      std::abort();
  }
  return 0;
}
