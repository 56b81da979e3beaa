#include "engine/korvane_engine.h"

#include <gtest/gtest.h>

#include "access/group.h"
#include "access/location.h"
#include "access/user.h"
#include "engine/registry_helpers.h"
#include "framework/session.h"
#include "platform/file_system.h"
#include "platform/kernel_objects.h"
#include "platform/tick_for_tests.h"
#include "support/network_services_seed.h"
#include "support/test_home.h"

namespace {

const char kCurrentKey[] = "Software\\Pelmor Software\\Korvane";
const char kOlderKey[] = "Software\\Pelmor Software\\Korvane 2";

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTickCountOffsetForTests(0); }
  TestHome home_;
};

// Writes a probe value through the product-key family and tells under which key it landed.
bool ProbeLandsUnder(const char* key) {
  RegSetInt("Settings", "Probe", 1);
  std::string path = std::string(key) + "\\Settings";
  return RegKeyValueExists(HKEY_LOCAL_MACHINE, path.c_str(), "Probe");
}

TEST_F(EngineTest, FreshStoreUsesTheCurrentKey) {
  CKorvaneEngine engine;
  engine.ChooseConfigurationRoot();
  EXPECT_TRUE(ProbeLandsUnder(kCurrentKey));
}

TEST_F(EngineTest, OlderKeyAloneIsTakenOverAndLeftUntouched) {
  const std::string olderSettings = std::string(kOlderKey) + "\\Settings";
  RegKeySetInt(HKEY_LOCAL_MACHINE, olderSettings.c_str(), "LogOptions", 219);
  RegKeySetString(HKEY_LOCAL_MACHINE, olderSettings.c_str(), "LogFileDirectory", "OldLogs");

  CKorvaneEngine engine;
  engine.ChooseConfigurationRoot();
  EXPECT_TRUE(ProbeLandsUnder(kCurrentKey));

  std::string folder;
  RegKeyGetString(folder, HKEY_LOCAL_MACHINE, olderSettings.c_str(), "LogFileDirectory", "");
  EXPECT_EQ(folder, "OldLogs");
  EXPECT_EQ(RegKeyGetInt(HKEY_LOCAL_MACHINE, olderSettings.c_str(), "LogOptions", 0), 219u);
  EXPECT_FALSE(RegKeyValueExists(HKEY_LOCAL_MACHINE, olderSettings.c_str(), "Probe"));
}

TEST_F(EngineTest, CurrentSettingsWinOverAnOlderKey) {
  const std::string older = std::string(kOlderKey) + "\\Settings";
  const std::string current = std::string(kCurrentKey) + "\\Settings";
  RegKeySetInt(HKEY_LOCAL_MACHINE, older.c_str(), "Version", 0x200);
  RegKeySetInt(HKEY_LOCAL_MACHINE, current.c_str(), "Version", 0x300);
  CKorvaneEngine engine;
  engine.ChooseConfigurationRoot();
  EXPECT_TRUE(ProbeLandsUnder(kCurrentKey));
}

// The tick rules: a tick counts when it comes at least 1000 ms after the end of the previous
// one; other timers' ids are ignored; the measure holds across the wrap of the tick count.
TEST_F(EngineTest, TimerTicksAreSpacedAndWrapSafe) {
  CKorvaneEngine engine;
  engine.m_nTimerID = 7;
  const DWORD real = GetTickCount();
  // Put the tick 600 ms before its wrap.
  const DWORD offset = 0xFFFFFFFFu - 600 - real;
  SetTickCountOffsetForTests(offset);

  engine.OnTimer(7, 0);
  EXPECT_EQ(engine.m_nTickCount, 1);
  engine.OnTimer(8, 0);  // not the engine's timer
  EXPECT_EQ(engine.m_nTickCount, 1);
  engine.OnTimer(7, 0);  // too soon after the first
  EXPECT_EQ(engine.m_nTickCount, 1);

  SetTickCountOffsetForTests(offset + 1200);  // 1200 ms later, across the wrap
  ASSERT_LT(GetTickCount(), 0x10000u);
  engine.OnTimer(7, 0);
  EXPECT_EQ(engine.m_nTickCount, 2);

  SetTickCountOffsetForTests(offset + 1400);  // 200 ms after that: dropped
  engine.OnTimer(7, 0);
  EXPECT_EQ(engine.m_nTickCount, 2);

  engine.m_nTimerID = 0;  // no timer: every WM_TIMER is ignored
  SetTickCountOffsetForTests(offset + 5000);
  engine.OnTimer(0, 0);
  EXPECT_EQ(engine.m_nTickCount, 2);
}

