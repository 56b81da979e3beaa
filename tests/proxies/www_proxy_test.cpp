// The WWW proxy end to end over loopback, with real clients where they exist: curl and wget
// through the engine to an origin in the test (the request that arrives there is HTTP/1.0 in
// origin form, names the URL's host and carries no hop-by-hop header), a CONNECT tunnel to a
// TLS origin, the chain through an upstream proxy, the access-denied page, the malformed-request
// and protocol-error pages, a large body with the engine's heap staying flat, bodies in several
// packets, the response header rewritten or piped, and requests for the engine's own addresses
// that must neither loop through the proxy nor reach services bound to loopback only.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxies/www_test_support.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/request_variable.h"
#include "framework/service_test_support.h"
#include "framework/tcp_service.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"
#include "platform/host_table_for_tests.h"
#include "support/test_history.h"
#include "support/test_home.h"
#include "support/fake_engine.h"

namespace {

using namespace www_test;

std::atomic<int> g_sessionsAlive{0};
std::atomic<int> g_sessionsMade{0};

// A WWW session that counts itself, so that a test sees how many connections the engine took
// (a request looping through the proxy makes a second one) and when all have ended.
class CCountedWWWSession : public CWWWSession {
 public:
  explicit CCountedWWWSession(SOCKET accepted) : CWWWSession(accepted) {
    ++g_sessionsAlive;
    ++g_sessionsMade;
  }
  ~CCountedWWWSession() override { --g_sessionsAlive; }
};

class CCountingWWWService : public CWWWService {
 public:
  CSession* CreateSession(SOCKET handle) override { return new CCountedWWWSession(handle); }
};

// Another service of the engine, bound to loopback only; it counts the connections it is
// given and lets them go.
class CLoopbackOnlyService : public CTCPService {
 public:
  CSession* CreateSession(SOCKET) override {
    ++given;
    return nullptr;
  }
  std::atomic<int> given{0};
};

constexpr char kOriginResponse[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Origin: here\r\nConnection: close\r\n"
    "Content-Length: 11\r\n\r\nhello world";

std::string HostPort(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

class WWWProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    // The built-in accounts, Guest among them, whom the service's right admits.
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    service_.SetName("WWW Proxy server");
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.PortNumber = 0;  // an ephemeral port, read back when the listener is open
    service_.ConnectMethod = kConnectDirect;
    service_.OpenLogFile();
  }
  // Opens the listener; the right admits everyone unless the test gives its own recipient or
  // none (nullptr).
  void Launch(CRecipient* pRecipient = new CRecipient()) {
    if (pRecipient != nullptr) service_.AccessRight.AddRecipient(pRecipient);
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
    port_ = service_.PortNumber;
    proxy_ = "http://" + HostPort(port_);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(service_)) ADD_FAILURE() << "log: " << Visible(line);
    service_.Stop();
    EXPECT_TRUE(WaitUntil([] { return g_sessionsAlive == 0; }, kWaitMs))
        << g_sessionsAlive << " WWW sessions still running";
    Engine().Accounts().DeleteAll();
  }

  // curl through the engine, with headers in its output (-i); the exit status.
  int Curl(std::vector<std::string> arguments, std::string* output) {
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunTool(argv, home_.path(), output);
  }

  void ExpectNoControlBytesInTheLog() {
    for (const std::string& line : LogBodies(service_))
      for (unsigned char c : line)
        EXPECT_FALSE(c < 0x20 && c != '\t') << "control byte in the log line " << Visible(line);
  }

  TestHome home_;
  CCountingWWWService service_;
  unsigned port_ = 0;
  std::string proxy_;
};

void ExpectNoHopByHopHeaders(const std::string& head) {
  for (const char* name : {"Connection", "Proxy-Connection", "Proxy-Authorization", "Keep-Alive"})
    EXPECT_TRUE(HeaderValues(head, name).empty())
        << name << " reached the origin:\n" << Visible(head);
}

// ---------------------------------------------------------------------------------------------

TEST_F(WWWProxyTest, CurlAndWgetReachTheOriginAsHTTP10InOriginFormWithoutHopByHopHeaders) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Client {
    const char* name;
    // The command for the URL; it leaves the body in the file and the response header in its
    // output.
    std::function<std::vector<std::string>(const std::string& url, const std::string& file)> argv;
  };
  const std::vector<Client> clients = {
      {"curl",
       [&](const std::string& url, const std::string& file) {
         return std::vector<std::string>{"curl", "-q", "-sS", "--max-time", "20", "-D", "-",
                                         "-o", file, "-x", proxy_, "--proxy-user", "u:secret",
                                         url};
       }},
      {"wget",
       [&](const std::string& url, const std::string& file) {
         return std::vector<std::string>{"wget", "--no-config", "-nv", "-S", "-t", "1", "-T",
                                         "20", "-O", file, "-e", "use_proxy=yes", "-e",
                                         "http_proxy=" + proxy_, "-e", "proxy_user=u", "-e",
                                         "proxy_password=secret", url};
       }},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    LoopbackOrigin origin(kOriginResponse);
    ASSERT_TRUE(origin.ok());
    const std::string url = "http://" + HostPort(origin.port()) + "/a?x=1";
    const std::string file = home_.File(std::string(client.name) + "-body");
    std::string output;
    const int status = RunTool(client.argv(url, file), home_.path(), &output);
    EXPECT_EQ(0, status) << Visible(output);

    const RecordedRequest request = origin.WaitForFirst();
    EXPECT_EQ("GET /a?x=1 HTTP/1.0", FirstLine(request.head)) << Visible(request.head);
    EXPECT_EQ(std::vector<std::string>{HostPort(origin.port())},
              HeaderValues(request.head, "Host"))
        << Visible(request.head);
    ExpectNoHopByHopHeaders(request.head);
    EXPECT_EQ(1, origin.connections());

    // The client got the origin's status and headers as HTTP/1.0, without Connection.
    EXPECT_NE(std::string::npos, output.find("HTTP/1.0 200 OK")) << Visible(output);
    EXPECT_NE(std::string::npos, output.find("X-Origin: here")) << Visible(output);
    EXPECT_NE(std::string::npos, output.find("Content-Type: text/plain")) << Visible(output);
    EXPECT_EQ(std::string::npos, Lower(output).find("connection:")) << Visible(output);
    EXPECT_EQ("hello world", ReadWholeFile(file));
  }
}

