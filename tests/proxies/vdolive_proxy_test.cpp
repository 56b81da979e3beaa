// The VDOLive proxy end to end over loopback: a scripted client (control connection and UDP
// port) and a scripted server (listener and UDP port), each with its own encoding of the
// control messages, byte for byte through the proxy: the proxy request (a host of 5 bytes, so
// that its padding counts), the client's type 6 message with its UDP port replaced by the
// proxy's, the stream's datagrams both ways (a stranger's datagram dropped, and an empty one
// on either path dropped without holding up the next), the "VDO Live" message after which
// bytes pass unread, a non-proxy client forwarded to the service's server, a type 1 message of
// another name passed unchanged, and messages whose lengths lie; and the session's "VDOLive
// File" variable.
#include "proxies/streaming_test_support.h"

#include <thread>

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "platform/host_table_for_tests.h"
#include "proxies/streaming/vdolive_service.h"
#include "proxies/streaming/vdolive_session.h"

namespace {

using namespace streaming_test;
using namespace streaming_test::vdolive;
using namespace line_proxy_test;

std::string Hello(const std::string& name, unsigned udpPort, const std::string& tail) {
  return Message(6, Counted(name) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                        BE32(udpPort) + tail);
}
std::string Program(const std::string& name8, unsigned udpPort, const std::string& tail) {
  return Message(1, name8 + BE32(udpPort) + tail);
}

class VDOLiveProxyTest : public LineProxyTest<CVDOLiveService> {
 protected:
  void TearDown() override {
    ClearHostTableForTests();
    LineProxyTest<CVDOLiveService>::TearDown();
  }
  // The client's control connection to the proxy.
  std::unique_ptr<RawClient> Client() { return std::make_unique<RawClient>(port_); }
};

TEST_F(VDOLiveProxyTest, RelaysAWholeExchangeByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  SetHostTableForTests({{"media", 0x7F000001}});
  LoopbackListener listener;
  DatagramPeer serverUdp;
  DatagramPeer clientUdp;
  auto client = Client();
  ASSERT_TRUE(client->ok());

  // The proxy request arrives in two pieces; nothing of it reaches the server.
  const std::string request = ProxyRequest(listener.port(), "media", "movie.vdo");
  ASSERT_TRUE(client->Send(request.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client->Send(request.substr(3)));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());

  const std::string hello = Hello("player", clientUdp.port(), "rest of hello");
  ASSERT_TRUE(client->Send(hello));
  const std::string relayedHello = server.Read(hello.size());
  ASSERT_EQ(hello.size(), relayedHello.size());
  const unsigned proxyUdp = GetBE32(relayedHello, 28);  // 20 + "player" padded to 8
  EXPECT_NE(clientUdp.port(), proxyUdp);
  EXPECT_EQ(Visible(Hello("player", proxyUdp, "rest of hello")), Visible(relayedHello));

  const std::string welcome("\x00\x00\x00\x08\x00\x00\x00\x07ok", 10);
  ASSERT_TRUE(server.Send(welcome));
  EXPECT_TRUE(client->ReadUntil(welcome));
  EXPECT_EQ(Visible(welcome), Visible(client->Take()));

  // Only the server opens the datagram path; the client's answers go back to where it came.
  DatagramPeer stranger("127.0.0.2");
  ASSERT_TRUE(stranger.bound());
  stranger.SendTo(proxyUdp, "forged");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  serverUdp.SendTo(proxyUdp, std::string("frame\0one", 9));
  std::string datagram;
  unsigned from = 0;
  ASSERT_TRUE(clientUdp.Receive(datagram, from));
  EXPECT_EQ(Visible(std::string("frame\0one", 9)), Visible(datagram));
  const unsigned proxyClientUdp = from;
  // An empty datagram on either path is dropped; the one after it still goes across.
  serverUdp.SendTo(proxyUdp, "");
  const std::string big(3000, 'B');  // larger than any control message: relayed whole
  serverUdp.SendTo(proxyUdp, big);
  ASSERT_TRUE(clientUdp.Receive(datagram, from));
  EXPECT_EQ(big.size(), datagram.size());
  clientUdp.SendTo(proxyClientUdp, "");
  clientUdp.SendTo(proxyClientUdp, "ack-1");
  ASSERT_TRUE(serverUdp.Receive(datagram, from));
  EXPECT_EQ("ack-1", datagram);
  EXPECT_EQ(proxyUdp, from);
  serverUdp.SendTo(proxyUdp, "frame two");
  ASSERT_TRUE(clientUdp.Receive(datagram, from));
  EXPECT_EQ("frame two", datagram);
  clientUdp.SendTo(proxyClientUdp, "ack-2");
  ASSERT_TRUE(serverUdp.Receive(datagram, from));
  EXPECT_EQ("ack-2", datagram);

  // After the "VDO Live" message the client's bytes pass unread.
  const std::string program = Program("VDO Live", clientUdp.port(), "p");
  ASSERT_TRUE(client->Send(program));
  EXPECT_EQ(Visible(Program("VDO Live", proxyUdp, "p")), Visible(server.Read(program.size())));
  const std::string raw = Hello("again", 4242, "");
  ASSERT_TRUE(client->Send(raw));
  EXPECT_EQ(Visible(raw), Visible(server.Read(raw.size())));

  server.Close();
  EXPECT_TRUE(client->ReadToClose());
  EXPECT_TRUE(WaitForLog("Requested:\tVDOLive://media:" + std::to_string(listener.port()) +
                         "/movie.vdo"));

  // The traffic counts hold both datagram sockets (the stranger's datagram arrived too).
  const size_t toServerTCP = hello.size() + program.size() + raw.size();
  const size_t toClientUDP = 9 + big.size() + 9;
  const std::string traffic = " " + std::to_string(welcome.size() + toClientUDP) + "\t" +
                              std::to_string(request.size() + toServerTCP + 5 + 5) + "\t" +
                              std::to_string(toServerTCP + 5 + 5) + "\t" +
                              std::to_string(welcome.size() + 6 + toClientUDP) + "\t";
  EXPECT_TRUE(WaitForLog("Traffic\t" + traffic)) << Visible(traffic);
}

TEST_F(VDOLiveProxyTest, ANonProxyClientGoesToTheServicesServer) {
  LoopbackListener listener;
  service_.NonProxyRequestAction = 1;
  service_.NonProxyRequestHost = "127.0.0.1";
  service_.NonProxyRequestPort = listener.port();
  ASSERT_NO_FATAL_FAILURE(Launch());
  DatagramPeer clientUdp;
  auto client = Client();
  const std::string hello = Hello("abc", clientUdp.port(), "");
  ASSERT_TRUE(client->Send(hello));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());
  const std::string relayed = server.Read(hello.size());
  ASSERT_EQ(hello.size(), relayed.size());
  const unsigned proxyUdp = GetBE32(relayed, 24);  // 20 + "abc" padded to 4
  EXPECT_EQ(Visible(Hello("abc", proxyUdp, "")), Visible(relayed));
  EXPECT_TRUE(WaitForLog("Requested:\tVDOLive://127.0.0.1:" + std::to_string(listener.port()) +
                         "/Unknown File"));
}

