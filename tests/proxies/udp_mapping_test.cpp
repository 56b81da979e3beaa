// The UDP mapping over loopback: two ports of one client get two sessions, each with a server
// end of its own, and each sees only its own answers, which come from the service's address
// and port; an empty datagram on either path holds up nothing; without rule or default, with a
// refused right, and towards the mapping itself, nothing reaches the target however many
// datagrams follow.
#include "support/datagram_echo.h"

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

TEST_F(UDPMappingTest, AnEmptyDatagramOnEitherPathDoesNotHoldUpTheNext) {
  Datagrams target;
  DefaultTo(target.port());
  ASSERT_NO_FATAL_FAILURE(Launch());
  Datagrams client;
  client.SendTo(port_, "hello");
  std::string got;
  unsigned serverEnd = 0;
  ASSERT_TRUE(target.Receive(got, serverEnd));
  EXPECT_EQ("hello", got);
  // Each path in turn: an empty datagram, then one with bytes, which must arrive; the next
  // non-empty datagram that reaches the other side is that one.
  struct Path {
    const char* name;
    const Datagrams* from;
    unsigned to;
    const Datagrams* receiver;
  } paths[] = {{"target to client", &target, serverEnd, &client},
               {"client to target", &client, port_, &target}};
  for (int round = 0; round < 2; ++round) {
    for (const Path& path : paths) {
      const std::string text = std::string(path.name) + " " + std::to_string(round);
      path.from->SendTo(path.to, "");
      path.from->SendTo(path.to, text);
      unsigned from = 0;
      do {
        ASSERT_TRUE(path.receiver->Receive(got, from)) << text;
      } while (got.empty());
      EXPECT_EQ(text, got);
    }
  }
  EXPECT_EQ(1u, service_->GetSessionCount());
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