// A proxied request leaves one record in the history table: type 5, its URL, its bytes.
TEST_F(WWWProxyTest, ARequestLeavesItsHistoryRecord) {
  CTestHistory history(home_.File("history"));
  ASSERT_TRUE(history.opened()) << history.why();
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string url = "http://" + HostPort(origin.port()) + "/a?x=1";
  std::string output;
  ASSERT_EQ(0, Curl({"-x", proxy_, url}, &output)) << Visible(output);
  ASSERT_TRUE(WaitUntil([&] { return history.Records().size() == 1; }, kWaitMs));
  const DBaseValues record = history.Records()[0];
  EXPECT_EQ(record[kHistType], "5");
  EXPECT_EQ(record[kHistIPNumber], "127.0.0.1");
  EXPECT_NE(record[kHistDesc].find("127.0.0.1:" + std::to_string(origin.port()) + "/a"), std::string::npos) << record[kHistDesc];
  EXPECT_GT(std::stoul(record[kHistBytesIn]), 11u);
  EXPECT_GT(std::stoul(record[kHistBytesOut]), 20u);
}

// What the client says about the host and the hops never decides what reaches the origin.
TEST_F(WWWProxyTest, TheForwardedRequestNamesTheURLsHostAndDropsEveryHopByHopHeader) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* what;
    std::string headers;  // header lines of the request, each ended by CR LF
  };
  const std::vector<Case> cases = {
      {"no Host header", ""},
      {"a Host header naming another machine", "Host: elsewhere.invalid\r\n"},
      {"two Host headers", "Host: one.invalid\r\nHost: two.invalid\r\n"},
      {"hop-by-hop headers in other cases",
       "proxy-connection: keep-alive\r\nCONNECTION: keep-alive\r\n"
       "proxy-authorization: Basic dTpzZWNyZXQ=\r\n"},
      {"each hop-by-hop header twice",
       "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n"
       "Proxy-Connection: close\r\nProxy-Authorization: Basic YTpi\r\n"
       "Proxy-Authorization: Basic Yzpk\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackOrigin origin(kOriginResponse);
    ASSERT_TRUE(origin.ok());
    const Reply reply = Exchange(port_, "GET http://" + HostPort(origin.port()) +
                                            "/h HTTP/1.0\r\n" + c.headers +
                                            "User-Agent: raw\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
    const RecordedRequest request = origin.WaitForFirst();
    EXPECT_EQ("GET /h HTTP/1.0", FirstLine(request.head)) << Visible(request.head);
    EXPECT_EQ(std::vector<std::string>{HostPort(origin.port())},
              HeaderValues(request.head, "Host"))
        << Visible(request.head);
    ExpectNoHopByHopHeaders(request.head);
    // Other headers go on as they came.
    EXPECT_EQ(std::vector<std::string>{"raw"}, HeaderValues(request.head, "User-Agent"));
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(WWWProxyTest, CurlTunnelsTLSThroughConnect) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  TLSOrigin origin(home_.path(), home_.path());
  ASSERT_EQ("", origin.problem());
  std::string output;
  const int status = Curl({"-i", "-k", "-p", "-x", proxy_,
                           "https://" + HostPort(origin.port()) + "/"},
                          &output);
  EXPECT_EQ(0, status) << Visible(output);
  // First the engine's answer to the CONNECT, then the TLS origin's own page.
  EXPECT_EQ(0u, output.find("HTTP/1.0 200 Connection established\r\n\r\n")) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("HTTP/1.0 200 ok")) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("s_server")) << Visible(output);
}

// A tunnel carries bytes both ways unread: what the client sends after the CONNECT reaches the
// far end as it is, and the far end's answer comes back as it is, not rewritten as HTTP/1.0.
TEST_F(WWWProxyTest, ATunnelCarriesBytesBothWaysUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string farAnswer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthrough the tunnel";
  LoopbackOrigin origin(farAnswer);
  ASSERT_TRUE(origin.ok());
  const int fd = ConnectToLoopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, "CONNECT " + HostPort(origin.port()) + " HTTP/1.0\r\n\r\n"));
  const std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";
  std::string got;
  char buffer[4096];
  while (got.size() < established.size()) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(established, got) << Visible(got);
  const std::string inner = "GET /t HTTP/1.1\r\nConnection: keep-alive\r\nHost: far\r\n\r\n";
  ASSERT_TRUE(SendText(fd, inner));
  std::string rest;
  EXPECT_NE(End::TimedOut, ReceiveToEnd(fd, rest));
  ::close(fd);
  EXPECT_EQ(farAnswer, rest);
  EXPECT_EQ(inner, origin.WaitForFirst().head);
}

// ---------------------------------------------------------------------------------------------

