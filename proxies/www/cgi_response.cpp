/*
 * Turns the start of a CGI program's output into an HTTP response head. The caller calls
 * ReadCGIResponseHead again with the whole buffered output each time more arrives, and gets kMore
 * until it can decide. The reader takes header lines up to the blank line and rejects any line
 * that is not "token: value". It then puts an HTTP/1.0 status line, taken from Status or Location,
 * in front of the remaining headers.
 */
#include "proxies/www/cgi_response.h"

#include <cctype>
#include <cstring>

#include "proxies/proxy_login.h"
#include "proxies/www/cgi_environment.h"
#include "proxies/www/http_header.h"

namespace {

constexpr char kResponseTag[] = "HTTP/1.";

bool BeginsWithTag(const char* data, size_t length) {
  const size_t tagLength = sizeof kResponseTag - 1;
  // Compares only as many bytes as have arrived. "HTTP", 4 bytes long, already counts as a match,
  // and the caller is told to wait for more.
  return std::memcmp(data, kResponseTag, length < tagLength ? length : tagLength) == 0;
}

// The status text of a "Status" value: three digits and a reason ("404 Not Found").
bool IsStatusText(const std::string& value) {
  return value.size() >= 3 && std::isdigit(static_cast<unsigned char>(value[0])) &&
         std::isdigit(static_cast<unsigned char>(value[1])) &&
         std::isdigit(static_cast<unsigned char>(value[2])) &&
         (value.size() == 3 || value[3] == ' ') && !HasControlBytes(value);
}

}  // namespace

CCGIResponseHead ReadCGIResponseHead(const char* data, size_t length) {
  CCGIResponseHead result;
  if (length == 0) return result;
  if (BeginsWithTag(data, length)) {
    // A whole response of its own, or perhaps one: the caller reads it as a server's.
    result.kind = length < sizeof kResponseTag - 1 ? CCGIResponseHead::Kind::kMore
                                                   : CCGIResponseHead::Kind::kUnchanged;
    return result;
  }
  CHTTPHeaderList headers;
  size_t start = 0;
  for (;;) {
    const char* lineFeed = static_cast<const char*>(std::memchr(data + start, '\n', length - start));
    if (lineFeed == nullptr) return result;  // more to come (the caller bounds the wait)
    const size_t end = static_cast<size_t>(lineFeed - data);
    size_t lineEnd = end;
    // A bare LF also ends a line. A CR just before the LF is dropped, so "A: b\r\n" gives the line
    // "A: b".
    if (lineEnd > start && data[lineEnd - 1] == '\r') --lineEnd;
    const std::string line(data + start, lineEnd - start);
    start = end + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
    if (colon == std::string::npos || !IsHTTPToken(line.substr(0, colon)) ||
        HasControlBytes(value)) {
      result.kind = CCGIResponseHead::Kind::kUnchanged;
      return result;
    }
    headers.Add(line.substr(0, colon), value);
  }
  // A blank line as the very first line leaves no headers, which is not the document form.
  if (headers.IsEmpty()) {
    result.kind = CCGIResponseHead::Kind::kUnchanged;
    return result;
  }
  std::string status = "200 OK";
  if (headers.Has("Status")) {
    status = headers.Get("Status");
    if (!IsStatusText(status)) {
      result.kind = CCGIResponseHead::Kind::kUnchanged;
      return result;
    }
    while (headers.Remove("Status")) {
    }
  } else if (headers.Has("Location")) {
    status = "302 Found";
  }
  result.kind = CCGIResponseHead::Kind::kDocument;
  result.head = "HTTP/1.0 " + status + "\r\n" + headers.Format() + "\r\n";
  // Just past the blank line. For "Location: /x\r\n\r\nbody" this is 16, where "body" begins.
  result.bodyStart = start;
  return result;
}
