// The RealAudio proxy end to end over loopback: a scripted player (control connection, data
// and robust-UDP ports) and a scripted server (listener, data and robust-UDP ports), each with
// its own encoding, byte for byte through the proxy: the proxy-protocol commands and the
// proxy's answers, the client's opening bytes and messages with their UDP ports replaced, the
// server's opening bytes and robust-UDP record with its port replaced, the stream's datagrams
// both ways (strangers' dropped), plain relay after message 0 and in TCP mode; a client that
// does not speak the protocol, a connect without a server, a server that declines robust UDP
// (the proxy's robust socket then closes), and commands whose lengths lie.
#include "proxies/streaming_test_support.h"

#include <thread>

#include "platform/host_table_for_tests.h"
#include "proxies/streaming/realaudio_service.h"

namespace {

using namespace streaming_test;
using namespace line_proxy_test;
using realaudio::Command;

std::string Status(uint8_t status, const std::string& text) {
  return BE16(static_cast<uint32_t>(text.size() + 2)) + '\x06' + static_cast<char>(status) + text;
}
std::string ClientMessage(uint32_t id, const std::string& payload) {
  return BE16(id) + BE16(static_cast<uint32_t>(payload.size())) + payload;
}
std::string RobustRecord(unsigned port) {
  return std::string("O\x08\x00\x07", 4) + BE16(port) + std::string("\x00\x01\x02\x03", 4);
}
const std::string kClientOpening("PNA\x00\x0A", 5);
const std::string kServerOpening("PNA\x00\x0A\x00\x02OK", 9);

class RealAudioProxyTest : public LineProxyTest<CRealAudioService> {
 protected:
  void TearDown() override {
    ClearHostTableForTests();
    LineProxyTest<CRealAudioService>::TearDown();
  }
  std::unique_ptr<RawClient> Client() { return std::make_unique<RawClient>(port_); }
  // Reads exactly the expected bytes from the client and says whether they were those.
  static ::testing::AssertionResult Gets(RawClient& client, const std::string& expected) {
    const bool came = client.ReadUntil(expected);
    const std::string seen = client.Take();
    if (came && seen == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << Visible(expected) << " got "
                                         << Visible(seen);
  }
  // Names the server and connects: the proxy answers hello and "Connected OK".
  void ConnectThrough(RawClient& client, const std::string& host, unsigned port,
                      bool tcpMode = false) {
    ASSERT_TRUE(client.Send(Command(1, "\x01")));
    ASSERT_TRUE(Gets(client, std::string("\x02\x00\x01\x01", 4)));
    std::string commands = Command(2, host) + Command(3, BE16(port)) +
                           Command(4, BE16(0)) + Command(6, "starting") + Command(9, "xyz");
    if (tcpMode) commands += Command(5, "\x01");
    ASSERT_TRUE(client.Send(commands + Command(0, "")));
    ASSERT_TRUE(Gets(client, Status(0, "Connected OK")));
  }
};

TEST_F(RealAudioProxyTest, RelaysAWholeUDPModeExchangeByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  SetHostTableForTests({{"media.example", 0x7F000001}});
  LoopbackListener listener;
  DatagramPeer serverData;
  DatagramPeer serverRobust;
  DatagramPeer clientData;
  DatagramPeer clientRobust;
  auto client = Client();
  ASSERT_NO_FATAL_FAILURE(ConnectThrough(*client, "media.example", listener.port()));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());

