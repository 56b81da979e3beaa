// The session time-out against a client that trickles its opening in, for every proxy whose
// client speaks first: the SOCKS handshake, the FTP and POP3 login line, the Telnet prompt's
// destination, a VDOLive control message and the RealAudio commands up to the connect. An opening has the time-out from its first byte
// to be whole, however often a byte of it comes, and the session ends as an idle one when it is
// not; a session whose opening was whole relays on past that time as long as traffic keeps it
// busy.
#include "proxies/socks_test_support.h"
#include "proxies/streaming_test_support.h"

#include <type_traits>

#include "proxies/ftp/ftp_service.h"
#include "proxies/pop3/pop3_service.h"
#include "proxies/streaming/realaudio_service.h"
#include "proxies/streaming/vdolive_service.h"
#include "proxies/telnet/telnet_service.h"

namespace {

using namespace line_proxy_test;
using namespace socks_test;
using streaming_test::BE16;
using streaming_test::BE32;
using streaming_test::realaudio::Command;
using streaming_test::LogLinesWith;

constexpr DWORD kTimeOutSeconds = 2;
constexpr long long kTimeOutMs = kTimeOutSeconds * 1000;
// A byte of the trickle, or a round of traffic, comes this often: well within the time-out.
constexpr int kStepMs = 300;
constexpr char kIdleEnd[] = "Terminated exit code 2";

std::string Port(unsigned port) { return std::to_string(port); }

// Each protocol: its service, what its origin greets with, the first bytes of an opening that
// the trickle never finishes, a whole opening towards the echo origin (false when the proxy did
// not take it), and a piece of traffic as the relayed protocol carries it.
struct SOCKSOpening {
  using Service = CSOCKSService;
  static void Configure(Service&) {}
  static std::string Greeting() { return ""; }
  // The greeting, then a CONNECT whose name is to be 255 bytes long.
  static std::string Unfinished() {
    return Text(NoLoginGreeting().Write()) + std::string("\x05\x01\x00\x03\xFF", 5);
  }
  static bool Open(RawClient& client, unsigned originPort) {
    if (!client.Send(Text(NoLoginGreeting().Write())) ||
        !client.ReadUntil(std::string("\x05\x00", 2)))
      return false;
    return client.Send(Text(SOCKS5Connect(kLoopback, originPort).Write())) &&
           client.ReadUntil(std::string("\x05\x00\x00\x01", 4));
  }
  static std::string Piece(const std::string& text) { return text; }
  static CSOCKS5Greeting NoLoginGreeting() {
    CSOCKS5Greeting greeting;
    greeting.Methods = {SOCKS5_METHOD_NONE};
    return greeting;
  }
};

struct FTPOpening {
  using Service = CFTPService;
  static void Configure(Service&) {}
  static std::string Greeting() { return "220 echo ready\r\n"; }
  static std::string Unfinished() { return "USER anonymous@127.0.0.1"; }
  // The origin's greeting stays in the proxy, whose own USER then comes back as the echo.
  static bool Open(RawClient& client, unsigned originPort) {
    return client.ReadUntil("220 ") &&
           client.Send("USER anonymous@127.0.0.1:" + Port(originPort) + "\r\n") &&
           client.ReadUntil("USER anonymous\r\n");
  }
  static std::string Piece(const std::string& text) { return text; }
};

struct POP3Opening {
  using Service = CPOP3Service;
  static void Configure(Service&) {}
  static std::string Greeting() { return "+OK echo ready\r\n"; }
  static std::string Unfinished() { return "USER anna#127.0.0.1"; }
  static bool Open(RawClient& client, unsigned originPort) {
    return client.ReadUntil("+OK") &&
           client.Send("USER anna#127.0.0.1:" + Port(originPort) + "\r\n") &&
           client.ReadUntil("USER anna\r\n");
  }
  static std::string Piece(const std::string& text) { return text; }
};

struct TelnetOpening {
  using Service = CTelnetService;
  static void Configure(Service& service) { service.EnableLogin = FALSE; }
  static std::string Greeting() { return ""; }
  static std::string Unfinished() { return "127.0.0.1"; }
  static bool Open(RawClient& client, unsigned originPort) {
    return client.ReadUntil("Korvane>") && client.Send("127.0.0.1 " + Port(originPort) + "\r\n") &&
           client.ReadUntil("Connected\r\n");
  }
  static std::string Piece(const std::string& text) { return text; }
};

struct VDOLiveOpening {
  using Service = CVDOLiveService;
  static void Configure(Service&) {}
  static std::string Greeting() { return ""; }
  // A proxy request that announces 2000 bytes.
  static std::string Unfinished() { return BE32(2000) + BE32(32); }
  static bool Open(RawClient& client, unsigned originPort) {
    return client.Send(streaming_test::vdolive::ProxyRequest(originPort, "127.0.0.1", "movie.vdo"));
  }
  // A message of a type the proxy passes on unchanged.
  static std::string Piece(const std::string& text) {
    return streaming_test::vdolive::Message(7, text);
  }
};

struct RealAudioOpening {
  using Service = CRealAudioService;
  static void Configure(Service&) {}
  static std::string Greeting() { return ""; }
  // The hello, then a server name that is to be 200 bytes long.
  static std::string Unfinished() { return Command(1, "\x01") + BE16(201) + '\x02'; }
  // In TCP mode the bytes after "Connected OK" pass unread.
  static bool Open(RawClient& client, unsigned originPort) {
    return client.Send(Command(1, "\x01") + Command(2, "127.0.0.1") +
                       Command(3, BE16(originPort)) + Command(5, "\x01") + Command(0, "")) &&
           client.ReadUntil("Connected OK");
  }
  static std::string Piece(const std::string& text) { return text; }
};

template <class P>
class OpeningTimeOutTest : public LineProxyTest<typename P::Service> {
 protected:
  void SetUp() override {
    LineProxyTest<typename P::Service>::SetUp();
    P::Configure(this->service_);
    this->service_.TimeOutSessions = TRUE;
    this->service_.SessionTimeout = kTimeOutSeconds;
    this->service_.LogOptions |= kLogTerminated;
  }
};

using Protocols = ::testing::Types<SOCKSOpening, FTPOpening, POP3Opening, TelnetOpening,
                                   VDOLiveOpening, RealAudioOpening>;
class ProtocolNames {
 public:
  template <class P>
  static std::string GetName(int) {
    if (std::is_same_v<P, SOCKSOpening>) return "SOCKS";
    if (std::is_same_v<P, FTPOpening>) return "FTP";
    if (std::is_same_v<P, POP3Opening>) return "POP3";
    if (std::is_same_v<P, TelnetOpening>) return "Telnet";
    if (std::is_same_v<P, VDOLiveOpening>) return "VDOLive";
    return "RealAudio";
  }
};
TYPED_TEST_SUITE(OpeningTimeOutTest, Protocols, ProtocolNames);

TYPED_TEST(OpeningTimeOutTest, ATrickledOpeningEndsWithinTheTimeOutAndAWholeOneRelaysOn) {
  using P = TypeParam;
  ASSERT_NO_FATAL_FAILURE(this->Launch());
  SessionCheckTimer timer;
  EchoOrigin origin(P::Greeting());
  {
    SCOPED_TRACE("an opening trickled in a byte at a time");
    RawClient client(this->port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(P::Unfinished()));
    const long long start = MonotonicMs();
    bool ended = false;
    while (!ended && MonotonicMs() - start < 3 * kTimeOutMs) {
      ended = client.ReadToClose(kStepMs);
      if (!ended) client.Send("a");
    }
    EXPECT_TRUE(ended) << "still open after " << MonotonicMs() - start << " ms";
    EXPECT_TRUE(WaitUntil([&] { return LogLinesWith(this->service_, kIdleEnd) == 1; }, kWaitMs))
        << "the trickling session did not end as an idle one";
  }
  {
    SCOPED_TRACE("a whole opening, then traffic past the time-out");
    RawClient client(this->port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(P::Open(client, origin.port())) << Visible(client.Seen());
    client.Take();
    const long long start = MonotonicMs();
    for (int round = 0; MonotonicMs() - start < 2 * kTimeOutMs; ++round) {
      const std::string piece = P::Piece("ping " + std::to_string(round) + "\r\n");
      ASSERT_TRUE(client.Send(piece));
      ASSERT_TRUE(client.ReadUntil(piece)) << "round " << round << ": " << Visible(client.Seen());
      client.Take();
      ::usleep(kStepMs * 1000);
    }
  }
  EXPECT_EQ(1u, LogLinesWith(this->service_, kIdleEnd));
}

}  // namespace
