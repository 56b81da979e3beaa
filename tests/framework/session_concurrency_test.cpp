#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "framework/framework_classes.h"
#include "framework/session.h"

namespace {

class CCountingSession : public CSession {
 public:
  void OnEnd(DWORD reason) override {
    ++m_ends;
    m_reason = reason;
  }
  std::atomic<int> m_ends{0};
  std::atomic<DWORD> m_reason{0};
};

// Two threads end the same attached session at once, as a time-out and a refusal may: only one
// end is given.
TEST(SessionConcurrencyTest, ConcurrentTerminateGivesOneEnd) {
  CFakeEngineScope fakeEngine;  // this binary also holds the engine object
  RegisterFrameworkClasses();
  for (int round = 0; round < 50; ++round) {
    auto* pSession = new CCountingSession;
    pSession->m_ClientAddress = "10.9.0." + std::to_string(round % 200);
    ASSERT_TRUE(SessionEngine().FindOrCreateMachine(pSession));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (DWORD reason : {kSessionEndIdle, kSessionEndError}) {
      threads.emplace_back([&, reason] {
        while (!go) {
        }
        pSession->Terminate(reason);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(pSession->m_ends, 1);
    EXPECT_TRUE(pSession->m_reason == kSessionEndIdle || pSession->m_reason == kSessionEndError);
    delete pSession;
  }
  FakeEngine().m_Machines.DeleteAllMachines();
}

}  // namespace
