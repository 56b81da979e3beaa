/*
 * Scans raw HTTP header blocks into strings and header lists. ScanRequest and ScanResponseHeader
 * each run a small state machine over the first line one byte at a time, then pass the bytes after
 * that line's line feed to ScanHeaderLines. FindHeaderBlockEnd and RequestBlockRest decide first
 * how much of the collected bytes is header block; ReadRequestFraming later reads the scanned list
 * to say how the body is delimited. The scans add to their out structure's fields rather than
 * clearing them, so each call needs a fresh one.
 */
#include "proxies/www/http_scanner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/text_helpers.h"

namespace {

std::string_view View(const BYTE* bytes, int length) {
  // A null pointer or a length of zero or less gives an empty view, so Find then reports -1.
  if (bytes == nullptr || length <= 0) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)};
}

// The index of the first occurrence of the pattern, or -1.
int Find(std::string_view text, std::string_view pattern) {
  const size_t at = text.find(pattern);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Whether the byte at i ends a line: a line feed, or a carriage return right before one (which
// is then stepped over).
bool EndsLine(const BYTE* bytes, int length, int& i) {
  // The caller must keep i below length. On a CRLF, i is left on the line feed so the caller's ++i
  // moves past the whole line end.
  if (bytes[i] == '\n') return true;
  if (bytes[i] != '\r' || i + 1 >= length || bytes[i + 1] != '\n') return false;
  ++i;
  return true;
}

}  // namespace

// ---- Header lines ---------------------------------------------------------------------------

namespace {

// Appends the bytes of [from, to) to out, without those for which drop is true.
template <typename Drop>
void AppendKept(std::string& out, const char* from, const char* to, Drop drop) {
  const char* run = from;
  for (const char* p = from; p < to; ++p) {
    // Each run of kept bytes goes in with one append: "a\r\nb" with CR and LF dropped appends "a",
    // then "b".
    if (!drop(*p)) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(to - run));
}

}  // namespace

void ScanHeaderLines(const char* bytes, size_t length, CHTTPHeaderList& headers) {
  std::string name;
  std::string value;
  const char* p = bytes;
  const char* const end = bytes + length;
  while (p < end) {
    // The name runs to the colon; line ends inside it are dropped with the carriage returns.
    const char* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
    // With no colon left, the remaining bytes add no header.
    if (colon == nullptr) return;
    AppendKept(name, p, colon, [](char c) { return c == '\r' || c == '\n'; });
    p = colon + 1;
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
    // A value with no line feed after it is cut off, and the name already collected is dropped
    // with it.
    if (lineEnd == nullptr) return;
    AppendKept(value, p, lineEnd, [](char c) { return c == '\r'; });
    // find_first_not_of gives npos for an all-blank value, and min turns that into size so the
    // whole value is erased; " \tgzip" becomes "gzip".
    value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
    headers.Add(std::move(name), std::move(value));
    name.clear();  // moved from: empty again, as the next header needs them
    value.clear();
    p = lineEnd + 1;
  }
}

// ---- Requests -------------------------------------------------------------------------------

void ScanRequest(const BYTE* bytes, int length, CScannedRequest& out) {
  enum State { kMethod, kScheme, kHost, kPath, kQuery, kVersion, kHeaders };
  State state = kMethod;
  int i = 0;
  for (; i < length && state != kHeaders; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state) {
      case kMethod:
        if (c == ' ') {
          // A CONNECT target is host:port with no scheme or "//", so the scan goes straight to the
          // host.
          if (out.Method == "CONNECT") {
            out.Scheme = "SSL";
            state = kHost;
          } else {
            state = kScheme;
          }
        } else {
          out.Method += c;
        }
        break;
      case kScheme:
        if (c == '/') {
          out.IsNonProxyRequest = TRUE;
          out.Scheme = "http";
          out.Resource += '/';
          state = kPath;
        } else if (c == ':') {
          state = kHost;
          i += 2;  // the "//"
        } else {
          out.Scheme += c;
        }
        break;
      case kHost:
        // A line end right after the host ends the request line with no version; EndsLine has
        // already stepped over a CR.
        if (EndsLine(bytes, length, i)) {
          state = kHeaders;
        } else if (c == '/') {
          out.Resource += '/';
          state = kPath;
        } else if (c == ' ') {
          state = kVersion;
        } else {
          out.HostAndPort += c;
        }
        break;
      case kPath:
        if (EndsLine(bytes, length, i))
          state = kHeaders;
        else if (c == '?')
          state = kQuery;
        else if (c == ' ')
          state = kVersion;
        else
          out.Resource += c;
        break;
      case kQuery: {
        const bool lineEnd = EndsLine(bytes, length, i);
        if (lineEnd || c == ' ') {
          // An empty query still leaves its "?" in Resource, so "/a?" and "/a" stay distinct.
          if (out.QueryString.empty()) out.Resource += '?';
          state = lineEnd ? kHeaders : kVersion;
        } else {
          out.QueryString += c;
        }
        break;
      }
      case kVersion:
        if (c == '\n')
          state = kHeaders;
        else if (c != '\r')
          out.RequestVersion += c;
        break;
      case kHeaders:
        break;
    }
  }
  // Any state other than kHeaders means the request line never ended; i at length means nothing
  // follows it.
  if (state != kHeaders || i >= length) return;
  const char* rest = reinterpret_cast<const char*>(bytes) + i;
  const size_t restLength = static_cast<size_t>(length - i);
  // A bare blank line after the request line does not count as header lines.
  out.HasHeaderLines = std::any_of(rest, rest + restLength,
                                   [](char c) { return c != '\r' && c != '\n'; });
  ScanHeaderLines(rest, restLength, out.Headers);
}

