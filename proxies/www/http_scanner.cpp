#include "proxies/www/http_scanner.h"

#include <algorithm>
#include <string_view>

namespace {

std::string_view View(const BYTE* bytes, int length) {
  if (bytes == nullptr || length <= 0) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)};
}

// The index of the first occurrence of the pattern, or -1.
int Find(std::string_view text, std::string_view pattern) {
  const size_t at = text.find(pattern);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// ---- Header lines ---------------------------------------------------------------------------

void CHeaderLineScanner::Feed(char c, CHTTPHeaderList& headers) {
  if (c == '\r') return;
  if (!m_InValue) {
    if (c == ':')
      m_InValue = true;
    else if (c != '\n')
      m_Name += c;
    return;
  }
  if (c != '\n') {
    m_Value += c;
    return;
  }
  const size_t start = m_Value.find_first_not_of(" \t");
  headers.Add(m_Name, start == std::string::npos ? std::string() : m_Value.substr(start));
  m_Name.clear();
  m_Value.clear();
  m_InValue = false;
}

// ---- Requests -------------------------------------------------------------------------------

void ScanRequest(const BYTE* bytes, int length, CScannedRequest& out) {
  enum State { kMethod, kScheme, kHost, kPath, kQuery, kVersion, kHeaders };
  State state = kMethod;
  CHeaderLineScanner headers;
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state) {
      case kMethod:
        if (c == ' ') {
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
        if (c == '/') {
          out.Resource += '/';
          state = kPath;
        } else if (c == ' ') {
          state = kVersion;
        } else {
          out.HostAndPort += c;
        }
        break;
      case kPath:
        if (c == '?')
          state = kQuery;
        else if (c == ' ')
          state = kVersion;
        else
          out.Resource += c;
        break;
      case kQuery:
        if (c == ' ') {
          if (out.QueryString.empty()) out.Resource += '?';
          state = kVersion;
        } else {
          out.QueryString += c;
        }
        break;
      case kVersion:
        if (c == '\n')
          state = kHeaders;
        else if (c != '\r')
          out.RequestVersion += c;
        break;
      case kHeaders:
        headers.Feed(c, out.Headers);
        break;
    }
  }
}

int RequestBlockRest(const BYTE* bytes, int length) {
  const std::string_view text = View(bytes, length);
  const int blank = Find(text, "\r\n\r\n");
  if (blank >= 0) return length - blank - 4;
  const int lineEnd = Find(text, "\r\n");
  // A full request must end with a blank line; a request of one line has no version.
  if (lineEnd < 0 || Find(text, "HTTP/") >= 0) return -1;
  return length - lineEnd - 2;
}

bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// ---- Responses ------------------------------------------------------------------------------

void ScanResponseHeader(const BYTE* bytes, int length, CScannedResponse& out) {
  enum State { kVersion, kCode, kReason, kHeaders };
  State state = kVersion;
  CHeaderLineScanner headers;
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state) {
      case kVersion:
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
        headers.Feed(c, out.Headers);
        break;
    }
  }
}

CHeaderEnd FindResponseHeaderEnd(const BYTE* bytes, int length) {
  const std::string_view text = View(bytes, length);
  CHeaderEnd best;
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
