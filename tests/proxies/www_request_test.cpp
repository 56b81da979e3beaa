// The WWW session's reading of a request and of a response header, without sockets: the
// fields a parsed request gives (server, port, path, query, cache key, description) for each
// form of request, the refusal of control bytes, the forwarding of requests for the engine
// itself, the request text rebuilt for a server or an upstream proxy, and the response's status
// line and headers rebuilt for the client. The scans themselves: http_scanner_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "access/access_classes.h"
#include "access/recipient.h"
#include "access/right.h"
#include "access/group_member_database.h"
#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "engine/engine_interface.h"
#include "framework/framework_classes.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_session.h"
#include "support/test_home.h"

// Outcomes by name in a failure's message.
inline void PrintTo(CWWWSession::RequestOutcome outcome, std::ostream* out) {
  static const char* const kNames[] = {"go on", "malformed", "done", "refused"};
  *out << kNames[static_cast<int>(outcome)];
}

namespace {

using Outcome = CWWWSession::RequestOutcome;
constexpr Outcome kGoOn = Outcome::kGoOn;
constexpr Outcome kMalformed = Outcome::kMalformed;

}  // namespace

// The session's steps and fields that these tests call, read and set.
class CWWWSessionProbe : public CWWWSession {
 public:
  using CWWWSession::BuildClientResponseHeader;
  using CWWWSession::BuildServerRequest;
  using CWWWSession::GetRequestHeader;
  using CWWWSession::ParseRequest;
  using CWWWSession::ParseResponseHeader;
  using CWWWSession::chunkedBody_;
  using CWWWSession::clientBodyLeft_;
  using CWWWSession::clientLocalPort_;
  using CWWWSession::ftp_;
  using CWWWSession::m_IOBuffer;
  using CWWWSession::m_IOCount;
  using CWWWSession::m_PostData;
  using CWWWSession::m_Protocol;
  using CWWWSession::m_QueryString;
  using CWWWSession::m_RequestBuffer;
  using CWWWSession::m_RequestHeaders;
  using CWWWSession::m_RequestVersion;
  using CWWWSession::m_Resource;
  using CWWWSession::m_ResponseCode;
  using CWWWSession::m_ResponseHeaderBuffer;
  using CWWWSession::m_ResponseReason;
  using CWWWSession::m_ResponseVersion;
  using CWWWSession::settings_;
  using CWWWSession::m_URLKey;
};

namespace {

// A session that never runs: its request buffer is filled by hand and parsed. The client end
// is taken to have been reached at 10.9.9.9:8080; the right admits everyone.
class ParsedRequest {
 public:
  explicit ParsedRequest(const std::string& text) {
    right_.AddRecipient(new CRecipient());
    session_.SetRight(&right_);
    session_.m_ClientLocalAddress = "10.9.9.9";
    session_.clientLocalPort_ = 8080;
    session_.m_ClientAddress = "10.9.9.10";
    session_.m_UserName = "Guest";
    session_.m_NonProxyRequestAction = 4;  // requests for the engine go on as proxy requests
    session_.m_RequestBuffer.Append(text.data(), static_cast<int>(text.size()));
  }
  CWWWSessionProbe& session() { return session_; }
  Outcome Parse() { return session_.ParseRequest(); }

 private:
  CRight right_;
  CWWWSessionProbe session_;
};

struct RequestCase {
  const char* request;
  Outcome result;
  DWORD protocol;
  const char* serverHost;
  DWORD serverPort;
  const char* resource;
  const char* query;
  const char* urlKey;
  const char* description;
};

class WWWRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
  }
  void TearDown() override { Engine().Accounts().DeleteAll(); }
  TestHome home_;
};