int RequestBlockRest(const BYTE* bytes, int length) {
  const CHeaderEnd blank = FindHeaderBlockEnd(bytes, length);
  // Example: 50 bytes with "\r\n\r\n" at 40 leave 50-40-4 = 6 body bytes.
  if (blank.index >= 0) return length - blank.index - blank.size;
  const std::string_view text = View(bytes, length);
  const int lineEnd = Find(text, "\n");
  // A full request must end with a blank line; a request of one line has no version.
  if (lineEnd < 0 || Find(text, "HTTP/") >= 0) return -1;
  // For "GET /\n" the line feed is at 5, so 6-5-1 = 0 bytes follow.
  return length - lineEnd - 1;
}

CRequestFraming ReadRequestFraming(const CHTTPHeaderList& headers) {
  using Kind = CRequestFraming::Kind;
  CRequestFraming framing;
  std::string digits;  // of the first Content-Length
  int codings = 0;     // Transfer-Encoding headers
  bool chunked = true;  // every one of them is "chunked" alone
  for (const CHTTPHeader& header : headers.Entries()) {
    const std::string& name = header.name;
    // This is checked before any name comparison, so "Content-Length " (a blank before the colon)
    // makes the whole request invalid.
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      framing.kind = Kind::kInvalid;
      return framing;
    }
    const size_t first = header.value.find_first_not_of(" \t");
    const size_t last = header.value.find_last_not_of(" \t");
    const std::string value =
        first == std::string::npos ? std::string() : header.value.substr(first, last - first + 1);
    if (TextEqualsNoCase(name, "Transfer-Encoding")) {
      ++codings;
      // Once any Transfer-Encoding value is not plain "chunked", chunked stays false.
      chunked = chunked && TextEqualsNoCase(value, "chunked");
      continue;
    }
    if (!TextEqualsNoCase(name, "Content-Length")) continue;
    // Up to 18 digits: every length a body can have, and no overflow.
    const bool decimal = !value.empty() && value.size() <= 18 &&
                         std::all_of(value.begin(), value.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
    // Repeated lengths are compared as text, so "10" followed by "010" makes the framing invalid.
    if (!decimal || (framing.kind == Kind::kLength && value != digits)) {
      framing.kind = Kind::kInvalid;
      return framing;
    }
    framing.kind = Kind::kLength;
    digits = value;
  }
  if (codings > 0) {
    // Chunked applied once, and no length beside it.
    framing.kind = framing.kind == Kind::kLength || codings > 1 || !chunked ? Kind::kInvalid
                                                                            : Kind::kChunked;
    return framing;
  }
  // At most 18 checked digits stay below 10^18, so stoull fits the value in uint64_t.
  if (framing.kind == Kind::kLength) framing.Length = std::stoull(digits);
  return framing;
}

bool IsHostText(const std::string& host) {
  // These are plain ASCII range tests: "a.b-c_1" passes, while "a:80" and "[::1]" do not.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

// ---- Responses ------------------------------------------------------------------------------

void ScanResponseHeader(const BYTE* bytes, int length, CScannedResponse& out) {
  enum State { kVersion, kCode, kReason, kHeaders };
  State state = kVersion;
  int i = 0;
  for (; i < length && state != kHeaders; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state) {
      case kVersion:
        // Everything up to the first space goes into Version, line ends included.
        if (c == ' ')
          state = kCode;
        else
          out.Version += c;
        break;
      case kCode:
        if (c == '\n')
          state = kHeaders;
        else if (c == ' ')
          state = kReason;
        else if (c != '\r')
          out.Code += c;
        break;
      case kReason:
        if (c == '\n')
          state = kHeaders;
        else if (c != '\r')
          out.Reason += c;
        break;
      case kHeaders:
        break;
    }
  }
  if (state != kHeaders || i >= length) return;
  ScanHeaderLines(reinterpret_cast<const char*>(bytes) + i, static_cast<size_t>(length - i),
                  out.Headers);
}

CHeaderEnd FindHeaderBlockEnd(const BYTE* bytes, int length) {
  const std::string_view text = View(bytes, length);
  CHeaderEnd best;
  // All three patterns are searched and the earliest wins: in "A\r\n\r\nB" the "\r\n\r\n" at 1
  // beats "\n\r\n" at 2, giving size 4.
  for (const std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n"),
                                     std::string_view("\n\r\n")}) {
    const int index = Find(text, end);
    if (index >= 0 && (best.index < 0 || index < best.index)) {
      best.index = index;
      best.size = static_cast<int>(end.size());
    }
  }
  return best;
}
