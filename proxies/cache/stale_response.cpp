/*
 * Decides from the Cache-Control, Expires and Date header values whether a response arrives
 * already stale. DeltaSeconds pulls one numeric directive out of Cache-Control. ArrivesStale tries
 * s-maxage, then max-age, and then the Expires date.
 */
#include "proxies/cache/stale_response.h"

#include <cctype>
#include <optional>

#include "proxies/cache/http_date.h"

namespace {

std::string Trimmed(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

// The seconds of the directive `name` ("max-age", "s-maxage") in the header's list, digits
// only (quoted or not); none when it is absent or not a number.
std::optional<uint64_t> DeltaSeconds(const std::string& cacheControl, const std::string& name) {
  size_t start = 0;
  // The bound is <= so that the segment after the last comma is still looked at, and so is an
  // empty header; start then passes the end and the loop stops.
  while (start <= cacheControl.size()) {
    size_t end = cacheControl.find(',', start);
    if (end == std::string::npos) end = cacheControl.size();
    const std::string directive = Trimmed(cacheControl.substr(start, end - start));
    start = end + 1;
    const size_t equals = directive.find('=');
    // A directive without a value, such as no-cache, cannot be the one sought.
    if (equals == std::string::npos) continue;
    std::string key = Trimmed(directive.substr(0, equals));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::string value = Trimmed(directive.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // At most 19 digits, so the sum cannot overflow 64 bits. The first directive of that name
    // decides, even when its value is not a number.
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t seconds = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    }
    return seconds;
  }
  return std::nullopt;
}

}  // namespace

bool ArrivesStale(const std::string& cacheControl, const std::string& expires,
                  const std::string& date, int64_t now) {
  for (const char* name : {"s-maxage", "max-age"}) {
    const std::optional<uint64_t> seconds = DeltaSeconds(cacheControl, name);
    // A positive value means fresh, and then Expires is not consulted at all.
    if (seconds.has_value()) return *seconds == 0;
  }
  if (expires.empty()) return false;
  int64_t expiresAt = 0;
  if (!ParseHTTPDate(expires, expiresAt)) return true;  // "0" and the like: already expired
  int64_t reference = now;
  int64_t sent = 0;
  if (!date.empty() && ParseHTTPDate(date, sent)) reference = sent;
  return expiresAt <= reference;
}