TEST_F(WWWProxyTest, ThroughAnUpstreamProxyTheRequestIsInAbsoluteForm) {
  LoopbackOrigin upstream("HTTP/1.0 200 OK\r\nX-Upstream: yes\r\n\r\nfrom upstream");
  LoopbackOrigin origin(kOriginResponse);  // must never be reached directly
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(origin.ok());
  service_.ConnectMethod = kConnectUpstreamProxy;
  service_.ProxyServer = "127.0.0.1";
  service_.ProxyPort = upstream.port();
  ASSERT_NO_FATAL_FAILURE(Launch());

  // With curl, the request line that reaches the upstream names scheme, host and port.
  std::string output;
  EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://" + HostPort(origin.port()) + "/x"}, &output))
      << Visible(output);
  EXPECT_EQ("GET http://" + HostPort(origin.port()) + "/x HTTP/1.0",
            FirstLine(upstream.WaitForFirst().head))
      << Visible(upstream.WaitForFirst().head);
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(output)) << Visible(output);
  EXPECT_NE(std::string::npos, output.find("from upstream"));

  // The host part carries ":port" only when the port is not 80; a CONNECT goes on as CONNECT.
  struct Case {
    std::string request;
    std::string upstreamLine;
  };
  const std::vector<Case> cases = {
      {"GET http://127.0.0.1/x?q=1 HTTP/1.1\r\n\r\n", "GET http://127.0.0.1/x?q=1 HTTP/1.0"},
      {"POST http://127.0.0.1:8081/form HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       "POST http://127.0.0.1:8081/form HTTP/1.0"},
      {"CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", "CONNECT 127.0.0.1:443 HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.request));
    const size_t before = upstream.Requests().size();
    const Reply reply = Exchange(port_, c.request);
    EXPECT_TRUE(WaitUntil([&] { return upstream.Requests().size() > before; }, kWaitMs));
    const std::vector<RecordedRequest> seen = upstream.Requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(c.upstreamLine, FirstLine(seen.back().head)) << Visible(seen.back().head);
    EXPECT_NE(std::string::npos, reply.bytes.find("from upstream")) << Visible(reply.bytes);
  }
  EXPECT_EQ(0, origin.connections());
}

// ---------------------------------------------------------------------------------------------

void ExpectErrorPage(const std::string& reply, const std::string& statusLine,
                     const std::string& title, const std::string& text) {
  EXPECT_EQ(statusLine, FirstLine(reply)) << Visible(reply);
  EXPECT_NE(std::string::npos, Lower(reply).find("<title>" + Lower(title) + "</title>"))
      << Visible(reply);
  if (!text.empty()) {
    EXPECT_NE(std::string::npos, reply.find(text)) << Visible(reply);
  }
}

const char kAccessDeniedText[] = "You do not have sufficient rights for access to this resource";

TEST_F(WWWProxyTest, ARightWithoutRecipientsGivesTheAccessDeniedPage) {
  service_.AccessRight.IncludeDefaultRights = 0;  // the service's own recipients alone decide
  ASSERT_NO_FATAL_FAILURE(Launch(nullptr));
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  std::string output;
  EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://" + HostPort(origin.port()) + "/a"}, &output))
      << Visible(output);
  ExpectErrorPage(output, "HTTP/1.0 200 OK", "Access Denied", kAccessDeniedText);
  // The right refuses as the connection comes in; a client slow with its request still gets the
  // page and an orderly end, not a reset that would take the page away.
  const Reply slow = Exchange(
      port_, {"", "GET http://" + HostPort(origin.port()) + "/b HTTP/1.0\r\n", "\r\n"}, 300);
  EXPECT_EQ(End::Orderly, slow.end) << EndName(slow.end);
  ExpectErrorPage(slow.bytes, "HTTP/1.0 200 OK", "Access Denied", kAccessDeniedText);
  EXPECT_EQ(0, origin.connections());
}

// A recipient that admits the connection but bans the request: the check made once the
// request is known refuses it, and only it.
TEST_F(WWWProxyTest, ARecipientThatBansTheRequestGivesTheAccessDeniedPage) {
  service_.AccessRight.IncludeDefaultRights = 0;
  auto* pRecipient = new CRecipient();
  pRecipient->SpecifyBan = TRUE;
  auto* pCriterion = new CRequestCriterion;
  pCriterion->DataIndex = VarHTTPURL;
  pCriterion->Comparison = CompareContains;
  pCriterion->Value.SetString("forbidden");
  pRecipient->BanFilter.AddCriterion(pCriterion);
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());

  std::string refused;
  EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://" + HostPort(origin.port()) + "/forbidden"},
                    &refused))
      << Visible(refused);
  ExpectErrorPage(refused, "HTTP/1.0 200 OK", "Access Denied", kAccessDeniedText);
  EXPECT_EQ(0, origin.connections());

  std::string allowed;
  EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://" + HostPort(origin.port()) + "/allowed"},
                    &allowed))
      << Visible(allowed);
  EXPECT_NE(std::string::npos, allowed.find("hello world")) << Visible(allowed);
  EXPECT_EQ("GET /allowed HTTP/1.0", FirstLine(origin.WaitForFirst().head));
}

// ---------------------------------------------------------------------------------------------

