// The redirector's UDP relay end to end with the test peer: a round trip through a bound
// datagram socket, and the datagrams the relay drops.
#include "redirector/redirector_test_support.h"

namespace {

using namespace redirector_test;
using wrp_peer::Peer;

// Answers each datagram with "echo:" and its bytes, from 127.0.0.2.
class DatagramEcho {
 public:
  DatagramEcho() {
    fd_ = ServerSocket(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char data[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        ++received_;
        const std::string reply = "echo:" + std::string(data, static_cast<size_t>(n));
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~DatagramEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Big-endian words of a relayed datagram.
struct In {
  const std::string& bytes;
  explicit In(const std::string& b) : bytes(b) {}
  uint32_t Word(size_t at) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  }
};

// The next datagram on the socket within the wait, empty when none came.
std::string ReceiveDatagram(int fd, int timeoutMs = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return "";
  char data[65536];
  const ssize_t n = ::recv(fd, data, sizeof data, 0);
  return n <= 0 ? "" : std::string(data, static_cast<size_t>(n));
}

bool SendDatagram(int fd, uint32_t address, uint16_t port, const wrp_peer::Bytes& bytes) {
  sockaddr_in to = wrp_peer::Address(address, port);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

class RelayTest : public RedirectorTest {
 protected:
  // Logs a peer in and binds a datagram socket for its endpoint at lspFd_.
  void BindDatagramSocket() {
    ASSERT_TRUE(LoggedInPeer(peer_));
    lspFd_ = wrp_peer::BoundSocket(SOCK_DGRAM, &lspPort_);
    ASSERT_GE(lspFd_, 0);
    bound_ = peer_.Bind(2, lspPort_);
    ASSERT_TRUE(bound_.ok);
    ASSERT_EQ(0u, bound_.error);
    ASSERT_EQ(0x7F000001u, bound_.address2);
    ASSERT_NE(0, bound_.port2);
  }
  void TearDown() override {
    if (lspFd_ >= 0) ::close(lspFd_);
    RedirectorTest::TearDown();
  }
  // Sends data to the echo through the relay; the relayed answer, or empty.
  std::string RoundTrip(const DatagramEcho& echo, const std::string& data,
                        int timeoutMs = kWaitMs) {
    if (!SendDatagram(lspFd_, bound_.address2, bound_.port2,
                      Peer::RelayDatagram(bound_.handle, kServerAddress, echo.port(), data)))
      return "";
    return ReceiveDatagram(lspFd_, timeoutMs);
  }

  Peer peer_;
  int lspFd_ = -1;
  uint16_t lspPort_ = 0;
  wrp_peer::SocketReply bound_;
};

TEST_F(RelayTest, DatagramsGoThereAndBackWithTheirHeader) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  DatagramEcho echo;
  ASSERT_NO_FATAL_FAILURE(BindDatagramSocket());
  const std::string answer = RoundTrip(echo, "ping");
  ASSERT_EQ(10u + 9, answer.size());
  In header(answer);
  EXPECT_EQ(bound_.handle, header.Word(0));  // big-endian towards the peer
  EXPECT_EQ(kServerAddress, header.Word(4));
  EXPECT_EQ(echo.port(), (static_cast<uint8_t>(answer[8]) << 8) | static_cast<uint8_t>(answer[9]));
  EXPECT_EQ("echo:ping", answer.substr(10));
}

// Too short to hold a header, not from the client, for no socket of the session: each is
// dropped, and the relay goes on.
TEST_F(RelayTest, DatagramsTheRelayDrops) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  DatagramEcho echo;
  ASSERT_NO_FATAL_FAILURE(BindDatagramSocket());
  ASSERT_TRUE(SendDatagram(lspFd_, bound_.address2, bound_.port2, {1, 2, 3}));
  uint16_t strangerPort = 0;
  const int stranger = ServerSocket(SOCK_DGRAM, &strangerPort);
  ASSERT_TRUE(SendDatagram(stranger, bound_.address2, bound_.port2,
                           Peer::RelayDatagram(bound_.handle, kServerAddress, echo.port(), "x")));
  ::close(stranger);
  ASSERT_TRUE(SendDatagram(lspFd_, bound_.address2, bound_.port2,
                           Peer::RelayDatagram(4242, kServerAddress, echo.port(), "lost")));
  EXPECT_EQ("echo:after", RoundTrip(echo, "after").substr(10));
  EXPECT_EQ(1, echo.received());
  EXPECT_TRUE(WaitForLog("UDP Relay datagram of 3 bytes has no header - dropped"));
  EXPECT_TRUE(WaitForLog("is not from the client - dropped"));
  EXPECT_TRUE(WaitForLog("Could not find socket from socket handle 4242 discarding data"));
}

TEST_F(RelayTest, DestinationsTheRightRefusesGetNothing) {
  ASSERT_NO_FATAL_FAILURE(Launch(0, BanningServerAddress()));
  DatagramEcho echo;
  ASSERT_NO_FATAL_FAILURE(BindDatagramSocket());
  EXPECT_TRUE(WaitForLog("Created:"));
  RoundTrip(echo, "ping", 0);
  EXPECT_TRUE(WaitForLog("Failed authorisation:\t127.0.0.2:" + std::to_string(echo.port())));
  EXPECT_EQ("", ReceiveDatagram(lspFd_, 200));
  EXPECT_EQ(0, echo.received());
}

}  // namespace
