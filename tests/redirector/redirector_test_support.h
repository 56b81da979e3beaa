// What the redirector's end-to-end tests share: the service on 127.0.0.1 at a port chosen at run
// time with its debug lines on, a user account, and small servers on 127.0.0.2 (the redirector
// answers a connection to 127.0.0.1 itself as one the client makes on its own). Include it
// first: the peer and the loopback helpers bring the system's socket headers.
#pragma once

#include "redirector/wrp_peer.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/request_variable.h"
#include "access/user.h"
#include "framework/service_test_support.h"
#include "proxies/proxies_classes.h"
#include "proxies/redirector/wrp_service.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace redirector_test {

constexpr uint32_t kServerAddress = 0x7F000002;  // 127.0.0.2

// A socket of the type on 127.0.0.2 at a port of the system's choice.
inline int ServerSocket(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = wrp_peer::Address(kServerAddress, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) ::listen(fd, 64);
  return fd;
}

// A TCP server on 127.0.0.2 that runs serve(fd) on each connection in a thread of its own.
class StreamServer {
 public:
  template <typename Serve>
  explicit StreamServer(Serve serve) {
    listener_ = ServerSocket(SOCK_STREAM, &port_);
    thread_ = std::thread([this, serve] {
      while (!stop_) {
        const int fd = AcceptWithin(listener_, 50);
        if (fd < 0) continue;
        ++connections_;
        std::thread([fd, serve] {
          SetSocketWaits(fd, 10);
          serve(fd);
          ::close(fd);
        }).detach();
      }
    });
  }
  ~StreamServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A recipient for everyone that bans connections to 127.0.0.2.
inline CRecipient* BanningServerAddress() {
  CRecipient* pRecipient = new CRecipient();
  pRecipient->SpecifyBan = TRUE;
  auto* pCriterion = new CRequestCriterion();
  pCriterion->DataIndex = VarServerIPAddress;
  pCriterion->Comparison = CompareEquals;
  pCriterion->Value.SetString("127.0.0.2");
  pRecipient->BanFilter.AddCriterion(pCriterion);
  return pRecipient;
}

// Sends back what it receives until the peer ends.
inline void Echo(int fd) {
  char data[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0 || !SendAll(fd, data, static_cast<size_t>(n))) return;
  }
}

// Reads up to the end of the request header and answers with a small page.
inline void HTTPOrigin(int fd) {
  std::string request;
  char data[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) return;
    request.append(data, static_cast<size_t>(n));
  }
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\nhello, world\n";
  SendAll(fd, reply.data(), reply.size());
}

// Receives exactly n bytes (or what came before the wait ran out).
inline std::string ReceiveExactly(int fd, size_t n, int timeoutMs = 5000) {
  std::string got;
  const long long deadline = wrp_peer::NowMs() + timeoutMs;
  while (got.size() < n) {
    const long long left = deadline - wrp_peer::NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char data[65536];
    const ssize_t r = ::recv(fd, data, std::min(sizeof data, n - got.size()), 0);
    if (r <= 0) break;
    got.append(data, static_cast<size_t>(r));
  }
  return got;
}

// The redirector service under test, admitting with `recipient` (everyone at level 0 unless
// the test adds its own), with the user "anna" whose password is "s3cret".
class RedirectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    {
      CLockGuard<CGroupMemberDatabase> guard(Engine().Accounts());
      Engine().Accounts().Add(new CUser("anna", "Anna", "s3cret", ""));
    }
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.PortNumber = 0;
    service_.LogOptions = 0xFFFF;
    service_.OpenLogFile();
  }
  void Launch(LONG level = 0, CRecipient* pRecipient = new CRecipient()) {
    pRecipient->MinimumSecurityLevel = level;
    service_.AccessRight.AddRecipient(pRecipient);
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
    port_ = static_cast<uint16_t>(service_.PortNumber);
    FakeEngine().m_Services.Add(&service_);
    registered_ = true;
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(service_)) ADD_FAILURE() << "log: " << line;
    if (registered_) FakeEngine().m_Services.Remove(service_.GetName());
    service_.Stop();
    ConsoleEngine().RemoveMachine("127.0.0.1");
    Engine().Accounts().DeleteAll();
  }
  bool LogHas(const std::string& text) { return ServiceLogHas(service_, text); }
  bool WaitForLog(const std::string& text) { return WaitForServiceLog(service_, text); }
  // A peer logged in as anna by digest.
  bool LoggedInPeer(wrp_peer::Peer& peer) {
    wrp_peer::Peer::Login login;
    login.user = "anna";
    login.password = "s3cret";
    return peer.Connect(port_) && peer.LogIn(login);
  }

  TestHome home_;
  CWRPService service_;
  uint16_t port_ = 0;
  bool registered_ = false;
};

}  // namespace redirector_test
