// The readers of HTTP header blocks on plain buffers: where a request's or a response's header
// block ends, the one-pass scans of a request line (simple requests too), a status line and
// header lines with either line end, the framing of a request's body, and the tests for control
// bytes and host texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proxies/www/http_scanner.h"

namespace {

// Views the string's own bytes, with no copy, so the pointer is only good while `text` lives and
// is unchanged.
const BYTE* Bytes(const std::string& text) { return reinterpret_cast<const BYTE*>(text.data()); }
// The texts in these tests are short, so their sizes always fit an int.
int Length(const std::string& text) { return static_cast<int>(text.size()); }

// Scans a whole text into a fresh, default-built result; the scanner's return value is not
// checked, so each test judges only the fields it fills.
CScannedRequest ScanRequestText(const std::string& text) {
  CScannedRequest scan;
  ScanRequest(Bytes(text), Length(text), scan);
  return scan;
}

// Ends every name with ";" so that both order and count show, e.g. headers Host then X-B give
// "Host;X-B;", and an empty list gives "".
std::string HeaderNames(const CHTTPHeaderList& headers) {
  std::string names;
  for (const CHTTPHeader& h : headers.Entries()) names += h.name + ";";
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
      // Line feeds alone end the lines as well.
      {"GET http://h/a HTTP/1.0\n\n", "GET", "http", "h", "/a", "", "HTTP/1.0", FALSE},
      // A simple request: the line end ends the target, wherever it stands in it.
      {"GET http://h/a/b\r\n", "GET", "http", "h", "/a/b", "", "", FALSE},
      {"GET http://h\n", "GET", "http", "h", "", "", "", FALSE},
      {"GET http://h/a?x=1\r\n", "GET", "http", "h", "/a", "x=1", "", FALSE},
      {"GET http://h/a?\n", "GET", "http", "h", "/a?", "", "", FALSE},
      {"GET /local\r\n", "GET", "http", "", "/local", "", "", TRUE},
      // A carriage return that ends no line stays in the target (for the control-byte check).
      {"GET http://h/a\rb\r\n", "GET", "http", "h", "/a\rb", "", "", FALSE},
  };
  // Every case compares all seven pieces, so a piece that is wrongly empty or wrongly filled fails
  // as surely as a wrong value.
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
    // None of these texts carries a header line, even those ending in a blank line, so the list
    // must stay empty and HasHeaderLines false.
    EXPECT_TRUE(scan.Headers.IsEmpty());
    EXPECT_FALSE(scan.HasHeaderLines);
  }
}

// Whatever ends the lines (CR LF, LF alone, or a mixture), the same request comes out.
TEST(HTTPScannerTest, LineFeedsAloneEndLinesAsCarriageReturnLineFeedsDo) {
  const std::string blocks[] = {
      "GET http://h/a?q HTTP/1.1\r\nHost: h\r\nX-B:  two \r\n\r\n",
      "GET http://h/a?q HTTP/1.1\nHost: h\nX-B:  two \n\n",
      "GET http://h/a?q HTTP/1.1\nHost: h\r\nX-B:  two \n\r\n",
      "GET http://h/a?q HTTP/1.1\r\nHost: h\nX-B:  two \r\n\n",
  };
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    // A rest of 0 means the header block takes the whole text; it holds for each line-end mix, the
    // mixed ones included.
    EXPECT_EQ(0, RequestBlockRest(Bytes(block), Length(block)));
    const CScannedRequest scan = ScanRequestText(block);
    EXPECT_EQ("/a", scan.Resource);
    EXPECT_EQ("q", scan.QueryString);
    EXPECT_EQ("HTTP/1.1", scan.RequestVersion);
    EXPECT_EQ("Host;X-B;", HeaderNames(scan.Headers));
    // The lookup ignores case ("x-b" finds "X-B"), and only leading blanks go: "  two " comes back
    // as "two ".
    EXPECT_EQ("two ", scan.Headers.Get("x-b"));
    EXPECT_TRUE(scan.HasHeaderLines);
  }
}

