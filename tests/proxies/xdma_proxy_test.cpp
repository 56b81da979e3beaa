// The XDMA proxy end to end over loopback: a scripted client and a scripted server, each with
// its own encoding of the datagrams, byte for byte through the proxy: the target taken from the
// first datagram (encoded port), the relayed flag and the proxy's port written into every
// client datagram, the server's answers from the service's port, the 'R' datagram that ends the
// session, datagrams from anyone but the server dropped, short datagrams relayed whole and
// alone, empty ones dropped without holding up the next, one larger than the service's buffer
// dropped without a log line, and first datagrams that name no server or the proxy itself.
#include "proxies/streaming_test_support.h"

#include <thread>

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "proxies/streaming/xdma_service.h"
#include "proxies/streaming/xdma_session.h"

namespace {

using namespace streaming_test;
using www_test::Visible;

// A first datagram as an XDMA client writes it: kind, flags, two bytes, the server address,
// the encoded port, filler up to offset 52, then the file name with its NUL and a tail.
std::string FirstDatagram(char kind, unsigned portField, const std::string& fileName) {
  std::string d;
  d += kind;
  d += '\x02';  // flags: some other bit set by the client
  d += "\xAA\xBB";
  d += std::string("\x7F\x00\x00\x01", 4);
  d += BE16(portField);
  while (d.size() < 52) d += static_cast<char>('a' + d.size() % 26);
  d += fileName;
  d += '\0';
  d += "tail";
  return d;
}

// What the server must get for a client datagram: flags bit 0 set, the proxy's port at 8.
std::string AsRelayed(std::string d, unsigned proxyPort) {
  if (d.size() > 1) d[1] = static_cast<char>(d[1] | 1);
  if (d.size() >= 10) d.replace(8, 2, BE16(proxyPort));
  return d;
}

class XDMAProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    service_ = new CXDMAService;
    service_->BindingOption = kBindSpecific;
    service_->SpecificBinding = "127.0.0.1";
    service_->PortNumber = 0;
    service_->AccessRight.AddRecipient(new CRecipient());
    service_->OpenLogFile();
    Configure(*service_);
    service_->Launch();
    ASSERT_EQ(kServiceStarted, service_->RunState);
    port_ = service_->PortNumber;
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(*service_)) ADD_FAILURE() << "log: " << Visible(line);
    service_->Destroy();
    Engine().Accounts().DeleteAll();
  }
  // Settings of a test's own before the launch.
  virtual void Configure(CXDMAService&) {}
  bool LogHas(const std::string& text) {
    for (const std::string& line : LogBodies(*service_))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  bool SessionOf(const DatagramPeer& client) {
    return service_->FindClientSession("127.0.0.1", client.port()) != nullptr;
  }

  TestHome home_;
  CXDMAService* service_ = nullptr;
  unsigned port_ = 0;
};

// A server on a low port P, so that the client can send P with its "4" appended (P * 10 + 4).
struct LowPortServer {
  LowPortServer() {
    for (unsigned p = 5101; p < 6553 && !peer; p += 7) {
      auto candidate = std::make_unique<DatagramPeer>("127.0.0.1", p);
      if (candidate->bound()) peer = std::move(candidate);
    }
  }
  std::unique_ptr<DatagramPeer> peer;
};

// A server at a port that the client can send as it is (its last digit is not 4).
std::unique_ptr<DatagramPeer> PlainPortServer() {
  auto peer = std::make_unique<DatagramPeer>();
  while (peer->port() % 10 == 4) peer = std::make_unique<DatagramPeer>();
  return peer;
}

TEST_F(XDMAProxyTest, RelaysAWholeExchangeByteForByte) {
  LowPortServer server;
  ASSERT_TRUE(server.peer);
  DatagramPeer client;
  const std::string first = FirstDatagram('X', server.peer->port() * 10 + 4, "clip.xdm");
  client.SendTo(port_, first);

  std::string got;
  unsigned proxyPort = 0;
  ASSERT_TRUE(server.peer->Receive(got, proxyPort));
  EXPECT_EQ(Visible(AsRelayed(first, proxyPort)), Visible(got));
  EXPECT_NE(port_, proxyPort);  // the session's own socket faces the server

  // The server answers the port it was given; the answer reaches the client from the service.
  const std::string answer = std::string("stream\0data\x01\xFF", 13);
  server.peer->SendTo(GetBE16(got, 8), answer);
  std::string back;
  unsigned from = 0;
  ASSERT_TRUE(client.Receive(back, from));
  EXPECT_EQ(Visible(answer), Visible(back));
  EXPECT_EQ(port_, from);

  // Later datagrams go the same way; a short one is relayed with its own bytes only. An empty
  // one on either path is dropped, and the next still goes across.
  server.peer->SendTo(GetBE16(got, 8), "");
  server.peer->SendTo(GetBE16(got, 8), "more");
  ASSERT_TRUE(client.Receive(back, from));
  EXPECT_EQ("more", back);
  const std::string later = std::string("D\x00", 2) + std::string(40, 'z');
  client.SendTo(port_, "");
  client.SendTo(port_, later);
  ASSERT_TRUE(server.peer->Receive(got, from));
  EXPECT_EQ(Visible(AsRelayed(later, proxyPort)), Visible(got));
  client.SendTo(port_, "Q");
  ASSERT_TRUE(server.peer->Receive(got, from));
  EXPECT_EQ("Q", got);
  client.SendTo(port_, std::string("Dx\x01\x02\x03", 5));
  ASSERT_TRUE(server.peer->Receive(got, from));
  EXPECT_EQ(Visible(std::string("Dy\x01\x02\x03", 5)), Visible(got));

  CXDMASession* session =
      static_cast<CXDMASession*>(service_->FindClientSession("127.0.0.1", client.port()));
  ASSERT_NE(nullptr, session);
  CKVDataObject value;
  session->GetVariable(VarXDMAFilename, value);
  EXPECT_EQ("clip.xdm", value.strData);
  EXPECT_EQ(kSessionTypeXDMA, session->m_SessionType);

  // The client's last datagram still reaches the server, then the session ends.
  const std::string last = std::string("R\x00\x00\x00", 4) + std::string(8, '\x11');
  client.SendTo(port_, last);
  ASSERT_TRUE(server.peer->Receive(got, from));
  EXPECT_EQ(Visible(AsRelayed(last, proxyPort)), Visible(got));
  EXPECT_TRUE(WaitUntil([&] { return !SessionOf(client); }, kWaitMs));
  const std::string description =
      "XDMA://127.0.0.1:" + std::to_string(server.peer->port()) + "/clip.xdm";
  // The log thread writes the line a moment after the session's start.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Requested:\t" + description); }, kWaitMs))
      << description;
}

