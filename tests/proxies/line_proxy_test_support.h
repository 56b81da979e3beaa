// What the FTP, POP3 and Telnet proxies' end-to-end tests share: the service under test
// listening on 127.0.0.1 at a port chosen at run time and known to the fake engine as one of
// its listeners, and a raw client that reads a dialogue up to an expected text. Include it after
// the system's socket headers and before the engine's (through www_test_support.h).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxies/www_test_support.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "framework/tcp_service.h"
#include "proxies/proxies_classes.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace line_proxy_test {

using www_test::Visible;

// A raw TCP client of the proxy.
class RawClient {
 public:
  explicit RawClient(unsigned port) : fd_(ConnectToLoopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }
  // Reads until `text` has come (true) or the wait passed or the peer ended (false); what came
  // is kept in Seen() and taken by Take().
  bool ReadUntil(const std::string& text, int timeoutMs = 5000) {
    const long long deadline = MonotonicMs() + timeoutMs;
    while (seen_.find(text) == std::string::npos) {
      const long long left = deadline - MonotonicMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char data[4096];
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n <= 0) return false;
      seen_.append(data, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the peer closes within the wait (what it sent before is kept).
  bool ReadToClose(int timeoutMs = 5000) {
    const long long deadline = MonotonicMs() + timeoutMs;
    for (;;) {
      const long long left = deadline - MonotonicMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char data[4096];
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n <= 0) return true;
      seen_.append(data, static_cast<size_t>(n));
    }
  }
  const std::string& Seen() const { return seen_; }
  std::string Take() {
    std::string all;
    all.swap(seen_);
    return all;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string seen_;
};

// A server on 127.0.0.1 that greets each client with `greeting` (nothing when it is empty) and
// then echoes every byte back, one client at a time; it records what it received.
class EchoOrigin {
 public:
  explicit EchoOrigin(std::string greeting = "") : greeting_(std::move(greeting)) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~EchoOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  // The next client is closed once it has sent this text.
  void CloseAfter(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    closeAfter_ = text;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = AcceptWithin(listener_, 50);
      if (fd < 0) continue;
      SetSocketWaits(fd, 1);
      if (!greeting_.empty()) SendAll(fd, greeting_.data(), greeting_.size());
      char data[4096];
      while (!stop_) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          break;
        }
        bool done = false;
        {
          std::lock_guard<std::mutex> hold(lock_);
          received_.append(data, static_cast<size_t>(n));
          done = !closeAfter_.empty() && received_.find(closeAfter_) != std::string::npos;
        }
        SendAll(fd, data, static_cast<size_t>(n));
        if (done) break;
      }
      ::close(fd);
    }
  }

  const std::string greeting_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_;
  std::string closeAfter_;
  std::thread thread_;
};

// The engine's timer while the object lives: every 100 ms a pass of the session checks over
// every machine's sessions (CheckTimeouts), as the engine makes them.
class SessionCheckTimer {
 public:
  SessionCheckTimer()
      : thread_([this] {
          while (!stop_) {
            FakeEngine().m_Machines.CheckAllSessions();
            ::usleep(100 * 1000);
          }
        }) {}
  ~SessionCheckTimer() {
    stop_ = true;
    thread_.join();
  }
  SessionCheckTimer(const SessionCheckTimer&) = delete;
  SessionCheckTimer& operator=(const SessionCheckTimer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service of type T on 127.0.0.1 at a free port, admitting everyone, registered with the
// fake engine as its listener while the fixture lives.
template <class T>
class LineProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.PortNumber = 0;
    service_.ConnectMethod = kConnectDirect;
    service_.OpenLogFile();
  }
  void Launch(CRecipient* pRecipient = new CRecipient()) {
    if (pRecipient != nullptr) service_.AccessRight.AddRecipient(pRecipient);
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
    port_ = service_.PortNumber;
    FakeEngine().m_Services.Add(&service_);
    registered_ = true;
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(service_)) ADD_FAILURE() << "log: " << Visible(line);
    if (registered_) FakeEngine().m_Services.Remove(service_.GetName());
    service_.Stop();
    Engine().Accounts().DeleteAll();
  }
  // Starts a second service of the same kind on 127.0.0.1 and makes it this service's upstream
  // proxy (connect method 1); call before Launch.
  void StartUpstream(T& upstream, const char* name) {
    upstream.SetName(name);
    upstream.BindingOption = kBindSpecific;
    upstream.SpecificBinding = "127.0.0.1";
    upstream.PortNumber = 0;
    upstream.ConnectMethod = kConnectDirect;
    upstream.AccessRight.AddRecipient(new CRecipient());
    upstream.OpenLogFile();
    upstream.Launch();
    ASSERT_EQ(kServiceStarted, upstream.RunState);
    service_.ConnectMethod = kConnectUpstreamProxy;
    service_.ProxyServer = "127.0.0.1";
    service_.ProxyPort = upstream.PortNumber;
  }
  // Every session event and debug line goes to the log (call before Launch), so that a check
  // of what the log holds sees all of it.
  void LogEverything() { service_.LogOptions = 0xFFFFFFFF; }
  // Waits until the log shows `sessions` sessions ended, then fails for every line that holds
  // the secret.
  void ExpectSecretNotLogged(const std::string& secret, size_t sessions) {
    auto ended = [&] {
      size_t count = 0;
      for (const std::string& line : LogBodies(service_))
        if (line.find("Terminated") != std::string::npos) ++count;
      return count >= sessions;
    };
    EXPECT_TRUE(WaitUntil(ended, kWaitMs)) << "fewer than " << sessions << " sessions ended";
    for (const std::string& line : LogBodies(service_))
      EXPECT_EQ(std::string::npos, line.find(secret)) << "a password reached the log: "
                                                      << Visible(line);
  }
  bool LogHas(const std::string& text) { return ServiceLogHas(service_, text); }
  bool WaitForLog(const std::string& text) { return WaitForServiceLog(service_, text); }

  TestHome home_;
  T service_;
  unsigned port_ = 0;
  bool registered_ = false;
};

}  // namespace line_proxy_test