TEST(HTTPScannerTest, HeaderLinesLoseLeadingBlanksOnlyAndALineWithoutAColonStartsTheNextName) {
  const CScannedRequest scan = ScanRequestText(
      "GET / HTTP/1.0\r\nX-Pad:   v  \r\nEmpty:\r\nno colon\r\nAfter: x\r\n\r\n");
  // "no colon" has no colon, so its text runs on into the next line's name: "no colon" + "After"
  // makes the third name "no colonAfter".
  EXPECT_EQ("X-Pad;Empty;no colonAfter;", HeaderNames(scan.Headers));
  EXPECT_EQ("v  ", scan.Headers.Get("x-pad"));
  EXPECT_EQ("", scan.Headers.Get("empty"));
  // The joined name is found by its lower-case form, like any other name.
  EXPECT_EQ("x", scan.Headers.Get("no colonafter"));

  // Carriage returns are dropped wherever they stand, in a name or in the middle of a value.
  const CScannedRequest stray =
      ScanRequestText("GET / HTTP/1.0\r\nX-\rA: a\rb\r\r\nB\r:\r c\r\n\r\n");
  // Traced: "X-\rA" loses its CR and becomes "X-A"; "a\rb\r" becomes "ab"; "B\r" becomes "B";
  // after that colon "\r c" loses its CR and its leading blank, leaving "c".
  EXPECT_EQ("X-A;B;", HeaderNames(stray.Headers));
  EXPECT_EQ("ab", stray.Headers.Get("x-a"));
  EXPECT_EQ("c", stray.Headers.Get("b"));
}

TEST(HTTPScannerTest, ARequestBlockEndsAtABlankLineOrAtTheLineOfASimpleRequest) {
  struct {
    std::string text;
    // The count of bytes left after the block, e.g. "body" after the blank line gives 4.
    int rest;  // -1: not complete
  } cases[] = {
      {"GET http://h/ HTTP/1.0\r\nHost: a\r\n", -1},  // waits for the blank line
      {"GET http://h/ HTTP/1.0\r\n\r\nbody", 4},
      {"GET http://h/ HTTP/1.0\nHost: a\n\nbody", 4},
      {"GET http://h/ HTTP/1.0\r\nHost: a\n\r\nbody", 4},
      {"GET http://h/ HTTP/1.0\nHost: a\n", -1},
      {"GET /\r\n", 0},  // a simple request of one line
      {"GET http://h/simple\nrest", 4},
      {"GET /", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rest, RequestBlockRest(Bytes(c.text), Length(c.text)));
  }
}

// The index is where the terminating run of line ends starts, and the size is that run's length;
// e.g. "HTTP/1.0 200 OK\r\n" is 17 bytes, "A: b" fills 17 to 20, so "\r\n\r\n" starts at 21 with
// size 4, and the LF-only text gives "\n\n" at 20 with size 2.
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
    const CHeaderEnd end = FindHeaderBlockEnd(Bytes(c.text), Length(c.text));
    EXPECT_EQ(c.index, end.index);
    // The size is only checked when an end was found, since the -1 case promises nothing about it.
    if (c.index >= 0) {
      EXPECT_EQ(c.size, end.size);
    }
  }
}

// These texts stop after their header lines with no blank line, yet the header lines are still
// read; the reason keeps its inner blanks and may be absent.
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
    // "A:b" without a blank after the colon must still give "b".
    ScanResponseHeader(Bytes(c.text), Length(c.text), scan);
    EXPECT_EQ(c.version, scan.Version);
    EXPECT_EQ(c.code, scan.Code);
    EXPECT_EQ(c.reason, scan.Reason);
    EXPECT_EQ(c.headerA, scan.Headers.Get("a"));
  }
}

