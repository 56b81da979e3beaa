// The SOCKS proxy's hand-overs end to end over loopback: a web request made through a CONNECT
// to port 8080 or 80 is served by the WWW proxy (the origin sees the request rebuilt as
// HTTP/1.0), under the SOCKS service's policy or the one HTTPPolicy names; what is no web
// request is relayed untouched; a CONNECT to the engine's own WWW listener talks to that
// service directly; one to another of the engine's addresses is refused.
#include "proxies/socks_test_support.h"

#include "framework/interface.h"

namespace {

using namespace socks_test;

TEST_F(SOCKSHandOverTest, WebRequestsOnTheWebPortsGoToTheWWWProxy) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const unsigned webPort : {8080u, 80u}) {
    SCOPED_TRACE(webPort);
    WebPortOrigin origin(webPort);
    if (!origin.ok()) GTEST_SKIP() << "no loopback address free at port " << webPort;
    std::string output;
    EXPECT_EQ(0, RunTool({"curl", "-q", "-sS", "--max-time", "20", "--socks5",
                          "127.0.0.1:" + std::to_string(port_), origin.url("/page")},
                         home_.path(), &output))
        << output;
    EXPECT_EQ("hello socks\n", output);
    // curl sent HTTP/1.1: the WWW proxy rebuilt the request.
    EXPECT_EQ(0u, origin.WaitForHead(0).find("GET /page HTTP/1.0\r\n")) << Visible(origin.Heads()[0]);
    // The word in any case, the request at least six bytes long.
    const std::string head = "head /low HTTP/1.1\r\nHost: " + origin.host() + "\r\n\r\n";
    const std::string answer = ConnectAndSend(origin, {head});
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\r\n")) << "[" << Visible(answer) << "]";
    EXPECT_EQ(0u, origin.WaitForHead(1).find("head /low HTTP/1.0\r\n"))
        << Visible(origin.Heads().back());
  }
  EXPECT_TRUE(WaitForLog("Requested"));
}

TEST_F(SOCKSHandOverTest, WhatIsNoWebRequestIsRelayedUntouched) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  WebPortOrigin origin(8080);
  if (!origin.ok()) GTEST_SKIP() << "no loopback address free at port 8080";
  const std::string host = "Host: " + origin.host() + "\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    BOOL refer;
    std::string seen;
  };
  const Case cases[] = {
      {"OPTIONS", {"OPTIONS / HTTP/1.1\r\n" + host}, TRUE, "OPTIONS / HTTP/1.1\r\n" + host},
      {"five bytes first", {"GET /", "x HTTP/1.1\r\n" + host}, TRUE, "GET /x HTTP/1.1\r\n" + host},
      {"hand-over off", {"GET /off HTTP/1.1\r\n" + host}, FALSE, "GET /off HTTP/1.1\r\n" + host},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.ReferHTTPRequests = c.refer;
    EXPECT_EQ(kHandOverPage, ConnectAndSend(origin, c.pieces));
    EXPECT_EQ(c.seen, origin.WaitForHead(index++));
  }
}