TEST_F(WWWProxyTest, MalformedAndUnsupportedRequestsGetTheirErrorPages) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string target = "http://" + HostPort(origin.port());
  const std::string malformed = "HTTP/1.0 400 Malformed Request";
  const std::string unsupported = "HTTP/1.0 501 Protocol not supported";
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"a control byte in the target", "GET " + target + "/a\x01" "b HTTP/1.0\r\n\r\n",
       malformed, "Browser Error"},
      {"a bare CR in the target", "GET " + target + "/a\rb HTTP/1.0\r\n\r\n", malformed,
       "Browser Error"},
      {"a bare LF in the target", "GET " + target + "/a\nX-Injected: 1 HTTP/1.0\r\n\r\n",
       malformed, "Browser Error"},
      {"a control byte in the method", "G\x7f" "ET " + target + "/a HTTP/1.0\r\n\r\n", malformed,
       "Browser Error"},
      {"a request for the engine itself while it refuses them", "GET / HTTP/1.0\r\n\r\n",
       malformed, "Browser Error"},
      {"an unsupported scheme", "GET gopher://127.0.0.1/ HTTP/1.0\r\n\r\n", unsupported,
       "Protocol Error"},
      {"connect in lower case, read as a scheme", "connect h:443 HTTP/1.0\r\n\r\n", unsupported,
       "Protocol Error"},
      {"a control byte in a simple request", "GET " + target + "/a\x01" "b\r\n", malformed,
       "Browser Error"},
      {"a simple request with header lines after it",
       "GET " + target + "/a\nX-Injected: 1\r\nHost: x HTTP/1.0\r\n\r\n", malformed,
       "Browser Error"},
      // No host, or a host text that names none.
      {"a URL without a host", "GET http:///ok HTTP/1.0\r\n\r\n", malformed, "Browser Error"},
      {"an empty bracketed host", "GET http://[]:80/ HTTP/1.0\r\n\r\n", malformed,
       "Browser Error"},
      {"a CONNECT without a host", "CONNECT :443 HTTP/1.0\r\n\r\n", malformed, "Browser Error"},
      // Body framing that the origin and the engine could read differently.
      {"two Content-Length headers that differ",
       "POST " + target + "/p HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       malformed, "Browser Error"},
      {"Content-Length with Transfer-Encoding",
       "POST " + target + "/p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"a negative Content-Length",
       "POST " + target + "/p HTTP/1.0\r\nContent-Length: -3\r\n\r\nabc", malformed,
       "Browser Error"},
      {"a Content-Length that is not a number",
       "POST " + target + "/p HTTP/1.0\r\nContent-Length: 3abc\r\n\r\nabc", malformed,
       "Browser Error"},
      // A Transfer-Encoding other than chunked alone: nothing tells where its body ends.
      {"a Transfer-Encoding that is not chunked",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"chunked after another coding",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"chunked twice",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      // A blank between a header's name and its colon: a server may read the name without it.
      {"Transfer-Encoding with a blank before its colon",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"Content-Length with a blank before its colon",
       "POST " + target + "/p HTTP/1.0\r\nContent-Length : 3\r\n\r\nabc", malformed,
       "Browser Error"},
      // Chunks that do not read as chunks.
      {"a chunk size that is not hexadecimal",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"a chunk longer than its size",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"a chunk size past 64 bits",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100000000000000001\r\na\r\n0\r\n\r\n",
       malformed, "Browser Error"},
      {"a chunk larger than any body the proxy takes",
       "POST " + target + "/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nabc",
       malformed, "Browser Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Exchange(port_, c.request);
    ASSERT_TRUE(reply.connected);
    ExpectErrorPage(reply.bytes, c.statusLine, c.title, "");
    EXPECT_NE(End::TimedOut, reply.end) << EndName(reply.end);
  }
  EXPECT_EQ(0, origin.connections());
  ExpectNoControlBytesInTheLog();
}

// A request for the engine itself that the service lets go on as a proxy request names no host
// to go to: it is malformed, not a failed connect.
TEST_F(WWWProxyTest, ARequestWithoutAHostGetsTheMalformedRequestPage) {
  service_.NonProxyRequestAction = 4;
  ASSERT_NO_FATAL_FAILURE(Launch());
  const Reply reply = Exchange(port_, "GET /x HTTP/1.0\r\n\r\n");
  ExpectErrorPage(reply.bytes, "HTTP/1.0 400 Malformed Request", "Browser Error", "");
}

// ---------------------------------------------------------------------------------------------
// Request intake: the client's end of sending, the end of a request's body, line ends, the
// simple request and the time a header may take.

// An origin that answers a moment after the request has come, so that whatever the client does
// right after its request has reached the engine by then.
// The pattern with each "{origin}" replaced by the origin's URL, http://127.0.0.1:port.
std::string ForOrigin(std::string pattern, unsigned port) {
  const std::string token = "{origin}";
  for (size_t at; (at = pattern.find(token)) != std::string::npos;)
    pattern.replace(at, token.size(), "http://" + HostPort(port));
  return pattern;
}

LoopbackOrigin::Responder AnswerAfterAPause(std::string response) {
  return [response](int fd, const RecordedRequest&) {
    ::usleep(300 * 1000);
    SendText(fd, response);
  };
}

// Sends the parts through the proxy (a pause between them), each "{origin}" standing for the URL
// of an origin made for them that answers after a pause; checks that the client got that
// answer and an orderly end, and that the origin had one connection. What the origin saw, once
// the proxy had ended that connection.
RecordedRequest SendToAnOriginThatPauses(unsigned proxyPort,
                                         const std::vector<std::string>& patterns) {
  LoopbackOrigin origin(AnswerAfterAPause(kOriginResponse));
  EXPECT_TRUE(origin.ok());
  std::vector<std::string> parts;
  for (const std::string& part : patterns) parts.push_back(ForOrigin(part, origin.port()));
  const Reply reply = Exchange(proxyPort, parts, 100);
  EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
  EXPECT_EQ("hello world", BodyOf(reply.bytes)) << Visible(reply.bytes);
  EXPECT_EQ(End::Orderly, reply.end) << EndName(reply.end);
  const RecordedRequest seen = origin.WaitForFirstEnded();
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(1, origin.connections());
  return seen;
}

TEST_F(WWWProxyTest, AClientThatEndsItsSendingAfterItsRequestGetsTheWholeAnswer) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* what;
    std::string request;
    std::string body;  // what the origin must get as the body
  };
  const std::vector<Case> cases = {
      {"a GET", "GET {origin}/g HTTP/1.0\r\nUser-Agent: nc\r\n\r\n", ""},
      {"a POST with its body",
       "POST {origin}/p HTTP/1.0\r\nContent-Length: 9\r\n\r\nname=test", "name=test"},
      {"a simple request", "GET {origin}/s\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackOrigin origin(AnswerAfterAPause(kOriginResponse));
    ASSERT_TRUE(origin.ok());
    const Reply reply = HalfClosedExchange(port_, ForOrigin(c.request, origin.port()));
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
    EXPECT_EQ("hello world", BodyOf(reply.bytes)) << Visible(reply.bytes);
    EXPECT_EQ(End::Orderly, reply.end) << EndName(reply.end);
    const RecordedRequest seen = origin.WaitForFirst();
    EXPECT_TRUE(seen.complete) << Visible(seen.head);
    EXPECT_EQ(c.body, seen.body);
  }
}

// In a tunnel the client's end of sending is passed to the far end, which can still answer.
TEST_F(WWWProxyTest, ATunnelPassesTheClientsEndOfSendingToTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string farAnswer = "far answer after the end";
  std::atomic<bool> endSeen{false};
  LoopbackOrigin origin([&](int fd, const RecordedRequest&) {
    std::string more;
    endSeen = ReceiveToEnd(fd, more) == End::Orderly;
    SendText(fd, farAnswer);
  });
  ASSERT_TRUE(origin.ok());
  const std::string inner = "GET /t HTTP/1.0\r\n\r\n";
  const Reply reply = HalfClosedExchange(
      port_, "CONNECT " + HostPort(origin.port()) + " HTTP/1.0\r\n\r\n" + inner);
  EXPECT_EQ("HTTP/1.0 200 Connection established\r\n\r\n" + farAnswer, reply.bytes)
      << Visible(reply.bytes);
  EXPECT_TRUE(endSeen.load());
  EXPECT_EQ(inner, origin.WaitForFirst().head);
}

