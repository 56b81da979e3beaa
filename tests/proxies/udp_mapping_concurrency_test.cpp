// UDP mapping sessions ended by the engine's time-out walk while their service thread relays
// their datagrams: the end is carried out by the service thread, so that no session is deleted
// or ended under a datagram it is handling (ThreadSanitizer and AddressSanitizer watch it).
#include "support/datagram_echo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/machine_map.h"
#include "framework/service_test_support.h"
#include "proxies/mapping/udp_mapping_service.h"
#include "proxies/proxies_classes.h"
#include "support/child_process.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

TEST(UDPMappingConcurrencyTest, TimeOutsFromAnotherThreadEndSessionsInTheServiceThread) {
  CFakeEngineScope fakeEngine;
  TestHome home;
  PrepareServiceTest();
  RegisterProxiesClasses();
  Engine().Accounts().DeleteAll();
  Engine().Accounts().CreateBuiltIns();
  EchoTarget target;
  auto* pService = new CUDPMappingService;
  pService->SetName("Timed Mapping");
  pService->BindingOption = kBindSpecific;
  pService->SpecificBinding = "127.0.0.1";
  pService->TimeOutSessions = TRUE;
  pService->SessionTimeout = 0;  // idle at once: every walk ends whatever it finds
  pService->LoggingEnabled = FALSE;
  pService->AccessRight.AddRecipient(new CRecipient());
  pService->Mappings.AllowDefault = TRUE;
  pService->Mappings.Default = CHostPort("127.0.0.1", target.port());
  pService->Launch();
  ASSERT_EQ(kServiceStarted, pService->RunState);
  const unsigned port = pService->PortNumber;

  std::atomic<bool> stop{false};
  std::thread clients([&] {
    std::vector<std::unique_ptr<Datagrams>> sockets;
    for (int k = 0; k < 4; ++k) sockets.push_back(std::make_unique<Datagrams>());
    for (int round = 0; !stop; ++round) {
      for (auto& socket : sockets) {
        socket->SendTo(port, "datagram " + std::to_string(round));
        std::string answer;
        unsigned from = 0;
        socket->Receive(answer, from, 1);
      }
    }
  });
  const long long end = MonotonicMs() + 1500;
  while (MonotonicMs() < end) {
    FakeEngine().Machines().CheckAllSessions();
    ::usleep(500);
  }
  stop = true;
  clients.join();
  EXPECT_GT(target.count(), 0);
  // Sessions were ended and made again: more server ends than the four clients.
  EXPECT_GT(target.Senders().size(), 4u);
  // What is left ends at the next walks, in the service thread.
  EXPECT_TRUE(WaitUntil(
      [&] {
        FakeEngine().Machines().CheckAllSessions();
        return pService->GetSessionCount() == 0;
      },
      kWaitMs));
  pService->Destroy();
  Engine().Accounts().DeleteAll();
}

}  // namespace
