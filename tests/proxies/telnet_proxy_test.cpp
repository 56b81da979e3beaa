// The Telnet proxy end to end over loopback with a scripted Telnet client: the option bytes of
// the start and the answers to the client's requests, the login against the account database,
// the echo (stars for the password, none after DONT ECHO), the destination typed at the prompt
// to a local echo server (its NUL bytes arriving as LF), the far end's close, QUIT, and a
// destination that is the proxy itself.
#include "proxies/line_proxy_test_support.h"

#include "access/user.h"
#include "proxies/telnet/telnet_service.h"

namespace {

using namespace www_test;
using namespace line_proxy_test;

const std::string kStart = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03";

class TelnetProxyTest : public LineProxyTest<CTelnetService> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("Telnet Proxy server");
  }
};

TEST_F(TelnetProxyTest, NegotiatesEchoesAndRelaysToADestinationTypedAtThePrompt) {
  service_.EnableLogin = FALSE;
  ASSERT_NO_FATAL_FAILURE(Launch());
  EchoOrigin origin;
  origin.CloseAfter("bye\r\n");
  RawClient client(port_);
  ASSERT_TRUE(client.ReadUntil(kStart + "Korvane>")) << Visible(client.Seen());
  EXPECT_EQ(kStart + "Korvane>", client.Take());
  // DO ECHO is accepted, terminal type refused whether offered or asked for, and a second
  // request for an option is not answered again.
  client.Send("\xFF\xFD\x01\xFF\xFD\x18\xFF\xFB\x1F\xFF\xFD\x01");
  ASSERT_TRUE(client.ReadUntil("\xFF\xFC\x1F")) << Visible(client.Seen());
  EXPECT_EQ("\xFF\xFB\x01\xFF\xFC\x18\xFF\xFC\x1F", client.Take());
  // Typed with a slip and a backspace; an empty line gets the prompt again.
  client.Send("\r\n");
  ASSERT_TRUE(client.ReadUntil("Korvane>"));
  client.Take();
  const std::string destination = "127.0.0.1 " + std::to_string(origin.port());
  client.Send(destination + "x\b\r\n");
  ASSERT_TRUE(client.ReadUntil("Connected\r\n")) << Visible(client.Seen());
  EXPECT_EQ(destination + "x\b \b\r\nConnecting to host 127.0.0.1...Connected\r\n",
            client.Take());
  client.Send(std::string("hello\r\0", 7));
  ASSERT_TRUE(client.ReadUntil("hello\r\n")) << Visible(client.Seen());
  client.Send("bye\r\n");
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_NE(std::string::npos, client.Seen().find("Connection terminated by remote host\r\n"))
      << Visible(client.Seen());
  EXPECT_EQ("hello\r\nbye\r\n", origin.Received()) << Visible(origin.Received());
}

TEST_F(TelnetProxyTest, LoginChecksThePasswordAndEchoesStars) {
  LogEverything();
  ASSERT_NO_FATAL_FAILURE(Launch(nullptr));
  CRecipient* pRecipient = new CRecipient();
  pRecipient->MinimumSecurityLevel = 1;
  service_.AccessRight.AddRecipient(pRecipient);
  {
    CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
    Engine().Accounts().Add(new CUser("grace", "Grace", "Pa55", ""));
  }
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("Login: ")) << Visible(client.Seen());
    client.Take();
    client.Send("grace\r\n");
    ASSERT_TRUE(client.ReadUntil("Password: "));
    EXPECT_EQ("grace\r\nPassword: ", client.Take());
    client.Send("Pa55\r\n");
    ASSERT_TRUE(client.ReadUntil("Korvane>")) << Visible(client.Seen());
    EXPECT_EQ("****\r\nKorvane>", client.Take());
    // After DONT ECHO nothing is echoed and no prompt follows an empty line.
    client.Send("\xFF\xFE\x01");
    ASSERT_TRUE(client.ReadUntil("\xFF\xFC\x01"));
    client.Take();
    client.Send("\r\nquit\r\n");
    EXPECT_TRUE(client.ReadToClose());
    EXPECT_EQ("", client.Seen());
  }
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("Login: "));
    client.Send("grace\r\npa55\r\n");
    EXPECT_TRUE(client.ReadUntil("Access Denied\r\n")) << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  EXPECT_TRUE(WaitForLog("user grace failed login"));
  ExpectSecretNotLogged("a55", 2);
}

TEST_F(TelnetProxyTest, AFailedOrRefusedDestinationLeavesTheSessionAtThePrompt) {
  service_.EnableLogin = FALSE;
  ASSERT_NO_FATAL_FAILURE(Launch());
  EchoOrigin origin;
  RawClient client(port_);
  ASSERT_TRUE(client.ReadUntil("Korvane>"));
  client.Send("127.0.0.1:" + std::to_string(port_) + "\r\n");  // the proxy itself
  EXPECT_TRUE(client.ReadUntil("Access Denied\r\n")) << Visible(client.Seen());
  client.Send("127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\r\n");  // nobody listens
  EXPECT_TRUE(client.ReadUntil("Connecting to host 127.0.0.1...")) << Visible(client.Seen());
  EXPECT_TRUE(client.ReadUntil("\r\n", 5000));
  client.Take();
  client.Send("127.0.0.1:" + std::to_string(origin.port()) + "\r\n");
  EXPECT_TRUE(client.ReadUntil("Connected\r\n")) << Visible(client.Seen());
  EXPECT_TRUE(WaitForLog("it leads back into the engine"));
}

}  // namespace
