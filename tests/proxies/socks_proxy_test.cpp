// The SOCKS proxy's CONNECT end to end over loopback: curl through it with every SOCKS flavour
// it has (4, 4a, 5, 5 with the proxy resolving, 5 with an RFC 1929 login) to a local origin,
// and a scripted client for what curl does not do: requests split byte by byte, data sent
// before the reply, a late USERID and none at all, refused logins, address types and commands,
// and the first reply that the right's refusal sends.
#include "proxies/socks_test_support.h"

#include "access/user.h"

namespace {

using namespace socks_test;

// The origin's whole answer; Content-Length 12 counts the eleven characters of "hello socks" plus
// the newline, so curl prints only the body while the scripted client's Held() must equal this
// full string.
constexpr char kPage[] = "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nhello socks\n";

// The host is either a dotted address or kOriginName, which only the test host table resolves, so
// a name can reach the origin only when the proxy itself resolves it.
std::string OriginURL(const std::string& host, unsigned port) {
  return "http://" + host + ":" + std::to_string(port) + "/page";
}

// Each curl flag makes one request through the proxy; the flags that send a name expect
// "origin.test" in the proxy's connect log line, and the others expect the address.
TEST_F(SOCKSProxyTest, CurlReachesTheOriginWithEveryVersion) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kPage);
  ASSERT_TRUE(origin.ok());
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* flag;
    const char* host;
    const char* description;
  };
  // Four cases, hence the four requests counted after the loop.
  const Case cases[] = {
      {"--socks4", "127.0.0.1", "SOCKS4 Connect 127.0.0.1:"},
      {"--socks4a", kOriginName, "SOCKS4 Connect origin.test:"},
      {"--socks5", "127.0.0.1", "SOCKS5 Connect 127.0.0.1:"},
      {"--socks5-hostname", kOriginName, "SOCKS5 Connect origin.test:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    std::string output;
    const int status = RunTool({"curl", "-q", "-sS", "--max-time", "20", c.flag, proxy,
                                OriginURL(c.host, origin.port())},
                               home_.path(), &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ("hello socks\n", output);
    // The log line is the case's text plus the origin port, e.g. "SOCKS5 Connect
    // origin.test:40123" for an origin on port 40123.
    EXPECT_TRUE(WaitForLog(c.description + std::to_string(origin.port())));
  }
  // One request per case; the second (SOCKS4a) one shows the proxy forwards curl's HTTP/1.1
  // request line unchanged.
  ASSERT_EQ(4u, origin.Requests().size());
  EXPECT_EQ(0u, origin.Requests()[1].head.find("GET /page HTTP/1.1\r\n"));
}

// Three curl runs against a right that needs level 1: the right password reaches the origin, a
// wrong one and no login are refused, so the origin sees exactly one request.
TEST_F(SOCKSProxyTest, CurlLogsInWithNameAndPassword) {
  // UseRFC1929 lets the proxy offer the name and password method; without it a level-1 right could
  // not be reached at all.
  service_.UseRFC1929 = TRUE;
  auto* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 1;
  // Fred's level comes from his account once the password matches; the account goes in before
  // Launch so the proxy can find it.
  Engine().Accounts().Add(new CUser("fred", "Fred", "s3cret", ""));
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  LoopbackOrigin origin(kPage);
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  const std::string url = OriginURL(kOriginName, origin.port());

  std::string output;
  EXPECT_EQ(0, RunTool({"curl", "-q", "-sS", "--max-time", "20", "--socks5-hostname", proxy,
                        "--proxy-user", "fred:s3cret", url},
                       home_.path(), &output))
      << output;
  EXPECT_EQ("hello socks\n", output);

  output.clear();
  EXPECT_NE(0, RunTool({"curl", "-q", "-sS", "--max-time", "20", "--socks5-hostname", proxy,
                        "--proxy-user", "fred:wrong", url},
                       home_.path(), &output));
  EXPECT_TRUE(WaitForLog("user fred failed login"));
  // Without a name to give, the login the right asks for cannot happen.
  output.clear();
  EXPECT_NE(0, RunTool({"curl", "-q", "-sS", "--max-time", "20", "--socks5-hostname", proxy, url},
                       home_.path(), &output));
  EXPECT_TRUE(WaitForLog("Could not negotiate SOCKS5 access - terminating"));
  // Only the first, logged-in run got through.
  EXPECT_EQ(1u, origin.Requests().size());
}

// Two connections: "guest" in lower case is no account and fails, while "Guest" with its password
// logs in but still lacks the level the right asks for.
TEST_F(SOCKSProxyTest, ALoginAsTheGuestRaisesNoLevel) {
  service_.UseRFC1929 = TRUE;
  auto* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 1;
  {
    // The account database stays locked while the guest's password is changed.
    CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
    CUser* pGuest = Engine().Accounts().FindUser("Guest");
    ASSERT_NE(nullptr, pGuest);
    pGuest->Password = "pw";
  }
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  SOCKSClient client(port_);
  CSOCKS5Greeting greeting;
  greeting.Methods = {SOCKS5_METHOD_NONE, SOCKS5_METHOD_USERPASS};
  ASSERT_TRUE(client.Send(greeting.Write()));
  EXPECT_EQ(std::string("\x05\x02", 2), client.Take(2));
  CSOCKS5Login login;
  login.User = "guest";
  login.Password = "pw";
  ASSERT_TRUE(client.Send(login.Write()));
  // A name that is no account's, in its case, fails as any wrong login does.
  EXPECT_EQ(std::string("\x05\x02", 2), client.Take(2));
  EXPECT_EQ(SOCKS5_NOT_ALLOWED, client.ReadReply(5).Code);
  EXPECT_TRUE(client.WaitForClose());

  SOCKSClient guest(port_);
  ASSERT_TRUE(guest.Send(greeting.Write()));
  EXPECT_EQ(std::string("\x05\x02", 2), guest.Take(2));
  login.User = "Guest";
  ASSERT_TRUE(guest.Send(login.Write()));
  // The password matches, but the guest's level stays 0: the right refuses.
  EXPECT_EQ(SOCKS5_NOT_ALLOWED, guest.ReadReply(5).Code);
  EXPECT_TRUE(guest.WaitForClose());
}

// With a level-1 right and no login method the proxy refuses before the client sends anything: the
// client sends no greeting and still reads a version-5 failure reply with an IPv4 address type and
// zero address and port.
TEST_F(SOCKSProxyTest, ASessionTheRightRefusesGetsTheFailureReplyAtOnce) {
  auto* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 1;  // and no login method to reach it
  ASSERT_NO_FATAL_FAILURE(Launch(pRecipient));
  SOCKSClient client(port_);
  EXPECT_EQ(std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10), client.Take(10));
  EXPECT_TRUE(client.WaitForClose());
}

