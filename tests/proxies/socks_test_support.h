// What the SOCKS proxy's tests share: the service on 127.0.0.1 at a free port (the line
// proxies' fixture), names of the test host table, and a small scripted SOCKS client that
// sends the proxy's messages as value classes and reads its replies.
#pragma once

#include "proxies/line_proxy_test_support.h"

#include <string>
#include <vector>

#include "platform/host_table_for_tests.h"
#include "proxies/socks/socks4_request.h"
#include "proxies/socks/socks5_greeting.h"
#include "proxies/socks/socks5_login.h"
#include "proxies/socks/socks5_request.h"
#include "proxies/socks/socks_datagram_header.h"
#include "proxies/socks/socks_reply.h"
#include "proxies/socks/socks_service.h"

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

}  // namespace socks_test
