// The UDP mapping over loopback: two ports of one client get two sessions, each with a server
// end of its own, and each sees only its own answers, which come from the service's address
// and port; without rule or default, with a refused right, and towards the mapping itself,
// nothing reaches the target however many datagrams follow.
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "proxies/mapping/udp_mapping_service.h"
#include "proxies/mapping/udp_mapping_session.h"
#include "proxies/proxies_classes.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

// A datagram socket of the test on 127.0.0.1.
class Datagrams {
 public:
  Datagrams() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Datagrams() { ::close(fd_); }
  Datagrams(const Datagrams&) = delete;
  Datagrams& operator=(const Datagrams&) = delete;

  unsigned port() const { return port_; }
  int fd() const { return fd_; }
  void SendTo(unsigned port, const std::string& data) const {
    sockaddr_in address = LoopbackAddress(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }
  // The next datagram within the wait, with the port it came from; false when none came.
  bool Receive(std::string& data, unsigned& fromPort, int milliseconds = 3000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) return false;
    char buffer[9000];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return false;
    data.assign(buffer, static_cast<size_t>(n));
    fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// A target on 127.0.0.1 that answers every datagram with "<sender's port>:<datagram>" and
// remembers the ports it heard from.
class EchoTarget {
 public:
  EchoTarget() : thread_([this] { Serve(); }) {}
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
  }
  unsigned port() const { return socket_.port(); }
  std::set<unsigned> Senders() {
    std::lock_guard<std::mutex> hold(lock_);
    return senders_;
  }
  int count() const { return count_; }

 private:
  void Serve() {
    while (!stop_) {
      std::string data;
      unsigned from = 0;
      if (!socket_.Receive(data, from, 50)) continue;
      {
        std::lock_guard<std::mutex> hold(lock_);
        senders_.insert(from);
      }
      ++count_;
      socket_.SendTo(from, std::to_string(from) + ":" + data);
    }
  }

  Datagrams socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex lock_;
  std::set<unsigned> senders_;
  std::thread thread_;
};

class UDPMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    service_ = new CUDPMappingService;
    service_->SetName("Game Mapping");
    service_->BindingOption = kBindSpecific;
    service_->SpecificBinding = "127.0.0.1";
    service_->OpenLogFile();
  }
  void Launch(bool admitEveryone = true) {
    if (admitEveryone) service_->AccessRight.AddRecipient(new CRecipient());
    service_->Launch();
    ASSERT_EQ(kServiceStarted, service_->RunState);
    port_ = service_->PortNumber;
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(*service_)) ADD_FAILURE() << "log: " << line;
    service_->Destroy();  // the service thread deletes it
    Engine().Accounts().DeleteAll();
  }
  bool WaitForLog(const std::string& text) {
    return WaitUntil(
        [&] {
          for (const std::string& line : LogBodies(*service_))
            if (line.find(text) != std::string::npos) return true;
          return false;
        },
        kWaitMs);
  }
  void DefaultTo(unsigned port) {
    service_->Mappings.AllowDefault = TRUE;
    service_->Mappings.Default = CHostPort("127.0.0.1", port);
  }

  TestHome home_;
  CUDPMappingService* service_ = nullptr;
  unsigned port_ = 0;
};

TEST_F(UDPMappingTest, TwoClientPortsGetTheirOwnSessionsAndOnlyTheirOwnAnswers) {
  EchoTarget target;
  DefaultTo(target.port());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Datagrams first;
  Datagrams second;
  for (int round = 0; round < 3; ++round) {
    first.SendTo(port_, "first " + std::to_string(round));
    second.SendTo(port_, "second " + std::to_string(round));
    for (Datagrams* client : {&first, &second}) {
      std::string answer;
      unsigned from = 0;
      ASSERT_TRUE(client->Receive(answer, from));
      EXPECT_EQ(port_, from);  // from the service's own port, not the session's socket
      const std::string expected = (client == &first ? "first " : "second ") + std::to_string(round);
      EXPECT_NE(std::string::npos, answer.find(":" + expected)) << answer;
    }
  }
  // Two server ends, each used for all of its client's datagrams.
  EXPECT_EQ(2u, target.Senders().size());
  EXPECT_EQ(2u, service_->GetSessionCount());
  EXPECT_TRUE(WaitForLog("Requested:\tUDPMapping: 127.0.0.1:" + std::to_string(first.port()) +
                         " -> 127.0.0.1:" + std::to_string(target.port())));
}

TEST_F(UDPMappingTest, WithoutRuleOrDefaultNothingReachesTheTarget) {
  EchoTarget target;
  service_->Mappings.AllowDefault = FALSE;
  ASSERT_NO_FATAL_FAILURE(Launch());
  Datagrams client;
  client.SendTo(port_, "one");
  EXPECT_TRUE(WaitForLog("Failed authorisation:\tNo mapping or default not allowed - terminating"));
  client.SendTo(port_, "two");
  std::string answer;
  unsigned from = 0;
  EXPECT_FALSE(client.Receive(answer, from, 300));
  EXPECT_EQ(0, target.count());
}

TEST_F(UDPMappingTest, ARefusedClientIsNeverRelayed) {
  EchoTarget target;
  DefaultTo(target.port());
  ASSERT_NO_FATAL_FAILURE(Launch(false));  // nobody is admitted
  Datagrams client;
  for (const char* datagram : {"one", "two", "three"}) client.SendTo(port_, datagram);
  EXPECT_TRUE(WaitForLog("Failed authorisation:\tUDPMapping:"));
  std::string answer;
  unsigned from = 0;
  EXPECT_FALSE(client.Receive(answer, from, 300));
  EXPECT_EQ(0, target.count());
}

TEST_F(UDPMappingTest, ATargetThatIsTheMappingItselfIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  DefaultTo(port_);
  Datagrams client;
  client.SendTo(port_, "loop");
  EXPECT_TRUE(WaitForLog("Mapping to 127.0.0.1:" + std::to_string(port_) +
                         " refused - it is the mapping's own endpoint"));
  std::string answer;
  unsigned from = 0;
  EXPECT_FALSE(client.Receive(answer, from, 300));
}

}  // namespace
