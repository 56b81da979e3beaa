/*
 * Splits a typed destination line into a trimmed host and a port.
 */
#include "proxies/telnet/telnet_destination.h"

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The decimal value of the leading digits (blanks before them skipped), as a port; 0 when it
// is none.
UINT ReadPort(const std::string& text) {
  size_t pos = text.find_first_not_of(" \t");
  UINT value = 0;
  size_t digits = 0;
  while (pos != std::string::npos && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<UINT>(text[pos] - '0');
    // Reading stops above 65535: "70000" gives 0, while "8080x" gives 8080 because reading ends at
    // the first non-digit.
    if (value > 65535) return 0;
    ++pos;
    ++digits;
  }
  return digits == 0 ? 0 : value;
}

}  // namespace

CTelnetDestination ParseTelnetDestination(const std::string& line) {
  CTelnetDestination destination;
  const std::string text = Trimmed(line);
  size_t split = text.rfind(':');
  // A space splits only when there is no colon at all: "a b:23" gives host "a b" and port 23.
  if (split == std::string::npos) split = text.rfind(' ');
  if (split == std::string::npos) {
    // With no separator the default port 23 stays.
    destination.Host = text;
    return destination;
  }
  destination.Host = Trimmed(text.substr(0, split));
  // An empty port text, as in "host:", gives port 0.
  destination.Port = ReadPort(text.substr(split + 1));
  return destination;
}