// What follows a request's body (a second request pipelined behind it, bytes behind a request
// without a body) never reaches the first request's server, whether it comes with the request
// or after it; the client gets the first request's answer and an orderly end.
TEST_F(WWWProxyTest, NothingBeyondARequestsBodyReachesItsServer) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin other(kOriginResponse);  // what the pipelined requests name
  ASSERT_TRUE(other.ok());
  const std::string second =
      "GET http://" + HostPort(other.port()) + "/second HTTP/1.0\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    std::string body;  // what the origin must get as the body
  };
  const std::vector<Case> cases = {
      {"a GET and a second request in one packet",
       {"GET {origin}/g HTTP/1.0\r\n\r\n" + second},
       ""},
      {"a GET and a second request after it", {"GET {origin}/g HTTP/1.0\r\n\r\n", second}, ""},
      {"a POST, its body and a second request in one packet",
       {"POST {origin}/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" + second}, "abc"},
      {"a POST whose body ends in a later packet, with a second request behind it",
       {"POST {origin}/p HTTP/1.0\r\nContent-Length: 6\r\n\r\nabc", "def" + second}, "abcdef"},
      {"a POST without a length and bytes behind it",
       {"POST {origin}/p HTTP/1.0\r\n\r\n", "stray bytes"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordedRequest seen = SendToAnOriginThatPauses(port_, c.parts);
    EXPECT_EQ(c.body, seen.body) << Visible(seen.body);
    EXPECT_EQ("", seen.trailing) << Visible(seen.trailing);
  }
  EXPECT_EQ(0, other.connections());
}

// A recipient that bans every request whose URL meets the comparison with the text.
CRecipient* BanningURL(DWORD comparison, const std::string& text) {
  auto* pRecipient = new CRecipient();
  pRecipient->SpecifyBan = TRUE;
  auto* pCriterion = new CRequestCriterion;
  pCriterion->DataIndex = VarHTTPURL;
  pCriterion->Comparison = comparison;
  pCriterion->Value.SetString(text);
  pRecipient->BanFilter.AddCriterion(pCriterion);
  return pRecipient;
}

// A chunked body is read by its chunks to its last chunk and trailer section, and goes to the
// server as a body of that length: what follows it on the connection (a second request that
// the right would ban, in the same packet or a later one) never reaches the server.
TEST_F(WWWProxyTest, AChunkedBodyEndsAtItsLastChunkAndNothingAfterItReachesTheServer) {
  service_.AccessRight.IncludeDefaultRights = 0;
  ASSERT_NO_FATAL_FAILURE(Launch(BanningURL(CompareContains, "banned")));
  const std::string head =
      "POST {origin}/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /banned HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    std::string body;  // what the origin must get as the body
  };
  const std::vector<Case> cases = {
      {"an empty body and a second request in one packet", {head + "0\r\n\r\n" + smuggled}, ""},
      {"an empty body and a second request after it", {head + "0\r\n\r\n", smuggled}, ""},
      {"chunks with extensions and trailers, in several packets, then a second request",
       {head + "3\r\nabc\r\n", "A;name=value\r\n0123456789\r\n0\r\nX-Trailer: t\r\n",
        "\r\n" + smuggled},
       "abc0123456789"},
      {"a chunk split across packets, upper-case hex and leading zeros",
       {head + "00B\r\nhello", " world\r\n0\r\n\r\n"}, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordedRequest seen = SendToAnOriginThatPauses(port_, c.parts);
    EXPECT_EQ("POST /p HTTP/1.0", FirstLine(seen.head)) << Visible(seen.head);
    EXPECT_EQ(std::vector<std::string>{std::to_string(c.body.size())},
              HeaderValues(seen.head, "Content-Length"))
        << Visible(seen.head);
    EXPECT_TRUE(HeaderValues(seen.head, "Transfer-Encoding").empty()) << Visible(seen.head);
    EXPECT_EQ(c.body, seen.body) << Visible(seen.body);
    EXPECT_EQ("", seen.trailing) << Visible(seen.trailing);
    EXPECT_EQ(std::string::npos, (seen.body + seen.trailing).find("banned"));
  }
}

// curl posting a chunked body (as it does for an upload of unknown size) is served: the origin
// gets the whole body with its length.
TEST_F(WWWProxyTest, CurlsChunkedUploadReachesTheOriginWithItsLength) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin("HTTP/1.0 200 OK\r\n\r\nposted");
  ASSERT_TRUE(origin.ok());
  std::string body(200 * 1024 + 17, '\0');
  BodyStream stream;
  stream.Fill(reinterpret_cast<unsigned char*>(body.data()), body.size());
  const std::string file = home_.File("chunked-body");
  std::ofstream(file, std::ios::binary) << body;
  std::string output;
  EXPECT_EQ(0, Curl({"-x", proxy_, "-H", "Transfer-Encoding: chunked", "--data-binary",
                     "@" + file, "http://" + HostPort(origin.port()) + "/upload"},
                    &output))
      << Visible(output);
  EXPECT_EQ("posted", output);
  const RecordedRequest request = origin.WaitForFirst();
  EXPECT_EQ("POST /upload HTTP/1.0", FirstLine(request.head)) << Visible(request.head);
  EXPECT_EQ(std::vector<std::string>{std::to_string(body.size())},
            HeaderValues(request.head, "Content-Length"))
      << Visible(request.head);
  EXPECT_TRUE(HeaderValues(request.head, "Transfer-Encoding").empty()) << Visible(request.head);
  EXPECT_EQ(body.size(), request.body.size());
  EXPECT_TRUE(request.body == body) << "the body changed on its way";
}