  // The client's opening bytes, then its messages; the first arrives in pieces.
  const std::string data = ClientMessage(1, BE16(clientData.port()) + "dd");
  ASSERT_TRUE(client->Send(kClientOpening + data.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client->Send(data.substr(3)));
  EXPECT_EQ(Visible(kClientOpening), Visible(server.Read(kClientOpening.size())));
  const std::string relayedData = server.Read(data.size());
  ASSERT_EQ(data.size(), relayedData.size());
  const unsigned proxyData = GetBE16(relayedData, 4);
  EXPECT_NE(clientData.port(), proxyData);
  EXPECT_EQ(Visible(ClientMessage(1, BE16(proxyData) + "dd")), Visible(relayedData));

  const std::string robust = ClientMessage(7, BE16(clientRobust.port()));
  const std::string other = ClientMessage(3, "abc");
  ASSERT_TRUE(client->Send(robust + other));
  const std::string relayedRobust = server.Read(robust.size());
  ASSERT_EQ(robust.size(), relayedRobust.size());
  const unsigned proxyRobust = GetBE16(relayedRobust, 4);
  EXPECT_EQ(Visible(ClientMessage(7, BE16(proxyRobust))), Visible(relayedRobust));
  EXPECT_EQ(Visible(other), Visible(server.Read(other.size())));

  // The server's opening bytes and its acceptance of robust UDP, with the proxy's port.
  ASSERT_TRUE(server.Send(kServerOpening + RobustRecord(serverRobust.port())));
  EXPECT_TRUE(Gets(*client, kServerOpening + RobustRecord(proxyRobust)));

  // The stream from the server's address only; robust datagrams from the client's only.
  DatagramPeer stranger("127.0.0.2");
  ASSERT_TRUE(stranger.bound());
  stranger.SendTo(proxyData, "forged");
  stranger.SendTo(proxyRobust, "forged");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  serverData.SendTo(proxyData, std::string("audio\0frame", 11));
  std::string datagram;
  unsigned from = 0;
  ASSERT_TRUE(clientData.Receive(datagram, from));
  EXPECT_EQ(Visible(std::string("audio\0frame", 11)), Visible(datagram));
  EXPECT_EQ(proxyData, from);
  clientRobust.SendTo(proxyRobust, "resend 7");
  ASSERT_TRUE(serverRobust.Receive(datagram, from));
  EXPECT_EQ("resend 7", datagram);
  EXPECT_EQ(proxyRobust, from);
  EXPECT_FALSE(clientData.Receive(datagram, from, 100)) << datagram;
  EXPECT_FALSE(serverRobust.Receive(datagram, from, 100)) << datagram;

  // Message 0 ends the examining: both ways pass unread from now on.
  const std::string end = ClientMessage(0, "");
  const std::string raw = ClientMessage(1, BE16(9));
  ASSERT_TRUE(client->Send(end + raw));
  EXPECT_EQ(Visible(end + raw), Visible(server.Read(end.size() + raw.size())));
  const std::string serverRaw = RobustRecord(1);
  ASSERT_TRUE(server.Send(serverRaw));
  EXPECT_TRUE(Gets(*client, serverRaw));

  server.Close();
  EXPECT_TRUE(client->ReadToClose());
  EXPECT_TRUE(WaitForLog("Requested:\tRealPlayer: media.example"));

  // The traffic counts hold the datagram channels: the data channel's sends are the client's,
  // its receipts (the stranger's too) the server's; the robust channel the other way.
  const size_t commands = 4 + 16 + 5 + 5 + 11 + 6 + 3;
  const size_t clientTCP = commands + kClientOpening.size() + data.size() + robust.size() +
                           other.size() + end.size() + raw.size();
  const size_t toClientTCP = 4 + Status(0, "Connected OK").size() + kServerOpening.size() + 10 +
                             serverRaw.size();
  const std::string traffic = " " + std::to_string(toClientTCP + 11) + "\t" +
                              std::to_string(clientTCP + 6 + 8) + "\t" +
                              std::to_string(clientTCP - commands + 8) + "\t" +
                              std::to_string(toClientTCP - 4 - 16 + 6 + 11) + "\t";
  EXPECT_TRUE(WaitForLog("Traffic\t" + traffic)) << Visible(traffic);
}

TEST_F(RealAudioProxyTest, TCPModeRelaysEverythingUnread) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackListener listener;
  auto client = Client();
  ASSERT_NO_FATAL_FAILURE(ConnectThrough(*client, "127.0.0.1", listener.port(), true));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());
  const std::string up = kClientOpening + ClientMessage(1, BE16(5000));
  ASSERT_TRUE(client->Send(up));
  EXPECT_EQ(Visible(up), Visible(server.Read(up.size())));
  const std::string down = kServerOpening + RobustRecord(6000);
  ASSERT_TRUE(server.Send(down));
  EXPECT_TRUE(Gets(*client, down));
}

