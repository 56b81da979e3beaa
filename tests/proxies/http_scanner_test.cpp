// The readers of HTTP header blocks on plain buffers: where a request's or a response's header
// block ends, the one-pass scans of a request line, a status line and header lines, and the
// test for control bytes.
#include <gtest/gtest.h>

#include <string>

#include "proxies/www/http_scanner.h"

namespace {

const BYTE* Bytes(const std::string& text) { return reinterpret_cast<const BYTE*>(text.data()); }
int Length(const std::string& text) { return static_cast<int>(text.size()); }

CScannedRequest ScanRequestText(const std::string& text) {
  CScannedRequest scan;
  ScanRequest(Bytes(text), Length(text), scan);
  return scan;
}

std::string HeaderNames(const CHTTPHeaderList& headers) {
  std::string names;
  for (const CHTTPHeader& h : headers.Entries()) names += h.m_Name + ";";
  return names;
}

TEST(HTTPScannerTest, RequestLinesScanIntoTheirPieces) {
  struct {
    std::string request;
    const char* method;
    const char* scheme;
    const char* hostAndPort;
    const char* resource;
    const char* query;
    const char* version;
    BOOL nonProxy;
  } cases[] = {
      {"GET http://h/a/b?x=1 HTTP/1.0\r\n\r\n", "GET", "http", "h", "/a/b", "x=1", "HTTP/1.0",
       FALSE},
      {"GET http://h:8080 HTTP/1.1\r\n\r\n", "GET", "http", "h:8080", "", "", "HTTP/1.1", FALSE},
      // An empty query keeps its "?" in the path.
      {"GET http://h/a? HTTP/1.0\r\n\r\n", "GET", "http", "h", "/a?", "", "HTTP/1.0", FALSE},
      {"CONNECT h:443 HTTP/1.0\r\n\r\n", "CONNECT", "SSL", "h:443", "", "", "HTTP/1.0", FALSE},
      // In lower case the method is not CONNECT: its target reads as a scheme.
      {"connect h:443 HTTP/1.0\r\n\r\n", "connect", "h", "3", "", "", "HTTP/1.0", FALSE},
      {"GET /x?q HTTP/1.0\r\n\r\n", "GET", "http", "", "/x", "q", "HTTP/1.0", TRUE},
      {"GET ftp://u:p@h/f HTTP/1.0\r\n\r\n", "GET", "ftp", "u:p@h", "/f", "", "HTTP/1.0", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const CScannedRequest scan = ScanRequestText(c.request);
    EXPECT_EQ(c.method, scan.Method);
    EXPECT_EQ(c.scheme, scan.Scheme);
    EXPECT_EQ(c.hostAndPort, scan.HostAndPort);
    EXPECT_EQ(c.resource, scan.Resource);
    EXPECT_EQ(c.query, scan.QueryString);
    EXPECT_EQ(c.version, scan.RequestVersion);
    EXPECT_EQ(c.nonProxy, scan.IsNonProxyRequest);
    EXPECT_TRUE(scan.Headers.IsEmpty());
  }
}

TEST(HTTPScannerTest, HeaderLinesLoseLeadingBlanksOnlyAndALineWithoutAColonStartsTheNextName) {
  const CScannedRequest scan = ScanRequestText(
      "GET / HTTP/1.0\r\nX-Pad:   v  \r\nEmpty:\r\nno colon\r\nAfter: x\r\n\r\n");
  EXPECT_EQ("X-Pad;Empty;no colonAfter;", HeaderNames(scan.Headers));
  EXPECT_EQ("v  ", scan.Headers.Get("x-pad"));
  EXPECT_EQ("", scan.Headers.Get("empty"));
  EXPECT_EQ("x", scan.Headers.Get("no colonafter"));
}

TEST(HTTPScannerTest, ARequestBlockEndsAtABlankLineOrAtTheLineOfASimpleRequest) {
  struct {
    std::string text;
    int rest;  // -1: not complete
  } cases[] = {
      {"GET http://h/ HTTP/1.0\r\nHost: a\r\n", -1},  // waits for the blank line
      {"GET http://h/ HTTP/1.0\r\n\r\nbody", 4},
      {"GET /\r\n", 0},  // a simple request of one line
      {"GET /", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rest, RequestBlockRest(Bytes(c.text), Length(c.text)));
  }
}

TEST(HTTPScannerTest, AResponseHeaderEndsAtTheFirstBlankLineOfAnyKind) {
  struct {
    std::string text;
    int index;
    int size;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody", 21, 4},
      {"HTTP/1.0 200 OK\nA: b\n\nbody", 20, 2},
      {"HTTP/1.0 200 OK\r\nA: b\n\r\nbody", 21, 3},
      {"HTTP/1.0 200 OK\r\nA: b\r\n", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CHeaderEnd end = FindResponseHeaderEnd(Bytes(c.text), Length(c.text));
    EXPECT_EQ(c.index, end.index);
    if (c.index >= 0) {
      EXPECT_EQ(c.size, end.size);
    }
  }
}

TEST(HTTPScannerTest, StatusLinesScanWithOrWithoutAReason) {
  struct {
    std::string text;
    const char* version;
    const char* code;
    const char* reason;
    const char* headerA;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "HTTP/1.1", "200", "OK", "b"},
      {"HTTP/1.0 404\r\nA:b\r\n", "HTTP/1.0", "404", "", "b"},
      {"HTTP/1.0 301 Moved Permanently\nA: b\n", "HTTP/1.0", "301", "Moved Permanently", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CScannedResponse scan;
    ScanResponseHeader(Bytes(c.text), Length(c.text), scan);
    EXPECT_EQ(c.version, scan.Version);
    EXPECT_EQ(c.code, scan.Code);
    EXPECT_EQ(c.reason, scan.Reason);
    EXPECT_EQ(c.headerA, scan.Headers.Get("a"));
  }
}

TEST(HTTPScannerTest, ControlBytesAreEveryByteBelowASpaceAndDelete) {
  EXPECT_FALSE(HasControlBytes("GET /a?b=c d~\x80\xff"));
  for (const char* text : {"a\rb", "a\nb", "a\tb", "\x01", "x\x1f", "\x7f"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(HasControlBytes(text));
  }
  EXPECT_TRUE(HasControlBytes(std::string("a\0b", 3)));
}

}  // namespace