// A ban on the URL holds for the path as the server reads it, its percent-escapes decoded; the
// query stays outside the URL, an escape that is none stays as it is, and the request goes to
// the server as the client wrote it.
TEST_F(WWWProxyTest, ABanOnTheURLHoldsForEveryPercentEncodingOfIt) {
  service_.AccessRight.IncludeDefaultRights = 0;
  ASSERT_NO_FATAL_FAILURE(Launch(BanningURL(CompareContains, "forbidden")));
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string target = "http://" + HostPort(origin.port());
  for (const char* path : {"/%66orbidden", "/%46ORBIDDEN", "/a/%66or%62idden/x", "/forbidde%6E",
                           "/%66%6f%72%62%69%64%64%65%6e?x=1"}) {
    SCOPED_TRACE(path);
    const Reply reply = Exchange(port_, "GET " + target + path + " HTTP/1.0\r\n\r\n");
    ExpectErrorPage(reply.bytes, "HTTP/1.0 200 OK", "Access Denied", kAccessDeniedText);
  }
  EXPECT_EQ(0, origin.connections());
  for (const char* path : {"/%61llowed", "/allowed?q=forbidden", "/allowed?q=%66orbidden",
                           "/%zzforbidde%6"}) {
    SCOPED_TRACE(path);
    LoopbackOrigin served(kOriginResponse);
    ASSERT_TRUE(served.ok());
    const Reply reply = Exchange(
        port_, "GET http://" + HostPort(served.port()) + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ("hello world", BodyOf(reply.bytes)) << Visible(reply.bytes);
    EXPECT_EQ("GET " + std::string(path) + " HTTP/1.0", FirstLine(served.WaitForFirst().head));
  }
}

// The same for a ban on where the URL begins: the path's dot segments are resolved (and its
// empty segments dropped) as a server resolves them.
TEST_F(WWWProxyTest, ABanOnTheURLHoldsForThePathWithItsDotSegmentsResolved) {
  service_.AccessRight.IncludeDefaultRights = 0;
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string target = "http://" + HostPort(origin.port());
  ASSERT_NO_FATAL_FAILURE(
      Launch(BanningURL(CompareBeginsWith, HostPort(origin.port()) + "/forbidden")));
  for (const char* path : {"/forbidden", "/x/../forbidden", "/./forbidden", "/../forbidden",
                           "/x/%2e%2E/forbidden", "/x%2F..%2Fforbidden", "//forbidden/y"}) {
    SCOPED_TRACE(path);
    const Reply reply = Exchange(port_, "GET " + target + path + " HTTP/1.0\r\n\r\n");
    ExpectErrorPage(reply.bytes, "HTTP/1.0 200 OK", "Access Denied", kAccessDeniedText);
  }
  EXPECT_EQ(0, origin.connections());
  // A path that leaves the banned folder is judged by where it leads, and sent as it came.
  const Reply reply =
      Exchange(port_, "GET " + target + "/forbidden/../allowed HTTP/1.0\r\n\r\n");
  EXPECT_EQ("hello world", BodyOf(reply.bytes)) << Visible(reply.bytes);
  EXPECT_EQ("GET /forbidden/../allowed HTTP/1.0", FirstLine(origin.WaitForFirst().head));
}

// Line feeds alone end the request line, the header lines and the blank line, as CR LF does.
TEST_F(WWWProxyTest, ARequestWhoseLinesEndInLineFeedsAloneIsServed) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::vector<std::string> requests = {
      "GET {origin}/lf?x=1 HTTP/1.0\nUser-Agent: lf\nAccept: */*\n\n",
      "GET {origin}/lf?x=1 HTTP/1.0\r\nUser-Agent: lf\nAccept: */*\r\n\n",
      "GET {origin}/lf?x=1 HTTP/1.0\nUser-Agent: lf\r\nAccept: */*\n\r\n",
  };
  for (const std::string& pattern : requests) {
    SCOPED_TRACE(Visible(pattern));
    LoopbackOrigin origin(kOriginResponse);
    ASSERT_TRUE(origin.ok());
    const Reply reply = Exchange(port_, ForOrigin(pattern, origin.port()));
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
    EXPECT_NE(End::TimedOut, reply.end) << EndName(reply.end);
    const RecordedRequest seen = origin.WaitForFirst();
    EXPECT_EQ("GET /lf?x=1 HTTP/1.0", FirstLine(seen.head)) << Visible(seen.head);
    EXPECT_EQ(std::vector<std::string>{"lf"}, HeaderValues(seen.head, "User-Agent"));
    EXPECT_EQ(std::vector<std::string>{"*/*"}, HeaderValues(seen.head, "Accept"));
  }
}

// The simple request of one line, without a version, goes on as the others do.
TEST_F(WWWProxyTest, ASimpleRequestOfOneLineIsServed) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const char* lineEnd : {"\r\n", "\n"}) {
    SCOPED_TRACE(Visible(lineEnd));
    LoopbackOrigin origin(kOriginResponse);
    ASSERT_TRUE(origin.ok());
    const Reply reply =
        Exchange(port_, "GET http://" + HostPort(origin.port()) + "/simple?q" + lineEnd);
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
    EXPECT_EQ("hello world", BodyOf(reply.bytes)) << Visible(reply.bytes);
    const RecordedRequest seen = origin.WaitForFirst();
    EXPECT_EQ("GET /simple?q HTTP/1.0", FirstLine(seen.head)) << Visible(seen.head);
    EXPECT_EQ(std::vector<std::string>{HostPort(origin.port())}, HeaderValues(seen.head, "Host"));
  }
}

// An HTTP client speaks first, so the listener takes a connection once its request has come (the
// session starts with the request waiting, and the listener is not woken for a bare connection);
// one that sends nothing is still taken, a second or so later, and its session starts then.
TEST_F(WWWProxyTest, AConnectionIsTakenWhenItsRequestComesAndASilentOneAfterASecond) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const int made = g_sessionsMade;
  const int fd = ConnectToLoopback(port_, 5);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(made, g_sessionsMade) << "a session started before the client sent anything";
  ASSERT_TRUE(SendText(fd, "GET http://" + HostPort(origin.port()) + "/late HTTP/1.0\r\n\r\n"));
  std::string answer;
  EXPECT_EQ(End::Orderly, ReceiveToEnd(fd, answer));
  ::close(fd);
  EXPECT_EQ("hello world", BodyOf(answer)) << Visible(answer);
  EXPECT_EQ(made + 1, g_sessionsMade);

  const int silent = ConnectToLoopback(port_, 5);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(WaitUntil([&] { return g_sessionsMade == made + 2; }, 8000))
      << "a connection that sent nothing was never taken";
  ::close(silent);
}

// A header has the service's session time-out from its first byte to be whole: one that trickles
// in a byte at a time is cut off as an idle session is, while one that comes in a few pieces in
// time is served.
TEST_F(WWWProxyTest, AHeaderThatTricklesInPastTheTimeOutEndsTheSession) {
  service_.TimeOutSessions = TRUE;
  service_.SessionTimeout = 2;
  service_.LogOptions |= kLogTerminated;
  ASSERT_NO_FATAL_FAILURE(Launch());
  // The engine's timer, as it runs the session checks.
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      FakeEngine().m_Machines.CheckAllSessions();
      ::usleep(100 * 1000);
    }
  });
  struct StopTimer {
    std::atomic<bool>& stop;
    std::thread& timer;
    ~StopTimer() {
      stop = true;
      timer.join();
    }
  } stopTimer{stop, timer};
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const std::string head = "GET http://" + HostPort(origin.port()) + "/slow HTTP/1.0\r\n";

  {
    SCOPED_TRACE("in a few pieces within the time-out");
    const Reply reply = Exchange(port_, {head, "X-Part: 1\r\n", "\r\n"}, 200);
    EXPECT_EQ("HTTP/1.0 200 OK", FirstLine(reply.bytes)) << Visible(reply.bytes);
  }
  {
    SCOPED_TRACE("a byte at a time");
    const int fd = ConnectToLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, head + "X-Slow: "));
    const long long start = MonotonicMs();
    bool ended = false;
    while (!ended && MonotonicMs() - start < 8000) {
      ::usleep(100 * 1000);
      pollfd p{fd, POLLIN, 0};
      ended = ::poll(&p, 1, 0) == 1 || !SendText(fd, "a");
    }
    const long long took = MonotonicMs() - start;
    std::string rest;
    const End end = ReceiveToEnd(fd, rest);
    ::close(fd);
    EXPECT_TRUE(ended) << "still open after " << took << " ms";
    EXPECT_LT(took, 4500);
    EXPECT_NE(End::TimedOut, end) << EndName(end);
    EXPECT_EQ("", rest) << Visible(rest);
  }
  EXPECT_EQ(1, origin.connections());
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : LogBodies(service_))
          if (line.find("Terminated") != std::string::npos &&
              line.find("exit code 2") != std::string::npos)
            return true;
        return false;
      },
      kWaitMs))
      << "the trickling session did not end as an idle one";
}

