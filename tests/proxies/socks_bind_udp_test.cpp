// The SOCKS proxy's BIND and UDP ASSOCIATE with a scripted client over loopback: a BIND's
// listener told to the client, the connection from the expected host relayed both ways and
// one from another host refused; a datagram round trip through the association, replies
// only from the peers the client sent to, and a fragment that ends the association.
#include "proxies/socks_test_support.h"

namespace {

using namespace socks_test;

// A datagram socket on 127.0.0.1 at a port of its own.
class UDPEnd {
 public:
  UDPEnd() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UDPEnd() { ::close(fd_); }
  unsigned port() const { return port_; }
  void SendTo(unsigned port, const std::string& bytes) {
    sockaddr_in to = LoopbackAddress(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within the wait, and its sender's port; empty when none came.
  std::string Receive(unsigned& fromPort, int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::string();
    char data[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::string();
    fromPort = ntohs(from.sin_port);
    return std::string(data, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

std::string DatagramTo(DWORD address, unsigned port, const std::string& data, BYTE fragment = 0) {
  CSOCKSDatagramHeader header;
  header.Fragment = fragment;
  header.Address = address;
  header.Port = static_cast<WORD>(port);
  return Text(header.Write()) + data;
}

TEST_F(SOCKSProxyTest, ABindRelaysTheConnectionFromTheExpectedHost) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const BYTE version : {BYTE{4}, BYTE{5}}) {
    SCOPED_TRACE(static_cast<int>(version));
    SOCKSClient client(port_);
    if (version == 5) {
      ASSERT_TRUE(client.Negotiate());
      ASSERT_TRUE(client.Send(SOCKS5Connect(kLoopback, 0, SOCKS_CMD_BIND).Write()));
    } else {
      ASSERT_TRUE(client.Send(SOCKS4Connect(kLoopback, 0, "", SOCKS_CMD_BIND).Write()));
    }
    const CSOCKSReply first = client.ReadReply(version);
    ASSERT_EQ(version == 4 ? static_cast<BYTE>(SOCKS4_GRANTED) : static_cast<BYTE>(SOCKS5_SUCCEEDED),
              first.Code);
    EXPECT_EQ(kLoopback, first.Address);
    ASSERT_NE(0, first.Port);
    // The client may speak before the connection comes: its bytes wait for it.
    ASSERT_TRUE(client.Send("early "));
    const int server = ConnectToLoopback(first.Port);
    ASSERT_GE(server, 0);
    SetSocketWaits(server, 5);
    const CSOCKSReply second = client.ReadReply(version);
    EXPECT_EQ(first.Code, second.Code);
    EXPECT_EQ(kLoopback, second.Address);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &length);
    // Version 5 names the connecting host; version 4 the accepted connection's local end.
    EXPECT_EQ(version == 5 ? ntohs(local.sin_port) : first.Port, second.Port);
    ASSERT_TRUE(client.Send("from the client"));
    std::string got;
    char data[256];
    while (got.size() < 21) {
      const ssize_t n = ::recv(server, data, sizeof data, 0);
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    EXPECT_EQ("early from the client", got);
    ASSERT_TRUE(SendAll(server, "from the server", 15));
    ::close(server);
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ("from the server", client.Held());
  }
  EXPECT_TRUE(WaitForLog("SOCKS5 Bind 127.0.0.1:0 - connected"));
}

TEST_F(SOCKSProxyTest, ABindRefusesAConnectionFromAnotherHost) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  SOCKSClient client(port_);
  // The expected host is 127.0.0.1; the connection comes from 127.0.0.2.
  ASSERT_TRUE(client.Send(SOCKS4Connect(kLoopback, 21, "", SOCKS_CMD_BIND).Write()));
  const CSOCKSReply first = client.ReadReply(4);
  ASSERT_EQ(SOCKS4_GRANTED, first.Code);
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = LoopbackAddress(0);
  from.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(0, ::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from));
  sockaddr_in to = LoopbackAddress(first.Port);
  ASSERT_EQ(0, ::connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ("", client.Held());  // no second reply
  ::close(stranger);
  EXPECT_TRUE(WaitForLog("BIND connection from 127.0.0.2 refused - 127.0.0.1:21 was expected"));
}

TEST_F(SOCKSProxyTest, AnAssociationRelaysDatagramsOnlyBetweenTheClientAndItsPeers) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  SOCKSClient control(port_);
  ASSERT_TRUE(control.Negotiate());
  ASSERT_TRUE(control.Send(SOCKS5Connect(0, 0, SOCKS_CMD_UDP_ASSOCIATE).Write()));
  const CSOCKSReply reply = control.ReadReply(5);
  ASSERT_EQ(SOCKS5_SUCCEEDED, reply.Code);
  EXPECT_EQ(kLoopback, reply.Address);
  ASSERT_NE(0, reply.Port);

  UDPEnd client, origin, stranger;
  client.SendTo(reply.Port, DatagramTo(kLoopback, origin.port(), "ping"));
  unsigned relayPort = 0;
  EXPECT_EQ("ping", origin.Receive(relayPort));
  EXPECT_EQ(reply.Port, relayPort);
  origin.SendTo(relayPort, "pong");
  unsigned fromPort = 0;
  const std::string answer = client.Receive(fromPort);
  EXPECT_EQ(DatagramTo(kLoopback, origin.port(), "pong"), answer);
  EXPECT_EQ(reply.Port, fromPort);

  // A host the client never sent to gets nothing through, nor does the client's own address
  // from another port.
  stranger.SendTo(relayPort, "junk");
  EXPECT_EQ("", client.Receive(fromPort, 300));
  // By name too; and the reply still comes to the client's port.
  CSOCKSDatagramHeader named;
  named.AddressType = SOCKS_ATYP_DOMAINNAME;
  named.HostName = kOriginName;
  named.Port = static_cast<WORD>(origin.port());
  client.SendTo(reply.Port, Text(named.Write()) + "by name");
  EXPECT_EQ("by name", origin.Receive(relayPort));
  origin.SendTo(relayPort, "again");
  EXPECT_EQ(DatagramTo(kLoopback, origin.port(), "again"), client.Receive(fromPort));
  EXPECT_TRUE(WaitForLog("SOCKS5 UDP Associate 0.0.0.0:0"));

  // A fragment ends the association.
  client.SendTo(reply.Port, DatagramTo(kLoopback, origin.port(), "part", 1));
  EXPECT_TRUE(control.WaitForClose());
  EXPECT_TRUE(WaitForLog("Fragmented SOCKS5 datagram received - terminating"));
  EXPECT_EQ("", origin.Receive(relayPort, 200));
}

TEST_F(SOCKSProxyTest, AnAssociationEndsWithItsControlConnection) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  UDPEnd client, origin;
  unsigned relay = 0;
  {
    SOCKSClient control(port_);
    ASSERT_TRUE(control.Negotiate());
    // The client names the port it sends from: replies go there from the start.
    ASSERT_TRUE(control.Send(SOCKS5Connect(kLoopback, client.port(), SOCKS_CMD_UDP_ASSOCIATE).Write()));
    const CSOCKSReply reply = control.ReadReply(5);
    ASSERT_EQ(SOCKS5_SUCCEEDED, reply.Code);
    relay = reply.Port;
    client.SendTo(relay, DatagramTo(kLoopback, origin.port(), "one"));
    unsigned from = 0;
    EXPECT_EQ("one", origin.Receive(from));
  }
  EXPECT_TRUE(WaitForLog("Traffic"));
  client.SendTo(relay, DatagramTo(kLoopback, origin.port(), "two"));
  unsigned from = 0;
  EXPECT_EQ("", origin.Receive(from, 300));
}

}  // namespace
