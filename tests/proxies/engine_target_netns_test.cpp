// Clients on another machine never reach, through the engine's proxies, what listens on the
// engine machine's loopback or on its other addresses: the real engine program runs in one
// network namespace that the test makes, the client in a second one joined to it by a veth
// pair (the engine at 10.77.0.1, the client at 10.77.0.2), and services of the engine's machine
// listen on 127.0.0.1 and on its second interface, 10.78.0.1, which the client has no route
// to. Every way of naming them (0.0.0.0 and the rest of 0.0.0.0/8, loopback by address, by name
// and in its short and numeric forms, the second interface) is refused by the WWW proxy (plain
// requests, FTP over HTTP, CONNECT) with the access-denied page and by the SOCKS proxy with a
// failure reply, and nothing reaches the services. The namespaces are removed afterwards;
// without root the test is skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry_helpers.h"
#include "support/child_process.h"
#include "support/network_services_seed.h"
#include "support/test_home.h"
#include "tests/netsvc/netns_support.h"

namespace {

const std::string kEngine = KORVANE_BUILD_DIR "/korvane-engine";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";
constexpr char kSetupKey[] = "Software\\Pelmor Software\\Korvane\\Setup";
constexpr char kEngineAddress[] = "10.77.0.1";
constexpr char kSecondInterface[] = "10.78.0.1";
constexpr unsigned kWWWPort = 80;
constexpr unsigned kSOCKSPort = 1080;
constexpr int kReplyWaitMs = 4000;

// A stream socket made inside the named network namespace (a socket stays in the namespace it
// was made in, whichever thread then uses it); -1 when it could not be made.
int StreamSocketIn(const std::string& netns) {
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ns >= 0) ::close(ns);
  }).join();
  return fd;
}

sockaddr_in Endpoint(const char* address, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A service of the engine's machine, listening at one address of the engine's side; it never
// answers, it only shows whether a connection came.
class MachineService {
 public:
  MachineService(const std::string& netns, const char* address) {
    fd_ = StreamSocketIn(netns);
    sockaddr_in a = Endpoint(address, 0);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~MachineService() {
    if (fd_ >= 0) ::close(fd_);
  }
  unsigned port() const { return port_; }
  // Whether a connection is waiting to be taken.
  bool Reached() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// One exchange from the client side with a service of the engine: the bytes sent, what came
// back before the engine closed or the wait ran out.
struct Exchange {
  bool connected = false;
  bool closed = false;
  std::string reply;
};

Exchange ExchangeFromClient(const std::string& netns, unsigned port, const std::string& bytes) {
  Exchange result;
  const int fd = StreamSocketIn(netns);
  sockaddr_in engine = Endpoint(kEngineAddress, port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&engine), sizeof engine) != 0) {
    if (fd >= 0) ::close(fd);
    return result;
  }
  result.connected = true;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char piece[4096];
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) {
      result.closed = true;
      break;
    }
    result.reply.append(piece, static_cast<size_t>(got));
  }
  ::close(fd);
  return result;
}

// The SOCKS 5 greeting without authentication, then a CONNECT to the address (4 bytes) or the
// name.
std::string SOCKS5Connect(const std::string& host, unsigned port, bool byName) {
  std::string request("\x05\x01\x00\x05\x01\x00", 6);
  if (byName) {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  } else {
    in_addr address{};
    ::inet_pton(AF_INET, host.c_str(), &address);
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&address), 4);
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

std::string SOCKS4Connect(const std::string& host, unsigned port) {
  std::string request("\x04\x01", 2);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  in_addr address{};
  ::inet_pton(AF_INET, host.c_str(), &address);
  request.append(reinterpret_cast<const char*>(&address), 4);
  request += "guest";
  request += '\0';
  return request;
}

class EngineTargetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << "skipped: " << namespaces_.WhyNot();
    std::string output;
    ASSERT_EQ(0, namespaces_.InClient("ip addr add 10.77.0.2/24 dev kvc0", &output)) << output;
    // The WWW and SOCKS proxies as the installer makes them; the network services off.
    SeedNetworkServicesDisabled();
    for (const char* flag : {"InstallProxies", "InstallWWW", "InstallSOCKS"})
      RegKeySetInt(HKEY_LOCAL_MACHINE, kSetupKey, flag, 1);
    Seed();
    engine_ = StartChild({"/usr/sbin/ip", "netns", "exec", namespaces_.Server, "/usr/bin/env",
                          "KORVANE_HOME=" + home_.path(), kScm, "run",
                          "KorvaneEngineTargetTest", "--image", kEngine});
    ASSERT_GT(engine_.pid, 0);
    const bool up = WaitUntil(
        [&] {
          return ExchangeFromClient(namespaces_.Client, kWWWPort, "").connected &&
                 ExchangeFromClient(namespaces_.Client, kSOCKSPort, "").connected;
        },
        20000);
    ASSERT_TRUE(up) << "the engine's proxies did not come up";
  }
  // More of the first start's set-up, before the engine starts.
  virtual void Seed() {}
  void TearDown() override {
    if (engine_.pid <= 0) return;
    ::kill(engine_.pid, SIGTERM);
    FinishChild(&engine_, nullptr, 20000);
  }

  TestHome home_;
  CTestNamespaces namespaces_;
  ChildProcess engine_;
};