// Both requests are sent one byte at a time with 3 ms gaps, so the proxy must keep partial input
// until each message is whole; the version-4 case uses address 1 so that the name that follows is
// what it connects to.
TEST_F(SOCKSProxyTest, RequestsSplitByteByByteAreReadWhole) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kPage);
  const std::string request = "GET /split HTTP/1.0\r\n\r\n";
  struct Case {
    const char* what;
    BYTE version;
    std::string bytes;
  };
  CSOCKS4Request v4a = SOCKS4Connect(1, origin.port(), "user");
  v4a.HostName = kOriginName;
  CSOCKS5Request v5;
  v5.Command = SOCKS_CMD_CONNECT;
  v5.AddressType = SOCKS_ATYP_DOMAINNAME;
  v5.HostName = kOriginName;
  v5.Port = static_cast<WORD>(origin.port());
  // The version-5 bytes begin with a greeting offering only method 00, so the method choice comes
  // back before the reply.
  const Case cases[] = {
      {"4a", 4, Text(v4a.Write())},
      {"5", 5, std::string("\x05\x01\x00", 3) + Text(v5.Write())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SOCKSClient client(port_);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(client.Send(c.bytes.substr(i, 1)));
      ::usleep(3000);
    }
    if (c.version == 5) {
      EXPECT_EQ(std::string("\x05\x00", 2), client.Take(2));
    }
    // After a granted or succeeded reply the HTTP request goes through the tunnel, and the whole
    // kPage comes back before the origin closes.
    const CSOCKSReply reply = client.ReadReply(c.version);
    EXPECT_EQ(c.version == 4 ? static_cast<BYTE>(SOCKS4_GRANTED) : static_cast<BYTE>(SOCKS5_SUCCEEDED),
              reply.Code);
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(kPage, client.Held());
  }
}

// Greeting, request and HTTP data arrive in one send, so the proxy must hold what follows the
// request and forward it only once the origin is connected.
TEST_F(SOCKSProxyTest, DataSentWithTheRequestReachesTheOriginAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kPage);
  SOCKSClient client(port_);
  // Greeting, request and the first data in one piece, as an optimistic client sends them.
  const std::string request = "GET /eager HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(client.Send(std::string("\x05\x01\x00", 3) +
                          Text(SOCKS5Connect(kLoopback, origin.port()).Write()) + request));
  EXPECT_EQ(std::string("\x05\x00", 2), client.Take(2));
  const CSOCKSReply reply = client.ReadReply(5);
  EXPECT_EQ(SOCKS5_SUCCEEDED, reply.Code);
  EXPECT_EQ(kLoopback, reply.Address);
  EXPECT_NE(0, reply.Port);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(kPage, client.Held());
  // The origin's first header block is exactly the request, so no SOCKS byte leaked into the
  // tunnel.
  EXPECT_EQ(request, origin.WaitForFirst().head);
}