TEST_F(VDOLiveProxyTest, AProgramOfAnotherNameIsPassedOnAndExaminingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackListener listener;
  DatagramPeer clientUdp;
  auto client = Client();
  ASSERT_TRUE(client->Send(ProxyRequest(listener.port(), "127.0.0.1", "f")));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());
  // Two messages in one send: each is taken on its own.
  const std::string other = Program("vdo live", 1234, "");
  const std::string hello = Hello("n", clientUdp.port(), "");
  ASSERT_TRUE(client->Send(other + hello));
  EXPECT_EQ(Visible(other), Visible(server.Read(other.size())));
  const std::string relayed = server.Read(hello.size());
  ASSERT_EQ(hello.size(), relayed.size());
  EXPECT_NE(clientUdp.port(), GetBE32(relayed, 24));
}

TEST_F(VDOLiveProxyTest, MessagesWhoseLengthsLieEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const struct {
    std::string bytes;
    const char* logged;
  } cases[] = {
      {BE32(0xFFFFFFFC) + BE32(32), "longer than 2048 bytes"},
      {BE32(2045) + BE32(32), "longer than 2048 bytes"},
      {BE32(2), "without a type"},
      {Message(32, BE32(80) + BE32(0xFFFFFFFF) + "host"), "Bad VDOLive proxy request"},
      {Message(32, BE32(80) + BE32(0xFFFFFFFD) + "host"), "Bad VDOLive proxy request"},
      {Message(32, BE32(80) + Counted("host") + BE32(0x7FFFFFFF) + "f"),
       "Bad VDOLive proxy request"},
      {Message(32, BE32(70000) + Counted("host") + BE32(0)), "Bad VDOLive proxy request"},
      {Message(32, BE32(80) + Counted("ho\nst") + BE32(0)), "Bad VDOLive proxy request"},
      {Message(7, ""), "No VDOLive server to connect to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Several cases log the same text: each waits for a line of its own.
    const size_t before = LogLinesWith(service_, c.logged);
    auto client = Client();
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_TRUE(client->ReadToClose());
    EXPECT_TRUE(WaitForLogLines(service_, c.logged, before + 1));
  }
  // Without a server for non-proxy clients the connection is simply closed.
  auto client = Client();
  ASSERT_TRUE(client->Send(Hello("x", 5000, "")));
  EXPECT_TRUE(client->ReadToClose());
}

// The request variable "VDOLive File" answers the file the session serves.
TEST(VDOLiveSessionTest, AnswersItsFileVariable) {
  CVDOLiveSession session;
  EXPECT_EQ(kSessionTypeVDOLive, session.m_SessionType);
  session.FileName = "movie.vdo";
  CKVDataObject value;
  session.GetVariable(VarVDOLiveFile, value);
  EXPECT_EQ("movie.vdo", value.strData);
}

}  // namespace