// The first processed tick, and every 30th after it, sweeps the DNS cache.
TEST_F(EngineTest, ThirtiethTicksPurgeTheDNSCache) {
  CKorvaneEngine engine;
  engine.m_nTimerID = 7;
  const DWORD real = GetTickCount();
  engine.m_DNSCache.AddAt("old.lan", 0x0A000001, real - CDNSCacheEntry::kLifetimeMs - 1);
  engine.OnTimer(7, 0);
  EXPECT_EQ(engine.m_DNSCache.GetCount(), 0u) << "the first tick sweeps";
  engine.m_DNSCache.AddAt("old.lan", 0x0A000001, real - CDNSCacheEntry::kLifetimeMs - 1);
  DWORD offset = 0;
  for (int tick = 2; tick <= 30; ++tick) {
    offset += 1100;
    SetTickCountOffsetForTests(offset);
    engine.OnTimer(7, 0);
  }
  EXPECT_EQ(engine.m_nTickCount, 30);
  EXPECT_EQ(engine.m_DNSCache.GetCount(), 1u) << "ticks 2 to 30 leave it";
  SetTickCountOffsetForTests(offset + 1100);
  engine.OnTimer(7, 0);
  EXPECT_EQ(engine.m_DNSCache.GetCount(), 0u) << "the 31st sweeps again";
  engine.m_nTimerID = 0;
}

// Start-up signals the ready event once and creates the started mutex; shutdown then ends the
// engine thread through the WM_QUIT that it posts itself.
TEST_F(EngineTest, StartsSignalsReadyAndShutsDownInOrder) {
  HANDLE ready = CreateEvent(FALSE, FALSE, "KorvaneEngineReady");
  ASSERT_NE(ready, nullptr);
  SeedNetworkServicesDisabled();
  CKorvaneEngine engine;
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  // The timer is started just after the ready event is signalled.
  for (int i = 0; i < 500 && !engine.IsStartupFinished(); ++i) Sleep(10);
  ASSERT_TRUE(engine.IsStartupFinished());
  EXPECT_NE(engine.m_hStartedMutex, nullptr);
  EXPECT_NE(engine.m_nTimerID.load(), 0u);

  // A WM_QUIT that shutdown did not post leaves the engine running.
  engine.PostThreadMessage(WM_QUIT, 0, 0);
  EXPECT_FALSE(engine.WaitForExit(300));

  engine.Shutdown(FALSE);
  EXPECT_TRUE(engine.WaitForExit(10000));
  EXPECT_TRUE(engine.m_bQuitPosted);
  CloseHandle(ready);
}

// A stop that comes while the engine thread is still starting waits for start-up to end and
// then shuts down in order; the thread ends.
TEST_F(EngineTest, StopDuringStartupWaitsForStartup) {
  SeedNetworkServicesDisabled();
  CKorvaneEngine engine;
  ASSERT_TRUE(engine.Start());
  engine.Shutdown(FALSE);
  EXPECT_TRUE(engine.IsStartupFinished());
  EXPECT_TRUE(engine.WaitForExit(10000));
}

// An engine whose thread, on its way out of Run, is held in ExitInstance until the test lets
// it go (or a second has passed): the point where a stop that went on without it would let the
// engine be destroyed under its thread.
class HeldAtExitEngine : public CKorvaneEngine {
 public:
  ~HeldAtExitEngine() override { CloseHandle(released_); }
  int ExitInstance() override {
    WaitForSingleObject(released_, 1000);
    return CKorvaneEngine::ExitInstance();
  }
  void Release() { SetEvent(released_); }

 private:
  HANDLE released_ = CreateEvent(TRUE, FALSE, nullptr);
};

// Shutdown returns only once the engine thread has returned from Run, however long it takes on
// its way out, so that the owner that then destroys the engine (or the exit that follows a
// console's shutdown) frees nothing that thread still uses.
TEST_F(EngineTest, ShutdownReturnsOnceTheEngineThreadHasEnded) {
  SeedNetworkServicesDisabled();
  HeldAtExitEngine engine;
  ASSERT_TRUE(engine.Start());
  engine.Shutdown(FALSE);
  const BOOL stillRunning = engine.IsRunning();
  engine.Release();
  EXPECT_FALSE(stillRunning) << "Shutdown returned while the engine thread was in Run";
  EXPECT_TRUE(engine.WaitForExit(10000));
}