// The first 8 bytes of a version-4 request hold version, command, port and address but not the
// USERID and its NUL.
TEST_F(SOCKSProxyTest, AVersion4UserIdMayComeAMomentLaterButMustCome) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackOrigin origin(kPage);
  const std::string fixed = Text(SOCKS4Connect(kLoopback, origin.port()).Write()).substr(0, 8);
  {
    SOCKSClient late(port_);
    ASSERT_TRUE(late.Send(fixed));
    ::usleep(300 * 1000);
    // USERID "bob" arrives 300 ms later, in the same send as the HTTP request.
    ASSERT_TRUE(late.Send(std::string("bob\0", 4) + "GET /late HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(SOCKS4_GRANTED, late.ReadReply(4).Code);
    EXPECT_TRUE(late.WaitForClose());
    EXPECT_EQ(kPage, late.Held());
    // The USERID is the request's, never data for the origin.
    EXPECT_EQ("GET /late HTTP/1.0\r\n\r\n", origin.WaitForFirst().head);
  }
  // This client never sends the USERID; the 3000 ms wait gives the proxy time to give up and reply
  // FAILED.
  SOCKSClient never(port_);
  ASSERT_TRUE(never.Send(fixed));
  EXPECT_EQ(SOCKS4_FAILED, never.ReadReply(4, 3000).Code);
  EXPECT_TRUE(never.WaitForClose());
  EXPECT_TRUE(WaitForLog("SOCKS4 Session did not send password - terminating"));
}

// Each version-5 case follows a method negotiation; the IPv6 case sends no address at all, so the
// proxy rejects on the address type alone, and the empty-name case gives a name length of 0 before
// port 0x0050.
TEST_F(SOCKSProxyTest, BadRequestsGetTheirFailureCodes) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* what;
    std::string bytes;
    BYTE version;
    BYTE code;
    const char* line;
  };
  const Case cases[] = {
      {"IPv6 address", std::string("\x05\x01\x00\x04", 4), 5, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED,
       "Unsupported or invalid address type (4) in SOCKS5 request - terminating"},
      {"address type 9", std::string("\x05\x01\x00\x09\x01\x02\x03\x04\x00\x50", 10), 5,
       SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED,
       "Unsupported or invalid address type (9) in SOCKS5 request - terminating"},
      {"command 9", Text(SOCKS5Connect(kLoopback, 9, 9).Write()), 5,
       SOCKS5_COMMAND_NOT_SUPPORTED,
       "Unsupported or invalid command (9) in SOCKS5 request - terminating"},
      {"empty name", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), 5, SOCKS5_GENERAL_FAILURE,
       "Invalid SOCKS5 request - terminating"},
      {"version 4 UDP", Text(SOCKS4Connect(kLoopback, 9, "", 3).Write()), 4, SOCKS4_FAILED,
       "Invalid command received in SOCKS session - terminating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SOCKSClient client(port_);
    if (c.version == 5) {
      ASSERT_TRUE(client.Negotiate());
    }
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_EQ(c.code, client.ReadReply(c.version).Code);
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(WaitForLog(c.line));
  }
  // Version byte 6 gets no reply to read: the proxy only logs and ends the connection.
  SOCKSClient other(port_);
  ASSERT_TRUE(other.Send(std::string("\x06\x01", 2)));
  EXPECT_TRUE(other.WaitForClose());
  EXPECT_TRUE(WaitForLog("Invalid SOCKS version (6) in request - terminating"));
}

// Connecting to a free loopback port or to a name missing from the host table fails, and each
// version answers with its general failure code.
TEST_F(SOCKSProxyTest, AConnectThatFailsGetsTheGeneralFailure) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const unsigned closed = FreeLoopbackPort();
  SOCKSClient v5(port_);
  ASSERT_TRUE(v5.Negotiate());
  ASSERT_TRUE(v5.Send(SOCKS5Connect(kLoopback, closed).Write()));
  EXPECT_EQ(SOCKS5_GENERAL_FAILURE, v5.ReadReply(5).Code);
  EXPECT_TRUE(v5.WaitForClose());
  SOCKSClient v4(port_);
  ASSERT_TRUE(v4.Send(SOCKS4Connect(kLoopback, closed).Write()));
  EXPECT_EQ(SOCKS4_FAILED, v4.ReadReply(4).Code);
  EXPECT_TRUE(v4.WaitForClose());
  // A name nothing resolves.
  SOCKSClient unknown(port_);
  ASSERT_TRUE(unknown.Negotiate());
  // The IPv4 fields are overwritten: the request becomes a name request for "nowhere.test".
  CSOCKS5Request request = SOCKS5Connect(0, 80);
  request.AddressType = SOCKS_ATYP_DOMAINNAME;
  request.HostName = "nowhere.test";
  ASSERT_TRUE(unknown.Send(request.Write()));
  EXPECT_EQ(SOCKS5_GENERAL_FAILURE, unknown.ReadReply(5).Code);
  EXPECT_TRUE(unknown.WaitForClose());
}

}  // namespace
