// Machine records under threads: sessions of one machine ending at once, and the timer's walk
// over the records racing sessions that start, end, time out and lose their record. Run under
// AddressSanitizer (no use of a freed record or session) and ThreadSanitizer (no data race).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/korvane_engine.h"
#include "framework/machine.h"
#include "framework/machine_map.h"
#include "framework/session.h"

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_ended{0};

// A session that counts its end. A self-deleting one deletes itself in OnEnd, as a UDP session
// does; its creator lets go of it once it has joined its machine. A timing-out one ends itself
// (reason 2) on the timer's first pass over it.
class CRaceSession : public CSession {
 public:
  CRaceSession(const std::string& address, bool selfDeleting, bool timingOut)
      : m_bSelfDeleting(selfDeleting), m_bTimingOut(timingOut) {
    m_ClientAddress = address;
    ++g_created;
  }
  void OnEnd(DWORD) override {
    ++g_ended;
    if (m_bSelfDeleting) {
      delete this;
      return;
    }
    m_bEnded = true;  // the last thing done with the session
  }
  void CheckTimeouts() override {
    if (m_bTimingOut) Terminate(2);
  }
  // For a session its creator owns: wait until its end has been delivered, by whichever thread.
  void WaitUntilEnded() const {
    while (!m_bEnded) std::this_thread::yield();
  }

 private:
  const bool m_bSelfDeleting;
  const bool m_bTimingOut;
  std::atomic<bool> m_bEnded{false};
};

class MachineConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_created = 0;
    g_ended = 0;
  }
  void TearDown() override { theEngine.DeleteAllMachines(); }
};

TEST_F(MachineConcurrencyTest, TwoSessionsOfOneMachineEndingAtOnce) {
  constexpr int kRounds = 200;
  const std::string address = "10.20.0.1";
  for (int round = 0; round < kRounds; ++round) {
    // Every other round the sessions delete themselves while their machine ends them.
    const bool selfDeleting = round % 2 == 1;
    CRaceSession* first = new CRaceSession(address, selfDeleting, false);
    CRaceSession* second = new CRaceSession(address, selfDeleting, false);
    ASSERT_TRUE(theEngine.FindOrCreateMachine(first));
    ASSERT_TRUE(theEngine.FindOrCreateMachine(second));
    ASSERT_EQ(first->m_Machine, second->m_Machine);

    std::atomic<int> ready{0};
    auto end = [&ready](CRaceSession* session, DWORD reason) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      session->Terminate(reason);
    };
    std::thread a(end, first, 0);
    std::thread b(end, second, 1);
    a.join();
    b.join();

    ASSERT_EQ(theEngine.m_Machines.Lookup(address), nullptr) << "round " << round;
    if (!selfDeleting) {
      delete first;
      delete second;
    }
  }
  EXPECT_EQ(g_ended, g_created);
}

TEST_F(MachineConcurrencyTest, TimerWalkRacesSessionsThatStartEndAndLoseTheirRecord) {
  constexpr int kWorkers = 3;
  constexpr int kSessionsPerWorker = 200;
  const std::vector<std::string> addresses = {"10.30.0.1", "10.30.0.2", "10.30.0.3"};
  std::atomic<bool> stop{false};

  // The engine thread's timer, as fast as it goes.
  std::thread walker([&] {
    while (!stop) theEngine.CheckMachineSessions();
  });
  // A console removing records now and then, which ends their sessions.
  std::thread console([&] {
    for (unsigned i = 0; !stop; ++i) {
      theEngine.RemoveMachine(addresses[i % addresses.size()]);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kSessionsPerWorker; ++i) {
        const std::string& address = addresses[(w + i) % addresses.size()];
        switch (i % 3) {
          case 0:  // times out on the walk and deletes itself: not touched after it joined
            EXPECT_TRUE(theEngine.FindOrCreateMachine(new CRaceSession(address, true, true)));
            break;
          case 1: {  // ends from its own thread while the walk may time it out
            CRaceSession* session = new CRaceSession(address, false, true);
            EXPECT_TRUE(theEngine.FindOrCreateMachine(session));
            session->Terminate(0);
            session->WaitUntilEnded();
            delete session;
            break;
          }
          default: {  // never times out; ends from its own thread unless a console ended it
            CRaceSession* session = new CRaceSession(address, false, false);
            EXPECT_TRUE(theEngine.FindOrCreateMachine(session));
            std::this_thread::yield();
            session->Terminate(0);
            session->WaitUntilEnded();
            delete session;
            break;
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  stop = true;
  walker.join();
  console.join();

  // What is left (self-deleting sessions the walk has not reached) ends with its records.
  theEngine.DeleteAllMachines();
  EXPECT_EQ(g_created, kWorkers * kSessionsPerWorker);
  EXPECT_EQ(g_ended, g_created) << "every session ends exactly once";
  for (const std::string& address : addresses)
    EXPECT_EQ(theEngine.m_Machines.Lookup(address), nullptr);
}

}  // namespace