TEST_F(EngineTargetNamespaceTest, NoProxyLeadsAClientFromElsewhereOntoTheEnginesMachine) {
  MachineService loopbackOnly(namespaces_.Server, "127.0.0.1");
  MachineService secondInterface(namespaces_.Server, kSecondInterface);
  ASSERT_NE(0u, loopbackOnly.port());
  ASSERT_NE(0u, secondInterface.port());
  const std::string p = std::to_string(loopbackOnly.port());
  const std::string q = std::to_string(secondInterface.port());

  struct Case {
    std::string request;  // to the WWW proxy
  };
  const std::vector<Case> web = {
      {"GET http://0.0.0.0:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://0:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://0.1.2.3:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://127.0.0.1:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://localhost:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://127.1:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://2130706433:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET http://" + std::string(kSecondInterface) + ":" + q + "/ HTTP/1.0\r\n\r\n"},
      {"GET ftp://0.0.0.0:" + p + "/ HTTP/1.0\r\n\r\n"},
      {"GET ftp://" + std::string(kSecondInterface) + ":" + q + "/ HTTP/1.0\r\n\r\n"},
      {"CONNECT 0.0.0.0:" + p + " HTTP/1.0\r\n\r\n"},
      {"CONNECT 0.1.2.3:" + p + " HTTP/1.0\r\n\r\n"},
      {"CONNECT localhost:" + p + " HTTP/1.0\r\n\r\n"},
      {"CONNECT " + std::string(kSecondInterface) + ":" + q + " HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : web) {
    SCOPED_TRACE(c.request);
    const Exchange exchange = ExchangeFromClient(namespaces_.Client, kWWWPort, c.request);
    ASSERT_TRUE(exchange.connected);
    EXPECT_TRUE(exchange.closed) << "no answer in time; got " << exchange.reply;
    EXPECT_NE(std::string::npos, exchange.reply.find("<TITLE>Access Denied</TITLE>"))
        << exchange.reply;
  }

  // Version 5: the method reply (2 bytes), then the CONNECT reply (10), refused with "not
  // allowed" (2) or "connection refused" (5). Version 4: one reply of 8 bytes, 91.
  struct SOCKSCase {
    std::string request;
    size_t replyLength;
    size_t codeAt;
    std::vector<int> refusals;
  };
  const unsigned lp = loopbackOnly.port();
  const unsigned sp = secondInterface.port();
  const std::vector<SOCKSCase> socks = {
      {SOCKS5Connect("0.0.0.0", lp, false), 12, 3, {2, 5}},
      {SOCKS5Connect("0.1.2.3", lp, false), 12, 3, {2, 5}},
      {SOCKS5Connect("127.0.0.1", lp, false), 12, 3, {2, 5}},
      {SOCKS5Connect("localhost", lp, true), 12, 3, {2, 5}},
      {SOCKS5Connect(kSecondInterface, sp, false), 12, 3, {2, 5}},
      {SOCKS4Connect("0.0.0.0", lp), 8, 1, {91}},
      {SOCKS4Connect("0.1.2.3", lp), 8, 1, {91}},
  };
  for (const SOCKSCase& c : socks) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    const Exchange exchange = ExchangeFromClient(namespaces_.Client, kSOCKSPort, c.request);
    ASSERT_TRUE(exchange.connected);
    EXPECT_TRUE(exchange.closed);
    ASSERT_EQ(c.replyLength, exchange.reply.size()) << testing::PrintToString(exchange.reply);
    const int code = static_cast<unsigned char>(exchange.reply[c.codeAt]);
    EXPECT_NE(c.refusals.end(), std::find(c.refusals.begin(), c.refusals.end(), code)) << code;
  }
  EXPECT_FALSE(loopbackOnly.Reached()) << "the loopback-only service was reached";
  EXPECT_FALSE(secondInterface.Reached()) << "the service on the second interface was reached";
}

// What the owner chose stays reachable: a port mapping whose target is a service on the
// engine's own loopback serves a client from elsewhere.
class OwnersTargetNamespaceTest : public EngineTargetNamespaceTest {
 protected:
  static constexpr unsigned kMappingPort = 6667;
  void Seed() override {
    loopbackOnly_ = std::make_unique<MachineService>(namespaces_.Server, "127.0.0.1");
    ASSERT_NE(0u, loopbackOnly_->port());
    RegKeySetString(HKEY_LOCAL_MACHINE, kSetupKey, "IRCServer", "127.0.0.1");
    RegKeySetInt(HKEY_LOCAL_MACHINE, kSetupKey, "IRCPort", loopbackOnly_->port());
  }
  std::unique_ptr<MachineService> loopbackOnly_;
};

TEST_F(OwnersTargetNamespaceTest, AMappingToTheEnginesOwnLoopbackServesAClientFromElsewhere) {
  ASSERT_TRUE(WaitUntil([&] { return ExchangeFromClient(namespaces_.Client, kMappingPort, "").connected; },
                        20000));
  EXPECT_TRUE(WaitUntil([&] { return loopbackOnly_->Reached(); }, 5000))
      << "the mapping did not reach its target on the engine's loopback";
}

}  // namespace
