/*
 * Splits "HOST[:PORT]" text into a host and a port, and gives a reason when the text is refused.
 * ParseEngineAddress applies it with the engine's default port and the word "engine" in its
 * messages.
 */
#include "console/console_address.h"

bool ParseHostAndPort(const std::string& text, UINT defaultPort, const std::string& what,
                      std::string& host, UINT& port, std::string& why) {
  // The last colon separates the port. With no colon, substr(0, npos) keeps the whole text as the
  // host. Text such as "[::1]:80" keeps "[::1]" as the host, which the next check refuses.
  const size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = defaultPort;
  if (host.empty()) {
    why = "no " + what + " host in \"" + text + "\"";
    return false;
  }
  if (host.find_first_of(":[]") != std::string::npos) {
    why = "\"" + text + "\" is an IPv6 address: give the " + what +
          "'s IPv4 address or name (HOST[:PORT])";
    return false;
  }
  // With no colon the port stays defaultPort, e.g. "proxyhost" gives host "proxyhost" and port 808
  // for the engine.
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  unsigned long number = 0;
  // At most five digits keeps number far below overflow. Leading zeros are taken, so "h:080" gives
  // port 80. "h:" has no digits and is refused; "h:99999" passes this step and fails the range
  // test below.
  bool good = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    if (c < '0' || c > '9') good = false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!good || number == 0 || number > 65535) {
    why = "bad " + what + " port \"" + digits + "\": a number 1 to 65535";
    return false;
  }
  port = static_cast<UINT>(number);
  return true;
}

bool ParseEngineAddress(const std::string& text, std::string& host, UINT& port, std::string& why) {
  return ParseHostAndPort(text, kDefaultConsolePort, "engine", host, port, why);
}
