// The WWW proxy's readers of HTTP header blocks, on plain bytes with no session or socket behind
// them: where a collected request or response header ends, the one-pass scans of a request's
// line and header lines and of a response's status line and header lines (with the scan of header
// lines that both share), the framing of a request's body as its header lines give it, and
// the tests for bytes that must never reach a request line, a header or a log line and for a
// text that can name a host. Each takes any bytes at all: the scans never fail, they only
// collect. A line ends at a line feed, with or without a carriage return before it.
//
//   const int rest = RequestBlockRest(bytes, length);  // -1: the block has not ended yet
//   if (rest >= 0) {
//     CScannedRequest request;
//     ScanRequest(bytes, length - rest, request);      // the last `rest` bytes are body
//   }
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_types.h"
#include "proxies/proxy_login.h"  // HasControlBytes
#include "proxies/www/http_header.h"

// The header lines of a request or response, the bytes after its first line: a name up to ":",
// then a value up to the line feed, whose leading blanks are dropped (trailing ones stay);
// carriage returns are ignored. A line without a colon stays in the name and starts the next
// header's name; a blank line adds nothing; a line cut off by the end of the bytes adds nothing.
void ScanHeaderLines(const char* bytes, size_t length, CHTTPHeaderList& headers);

// What one pass over a request's header block gives: the request line's pieces and the
// header lines, before any of them is interpreted.
struct CScannedRequest {
  std::string Method;
  std::string Scheme;
  std::string HostAndPort;  // as the request line gives it (may hold user information)
  std::string Resource;     // from the first "/" up to "?" (with "?" kept for an empty query)
  std::string QueryString;
  std::string RequestVersion;
  BOOL IsNonProxyRequest = FALSE;  // the target began with "/"
  CHTTPHeaderList Headers;
  bool HasHeaderLines = false;  // something other than line ends follows the request line
};
// Scans the header block byte by byte: method, then the target (a scheme and "//" and a host,
// "/" alone for a request to the engine itself, or the host of a CONNECT), path, query and
// version, then the header lines. The line end after the target ends the request line too (a
// simple request, which has no version).
void ScanRequest(const BYTE* bytes, int length, CScannedRequest& out);

// How a request's body is delimited, as its header lines say.
struct CRequestFraming {
  enum class Kind {
    kNoBody,   // neither Content-Length nor Transfer-Encoding
    kLength,   // Content-Length: Length bytes
    kChunked,  // Transfer-Encoding chunked alone: the body ends with its last chunk
    kInvalid,  // both, Content-Length values that differ, or one that is not a decimal number,
               // any other Transfer-Encoding, or a header with a blank before its colon
  };
  Kind kind = Kind::kNoBody;
  uint64_t Length = 0;
};
// Every Content-Length header must hold the same decimal number (blanks around it allowed);
// one Transfer-Encoding header may stand instead, holding "chunked" alone (no other coding
// says where its body ends). A header whose name ends in a blank (a blank between the name and
// its colon) is refused whatever the name: a server could read it as a framing header that this
// reading does not see.
CRequestFraming ReadRequestFraming(const CHTTPHeaderList& headers);

// What one pass over a response header gives.
struct CScannedResponse {
  std::string Version;
  std::string Code;  // the status code's text
  std::string Reason;
  CHTTPHeaderList Headers;
};
void ScanResponseHeader(const BYTE* bytes, int length, CScannedResponse& out);

// Where a collected header block ends: the index of its blank line and the blank line's size,
// or -1.
struct CHeaderEnd {
  int index = -1;
  int size = 0;
};
// The first of "\r\n\r\n", "\n\n" and "\n\r\n" in a request or response header.
CHeaderEnd FindHeaderBlockEnd(const BYTE* bytes, int length);

// How many bytes of a collected request follow its header block (the body that came with it),
// or -1 while the block is not complete: it ends at a blank line, or, for a simple request of one
// line without "HTTP/", at that line's end.
int RequestBlockRest(const BYTE* bytes, int length);


// Whether a URL's host text can name a host: not empty, and letters, digits, "-", "." and "_"
// only (a name or a dotted address).
bool IsHostText(const std::string& host);