TEST_F(XDMAProxyTest, ADatagramLargerThanTheBufferIsDroppedWithoutALogLine) {
  LowPortServer server;
  ASSERT_TRUE(server.peer);
  DatagramPeer client;
  client.SendTo(port_, std::string(8193, 'X'));
  const std::string first = FirstDatagram('X', server.peer->port() * 10 + 4, "clip.xdm");
  client.SendTo(port_, first);
  std::string got;
  unsigned proxyPort = 0;
  ASSERT_TRUE(server.peer->Receive(got, proxyPort)) << "the service goes on";
  EXPECT_EQ(Visible(AsRelayed(first, proxyPort)), Visible(got));
  // The session's line is written after anything the oversize datagram could have caused.
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Requested:\tXDMA://"); }, kWaitMs));
  EXPECT_FALSE(LogHas("Caught"));
}

TEST_F(XDMAProxyTest, OnlyTheServersAddressIsHeardOnTheServerSocket) {
  auto serverPeer = PlainPortServer();
  DatagramPeer& server = *serverPeer;
  DatagramPeer client;
  client.SendTo(port_, FirstDatagram('X', server.port(), "a"));
  std::string got;
  unsigned proxyPort = 0;
  ASSERT_TRUE(server.Receive(got, proxyPort));

  DatagramPeer stranger("127.0.0.2");
  ASSERT_TRUE(stranger.bound());
  stranger.SendTo(proxyPort, "forged");
  server.SendTo(proxyPort, "genuine");
  std::string back;
  unsigned from = 0;
  ASSERT_TRUE(client.Receive(back, from));
  EXPECT_EQ("genuine", back);
  EXPECT_FALSE(client.Receive(back, from, 200)) << back;
}

TEST_F(XDMAProxyTest, AFirstDatagramOfAnotherKindRelaysWithoutARequestLine) {
  auto serverPeer = PlainPortServer();
  DatagramPeer& server = *serverPeer;
  DatagramPeer client;
  const std::string first = FirstDatagram('S', server.port(), "ignored");
  client.SendTo(port_, first);
  std::string got;
  unsigned proxyPort = 0;
  ASSERT_TRUE(server.Receive(got, proxyPort));
  EXPECT_EQ(Visible(AsRelayed(first, proxyPort)), Visible(got));
  CSession* session = service_->FindClientSession("127.0.0.1", client.port());
  ASSERT_NE(nullptr, session);
  EXPECT_EQ("XDMA:", session->GetDescription());
  // The session's traffic line, written at its end, comes behind any line of its start.
  client.SendTo(port_, "R");
  ASSERT_TRUE(server.Receive(got, proxyPort));
  EXPECT_TRUE(WaitUntil([&] { return !SessionOf(client); }, kWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Traffic\t"); }, kWaitMs));
  EXPECT_FALSE(LogHas("Requested:"));
}

TEST_F(XDMAProxyTest, FirstDatagramsThatNameNoUsableServerAreRefused) {
  DatagramPeer client;
  client.SendTo(port_, "X\x00\x00\x00\x7F");  // too short to name a server
  EXPECT_TRUE(WaitUntil([&] { return LogHas("XDMA datagram names no server"); }, kWaitMs));
  // The proxy's own port as the target would relay into itself without end.
  if (port_ % 10 != 4) {
    DatagramPeer other;
    other.SendTo(port_, FirstDatagram('X', port_, "loop"));
    EXPECT_TRUE(WaitUntil([&] { return LogHas("it leads back into the engine"); }, kWaitMs));
  }
  // The refusal's line is written before the session has finished ending.
  EXPECT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 0; }, kWaitMs));
}

// With a one-second time-out: silence from both sides ends the session at the timer's pass.
class XDMAIdleTest : public XDMAProxyTest {
 protected:
  void Configure(CXDMAService& service) override {
    EXPECT_EQ(20u, service.SessionTimeout);
    service.SessionTimeout = 1;
  }
};

TEST_F(XDMAIdleTest, SilenceEndsTheSession) {
  auto server = PlainPortServer();
  DatagramPeer client;
  client.SendTo(port_, FirstDatagram('X', server->port(), "idle"));
  std::string got;
  unsigned proxyPort = 0;
  ASSERT_TRUE(server->Receive(got, proxyPort));
  FakeEngine().m_Machines.CheckAllSessions();
  EXPECT_TRUE(SessionOf(client));  // not idle yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  FakeEngine().m_Machines.CheckAllSessions();
  EXPECT_TRUE(WaitUntil([&] { return !SessionOf(client); }, kWaitMs));
  // The server's late datagram no longer reaches the client.
  server->SendTo(proxyPort, "late");
  unsigned from = 0;
  EXPECT_FALSE(client.Receive(got, from, 200)) << got;
}

}  // namespace