TEST_F(WWWRequestTest, RequestFormsGiveTheirServerPathAndCacheKey) {
  const RequestCase cases[] = {
      {"GET http://10.1.2.3/a/b?x=1 HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_HTTP, "10.1.2.3", 80,
       "/a/b", "x=1", "10.1.2.3/a/b", "http://10.1.2.3/a/b"},
      {"GET http://10.1.2.3:8080 HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_HTTP, "10.1.2.3", 8080, "",
       "", "10.1.2.3:8080/", "http://10.1.2.3:8080"},
      {"GET http://10.1.2.3/a? HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_HTTP, "10.1.2.3", 80, "/a?",
       "", "10.1.2.3/a?", "http://10.1.2.3/a?"},
      {"CONNECT 10.1.2.3:443 HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_SSL, "10.1.2.3", 443, "", "",
       "10.1.2.3:443/", "SSL://10.1.2.3:443"},
      // In lower case the method is not CONNECT: its target reads as a scheme.
      {"connect 10.1.2.3:443 HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_OTHER, "", 0, "", "", "", ""},
      {"GET ftp://u:p@10.1.2.3/x HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_FTP, "10.1.2.3", 21, "/x",
       "", "10.1.2.3:/x", "ftp://10.1.2.3/x"},
      {"GET https://10.1.2.3/s HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_HTTPS, "10.1.2.3", 80, "/s",
       "", "10.1.2.3/s", "https://10.1.2.3/s"},
      {"GET gopher://10.1.2.3/ HTTP/1.0\r\n\r\n", kGoOn, WWW_PROTOCOL_GOPHER, "10.1.2.3", 0, "/",
       "", "10.1.2.3:/", "gopher://10.1.2.3/"},
      // Control bytes in the target or the version never reach a request line.
      {"GET http://10.1.2.3/a\x01" "b HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://10.1.2.3/a\rb HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://10.1.2.3\x7f/ HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://10.1.2.3/ HTTP/1.0\x02\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://10.1.2.3/ HTTP/1.0\r\nX-A: b\x00" "c\r\n\r\n", kMalformed, 0, "", 0, "", "", "",
       ""},
      // A port that is not a port.
      {"GET http://10.1.2.3:80x/ HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://10.1.2.3:70000/ HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      // No host, or a host text that names none.
      {"GET http:///ok HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://[]:80/ HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"CONNECT :443 HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      {"GET http://:8080/ HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      // A request for the engine itself that goes on as a proxy request names no host.
      {"GET /x HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "", "", ""},
      // A simple request: one line, no version; with header lines after it, malformed.
      {"GET http://10.1.2.3/s?q=1\r\n", kGoOn, WWW_PROTOCOL_HTTP, "10.1.2.3", 80, "/s", "q=1",
       "10.1.2.3/s", "http://10.1.2.3/s"},
      {"GET http://10.1.2.3/s\nX-Injected: 1 HTTP/1.0\r\n\r\n", kMalformed, 0, "", 0, "", "",
       "", ""},
      // Body framing that cannot be trusted.
      {"POST http://10.1.2.3/ HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       kMalformed, 0, "", 0, "", "", "", ""},
      {"POST http://10.1.2.3/ HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
       "\r\n",
       kMalformed, 0, "", 0, "", "", "", ""},
      {"POST http://10.1.2.3/ HTTP/1.0\r\nContent-Length: -5\r\n\r\n", kMalformed, 0, "", 0, "",
       "", "", ""},
      {"PUT http://10.1.2.3/ HTTP/1.0\r\nContent-Length: five\r\n\r\n", kMalformed, 0, "", 0,
       "", "", "", ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.request);
    // The NUL case needs its length given.
    std::string text(c.request);
    if (text.find("X-A: b") != std::string::npos) text = std::string(c.request, 44) + "c\r\n\r\n";
    ParsedRequest parsed(text);
    ASSERT_EQ(c.result, parsed.Parse());
    if (c.result != kGoOn) continue;
    CWWWSessionProbe& s = parsed.session();
    EXPECT_EQ(c.protocol, s.m_Protocol);
    if (c.protocol == WWW_PROTOCOL_OTHER) continue;
    EXPECT_EQ(c.serverHost, s.m_ServerHost);
    EXPECT_EQ(c.serverPort, s.m_ServerPort);
    EXPECT_EQ(c.resource, s.m_Resource);
    EXPECT_EQ(c.query, s.m_QueryString);
    EXPECT_EQ(c.urlKey, s.m_URLKey);
    EXPECT_EQ(c.description, s.GetDescription());
  }
}

TEST_F(WWWRequestTest, FTPLoginNeedsBothUserAndPassword) {
  ParsedRequest both("GET ftp://u:p@10.1.2.3/x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(kGoOn, both.Parse());
  EXPECT_EQ("u", both.session().ftp_.FTPUser);
  EXPECT_EQ("p", both.session().ftp_.FTPPassword);
  EXPECT_TRUE(both.session().ftp_.FTPLoginFromURL);
  ParsedRequest userOnly("GET ftp://u@10.1.2.3/x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(kGoOn, userOnly.Parse());
  EXPECT_EQ("anonymous", userOnly.session().ftp_.FTPUser);
  EXPECT_EQ("10.1.2.3", userOnly.session().m_ServerHost);
  EXPECT_FALSE(userOnly.session().ftp_.FTPLoginFromURL);
}

TEST_F(WWWRequestTest, HeaderLinesKeepTrailingBlanksAndHopByHopHeadersGo) {
  ParsedRequest parsed(
      "GET http://10.1.2.3/ HTTP/1.1\r\nX-Pad:   v  \r\nConnection: keep-alive\r\n"
      "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic dTpw\r\n"
      "Keep-Alive: 300\r\nAccept: */*\r\n\r\n");
  ASSERT_EQ(kGoOn, parsed.Parse());
  CWWWSessionProbe& s = parsed.session();
  EXPECT_EQ("v  ", s.GetRequestHeader("x-pad"));
  EXPECT_EQ("HTTP/1.1", s.m_RequestVersion);
  std::string names;
  for (const CHTTPHeader& h : s.m_RequestHeaders.Entries()) names += h.name + ";";
  EXPECT_EQ("X-Pad;Accept;", names);
}

// The body bytes that came with the header go to the server up to the body's length and no
// further: a request pipelined behind them is cut off, and so is anything behind a request
// without a body.
TEST_F(WWWRequestTest, BodyBytesBeyondTheLengthAreCutOff) {
  const std::string pipelined = "GET http://10.7.7.7/second HTTP/1.0\r\n\r\n";
  struct {
    const char* what;
    std::string head;
    std::string rest;  // what came after the header block
    int keptBytes;
    int64_t bodyLeft;
    const char* postData;
  } cases[] = {
      {"a POST with its whole body and a second request",
       "POST http://10.1.2.3/p HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "abc" + pipelined, 3, 0,
       "abc"},
      {"a POST with part of its body",
       "POST http://10.1.2.3/p HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "abc", 3, 7, "abc"},
      {"a GET and a second request", "GET http://10.1.2.3/g HTTP/1.0\r\n\r\n", pipelined, 0, 0,
       ""},
      // A chunked body is read by its chunks: its data so far, the rest still to come.
      {"a chunked body not yet whole",
       "POST http://10.1.2.3/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", 3,
       -1, "abc"},
      {"a whole chunked body and a second request",
       "POST http://10.1.2.3/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n" + pipelined, 3, 0, "abc"},
      {"a tunnel", "CONNECT 10.1.2.3:443 HTTP/1.0\r\n\r\n", "\x16\x03\x01", 3, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedRequest parsed(c.head);
    CWWWSessionProbe& s = parsed.session();
    std::copy(c.rest.begin(), c.rest.end(), s.m_IOBuffer.begin());
    s.m_IOBuffer[c.rest.size()] = 0;
    s.m_IOCount = static_cast<int>(c.rest.size());
    ASSERT_EQ(kGoOn, parsed.Parse());
    EXPECT_EQ(c.keptBytes, s.m_IOCount);
    EXPECT_EQ(c.bodyLeft, s.clientBodyLeft_);
    EXPECT_EQ(c.postData, s.m_PostData);
  }
}

// A chunked body read whole goes to the server as a body of its length.
TEST_F(WWWRequestTest, AWholeChunkedBodyGoesOnWithItsLength) {
  ParsedRequest parsed(
      "POST http://10.1.2.3/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n");
  CWWWSessionProbe& s = parsed.session();
  const std::string rest = "2\r\nab\r\n1;x\r\nc\r\n0\r\nT: 1\r\n\r\nGET /again";
  std::copy(rest.begin(), rest.end(), s.m_IOBuffer.begin());
  s.m_IOCount = static_cast<int>(rest.size());
  ASSERT_EQ(kGoOn, parsed.Parse());
  EXPECT_EQ(nullptr, s.chunkedBody_);
  EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(s.m_IOBuffer.data()), s.m_IOCount));
  EXPECT_EQ("POST /p HTTP/1.0\r\nX-After: 1\r\nContent-Length: 3\r\n\r\n",
            s.BuildServerRequest());
}

// The URL and the path that the rules compare are the path as its server reads it; the cache
// key, the path sent on and the query stay as the client wrote them.
TEST_F(WWWRequestTest, TheURLAndPathVariablesAreThePathAsItsServerReadsIt) {
  struct {
    const char* request;
    const char* url;
    const char* resource;
    const char* query;
  } cases[] = {
      {"GET http://10.1.2.3/%66orbidden?q=%66 HTTP/1.0\r\n\r\n", "10.1.2.3/forbidden",
       "/forbidden", "q=%66"},
      {"GET http://10.1.2.3:8080/a/../%2e%2e/b//c/. HTTP/1.0\r\n\r\n", "10.1.2.3:8080/b/c/",
       "/b/c/", ""},
      {"GET http://10.1.2.3 HTTP/1.0\r\n\r\n", "10.1.2.3/", "", ""},
      {"GET http://10.1.2.3/%zz%4 HTTP/1.0\r\n\r\n", "10.1.2.3/%zz%4", "/%zz%4", ""},
      {"CONNECT 10.1.2.3:443 HTTP/1.0\r\n\r\n", "10.1.2.3:443/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ParsedRequest parsed(c.request);
    ASSERT_EQ(kGoOn, parsed.Parse());
    CWWWSessionProbe& s = parsed.session();
    CKVDataObject url, resource, query;
    s.GetVariable(VarHTTPURL, url);
    s.GetVariable(VarHTTPResource, resource);
    s.GetVariable(VarHTTPQueryString, query);
    EXPECT_EQ(c.url, url.strData);
    EXPECT_EQ(c.resource, resource.strData);
    EXPECT_EQ(c.query, query.strData);
  }
  ParsedRequest sent("GET http://10.1.2.3/%66/../x?q HTTP/1.0\r\n\r\n");
  ASSERT_EQ(kGoOn, sent.Parse());
  EXPECT_EQ("10.1.2.3/%66/../x", sent.session().m_URLKey);
  const std::string text = sent.session().BuildServerRequest();
  EXPECT_EQ("GET /%66/../x?q HTTP/1.0", text.substr(0, text.find("\r\n")));
}

TEST_F(WWWRequestTest, RequestForTheEngineIsForwardedWithThePrefix) {
  ParsedRequest parsed("GET /x HTTP/1.0\r\n\r\n");
  CWWWSessionProbe& s = parsed.session();
  s.m_NonProxyRequestAction = NONPROXY_FORWARD;
  s.m_NonProxyRequestHost = "10.4.4.4";
  s.m_NonProxyRequestPort = 8000;
  s.settings_.PrependResource = TRUE;
  s.settings_.PrependInfo = "/pre";
  ASSERT_EQ(kGoOn, parsed.Parse());
  EXPECT_TRUE(s.m_IsNonProxyRequest);
  EXPECT_EQ("10.4.4.4", s.m_ServerHost);
  EXPECT_EQ(8000u, s.m_ServerPort);
  EXPECT_EQ("/pre/x", s.m_Resource);
  EXPECT_EQ("GET /pre/x HTTP/1.0\r\nHost: 10.4.4.4:8000\r\n\r\n",
            (s.m_RequestHeaders.Set("Host", "10.4.4.4:8000"), s.BuildServerRequest()));
}

TEST_F(WWWRequestTest, RequestsForTheEngineByAnyOfItsAddressesAreNotProxied) {
  // With refusal as the action, a request for this listener gets the malformed-request answer;
  // a Host header naming another machine does not make a request for the engine a proxy
  // request. A client from elsewhere never reaches what listens on loopback, under any name of
  // it: it is refused as a target back into the engine.
  struct Case {
    const char* request;
    Outcome outcome;
    bool nonProxy;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: 10.1.2.3\r\n\r\n", kMalformed, true},
      {"GET http://10.9.9.9:8080/x HTTP/1.0\r\n\r\n", kMalformed, true},
      {"GET http://127.0.0.1:8080/x HTTP/1.0\r\n\r\n", Outcome::kRefused, false},
      {"GET http://localhost:8080/x HTTP/1.0\r\n\r\n", Outcome::kRefused, false},
      {"GET http://127.0.0.1:25/ HTTP/1.0\r\n\r\n", Outcome::kRefused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ParsedRequest parsed(c.request);
    parsed.session().m_NonProxyRequestAction = NONPROXY_REFUSE;
    EXPECT_EQ(c.outcome, parsed.Parse());
    EXPECT_EQ(c.nonProxy, parsed.session().m_IsNonProxyRequest != FALSE);
  }
  // The same loopback target from a client on this machine is an ordinary proxy request.
  ParsedRequest local("GET http://127.0.0.1:25/ HTTP/1.0\r\n\r\n");
  local.session().m_ClientAddress = "127.0.0.1";
  local.session().m_NonProxyRequestAction = NONPROXY_REFUSE;
  EXPECT_EQ(kGoOn, local.Parse());
  EXPECT_FALSE(local.session().m_IsNonProxyRequest);
}

TEST_F(WWWRequestTest, ServerRequestTextByConnectMethod) {
  struct {
    const char* request;
    DWORD connectMethod;
    const char* firstLine;
  } cases[] = {
      {"GET http://10.1.2.3:8080/x?q=1 HTTP/1.1\r\n\r\n", kConnectDirect, "GET /x?q=1 HTTP/1.0"},
      {"GET http://10.1.2.3 HTTP/1.1\r\n\r\n", kConnectDirect, "GET / HTTP/1.0"},
      {"GET http://10.1.2.3:8080/x HTTP/1.1\r\n\r\n", kConnectUpstreamProxy,
       "GET http://10.1.2.3:8080/x HTTP/1.0"},
      {"GET http://10.1.2.3/x HTTP/1.1\r\n\r\n", kConnectUpstreamProxy,
       "GET http://10.1.2.3/x HTTP/1.0"},
      {"GET http://10.1.2.3 HTTP/1.1\r\n\r\n", kConnectUpstreamProxy,
       "GET http://10.1.2.3 HTTP/1.0"},
      {"CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n", kConnectUpstreamProxy,
       "CONNECT 10.1.2.3:443 HTTP/1.0"},
      {"GET ftp://u:p@10.1.2.3/f HTTP/1.0\r\n\r\n", kConnectUpstreamProxy,
       "GET ftp://u:p@10.1.2.3/f HTTP/1.0"},
      {"GET ftp://10.1.2.3:2121/f HTTP/1.0\r\n\r\n", kConnectUpstreamProxy,
       "GET ftp://10.1.2.3:2121/f HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ParsedRequest parsed(c.request);
    ASSERT_EQ(kGoOn, parsed.Parse());
    parsed.session().m_ConnectMethod = c.connectMethod;
    const std::string text = parsed.session().BuildServerRequest();
    EXPECT_EQ(c.firstLine, text.substr(0, text.find("\r\n")));
  }
}

TEST_F(WWWRequestTest, ResponseStatusAndHeadersAreRebuiltAsHTTP10WithoutConnection) {
  const std::string header =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nSet-Cookie: a=b\r\nContent-Length:  3\r\n";
  CWWWSessionProbe session;
  session.m_ResponseHeaderBuffer.Append(header.data(), static_cast<int>(header.size()));
  session.ParseResponseHeader();
  EXPECT_EQ("HTTP/1.1", session.m_ResponseVersion);
  EXPECT_EQ(200u, session.m_ResponseCode);
  EXPECT_EQ("OK", session.m_ResponseReason);
  EXPECT_EQ("HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 3\r\n\r\n",
            session.BuildClientResponseHeader());
}

}  // namespace
