// The dialer under several threads: sessions dialling on demand, console requests in the dialer
// thread's workers, the dial callback on the modem's thread, status reads and a console upload
// that drops the profile being dialled.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/dialer.h"
#include "admin/dialer_test_support.h"
#include "framework/archive.h"
#include "support/test_home.h"

namespace {

// Primary is scripted with Steps so its dial stays in progress while other threads act, bounded by
// RasdialTimeout.
class DialerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeEngine().m_LogManager.IsRunning()) FakeEngine().m_LogManager.Start();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    InstallDialupForTests();
    RemoveEntryForTests("Primary");
    ScriptEntryForTests("Primary", {{"Steps", "0:50 1:50 5:50"}});
    dialer.SetRasLibraryForTests(CountingRas::Library());
    dialer.RefreshPhonebookEntries();
    dialer.EnablePrimary = 1;
    dialer.Primary = "Primary";
    dialer.RasdialTimeout = 5000;
    dialer.FindProfile("Primary")->AutoConnect = 1;
  }
  void TearDown() override {
    dialer.JoinWorkers();
    dialer.Stop();
    RasResetSimulationForTests();
    Engine().Accounts().DeleteAll();
  }

  CFakeEngineScope fakeEngine;  // this binary also holds the engine object
  TestHome home;
  CDialer dialer;
};

// A console request and two sessions wanting the link at once must share a single dial, counted by
// CountingRas, and both sessions must return once the primary is connected.
TEST_F(DialerConcurrencyTest, TwoSessionsAndAConsoleAskingAtOnceMakeOneDial) {
  dialer.Start();
  ASSERT_TRUE(dialer.PostDialRequest("Primary", TRUE));
  std::atomic<int> served{0};
  std::vector<std::thread> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.emplace_back([&] {
      CTargetSession session("www.example.org");
      EnsureOnlineThrough(dialer, &session);
      ++served;
    });
  }
  for (std::thread& thread : sessions) thread.join();
  // Workers are joined before the checks so the console request's work has finished.
  dialer.JoinWorkers();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(CountingRas::Dials(), 1);
  EXPECT_EQ(dialer.FindProfile("Primary")->State, kProfileConnected);
}

// Loading the bytes of an empty CDialer into the live one replaces its settings, dropping Primary
// while it dials and a reader thread keeps querying status; the profile must be gone and still
// only one dial made.
TEST_F(DialerConcurrencyTest, UploadDroppingTheProfileWhileItDialsAndStatusIsRead) {
  dialer.Start();
  ASSERT_TRUE(dialer.PostDialRequest("Primary", TRUE));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      dialer.IsEntryOnline("Primary");
      std::string address;
      dialer.GetConnectionAddress("Primary", address);
      dialer.CouldDialOnDemand();
    }
  });
  while (CountingRas::Dials() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CDialer empty;
  std::vector<BYTE> bytes;
  {
    CArchive out = CArchive::ForStoring(bytes);
    empty.Serialize(out);
  }
  CArchive in = CArchive::ForLoading(bytes);
  dialer.Serialize(in);
  EXPECT_EQ(dialer.FindProfile("Primary"), nullptr);
  dialer.JoinWorkers();
  // The reader stops only after the workers are joined, so status reads overlap the whole dial.
  stop = true;
  reader.join();
  EXPECT_EQ(CountingRas::Dials(), 1);
}

}  // namespace