TEST_F(RealAudioProxyTest, AServerThatDeclinesRobustUDPGetsItsRecordPassedOn) {
  service_.LogOptions |= kLogDebug;
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoopbackListener listener;
  auto client = Client();
  ASSERT_NO_FATAL_FAILURE(ConnectThrough(*client, "127.0.0.1", listener.port()));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client->Send(kClientOpening + ClientMessage(7, BE16(5000))));
  const std::string relayed = server.Read(kClientOpening.size() + 6);
  ASSERT_EQ(kClientOpening.size() + 6, relayed.size());
  // The proxy's robust-UDP port, given to the server, is held until the server declines.
  const unsigned proxyRobust = GetBE16(relayed, kClientOpening.size() + 4);
  EXPECT_FALSE(DatagramPeer("127.0.0.1", proxyRobust).bound());
  const std::string declined("O\x08\x00\x05\x12\x34\x00\x00\x00\x00", 10);
  ASSERT_TRUE(server.Send(kServerOpening + declined));
  EXPECT_TRUE(Gets(*client, kServerOpening + declined));
  EXPECT_TRUE(WaitUntil([&] { return DatagramPeer("127.0.0.1", proxyRobust).bound(); }, kWaitMs))
      << "the robust-UDP socket stays open on " << proxyRobust;
  EXPECT_TRUE(WaitForLog("Robust UDP not supported by server"));
  EXPECT_TRUE(WaitForLog("Client Message ID 7 length 2, received 2"));
}

TEST_F(RealAudioProxyTest, ANonProxyClientIsRefusedOrForwarded) {
  LoopbackListener listener;
  {
    ASSERT_NO_FATAL_FAILURE(Launch());
    auto client = Client();
    ASSERT_TRUE(client->Send(Command(2, "media")));
    EXPECT_TRUE(client->ReadToClose());
    EXPECT_EQ(Visible(std::string("\x00\x11\x06\x02", 4) + "Bad Info Passed"),
              Visible(client->Seen()));
    EXPECT_TRUE(WaitForLog("Non proxy request rejected"));
  }
  service_.NonProxyRequestAction = 1;
  service_.NonProxyRequestHost = "127.0.0.1";
  service_.NonProxyRequestPort = listener.port();
  auto client = Client();
  // A player that takes the proxy for the server: its stream starts with the opening bytes.
  ASSERT_TRUE(client->Send(kClientOpening + ClientMessage(3, "q")));
  StreamPeer server(listener.Accept());
  ASSERT_TRUE(server.ok());
  const std::string expected = kClientOpening + ClientMessage(3, "q");
  EXPECT_EQ(Visible(expected), Visible(server.Read(expected.size())));
  EXPECT_TRUE(WaitForLog("Requested:\tRealPlayer: 127.0.0.1:" + std::to_string(listener.port())));
}

TEST_F(RealAudioProxyTest, BadCommandsEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string hello = Command(1, "\x01");
  const std::string badInfo = Status(2, "Bad Info Passed");
  const struct {
    std::string commands;
    std::string answer;
    const char* logged;
  } cases[] = {
      {Command(0, ""), badInfo, "Bad protocol - no server name given or bad port number"},
      {Command(3, BE16(80)) + Command(0, ""), badInfo, "no server name given"},
      {Command(2, "host") + Command(0, ""), badInfo, "no server name given"},
      {Command(2, std::string(256, 'h')), badInfo, "server name empty, too long"},
      {Command(2, "ho\rst"), badInfo, "server name empty, too long"},
      {std::string("\x00\x00\x02", 3), "", "command without a command byte"},
      {Command(1, "\x02"), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.commands));
    // Several cases log the same text: each waits for a line of its own.
    const size_t before = c.logged != nullptr ? LogLinesWith(service_, c.logged) : 0;
    auto client = Client();
    ASSERT_TRUE(client->Send(hello));
    ASSERT_TRUE(Gets(*client, std::string("\x02\x00\x01\x01", 4)));
    ASSERT_TRUE(client->Send(c.commands));
    EXPECT_TRUE(client->ReadToClose());
    EXPECT_EQ(Visible(c.answer), Visible(client->Seen()));
    if (c.logged != nullptr) {
      EXPECT_TRUE(WaitForLogLines(service_, c.logged, before + 1));
    }
  }
  // A command announcing more than ever comes waits, and ends with the client.
  auto client = Client();
  ASSERT_TRUE(client->Send(hello + std::string("\xFF\xFF\x06partial", 10)));
  ASSERT_TRUE(Gets(*client, std::string("\x02\x00\x01\x01", 4)));
}

}  // namespace