// A server that cannot be reached gives the socket-error page, not a hang.
TEST_F(WWWProxyTest, AnUnreachableServerGivesTheSocketErrorPage) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const unsigned closedPort = FreeLoopbackPort();  // nothing listens there
  std::string output;
  EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://" + HostPort(closedPort) + "/"}, &output))
      << Visible(output);
  ExpectErrorPage(output, "HTTP/1.0 500 Internal Server Error", "Socket Error", "");
}

// A dotless name that does not resolve is offered to the search patterns in order: a pattern
// that makes a URL is a redirect as it stands; one that makes a name that resolves is a
// redirect to that host alone (not the path); without a pattern that helps, the request goes
// on to the name as given and fails. Names come from a table, never from the network.
TEST_F(WWWProxyTest, ADotlessHostIsRedirectedByTheSearchPatterns) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  SetHostTableForTests({{"intranet.corp.example", 0x7F000001}});
  struct {
    std::vector<const char*> patterns;
    const char* statusLine;
    const char* location;
  } cases[] = {
      {{"http://www.%s.example/"}, "HTTP/1.0 302 Moved Temporarily", "http://www.intranet.example/"},
      {{"%s.other.example", "%s.corp.example"}, "HTTP/1.0 302 Moved Temporarily",
       "http://intranet.corp.example"},
      {{}, "HTTP/1.0 500 Internal Server Error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RegDeleteTree("Settings\\HTTPSearchOrder");
    for (size_t n = 0; n < c.patterns.size(); ++n) {
      RegSetString("Settings\\HTTPSearchOrder", ("Format" + std::to_string(n)).c_str(),
                   c.patterns[n]);
    }
    std::string output;
    EXPECT_EQ(0, Curl({"-i", "-x", proxy_, "http://intranet/some/path"}, &output));
    EXPECT_EQ(0u, output.find(c.statusLine)) << Visible(output);
    if (c.location != nullptr) {
      EXPECT_NE(std::string::npos, output.find(std::string("Location: ") + c.location + "\r\n"))
          << Visible(output);
    }
  }
  ClearHostTableForTests();
}

// A header block that never ends is cut off at the cap: the client gets the malformed-request
// page, the connection ends, nothing is forwarded, and the engine does not sit on the client's
// bytes.
TEST_F(WWWProxyTest, AHeaderBlockPastTheCapEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const int fd = ConnectToLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string block = "GET http://" + HostPort(origin.port()) + "/ HTTP/1.0\r\n";
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  while (block.size() < 2 * static_cast<size_t>(kMaxHTTPHeaderBlock)) block += line;
  SendText(fd, block);  // the engine may end the connection before it has taken all of it
  std::string reply;
  const End end = ReceiveToEnd(fd, reply);
  ::close(fd);
  EXPECT_NE(End::TimedOut, end) << EndName(end) << "; got " << Visible(reply);
  ExpectErrorPage(reply, "HTTP/1.0 400 Malformed Request", "Browser Error", "");
  EXPECT_EQ(0, origin.connections());
  EXPECT_TRUE(WaitUntil([] { return g_sessionsAlive == 0; }, kWaitMs));
}

// ---------------------------------------------------------------------------------------------

TEST_F(WWWProxyTest, AHundredMebibyteBodyArrivesWholeWhileTheEnginesHeapStaysFlat) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  constexpr long long kBodySize = 100ll << 20;
  constexpr long long kAllowedGrowth = 16ll << 20;
  std::atomic<long long> peak{0};
  std::atomic<long long> sent{0};
  Checksum originSum;
  LoopbackOrigin origin([&](int fd, const RecordedRequest&) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
    if (!SendText(fd, head)) return;
    BodyStream stream;
    std::vector<unsigned char> piece(64 * 1024);
    long long nextSample = 0;
    for (long long done = 0; done < kBodySize; done += static_cast<long long>(piece.size())) {
      stream.Fill(piece.data(), piece.size());
      originSum.Add(piece.data(), piece.size());
      if (!SendText(fd, std::string(reinterpret_cast<const char*>(piece.data()), piece.size())))
        return;
      sent = done + static_cast<long long>(piece.size());
      if (done >= nextSample) {
        peak = std::max(peak.load(), HeapInUse());
        nextSample += 1 << 20;
      }
    }
  });
  ASSERT_TRUE(origin.ok());
  const std::string url = "http://" + HostPort(origin.port()) + "/big";

  // A first small exchange makes whatever the engine sets up once.
  {
    LoopbackOrigin warmUp(kOriginResponse);
    std::string ignored;
    Curl({"-o", "/dev/null", "-x", proxy_, "http://" + HostPort(warmUp.port()) + "/"}, &ignored);
  }
  const long long before = HeapInUse();
  peak = before;

  const std::string file = home_.File("big-body");
  std::string output;
  ChildProcess curl = StartTool({"curl", "-q", "-sS", "--max-time", "120", "-o", file, "-x",
                                 proxy_, url},
                                home_.path());
  ASSERT_GT(curl.pid, 0);
  const int status = FinishChild(&curl, &output, 150000);
  const long long after = HeapInUse();
  EXPECT_EQ(0, status) << Visible(output);
  // curl may end as soon as the last byte is in, before the origin's last send has returned.
  EXPECT_TRUE(WaitUntil([&] { return sent == kBodySize; }, kWaitMs)) << sent << " bytes sent";

  const Checksum fileSum = ChecksumOfFile(file);
  EXPECT_EQ(static_cast<uint64_t>(kBodySize), fileSum.Count());
  EXPECT_EQ(originSum.Value(), fileSum.Value());
  std::remove(file.c_str());

  EXPECT_LT(peak.load() - before, kAllowedGrowth)
      << "heap in use grew from " << before << " to a peak of " << peak.load();
  EXPECT_LT(after - before, kAllowedGrowth) << "heap in use " << before << " -> " << after;
}

// ---------------------------------------------------------------------------------------------