// Among the cases, a 12-digit length is accepted while the 19-digit one is not, and a repeated
// identical length is accepted while any second Transfer-Encoding, or any mix with Content-Length,
// is invalid.
TEST(HTTPScannerTest, ARequestsBodyIsFramedByOneLengthOrByChunkedAlone) {
  using Kind = CRequestFraming::Kind;
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    uint64_t length;
  } cases[] = {
      {"no framing header", {{"Host", "h"}}, Kind::kNoBody, 0},
      {"a length", {{"content-length", "42"}}, Kind::kLength, 42},
      {"a length with blanks", {{"Content-Length", " 7 "}}, Kind::kLength, 7},
      {"a zero length", {{"Content-Length", "0"}}, Kind::kLength, 0},
      {"the same length twice", {{"Content-Length", "5"}, {"Content-Length", "5"}},
       Kind::kLength, 5},
      {"a large length", {{"Content-Length", "999999999999"}}, Kind::kLength, 999999999999ull},
      {"transfer-encoding chunked alone", {{"Transfer-Encoding", "chunked"}}, Kind::kChunked, 0},
      {"chunked in another case, with blanks", {{"transfer-encoding", " Chunked "}},
       Kind::kChunked, 0},
      // No other coding says where its body ends.
      {"a coding that is not chunked", {{"Transfer-Encoding", "xchunked"}}, Kind::kInvalid, 0},
      {"chunked after another coding", {{"Transfer-Encoding", "gzip, chunked"}}, Kind::kInvalid,
       0},
      {"chunked twice in one header", {{"Transfer-Encoding", "chunked, chunked"}},
       Kind::kInvalid, 0},
      {"chunked in two headers",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Kind::kInvalid, 0},
      {"identity", {{"Transfer-Encoding", "identity"}}, Kind::kInvalid, 0},
      {"an empty coding", {{"Transfer-Encoding", ""}}, Kind::kInvalid, 0},
      // A blank before the colon: a server could read the name without it.
      {"transfer-encoding with a blank before its colon", {{"Transfer-Encoding ", "chunked"}},
       Kind::kInvalid, 0},
      {"content-length with a tab before its colon", {{"Content-Length\t", "3"}}, Kind::kInvalid,
       0},
      {"any other name with a blank before its colon", {{"X-Name ", "v"}}, Kind::kInvalid, 0},
      {"two lengths that differ", {{"Content-Length", "5"}, {"Content-Length", "6"}},
       Kind::kInvalid, 0},
      {"a length and transfer-encoding",
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, Kind::kInvalid, 0},
      {"transfer-encoding first", {{"transfer-encoding", "chunked"}, {"Content-Length", "5"}},
       Kind::kInvalid, 0},
      {"a negative length", {{"Content-Length", "-1"}}, Kind::kInvalid, 0},
      {"a length that is not a number", {{"Content-Length", "abc"}}, Kind::kInvalid, 0},
      {"a number followed by text", {{"Content-Length", "5x"}}, Kind::kInvalid, 0},
      {"a list of lengths", {{"Content-Length", "5, 5"}}, Kind::kInvalid, 0},
      {"an empty length", {{"Content-Length", ""}}, Kind::kInvalid, 0},
      {"a plus sign", {{"Content-Length", "+5"}}, Kind::kInvalid, 0},
      {"more digits than any body", {{"Content-Length", "1234567890123456789"}}, Kind::kInvalid,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHTTPHeaderList headers;
    // Headers go in in the listed order, repeats included, so the two-header cases reach
    // ReadRequestFraming as two entries.
    for (const auto& [name, value] : c.headers) headers.Add(name, value);
    const CRequestFraming framing = ReadRequestFraming(headers);
    // Compared as ints so that a failure prints the kinds as numbers.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(framing.kind));
    // The length is checked only for kLength; for the other kinds its value is not looked at.
    if (c.kind == Kind::kLength) {
      EXPECT_EQ(c.length, framing.Length);
    }
  }
}

// Letters of either case, digits, dots (a trailing one too), hyphens and underscores pass; an
// empty text, brackets (so no IPv6 literal), blanks, "/", "@", "%", a ":port" and bytes above 0x7F
// all fail.
TEST(HTTPScannerTest, AHostTextIsANameOrADottedAddress) {
  for (const char* host : {"h", "www.example.org", "10.1.2.3", "my_host-2.lan.", "LOCALHOST"})
    EXPECT_TRUE(IsHostText(host)) << host;
  for (const char* host : {"", "[]", "[::1]", "a b", "h/x", "h@x", "h%41", "h:80", "\xc3\xa9"})
    EXPECT_FALSE(IsHostText(host)) << host;
}

TEST(HTTPScannerTest, ControlBytesAreEveryByteBelowASpaceAndDelete) {
  // Blanks, "~" and bytes at 0x80 and above are not control bytes.
  EXPECT_FALSE(HasControlBytes("GET /a?b=c d~\x80\xff"));
  for (const char* text : {"a\rb", "a\nb", "a\tb", "\x01", "x\x1f", "\x7f"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(HasControlBytes(text));
  }
  // Built with an explicit length of 3 so that the NUL byte is part of the text; a plain char
  // pointer would end the text at it.
  EXPECT_TRUE(HasControlBytes(std::string("a\0b", 3)));
}

}  // namespace