// The history table and the scheduler come up with the engine and go down with it; their
// settings are loaded and saved with the configuration, and IDs go on after a restart.
TEST_F(EngineTest, HistoryAndSchedulerLiveAndDieWithTheEngine) {
  SeedNetworkServicesDisabled();
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegSetInt("Scheduler\\Events\\0000000003", "ID", 3);
  RegSetString("Scheduler\\Events\\0000000003", "Description", "nightly");
  for (int run = 1; run <= 2; ++run) {
    CKorvaneEngine engine;
    ASSERT_TRUE(engine.Start());
    for (int i = 0; i < 1000 && !engine.IsStartupFinished(); ++i) Sleep(10);
    ASSERT_TRUE(engine.IsStartupFinished());
    EXPECT_TRUE(engine.m_History.IsOpen());
    EXPECT_EQ(engine.m_History.GetPath(), home_.path());
    EXPECT_TRUE(engine.m_Scheduler.IsRunning());
    EXPECT_EQ(engine.m_Scheduler.EventCount(), 1u);
    CSession session;
    session.m_ClientAddress = "10.0.0.7";
    engine.RecordSessionHistory(&session);
    // The table's writer takes the record and returns at once; the record follows.
    for (int i = 0; i < 1000 && engine.m_History.GetLastID() != static_cast<DWORD>(run); ++i)
      Sleep(10);
    EXPECT_EQ(engine.m_History.GetLastID(), static_cast<DWORD>(run));
    EXPECT_TRUE(engine.SaveConfiguration());
    EXPECT_EQ(RegGetInt("HistoryDB", "MaxSize", 0), 10u);
    EXPECT_EQ(RegGetString("Scheduler\\Events\\0000000003", "Description", ""), "nightly");
    engine.Shutdown(FALSE);
    EXPECT_TRUE(engine.WaitForExit(10000));
    EXPECT_FALSE(engine.m_Scheduler.IsRunning());
  }
  EXPECT_TRUE(FileExists(home_.File("history.dbf")));
}

}  // namespace

namespace {

// The users' counters are saved on the 60th processed tick, not before.
TEST_F(EngineTest, UserStatisticsAreFirstSavedOnTheSixtiethTick) {
  SetRegistryRoot("Pelmor Software", "Korvane");
  CKorvaneEngine engine;
  engine.CreateBuiltInAccounts();
  CUser* guest = engine.m_UserDatabase.FindUser("Guest");
  ASSERT_NE(guest, nullptr);
  guest->ClientSendTraffic = 1234;
  engine.m_nTimerID = 3;
  const DWORD real = GetTickCount();
  for (int tick = 1; tick <= 60; ++tick) {
    SetTickCountOffsetForTests(static_cast<DWORD>(tick) * 1500 - real);
    if (tick == 60) {
      EXPECT_NE(RegGetInt("UserDatabase\\Guest", "ClientSendTraffic", 0), 1234u);
    }
    engine.OnTimer(3, 0);
    ASSERT_EQ(engine.m_nTickCount, tick);
  }
  EXPECT_EQ(RegGetInt("UserDatabase\\Guest", "ClientSendTraffic", 0), 1234u);
}

// The engine's locations name only accounts that its database holds.
TEST_F(EngineTest, KeepsOnlyLocationsOfItsUserAccounts) {
  SetRegistryRoot("Pelmor Software", "Korvane");
  CKorvaneEngine engine;
  ASSERT_TRUE(engine.m_UserDatabase.Add(new CUser("bob", "", "", "")));
  ASSERT_TRUE(engine.m_UserDatabase.Add(new CGroup("staff", "")));
  const struct {
    const char* subkey;
    const char* pattern;
    const char* user;
  } kLocations[] = {{"Location0", "10.*", "staff"}, {"Location1", "11.*", "bob"},
                    {"Location2", "12.*", "nobody"}};
  for (const auto& entry : kLocations) {
    CLocation location;
    location.IPFilter.Filter = entry.pattern;
    location.IPFilter.Compile();
    location.Username = entry.user;
    location.SaveToRegistry(std::string("Locations\\") + entry.subkey);
  }
  engine.m_Locations.LoadFromRegistry("Locations");
  EXPECT_EQ(2u, engine.m_Locations.GetSize());
  EXPECT_EQ("bob", engine.m_Locations.FindUserForAddress("11.0.0.1"));
  EXPECT_EQ("", engine.m_Locations.FindUserForAddress("10.0.0.1"));
  engine.m_Locations.DeleteAll();
  engine.m_UserDatabase.DeleteAll();
}

}  // namespace
