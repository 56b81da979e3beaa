// Every proxy that checks its server's resolved address connects to exactly that address: the
// WWW proxy, FTP, POP3, Telnet and a TCP mapping, each given a name. The sockets' own resolver
// is replaced by one that counts its lookups and answers another address, as a name whose second
// answer differs would (DNS rebinding): the connection still reaches the origin that the check
// saw, the sockets' resolver is never asked, and the origin is still sent the name.
#include "proxies/line_proxy_test_support.h"

#include <atomic>
#include <type_traits>

#include "net/r4_socket.h"
#include "platform/host_table_for_tests.h"
#include "proxies/ftp/ftp_service.h"
#include "proxies/mapping/tcp_mapping_service.h"
#include "proxies/pop3/pop3_service.h"
#include "proxies/telnet/telnet_service.h"
#include "proxies/www/www_service.h"

namespace {

using namespace line_proxy_test;

constexpr char kOrigin[] = "origin.test";

std::atomic<int> g_connectLookups{0};

// The second answer: an address on which nothing of the test listens.
DWORD AnswerElsewhere(const std::string&) {
  ++g_connectLookups;
  return 0x7F000002;
}

std::string OriginAt(unsigned port) { return std::string(kOrigin) + ":" + std::to_string(port); }

// Each protocol: its service, what its origin greets with, its settings for the test (the
// mapping's target is the origin), and an exchange with the origin named kOrigin that is true
// when the origin's echo came back.
template <class S>
struct NamedByTheClient {
  using Service = S;
  static void Configure(Service&, unsigned) {}
};

struct WWWTarget : NamedByTheClient<CWWWService> {
  // The echo of the request follows the head as the body: the origin got the name in "Host".
  static std::string Greeting() { return "HTTP/1.0 200 OK\r\n\r\n"; }
  static bool Reach(RawClient& client, unsigned port) {
    return client.Send("GET http://" + OriginAt(port) + "/ HTTP/1.0\r\n\r\n") &&
           client.ReadUntil("Host: " + OriginAt(port) + "\r\n");
  }
};

struct FTPTarget : NamedByTheClient<CFTPService> {
  static std::string Greeting() { return "220 echo ready\r\n"; }
  static bool Reach(RawClient& client, unsigned port) {
    return client.ReadUntil("220 ") && client.Send("USER anonymous@" + OriginAt(port) + "\r\n") &&
           client.ReadUntil("USER anonymous\r\n");
  }
};

struct POP3Target : NamedByTheClient<CPOP3Service> {
  static std::string Greeting() { return "+OK echo ready\r\n"; }
  static bool Reach(RawClient& client, unsigned port) {
    return client.ReadUntil("+OK") && client.Send("USER anna#" + OriginAt(port) + "\r\n") &&
           client.ReadUntil("USER anna\r\n");
  }
};

struct TelnetTarget : NamedByTheClient<CTelnetService> {
  static void Configure(Service& service, unsigned) { service.EnableLogin = FALSE; }
  static std::string Greeting() { return ""; }
  static bool Reach(RawClient& client, unsigned port) {
    return client.ReadUntil("Korvane>") &&
           client.Send(std::string(kOrigin) + " " + std::to_string(port) + "\r\n") &&
           client.ReadUntil("Connected\r\n") && client.Send("ping\r\n") &&
           client.ReadUntil("ping\r\n");
  }
};

struct MappingTarget {
  using Service = CTCPMappingService;
  static void Configure(Service& service, unsigned port) {
    service.Mappings.AllowDefault = TRUE;
    service.Mappings.Default = CHostPort(kOrigin, port);
  }
  static std::string Greeting() { return ""; }
  static bool Reach(RawClient& client, unsigned) {
    return client.Send("ping\r\n") && client.ReadUntil("ping\r\n");
  }
};

template <class P>
class CheckedTargetTest : public LineProxyTest<typename P::Service> {
 protected:
  void SetUp() override {
    LineProxyTest<typename P::Service>::SetUp();
    P::Configure(this->service_, origin_.port());
    SetHostTableForTests({{kOrigin, 0x7F000001}});
    g_connectLookups = 0;
    R4Socket::SetHostResolver(&AnswerElsewhere);
  }
  void TearDown() override {
    R4Socket::SetHostResolver(nullptr);
    ClearHostTableForTests();
    LineProxyTest<typename P::Service>::TearDown();
  }

  EchoOrigin origin_{P::Greeting()};
};

using Protocols =
    ::testing::Types<WWWTarget, FTPTarget, POP3Target, TelnetTarget, MappingTarget>;
class ProtocolNames {
 public:
  template <class P>
  static std::string GetName(int) {
    if (std::is_same_v<P, WWWTarget>) return "WWW";
    if (std::is_same_v<P, FTPTarget>) return "FTP";
    if (std::is_same_v<P, POP3Target>) return "POP3";
    if (std::is_same_v<P, TelnetTarget>) return "Telnet";
    return "Mapping";
  }
};
TYPED_TEST_SUITE(CheckedTargetTest, Protocols, ProtocolNames);

TYPED_TEST(CheckedTargetTest, TheConnectionGoesToTheAddressTheCheckSaw) {
  ASSERT_NO_FATAL_FAILURE(this->Launch());
  RawClient client(this->port_);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(TypeParam::Reach(client, this->origin_.port())) << Visible(client.Seen());
  EXPECT_EQ(0, g_connectLookups.load()) << "the connection looked the name up again";
}

}  // namespace
