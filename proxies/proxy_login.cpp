/*
 * Parses and formats the USER-line login forms shared by the FTP and POP3 proxies, along with
 * small text checks used on control lines. ParseProxyLogin drops the command word, splits the rest
 * at the last delimiter and reads an optional port after the host.
 */
#include "proxies/proxy_login.h"

#include <cctype>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A decimal port from 1 to 65535, digits only.
bool ReadPort(const std::string& text, UINT& port) {
  // The length cap keeps the value within five digits, so it cannot overflow. For example, "00080"
  // gives 80, while "65536" and "0" are refused.
  if (text.empty() || text.size() > 5) return false;
  UINT value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<UINT>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

bool HasControlBytes(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string CommandWord(const std::string& line) {
  std::string word;
  for (char c : line) {
    if (IsBlank(c)) break;
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word;
}

bool ParseProxyLogin(const std::string& line, char delimiter, UINT defaultPort, CProxyLogin& out) {
  out = CProxyLogin();
  std::string text = line;
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  const size_t space = text.find(' ');
  // For example, "USER bob#h:995" leaves "bob#h:995". Without a space, "USERbob" leaves "bob".
  if (space != std::string::npos)
    text.erase(0, space + 1);
  else
    text.erase(0, text.size() < 4 ? text.size() : 4);
  if (HasControlBytes(text)) return false;
  out.Port = defaultPort;
  // The last delimiter splits the text, so "a#b#h" gives the user "a#b" and the host "h".
  const size_t at = text.rfind(delimiter);
  if (at == std::string::npos) {
    out.User = text;
    return true;
  }
  out.HasServer = true;
  out.User = text.substr(0, at);
  std::string server = text.substr(at + 1);
  // The first colon after the delimiter starts the port, so a host cannot hold a colon.
  const size_t colon = server.find(':');
  if (colon != std::string::npos) {
    out.HasPort = true;
    if (!ReadPort(server.substr(colon + 1), out.Port)) return false;
    server.erase(colon);
  }
  // An empty host, for example in "bob#:110", is refused, as is a host containing a space.
  if (server.empty() || server.find(' ') != std::string::npos) return false;
  out.Host = server;
  return true;
}

std::string LoginDescription(const char* kind, const std::string& user, const std::string& host,
                             UINT port, bool showPort) {
  std::string text = std::string(kind) + ": " + user + " at " + host;
  if (showPort) text += ":" + std::to_string(port);
  return text;
}

std::string WithoutLineEnd(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