TEST_F(SOCKSHandOverTest, TheNamedPolicyGivesTheWWWServicesRightAndLog) {
  service_.UseSpecifiedPolicy = TRUE;
  service_.HTTPPolicy = "WWW Proxy server";
  ASSERT_NO_FATAL_FAILURE(Launch());
  WebPortOrigin origin(8080);
  if (!origin.ok()) GTEST_SKIP() << "no loopback address free at port 8080";
  const std::string request = "GET /policy HTTP/1.1\r\nHost: " + origin.host() + "\r\n\r\n";
  EXPECT_EQ(0u, ConnectAndSend(origin, {request}).find("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(WWWLogHas("/policy"));

  service_.HTTPPolicy = "No such service";
  EXPECT_EQ("", ConnectAndSend(origin, {request}));
  EXPECT_TRUE(WaitForLog("Could not lookup specified WWW Server for HTTP Handover"));
  // The origin's connection was made, and closed with nothing sent on it.
  EXPECT_EQ("", origin.WaitForHead(1));
}

TEST_F(SOCKSHandOverTest, AConnectToTheEnginesOwnListenerTalksToThatService) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  WebPortOrigin origin(8080);
  if (!origin.ok()) GTEST_SKIP() << "no loopback address free at port 8080";
  SOCKSClient client(port_);
  ASSERT_TRUE(client.Send(SOCKS4Connect(kLoopback, www_.PortNumber).Write()));
  EXPECT_EQ(SOCKS4_GRANTED, client.ReadReply(4).Code);
  // A proxy request, as to the WWW proxy itself.
  ASSERT_TRUE(client.Send("GET " + origin.url("/lame") + " HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(0u, client.Held().find("HTTP/1.0 200 OK\r\n")) << Visible(client.Held());
  EXPECT_EQ(0u, origin.WaitForHead(0).find("GET /lame HTTP/1.0\r\n"));
  EXPECT_TRUE(WaitForLog("SOCKS Session made lame request - passing request to WWW Proxy server"));
}

TEST_F(SOCKSHandOverTest, AConnectToAnotherOfTheEnginesAddressesIsRefused) {
  // An address of the engine's that is not the one the client came in on.
  FakeEngine().m_SysInfo.m_Interfaces.SetAt("127.0.0.9",
                                            new CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.9"));
  ASSERT_NO_FATAL_FAILURE(Launch());
  SOCKSClient v4(port_);
  ASSERT_TRUE(v4.Send(SOCKS4Connect(0x7F000009, 80).Write()));
  EXPECT_EQ(SOCKS4_FAILED, v4.ReadReply(4).Code);
  EXPECT_TRUE(v4.WaitForClose());
  SOCKSClient v5(port_);
  ASSERT_TRUE(v5.Negotiate());
  ASSERT_TRUE(v5.Send(SOCKS5Connect(0x7F000009, 80).Write()));
  EXPECT_EQ(SOCKS5_CONNECTION_REFUSED, v5.ReadReply(5).Code);
  EXPECT_TRUE(v5.WaitForClose());
  {
    CLockGuard<CLockableMap> guard(FakeEngine().m_SysInfo.m_Interfaces);
    CObject* pEntry = nullptr;
    if (FakeEngine().m_SysInfo.m_Interfaces.Lookup("127.0.0.9", pEntry)) delete pEntry;
    FakeEngine().m_SysInfo.m_Interfaces.RemoveKey("127.0.0.9");
  }
}

// The engine's computer name is one of its own addresses too: refused even where it resolves
// to the address the client came in on, for the SOCKS service itself and for another service.
// Only that address, as the client names it, is handed on.
TEST_F(SOCKSHandOverTest, AConnectToTheEnginesComputerNameIsRefused) {
  struct Restore {
    std::string name = FakeEngine().m_SysInfo.m_strComputerName;
    ~Restore() { FakeEngine().m_SysInfo.m_strComputerName = name; }
  } restore;
  FakeEngine().m_SysInfo.m_strComputerName = "KVENGINE";
  SetHostTableForTests({{kOriginName, kLoopback}, {"kvengine", kLoopback}});
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const unsigned port : {static_cast<unsigned>(port_), www_.PortNumber}) {
    SCOPED_TRACE(port);
    SOCKSClient v5(port_);
    ASSERT_TRUE(v5.Negotiate());
    CSOCKS5Request named = SOCKS5Connect(0, port);
    named.AddressType = SOCKS_ATYP_DOMAINNAME;
    named.HostName = "KVENGINE";
    ASSERT_TRUE(v5.Send(named.Write()));
    EXPECT_EQ(SOCKS5_CONNECTION_REFUSED, v5.ReadReply(5).Code);
    EXPECT_TRUE(v5.WaitForClose());
  }
  EXPECT_FALSE(LogHas("made lame request"));
}

}  // namespace
