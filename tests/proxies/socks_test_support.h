// What the SOCKS proxy's tests share: the service on 127.0.0.1 at a free port (the line
// proxies' fixture), names of the test host table, and a small scripted SOCKS client that
// sends the proxy's messages as value classes and reads its replies.
#pragma once

#include "proxies/line_proxy_test_support.h"

#include <string>
#include <vector>

#include <mutex>
#include <thread>

#include "net/ipv4_helpers.h"
#include "platform/host_table_for_tests.h"
#include "proxies/socks/socks4_request.h"
#include "proxies/socks/socks5_greeting.h"
#include "proxies/socks/socks5_login.h"
#include "proxies/socks/socks5_request.h"
#include "proxies/socks/socks_datagram_header.h"
#include "proxies/socks/socks_reply.h"
#include "proxies/socks/socks_service.h"
#include "proxies/www/www_service.h"

namespace socks_test {

using namespace www_test;
using namespace line_proxy_test;

constexpr DWORD kLoopback = 0x7F000001;
// A name only the test host table knows: it leads to 127.0.0.1.
constexpr char kOriginName[] = "origin.test";

inline std::string Text(const std::vector<BYTE>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A SOCKS client on a raw connection to the proxy.
class SOCKSClient {
 public:
  explicit SOCKSClient(unsigned port) : fd_(ConnectToLoopback(port)) {}
  ~SOCKSClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SOCKSClient(const SOCKSClient&) = delete;
  SOCKSClient& operator=(const SOCKSClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }
  bool Send(const std::vector<BYTE>& bytes) { return Send(Text(bytes)); }
  // Reads until `count` bytes wait (false when they do not come within the wait).
  bool Await(size_t count, int timeoutMs = 5000) {
    const long long deadline = MonotonicMs() + timeoutMs;
    while (held_.size() < count) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // The first `count` bytes, taken; empty when they did not come.
  std::string Take(size_t count, int timeoutMs = 5000) {
    if (!Await(count, timeoutMs)) return std::string();
    std::string bytes = held_.substr(0, count);
    held_.erase(0, count);
    return bytes;
  }
  // The reply of that version once it has come (its bytes taken); Code 0xEE when none did.
  CSOCKSReply ReadReply(BYTE version, int timeoutMs = 5000) {
    const size_t length = version == 4 ? CSOCKSReply::kSOCKS4Length : CSOCKSReply::kSOCKS5Length;
    CSOCKSReply reply;
    reply.Code = 0xEE;
    const std::string bytes = Take(length, timeoutMs);
    size_t used = 0;
    if (!bytes.empty())
      reply.Parse(version, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), used);
    return reply;
  }
  // Reads until the proxy ends the connection; true when it did within the wait.
  bool WaitForClose(int timeoutMs = 5000) {
    const long long deadline = MonotonicMs() + timeoutMs;
    while (ReadSome(deadline)) {
    }
    return ended_;
  }
  // Version 5 without a login: greeting, method choice 00; false when the proxy chose another.
  bool Negotiate() {
    CSOCKS5Greeting greeting;
    greeting.Methods = {SOCKS5_METHOD_NONE};
    return Send(greeting.Write()) && Take(2) == std::string("\x05\x00", 2);
  }
  const std::string& Held() const { return held_; }

 private:
  bool ReadSome(long long deadline) {
    if (ended_) return false;
    const long long left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
    char data[4096];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    held_.append(data, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string held_;
  bool ended_ = false;
};

inline CSOCKS5Request SOCKS5Connect(DWORD address, unsigned port, BYTE command = SOCKS_CMD_CONNECT) {
  CSOCKS5Request request;
  request.Command = command;
  request.AddressType = SOCKS_ATYP_IPV4;
  request.Address = address;
  request.Port = static_cast<WORD>(port);
  return request;
}

inline CSOCKS4Request SOCKS4Connect(DWORD address, unsigned port, const std::string& user = "",
                                    BYTE command = SOCKS_CMD_CONNECT) {
  CSOCKS4Request request;
  request.Command = command;
  request.Address = address;
  request.Port = static_cast<WORD>(port);
  request.UserId = user;
  return request;
}

// The SOCKS service under test, with the origin name in the test host table.
class SOCKSProxyTest : public LineProxyTest<CSOCKSService> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("SOCKS Proxy server");
    SetHostTableForTests({{kOriginName, kLoopback}});
  }
  void TearDown() override {
    LineProxyTest::TearDown();
    ClearHostTableForTests();
  }
};

constexpr char kHandOverPage[] = "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nhello socks\n";

// An HTTP origin on a loopback address of its own at a web port (80 or 8080), which the
// hand-over looks for; it records each request's header block and answers kHandOverPage.
class WebPortOrigin {
 public:
  explicit WebPortOrigin(unsigned port) : port_(port) {
    for (DWORD last = 20 + static_cast<DWORD>(::getpid() % 200); last < 250 && fd_ < 0; ++last) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = LoopbackAddress(port);
      address.sin_addr.s_addr = htonl(0x7F000000 | last << 8 | 7);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd, 16) == 0) {
        fd_ = fd;
        host_ = "127.0." + std::to_string(last) + ".7";
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~WebPortOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& host() const { return host_; }
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  DWORD address() const { return ParseDottedAddress(host_); }
  unsigned port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> hold(lock_);
    return heads_;
  }
  std::string WaitForHead(size_t index) {
    WaitUntil([&] { return Heads().size() > index; }, kWaitMs);
    const std::vector<std::string> heads = Heads();
    return index < heads.size() ? heads[index] : std::string();
  }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = AcceptWithin(fd_, 50);
      if (fd < 0) continue;
      SetSocketWaits(fd, 5);
      std::string head;
      char data[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) break;
        head.append(data, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        heads_.push_back(head);
      }
      SendAll(fd, kHandOverPage, sizeof kHandOverPage - 1);
      ::close(fd);
    }
  }

  unsigned port_;
  int fd_ = -1;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

