// Outward connections and their links, redirected listening sockets and the hand-over, end to
// end with the test peer; and curl driven through the peer's forward mode.
#include "redirector/redirector_test_support.h"

#include "proxies/www_test_support.h"

namespace {

using namespace redirector_test;
using wrp_peer::Link;
using wrp_peer::Message;
using wrp_peer::Peer;

TEST_F(RedirectorTest, ForcedConnectCarriesDataBothWays) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  StreamServer echo(Echo);
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  Link link = peer.OpenConnection(kServerAddress, echo.port());
  ASSERT_GE(link.fd, 0) << link.reply.error;
  EXPECT_NE(wrp_peer::kNoHandle, link.reply.handle);
  EXPECT_EQ(0x7F000001u, link.reply.address2);
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(SendAll(link.fd, data.data(), data.size()));
  const std::string back = ReceiveExactly(link.fd, data.size());
  EXPECT_EQ(data.size(), back.size());
  EXPECT_TRUE(data == back);
  ::close(link.fd);
  EXPECT_TRUE(WaitForLog("Requested:\tTCPLink: 127.0.0.1:"));
  EXPECT_TRUE(WaitForLog("<-> 127.0.0.2:" + std::to_string(echo.port())));
}

// The client makes these connections itself: the engine answers them as lame.
TEST_F(RedirectorTest, LoopbackAndUnforcedLocalConnectsAreLame) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  StreamServer echo(Echo);
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  struct Case {
    uint32_t address;
    bool force;
  };
  for (const Case& c : {Case{0x7F000001, true}, Case{0x7F000001, false},
                        Case{kServerAddress, false}}) {
    Link link = peer.OpenConnection(c.address, echo.port(), c.force);
    EXPECT_EQ(-1, link.fd);
    ASSERT_TRUE(link.reply.ok);
    EXPECT_EQ(0u, link.reply.error);
    EXPECT_EQ(wrp_peer::kNoHandle, link.reply.handle);
    EXPECT_EQ(c.address, link.reply.address2);
    EXPECT_EQ(echo.port(), link.reply.port2);
  }
  EXPECT_EQ(0, echo.connections());
}

// An urgent byte from either side reaches the other as urgent data.
TEST_F(RedirectorTest, OutOfBandBytesStayOutOfBand) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  std::atomic<int> serverFd{-1};
  StreamServer server([&](int fd) {
    serverFd = fd;
    usleep(3000 * 1000);  // the test works on the connection meanwhile
  });
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  Link link = peer.OpenConnection(kServerAddress, server.port());
  ASSERT_GE(link.fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return serverFd >= 0; }, kWaitMs));
  auto urgentByte = [](int fd) {
    pollfd p{fd, POLLPRI, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return -1;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_OOB) == 1 ? static_cast<int>(byte) : -1;
  };
  ASSERT_EQ(1, ::send(link.fd, "!", 1, MSG_OOB));
  EXPECT_EQ('!', urgentByte(serverFd));
  ASSERT_EQ(1, ::send(serverFd, "?", 1, MSG_OOB));
  EXPECT_EQ('?', urgentByte(link.fd));
  ::close(link.fd);
}

TEST_F(RedirectorTest, ConnectErrorComesInTheLateReply) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  uint16_t closedPort = 0;
  ::close(ServerSocket(SOCK_STREAM, &closedPort));
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  Link link = peer.OpenConnection(kServerAddress, closedPort);
  EXPECT_EQ(-1, link.fd);
  ASSERT_TRUE(link.reply.ok);
  EXPECT_EQ(10061u, link.reply.error);  // WSAECONNREFUSED
}

// A link connection from any endpoint but the one the CONNECT named is not paired: it is
// closed, and the real connection waits for the right one.
TEST_F(RedirectorTest, LinkFromTheWrongEndpointIsNotPaired) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  StreamServer echo(Echo);
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  Link link = peer.OpenConnection(kServerAddress, echo.port(), true, true);
  ASSERT_GE(link.fd, 0);
  ASSERT_TRUE(SendAll(link.fd, "ping", 4));
  char byte;
  EXPECT_LE(::recv(link.fd, &byte, 1, 0), 0);  // closed without a byte
  ::close(link.fd);
  EXPECT_TRUE(WaitForLog("matches no connect - closed"));
  EXPECT_FALSE(LogHas("Requested:\tTCPLink"));
}

