// Fuzzes the POP3 proxy's reading of a client's text before the server connection: the lines
// and the USER login form with the delimiter taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxies/line_reader.h"
#include "proxies/proxy_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  CLineReader reader(1024);
  reader.Append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string line;
  for (CLineReader::Result r; (r = reader.Next(line)) != CLineReader::kNone;) {
    if (r != CLineReader::kLine) continue;
    CProxyLogin login;
    (void)ParseProxyLogin(line, delimiter, 110, login);
    (void)WithoutLineEnd(line);
  }
  return 0;
}