// A POST body that comes after its header, in pieces, reaches the origin whole.
TEST_F(WWWProxyTest, APostBodyInSeveralPacketsReachesTheOriginWhole) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  {
    SCOPED_TRACE("raw client, three packets");
    LoopbackOrigin origin("HTTP/1.0 200 OK\r\n\r\nposted");
    ASSERT_TRUE(origin.ok());
    const std::string body = "first part;second part;third part";
    const Reply reply = Exchange(
        port_, {"POST http://" + HostPort(origin.port()) + "/p HTTP/1.0\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\nfirst part;",
                "second part;", "third part"});
    const RecordedRequest request = origin.WaitForFirst();
    EXPECT_EQ("POST /p HTTP/1.0", FirstLine(request.head)) << Visible(request.head);
    EXPECT_EQ(body, request.body);
    EXPECT_TRUE(request.complete);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nposted", reply.bytes) << Visible(reply.bytes);
  }
  {
    SCOPED_TRACE("curl, a body of 300 KiB");
    LoopbackOrigin origin("HTTP/1.0 200 OK\r\n\r\nposted");
    ASSERT_TRUE(origin.ok());
    std::string body(300 * 1024, '\0');
    BodyStream stream;
    stream.Fill(reinterpret_cast<unsigned char*>(body.data()), body.size());
    const std::string file = home_.File("post-body");
    std::ofstream(file, std::ios::binary) << body;
    std::string output;
    EXPECT_EQ(0, Curl({"-x", proxy_, "-H", "Expect:", "--data-binary", "@" + file,
                       "http://" + HostPort(origin.port()) + "/upload"},
                      &output))
        << Visible(output);
    EXPECT_EQ("posted", output);
    const RecordedRequest request = origin.WaitForFirst();
    EXPECT_EQ("POST /upload HTTP/1.0", FirstLine(request.head)) << Visible(request.head);
    EXPECT_EQ(body.size(), request.body.size());
    EXPECT_TRUE(request.body == body) << "the body changed on its way";
  }
}

// The response header is re-sent as HTTP/1.0 without Connection; a header ended by bare line
// feeds is split there; a response without a header end, or without a status line, is piped
// byte for byte.
TEST_F(WWWProxyTest, TheResponseHeaderIsRewrittenOrPipedUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* what;
    std::string fromOrigin;
    std::string toClient;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 with Connection and Set-Cookie",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nSet-Cookie: s=1; path=/\r\n\r\nbody",
       "HTTP/1.0 200 OK\r\nSet-Cookie: s=1; path=/\r\n\r\nbody"},
      {"a header ended by bare line feeds",
       "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nbare\nfeeds\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbare\nfeeds\n"},
      {"a 404 without a header end", "HTTP/1.0 404 Not Found\r\nX-Broken: cgi\r\n",
       "HTTP/1.0 404 Not Found\r\nX-Broken: cgi\r\n"},
      {"no status line at all", "no status line here, just bytes\r\n\r\nand more",
       "no status line here, just bytes\r\n\r\nand more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackOrigin origin(c.fromOrigin);
    ASSERT_TRUE(origin.ok());
    const Reply reply =
        Exchange(port_, "GET http://" + HostPort(origin.port()) + "/r HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.toClient, reply.bytes) << Visible(reply.bytes);
    EXPECT_EQ(End::Orderly, reply.end) << EndName(reply.end);
  }
}

// ---------------------------------------------------------------------------------------------

// Requests that name the engine's own listener, by address or by name, are requests for the
// engine itself: with requests for the engine refused, each gets the 400 page at once; with
// them let go on as proxy requests, the access-denied page, since they would only come back.
// Another of its services bound to loopback only gets the access-denied page. The engine takes
// no second connection from itself, and the loopback-only service is never reached.
TEST_F(WWWProxyTest, RequestsForTheEnginesOwnAddressesNeitherLoopNorReachLoopbackServices) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  auto* pLoopbackOnly = new CLoopbackOnlyService;
  pLoopbackOnly->SetName("Loopback only");
  pLoopbackOnly->BindingOption = kBindSpecific;
  pLoopbackOnly->SpecificBinding = "127.0.0.1";
  pLoopbackOnly->PortNumber = 0;
  pLoopbackOnly->AccessRight.AddRecipient(new CRecipient());
  pLoopbackOnly->Launch();
  ASSERT_EQ(kServiceStarted, pLoopbackOnly->RunState);
  const unsigned loopbackPort = pLoopbackOnly->PortNumber;
  // Both services are the engine's while the requests are made, and neither is afterwards.
  struct Registered {
    std::vector<CService*> services;
    ~Registered() {
      for (CService* pService : services) FakeEngine().m_Services.Remove(pService->GetName());
      services.back()->Stop();
      delete services.back();
    }
  } registered{{&service_, pLoopbackOnly}};
  for (CService* pService : registered.services) FakeEngine().m_Services.Add(pService);

  const std::string malformed = "HTTP/1.0 400 Malformed Request";
  const std::string denied = "HTTP/1.0 200 OK";
  struct Case {
    std::string url;
    DWORD action;  // the service's NonProxyRequestAction
    std::string statusLine;
    std::string title;
  };
  const std::string own = std::to_string(port_);
  const std::string other = std::to_string(loopbackPort);
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + own + "/", NONPROXY_REFUSE, malformed, "Browser Error"},
      {"http://localhost:" + own + "/", NONPROXY_REFUSE, malformed, "Browser Error"},
      {"http://LOCALHOST:" + own + "/x", NONPROXY_REFUSE, malformed, "Browser Error"},
      {"http://localhost:" + own + "/", 4, denied, "Access Denied"},
      {"http://127.0.0.1:" + own + "/", 4, denied, "Access Denied"},
      {"http://localhost:" + other + "/", NONPROXY_REFUSE, denied, "Access Denied"},
      {"http://127.0.0.1:" + other + "/", NONPROXY_REFUSE, denied, "Access Denied"},
      {"http://0.0.0.0:" + other + "/", NONPROXY_REFUSE, denied, "Access Denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with the action " + std::to_string(c.action));
    service_.NonProxyRequestAction = c.action;
    const int madeBefore = g_sessionsMade;
    const Reply reply = Exchange(port_, "GET " + c.url + " HTTP/1.0\r\n\r\n");
    ExpectErrorPage(reply.bytes, c.statusLine, c.title, "");
    EXPECT_NE(End::TimedOut, reply.end) << EndName(reply.end);
    EXPECT_EQ(madeBefore + 1, g_sessionsMade.load()) << "the request came back to the engine";
  }
  EXPECT_EQ(0, pLoopbackOnly->given.load());
}

}  // namespace