TEST_F(RedirectorTest, ConnectRefusedByTheRightDoesNotConnect) {
  // Everyone at level 0, except towards 127.0.0.2.
  ASSERT_NO_FATAL_FAILURE(Launch(0, BanningServerAddress()));
  StreamServer echo(Echo);
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  Link link = peer.OpenConnection(kServerAddress, echo.port());
  EXPECT_EQ(-1, link.fd);
  ASSERT_TRUE(link.reply.ok);
  EXPECT_EQ(10013u, link.reply.error);  // WSAEACCES
  EXPECT_EQ(0, echo.connections());
  EXPECT_TRUE(WaitForLog("Failed authorisation:\t127.0.0.2:"));
}

// A connection to 0.0.0.0 reaches this machine's loopback: neither it nor another address of
// 0.0.0.0/8 is ever made for the client, forced or not, and a service bound to loopback only
// sees nothing.
TEST_F(RedirectorTest, ConnectsIntoTheZeroNetworkAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  uint16_t port = 0;
  const int loopbackOnly = wrp_peer::BoundSocket(SOCK_STREAM, &port);
  ASSERT_GE(loopbackOnly, 0);
  ASSERT_EQ(0, ::listen(loopbackOnly, 8));
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  struct Case {
    uint32_t address;
    bool force;
  };
  for (const Case& c : {Case{0, true}, Case{0, false}, Case{0x00010203, true}}) {
    SCOPED_TRACE(std::to_string(c.address) + (c.force ? " forced" : ""));
    Link link = peer.OpenConnection(c.address, port, c.force);
    if (link.fd >= 0) ::close(link.fd);
    EXPECT_EQ(-1, link.fd);
    ASSERT_TRUE(link.reply.ok);
    EXPECT_EQ(10013u, link.reply.error);  // WSAEACCES
  }
  pollfd waiting{loopbackOnly, POLLIN, 0};
  EXPECT_EQ(0, ::poll(&waiting, 1, 200)) << "a connection reached the loopback-only service";
  ::close(loopbackOnly);
  EXPECT_TRUE(WaitForLog("refused - it leads back into the engine"));
}

TEST_F(RedirectorTest, CurlThroughTheForwardModeIsDescribedAsHTTP) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  StreamServer origin(HTTPOrigin);
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  wrp_peer::Forwarder forwarder(peer, kServerAddress, origin.port());
  std::string output;
  const int status = www_test::RunTool(
      {"curl", "-q", "-sS", "--max-time", "20", "-H", "Host: www.example.test",
       "http://127.0.0.1:" + std::to_string(forwarder.port()) + "/a/page?q=1"},
      home_.path(), &output);
  ASSERT_EQ(0, status) << output;
  EXPECT_EQ("hello, world\n", output);
  EXPECT_TRUE(WaitForLog("Requested:\thttp://www.example.test/a/page"));
  // The link's history record, written as the link ends, carries the same description.
  EXPECT_TRUE(WaitUntil([] {
    for (const CFakeEngine::EndedSession& ended : FakeEngine().EndedSessions())
      if (ended.description.rfind("http://www.example.test/a/page", 0) == 0) return true;
    return false;
  }, 10000));
}