class SOCKSHandOverTest : public SOCKSProxyTest {
 protected:
  void SetUp() override {
    SOCKSProxyTest::SetUp();
    service_.LogOptions |= kLogDebug;
    www_.SetName("WWW Proxy server");
    www_.BindingOption = kBindSpecific;
    www_.SpecificBinding = "127.0.0.1";
    www_.PortNumber = 0;
    www_.ConnectMethod = kConnectDirect;
    www_.OpenLogFile();
    www_.AccessRight.AddRecipient(new CRecipient());
    www_.Launch();
    ASSERT_EQ(kServiceStarted, www_.RunState);
    FakeEngine().m_Services.Add(&www_);
  }
  void TearDown() override {
    FakeEngine().m_Services.Remove(www_.GetName());
    www_.Stop();
    SOCKSProxyTest::TearDown();
  }
  bool WWWLogHas(const std::string& text) {
    return WaitUntil(
        [&] {
          for (const std::string& line : LogBodies(www_))
            if (line.find(text) != std::string::npos) return true;
          return false;
        },
        kWaitMs);
  }
  // A CONNECT to the origin and the bytes sent in pieces after the reply; what came back.
  std::string ConnectAndSend(const WebPortOrigin& origin, const std::vector<std::string>& pieces) {
    SOCKSClient client(port_);
    if (!client.Negotiate() || !client.Send(SOCKS5Connect(origin.address(), origin.port()).Write()))
      return "no negotiation";
    if (client.ReadReply(5).Code != SOCKS5_SUCCEEDED) return "refused";
    for (const std::string& piece : pieces) {
      client.Send(piece);
      ::usleep(100 * 1000);
    }
    client.WaitForClose();
    return client.Held();
  }

  CWWWService www_;
};

}  // namespace socks_test