// BIND and LISTEN give a listening socket on the engine; a real connection to it is announced
// by ACCEPT and handed over to the peer's own listener.
TEST_F(RedirectorTest, ListenAcceptHandsTheConnectionOver) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  uint16_t lspPort = 0;
  const int lspListener = wrp_peer::BoundSocket(SOCK_STREAM, &lspPort);
  ASSERT_EQ(0, ::listen(lspListener, 4));
  wrp_peer::SocketReply bound = peer.Bind(1, lspPort);
  ASSERT_TRUE(bound.ok);
  ASSERT_EQ(0u, bound.error);
  EXPECT_EQ(0x7F000001u, bound.address1);
  EXPECT_NE(0, bound.port1);
  EXPECT_EQ(0u, bound.address2);
  EXPECT_EQ(0, bound.port2);
  EXPECT_EQ(0u,
            peer.ErrorRequest(wrp_peer::kListen, wrp_peer::Out().U32(bound.handle).U8(5).bytes));
  EXPECT_EQ(10038u, peer.ErrorRequest(wrp_peer::kListen, wrp_peer::Out().U32(999).U8(5).bytes));

  const int remote = ConnectToLoopback(bound.port1);
  ASSERT_GE(remote, 0);
  const uint32_t accepted = peer.AwaitAccept();
  ASSERT_NE(wrp_peer::kNoHandle, accepted);
  const int handedOver = AcceptWithin(lspListener, kWaitMs);
  ASSERT_GE(handedOver, 0);
  ASSERT_TRUE(SendAll(remote, "from the remote", 15));
  EXPECT_EQ("from the remote", ReceiveExactly(handedOver, 15));
  ASSERT_TRUE(SendAll(handedOver, "and back", 8));
  EXPECT_EQ("and back", ReceiveExactly(remote, 8));
  // The handed-over connection is the link's now; closing it by handle only forgets it.
  EXPECT_EQ(0u, peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(accepted).bytes));
  EXPECT_EQ(0u,
            peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(bound.handle).bytes));
  EXPECT_EQ(10038u,
            peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(bound.handle).bytes));
  ::close(handedOver);
  ::close(remote);
  ::close(lspListener);
}

TEST_F(RedirectorTest, SocketOptionsAreTranslatedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  uint16_t lspPort = 0;
  const int unused = wrp_peer::BoundSocket(SOCK_STREAM, &lspPort);
  wrp_peer::SocketReply bound = peer.Bind(1, lspPort);
  ASSERT_EQ(0u, bound.error);
  auto set = [&](uint32_t level, uint32_t option, const wrp_peer::Bytes& value, uint32_t length) {
    return peer.ErrorRequest(wrp_peer::kSetSockOpt, wrp_peer::Out()
                                                        .U32(bound.handle)
                                                        .U32(level)
                                                        .U32(option)
                                                        .U32(length)
                                                        .Raw(value)
                                                        .bytes);
  };
  EXPECT_EQ(0u, set(0xFFFF, 0x1002, {0, 0, 1, 0}, 4));           // SO_RCVBUF 65536
  EXPECT_EQ(10022u, set(0xFFFF, 0x1002, {0, 0}, 2));             // a 2-byte buffer size
  EXPECT_EQ(10042u, set(0xFFFF, 0x4444, {1, 0, 0, 0}, 4));       // unknown option
  EXPECT_EQ(10042u, set(0xFFFF, 0x1008, {1, 0, 0, 0}, 4));       // SO_TYPE is read only
  EXPECT_EQ(10022u, set(0xFFFF, 0x0004, wrp_peer::Bytes(300, 1), 300));  // past its buffer
  EXPECT_EQ(0u, set(6, 0x0001, {1, 0, 0, 0}, 4));                // TCP_NODELAY
  uint8_t id[2];
  Message reply;
  ASSERT_TRUE(peer.Request(wrp_peer::kGetSockOpt, 0,
                           wrp_peer::Out().U32(bound.handle).U32(0xFFFF).U32(0x1008).bytes, id));
  ASSERT_TRUE(peer.AwaitReply(wrp_peer::kGetSockOpt, id, reply));
  EXPECT_EQ((wrp_peer::Bytes{0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0}), reply.payload);  // SO_TYPE 1
  // GETHOSTBYNAME is not answered, and the session goes on.
  ASSERT_TRUE(peer.Request(wrp_peer::kGetHostByName, 0, wrp_peer::Out().Str("x").bytes, id));
  EXPECT_EQ(10038u, peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(4242).bytes));
  ::close(unused);
}

}  // namespace
