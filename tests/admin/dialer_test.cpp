/*
 * Tests a dialer and its profiles against a simulated modem whose dial-up entries each test
 * scripts, reached through counting entry points that tally RasDial and RasHangUp calls. A fake
 * clock records each pause instead of waiting, so retry pauses and idle timeouts can be checked as
 * numbers. Each test scripts entries, loads the phonebook so that profiles exist, then dials,
 * hangs up, runs timers or moves settings through the registry or an archive. It then compares
 * call counts, log lines written since a snapshot, status notes sent to a recording console, and
 * the profile's state. Some tests hold a dial at a gate on another thread, so that a hang-up or
 * second dial lands at an exact point in it.
 */
#include "admin/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/request_criterion.h"
#include "access/request_variable.h"
#include "admin/dialer_test_support.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

class DialerTest : public ::testing::Test {
 protected:
  // The log manager is started only when it is not already running, because the fake engine lives
  // across tests. The restart count is zeroed so each test sees only its own restarts. The console
  // is registered so the dialer's status notes reach it.
  void SetUp() override {
    if (!FakeEngine().m_LogManager.IsRunning()) FakeEngine().m_LogManager.Start();
    InstallDialupForTests();
    FakeEngine().m_nDialerRestarts = 0;
    dialer.SetClockForTests(&clock);
    dialer.LogOptions = 3;
    dialer.OpenLog();
    FakeEngine().RegisterAdminSession(&console);
  }
  // Worker threads are joined before Stop, and the simulation is reset last, so the next test
  // begins with no links left over.
  void TearDown() override {
    FakeEngine().UnregisterAdminSession(&console);
    dialer.JoinWorkers();
    dialer.Stop();
    RasResetSimulationForTests();
  }
  // The profiles made from the phonebook, with the counting entry points.
  void LoadPhonebook() {
    // CountingRas::Library sets both call counts back to 0, so every load starts the tally afresh.
    dialer.SetRasLibraryForTests(CountingRas::Library());
    dialer.RefreshPhonebookEntries();
  }
  // Writes a fresh marker to the log and returns the lines once the marker is on disk. Subtracting
  // an earlier snapshot therefore leaves just the lines of the steps in between.
  std::vector<std::string> Log() { return DialerLogLines(dialer, home.File("Logs")); }
  // Only notes with code 63 whose first text names the profile are kept; their third text is the
  // status shown.
  std::vector<std::string> StatusTexts(const std::string& profile) {
    std::vector<std::string> texts;
    for (const auto& note : console.Notes(63))
      if (note.text1 == profile) texts.push_back(note.text3);
    return texts;
  }

  TestHome home;
  FakeDialerClock clock;
  RecordingConsole console;
  CDialer dialer;
};

// One row: an entry's script and the profile's Retries, and what the dial must leave.
struct RetryRow {
  const char* name;
  std::vector<EntryValue> script;
  // Assigned to the profile's Retries before the dial.
  DWORD retries;
  // Expected count of RasDial calls.
  int dials;
  int hangUps;       // RasHangUp calls of the dial and its resets
  int unsuccessful;  // "Dial unsuccessful - resetting" lines
  bool succeeded;
  // Expected value of the engine's dialer-restart counter.
  int restarts;
  bool dialedByEngine;
  // Each pause the dial asked the clock for, in order, in milliseconds.
  std::vector<DWORD> pauses;
  const char* mustLog;  // one further line that must be there, or nullptr
};

// Each row scripts the entry's outcome and the Retries. For example, LineError 678 with Retries 3
// gives three dials, three hang-ups and three 1000 ms pauses. A dial error with a handle and
// Retries 1 gives one dial, two hang-ups and pauses of 2000 then 1000. Retries 0 makes no RasDial
// call but still logs "ISP: Dialing..." once.
TEST_F(DialerTest, RetriesByOutcome) {
  const std::vector<RetryRow> rows = {
      {"connects", {}, 3, 1, 0, 0, true, 0, true, {}, "Debug:\tISP: Dial succeeded"},
      {"line never answers", {{"LineError", 678}}, 3, 3, 3, 3, false, 0, true, {1000, 1000, 1000},
       nullptr},
      {"never completes", {{"NeverConnects", 1}}, 2, 2, 2, 2, false, 0, true, {1000, 1000},
       "Debug:\tISP: RasDial call timed out waiting for connect"},
      {"dial error", {{"DialError", 633}}, 2, 2, 0, 2, false, 0, true, {1000, 1000},
       "Debug:\tISP: RasDial call failed error 633"},
      {"dial error with a handle", {{"DialError", 633}, {"DialErrorHandle", 1}}, 1, 1, 2, 1, false,
       0, true, {2000, 1000}, "Debug:\tISP: RasDial call failed but non-null handle - resetting"},
      {"out of buffers", {{"DialError", 614}}, 3, 1, 0, 0, false, 1, false, {},
       "Debug:\tISP: RasDial failed ERROR_OUT_OF_BUFFERS - restarting dialer thread"},
      {"cannot load phonebook", {{"DialError", 622}}, 3, 1, 0, 0, false, 1, false, {},
       "Debug:\tISP: RasDial failed ERROR_CANNOT_LOAD_PHONEBOOK - restarting dialer thread"},
      {"corrupt phonebook", {{"DialError", 625}, {"DialErrorHandle", 1}}, 3, 1, 2, 0, false, 1,
       false, {2000},
       "Debug:\tISP: RasDial failed ERROR_CORRUPT_PHONEBOOK - restarting dialer thread"},
      {"entry not found", {{"DialError", 623}}, 3, 1, 0, 0, false, 0, true, {},
       "Debug:\tISP: RasDial failed ERROR_CANNOT_FIND_PHONEBOOK_ENTRY - no further attempts"},
      {"no retries", {}, 0, 0, 0, 0, false, 0, true, {}, nullptr},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a stopped dialer and a reset simulation, with the entry rescripted.
    dialer.Stop();
    RasResetSimulationForTests();
    RemoveEntryForTests("ISP");
    ScriptEntryForTests("ISP", row.script);
    // A clock for this row alone keeps Sleeps to this row's pauses.
    FakeDialerClock rowClock;
    dialer.SetClockForTests(&rowClock);
    dialer.RasdialTimeout = 100;
    LoadPhonebook();
    // Cleared after LoadPhonebook, so only restarts caused by the dial are counted.
    FakeEngine().m_nDialerRestarts = 0;
    const std::vector<std::string> before = Log();
    ProfilePtr profile = dialer.FindProfile("ISP");
    ASSERT_NE(profile, nullptr);
    profile->Retries = row.retries;
    // Dial returns true in every row, failures included; the outcome shows in the counts and state
    // instead.
    EXPECT_TRUE(profile->Dial());
    std::vector<std::string> lines = Log();
    // Relies on the log only growing, so the lines before the snapshot are cut off.
    lines.erase(lines.begin(), lines.begin() + before.size());

    EXPECT_EQ(CountingRas::Dials(), row.dials);
    EXPECT_EQ(CountingRas::HangUps(), row.hangUps);
    EXPECT_EQ(CountLines(lines, "Debug:\tISP: Dial unsuccessful - resetting"), row.unsuccessful);
    EXPECT_EQ(CountLines(lines, "Debug:\tISP: Dial succeeded"), row.succeeded ? 1 : 0);
    EXPECT_EQ(profile->State == kProfileConnected, row.succeeded);
    EXPECT_EQ(FakeEngine().m_nDialerRestarts, row.restarts);
    EXPECT_EQ(profile->DialedByEngine != 0, row.dialedByEngine);
    EXPECT_FALSE(profile->Dialing);
    EXPECT_EQ(rowClock.Sleeps(), row.pauses);
    EXPECT_EQ(CountLines(lines, "ISP: Dialing..."), 1);
    if (row.mustLog != nullptr) {
      EXPECT_GE(CountLines(lines, row.mustLog), 1) << row.mustLog;
    }
    if (row.succeeded) {
      std::string address;
      EXPECT_TRUE(profile->GetAddress(address));
      EXPECT_EQ(address, "10.64.0.2");
    }
    // rowClock goes out of scope at the end of the iteration, so the dialer is pointed back at the
    // fixture's clock before then.
    profile->Reset();
    dialer.SetClockForTests(&clock);
  }
}

// Quick connects at once. With a 5000 ms timeout, the dial must still end within two real seconds,
// so a connect that comes before the dial starts waiting is not missed.
TEST_F(DialerTest, FastConnectIsNotMissedAndStatusTextsFollowTheDial) {
  ScriptEntryForTests("Quick", {{"Steps", ""}, {"Address", "10.1.2.3"}});
  ScriptEntryForTests("Steps", {{"Steps", "0:1 1:1 2:1 5:1 11:1"}});
  dialer.RasdialTimeout = 5000;
  LoadPhonebook();
  ProfilePtr quick = dialer.FindProfile("Quick");
  const auto start = std::chrono::steady_clock::now();
  quick->Dial();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(quick->State, kProfileConnected);
  EXPECT_EQ(CountingRas::Dials(), 1);

  ProfilePtr steps = dialer.FindProfile("Steps");
  steps->Dial();
  // Every status step of the dial reaches the console in order, from "Off Line" to "Connected".
  EXPECT_EQ(StatusTexts("Steps"),
            (std::vector<std::string>{"Off Line", "Dialing Steps", "Opening Port", "Port Opened",
                                      "Connecting to Simulated modem",
                                      "Verifying username and password",
                                      "Calculating Link Speed", "On line to Steps", "Connected"}));
  // A status that repeats is not sent again.
  EXPECT_TRUE(steps->UpdateStatus());
  // A second read with the same status sends no new note, so "Connected" appears once.
  EXPECT_TRUE(steps->UpdateStatus());
  EXPECT_EQ(CountLines(StatusTexts("Steps"), "Connected"), 1);
  // The last note carries "1" as its second text.
  EXPECT_EQ(console.Notes(63).back().text2, "1");
}

// Slow never connects, so the first dial stays in progress. The loop waits until its RasDial has
// been counted. The second Dial is then refused at once. The Reset ends the dial before any of the
// three retries, leaving one RasDial call and the profile off line.
TEST_F(DialerTest, SecondDialOfADiallingProfileReturnsAtOnceAndAHangUpEndsTheRetries) {
  ScriptEntryForTests("Slow", {{"NeverConnects", 1}});
  dialer.RasdialTimeout = 3000;
  LoadPhonebook();
  ProfilePtr profile = dialer.FindProfile("Slow");
  profile->Retries = 3;
  std::thread first([&] { profile->Dial(); });
  while (CountingRas::Dials() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(profile->Dial());
  profile->Reset();
  first.join();
  EXPECT_EQ(CountingRas::Dials(), 1);
  EXPECT_EQ(profile->State, kProfileOffLine);
  EXPECT_TRUE(profile->DialedByEngine);
}

// A gate that one thread waits at until the test opens it.
class Gate {
 public:
  // Marks arrival and wakes WaitForArrival, then blocks until Open. With no reset, a gate serves
  // one passage.
  void WaitHere() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_waiting = true;
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_open; });
  }
  // Returns once a thread has reached WaitHere, so the test knows the other thread is held.
  void WaitForArrival() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_waiting; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_waiting = false;
  bool m_open = false;
};

// The gate of GatedDial: the running test's own.
Gate* g_dialGate = nullptr;

// RasDial that waits at the gate before it dials, so that a hang-up comes before the link.
DWORD GatedDial(const RASDIALEXTENSIONS* e, const char* p, const RASDIALPARAMS* params,
                RasDialNotifier n, void* c, HRASCONN* h) {
  // Waits before counting, so Dials stays 0 while the dial is held. g_dialGate must point at a
  // live gate while this entry point is installed.
  g_dialGate->WaitHere();
  return CountingRas::Dial(e, p, params, n, c, h);
}

// A clock whose first pause between attempts waits at a gate.
class PauseGateClock : public FakeDialerClock {
 public:
  explicit PauseGateClock(DWORD pause) : m_pause(pause) {}
  // Only the first pause whose length equals m_pause waits, because exchange lets just one caller
  // see false. Every pause, that one included, is still recorded by the base clock.
  void Sleep(DWORD milliseconds) override {
    if (milliseconds == m_pause && !m_passed.exchange(true)) gate.WaitHere();
    FakeDialerClock::Sleep(milliseconds);
  }
  Gate gate;

 private:
  DWORD m_pause;
  std::atomic<bool> m_passed{false};
};

// For Early, Reset runs while RasDial is held, so no link exists yet. Once the gate opens, the
// dial gets its link and hangs it up: one dial, one hang-up, and no link afterwards.
TEST_F(DialerTest, HangUpBeforeTheLinkOrBetweenAttemptsEndsTheDial) {
  // Before RasDial has given the link: the hang-up finds none; the dial hangs its link up as
  // soon as it has it, and does not try again.
  ScriptEntryForTests("Early", {});
  ScriptEntryForTests("Between", {{"LineError", 678}});
  Gate dialGate;
  g_dialGate = &dialGate;
  RasLibrary library = CountingRas::Library();
  library.RasDial = &GatedDial;
  dialer.SetRasLibraryForTests(library);
  dialer.RefreshPhonebookEntries();
  ProfilePtr early = dialer.FindProfile("Early");
  std::thread first([&] { early->Dial(); });
  dialGate.WaitForArrival();
  early->Reset();
  dialGate.Open();
  first.join();
  g_dialGate = nullptr;
  EXPECT_EQ(CountingRas::Dials(), 1);
  EXPECT_EQ(CountingRas::HangUps(), 1);
  EXPECT_FALSE(early->UpdateStatus());
  EXPECT_FALSE(early->Online);
  EXPECT_TRUE(early->DialedByEngine);

  // In the pause between two attempts: no further attempt, and no second dial meanwhile.
  PauseGateClock pauses(dialer.TimeBetweenRetries);
  dialer.SetClockForTests(&pauses);
  dialer.SetRasLibraryForTests(CountingRas::Library());
  ProfilePtr between = dialer.FindProfile("Between");
  between->Retries = 3;
  std::thread second([&] { between->Dial(); });
  pauses.gate.WaitForArrival();
  // While the first dial sits in its pause, a second dial is refused.
  EXPECT_FALSE(between->Dial());
  between->Reset();
  pauses.gate.Open();
  second.join();
  // Reset during the pause stops all later attempts, so Retries 3 still yields one RasDial call.
  EXPECT_EQ(CountingRas::Dials(), 1);
  EXPECT_FALSE(between->IsDialRunning());
  EXPECT_TRUE(between->WaitWhileDialing(0));
  dialer.SetClockForTests(&clock);
}

// HangUpDelay keeps the link from dropping. Reset makes three passes, each hanging up again and
// logging one time-out, and records 18 or more pauses on the fake clock. It still leaves the
// profile off line with a final "Disconnected" status.
TEST_F(DialerTest, HangUpPassesWaitForASlowHangUpAndGiveUpAfterThreeSeconds) {
  ScriptEntryForTests("Sticky", {{"HangUpDelay", 60000}});
  LoadPhonebook();
  ProfilePtr profile = dialer.FindProfile("Sticky");
  profile->Dial();
  ASSERT_EQ(profile->State, kProfileConnected);
  const std::vector<std::string> before = Log();
  profile->Reset();
  std::vector<std::string> lines = Log();
  lines.erase(lines.begin(), lines.begin() + before.size());
  // Each of the three passes hangs up again and waits its three seconds.
  EXPECT_EQ(CountLines(lines, "Debug:\tSticky: Timed out of Reset waiting for RAS"), 3);
  EXPECT_GE(clock.Sleeps().size(), 18u);
  EXPECT_EQ(CountLines(lines, "Sticky: Resetting Sticky"), 1);
  EXPECT_EQ(profile->State, kProfileOffLine);
  EXPECT_FALSE(profile->Online);
  EXPECT_EQ(StatusTexts("Sticky").back(), "Disconnected from Sticky");
}

// Both profiles auto-connect with DisconnectAfter 2. Three rounds of two timer calls and a 1500 ms
// advance move the clock 4500 ms. Only the link the engine dialled, Mine, is hung up; the adopted
// hand-dialled link stays up.
TEST_F(DialerTest, IdleRuleHangsUpOnlyWhatTheEngineDialled) {
  ScriptEntryForTests("Mine", {});
  ScriptEntryForTests("ByHand", {{"DialedByHand", 1}});
  LoadPhonebook();
  ProfilePtr mine = dialer.FindProfile("Mine");
  ProfilePtr byHand = dialer.FindProfile("ByHand");
  for (const ProfilePtr& profile : {mine, byHand}) {
    profile->AutoConnect = 1;
    profile->DisconnectAfter = 2;
  }
  mine->Dial();
  // The link dialled by hand is found and adopted by a status read.
  ASSERT_TRUE(byHand->UpdateStatus());
  ASSERT_TRUE(mine->UpdateStatus());
  for (int tick = 0; tick < 3; ++tick) {
    dialer.OnTimer();
    dialer.OnTimer();
    clock.Advance(1500);
  }
  EXPECT_FALSE(mine->UpdateStatus());
  EXPECT_TRUE(byHand->UpdateStatus());
  EXPECT_GE(CountLines(Log(), "Debug:\tMine: Timing out connection"), 1);
  EXPECT_EQ(CountingRas::HangUps(), 1);
}

// With Online cleared, the profile counts as busy while any machine record exists. Idle timing
// never starts, and 5000 ms pass without a hang-up. Once the record is deleted, two checks 5000 ms
// apart end the link.
TEST_F(DialerTest, LinkWithoutAnAddressIsBusyWhileAnyMachineRecordExists) {
  ScriptEntryForTests("Link", {});
  LoadPhonebook();
  ProfilePtr profile = dialer.FindProfile("Link");
  profile->Dial();
  profile->Online = 0;  // as if the address could not be read
  profile->DisconnectAfter = 1;
  FakeEngine().m_Machines.Add(new CMachine("10.0.0.9"));
  profile->CheckIdle();
  clock.Advance(5000);
  profile->CheckIdle();
  EXPECT_EQ(CountingRas::HangUps(), 0);
  EXPECT_FALSE(profile->IdleTiming);
  FakeEngine().m_Machines.DeleteMachine("10.0.0.9");
  profile->CheckIdle();
  clock.Advance(5000);
  profile->CheckIdle();
  EXPECT_EQ(CountingRas::HangUps(), 1);
}

// A profile made from the phonebook starts with AutoConnect off and one recipient. A fresh dialer
// holds 180000 until LoadFromRegistry, which gives 120000 here. A key whose ProfileName matches an
// entry comes back with AutoConnect on. The password is not stored as written, yet reads back
// unchanged. A save keeps only the current profiles, so Old's key is gone.
TEST_F(DialerTest, RegistryDefaultsAndRoundTrip) {
  SetRegistryRoot("Pelmor Software", "Korvane");
  ScriptEntryForTests("Provider", {});
  LoadPhonebook();
  ProfilePtr made = dialer.FindProfile("Provider");
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->AutoConnect);
  EXPECT_EQ(made->ProfileName, "Provider");
  EXPECT_EQ(made->AccessRights.Recipients.GetCount(), 1u);
  EXPECT_EQ(made->Describe(), "Account  at Provider (disabled)");

  CDialer fresh;
  EXPECT_EQ(fresh.RasdialTimeout, 180000u);
  fresh.LoadFromRegistry("Dialer");
  EXPECT_EQ(fresh.RasdialTimeout, 120000u);
  RegSetString("Dialer\\Profiles\\Old", "ProfileName", "Provider");
  fresh.LoadFromRegistry("Dialer");
  ASSERT_NE(fresh.FindProfile("Old"), nullptr);
  EXPECT_TRUE(fresh.FindProfile("Old")->AutoConnect);

  made->Username = "anna";
  made->Password = "s3cret";
  made->AutoConnect = 1;
  dialer.LocalSites = {"intranet", ".local"};
  dialer.EnablePrimary = 1;
  dialer.Primary = "Provider";
  dialer.SaveToRegistry("Dialer");
  EXPECT_NE(RegGetString("Dialer\\Profiles\\Provider", "Password", ""), "s3cret");
  CDialer loaded;
  loaded.LoadFromRegistry("Dialer");
  ProfilePtr back = loaded.FindProfile("Provider");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Password, "s3cret");
  EXPECT_EQ(back->Username, "anna");
  EXPECT_TRUE(back->AutoConnect);
  EXPECT_EQ(loaded.LocalSites, dialer.LocalSites);
  EXPECT_EQ(loaded.Primary, "Provider");
  EXPECT_TRUE(loaded.EnablePrimary);
  EXPECT_EQ(loaded.FindProfile("Old"), nullptr);  // the save dropped its key
}

// Loading an archive replaces the dialer's profiles and settings with the archive's. Drop, absent
// from it, is removed and its engine-dialled link hung up once. Keep takes the archived username,
// and RasdialTimeout becomes 4242.
TEST_F(DialerTest, ConsoleUploadWithoutAProfileRemovesItAndHangsUpTheEnginesLink) {
  ScriptEntryForTests("Keep", {});
  ScriptEntryForTests("Drop", {});
  LoadPhonebook();
  ProfilePtr drop = dialer.FindProfile("Drop");
  drop->Dial();
  ASSERT_EQ(drop->State, kProfileConnected);

  CDialer scratch;
  scratch.AddProfile(scratch.NewProfile("Keep"));
  scratch.FindProfile("Keep")->Username = "kept";
  scratch.RasdialTimeout = 4242;
  std::vector<BYTE> bytes;
  {
    CArchive out = CArchive::ForStoring(bytes);
    scratch.Serialize(out);
  }
  CArchive in = CArchive::ForLoading(bytes);
  dialer.Serialize(in);
  EXPECT_EQ(dialer.FindProfile("Drop"), nullptr);
  ASSERT_NE(dialer.FindProfile("Keep"), nullptr);
  EXPECT_EQ(dialer.FindProfile("Keep")->Username, "kept");
  EXPECT_EQ(dialer.RasdialTimeout, 4242u);
  EXPECT_EQ(CountingRas::HangUps(), 1);
  EXPECT_FALSE(drop->UpdateStatus());
}

// The dial runs on the dialer's worker after PostDialRequest. The test polls for up to ten seconds
// until the link exists, then removes the entry and refreshes. The dialer drops the profile, yet
// the worker's dial runs on to "Connected". The weak pointer expires only once Stop and the
// simulation reset have released every holder.
TEST_F(DialerTest, ProfileDroppedWhileItsWorkerDialsStaysAliveForTheWorker) {
  ScriptEntryForTests("Gone", {{"Steps", "0:50 1:50"}});
  LoadPhonebook();
  dialer.Start();
  std::weak_ptr<CDialerProfile> gone = dialer.FindProfile("Gone");
  ASSERT_TRUE(dialer.PostDialRequest("Gone", TRUE));
  // RasDial is counted before the modem reads the entry: the entry goes only once the modem has
  // the link.
  RASCONN link;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dialer.FindConnection("Gone", link) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(dialer.FindConnection("Gone", link));
  RemoveEntryForTests("Gone");
  dialer.RefreshPhonebookEntries();  // the entry left the phonebook
  EXPECT_EQ(dialer.FindProfile("Gone"), nullptr);
  dialer.JoinWorkers();
  EXPECT_EQ(CountingRas::Dials(), 1);
  // The worker's dial went on to its end on the dropped profile.
  ASSERT_FALSE(StatusTexts("Gone").empty());
  EXPECT_EQ(StatusTexts("Gone").back(), "Connected");
  // Then nobody keeps it, once the dialer thread has ended and no notification of the dial is
  // being delivered.
  dialer.Stop();
  RasResetSimulationForTests();
  EXPECT_TRUE(gone.expired());
}

// Error 623 ends the dial with no reset, no retry pause and no thread restart, even with Retries
// 3.
TEST_F(DialerTest, EntryTakenOutOfThePhonebookIsDialledOnce) {
  ScriptEntryForTests("Gone", {});
  LoadPhonebook();
  ProfilePtr profile = dialer.FindProfile("Gone");
  ASSERT_NE(profile, nullptr);
  profile->Retries = 3;
  RemoveEntryForTests("Gone");  // the profile is not refreshed away
  EXPECT_TRUE(profile->Dial());
  const std::vector<std::string> lines = Log();
  EXPECT_EQ(CountingRas::Dials(), 1);
  EXPECT_EQ(CountingRas::HangUps(), 0);
  EXPECT_TRUE(clock.Sleeps().empty());  // no pause for a retry
  EXPECT_EQ(CountLines(lines, "Debug:\tGone: RasDial call failed error 623"), 1);
  EXPECT_EQ(CountLines(lines, "Debug:\tGone: RasDial failed ERROR_CANNOT_FIND_PHONEBOOK_ENTRY - "
                              "no further attempts"),
            1);
  EXPECT_EQ(CountLines(lines, "Debug:\tGone: Dial unsuccessful - resetting"), 0);
  EXPECT_EQ(profile->State, kProfileOffLine);
  EXPECT_FALSE(profile->IsDialRunning());
  EXPECT_EQ(FakeEngine().m_nDialerRestarts, 0);
}

// Start rebuilds profiles from the phonebook with defaults. The stored settings return only
// through ReloadProfiles.
TEST_F(DialerTest, RestartKeepsTheStoredProfileSettings) {
  SetRegistryRoot("Pelmor Software", "Korvane");
  ScriptEntryForTests("Provider", {});
  LoadPhonebook();
  dialer.FindProfile("Provider")->AutoConnect = 1;
  dialer.FindProfile("Provider")->Username = "anna";
  dialer.SaveToRegistry("Dialer");
  dialer.Stop();
  dialer.Start();
  EXPECT_FALSE(dialer.FindProfile("Provider")->AutoConnect);  // made afresh by the phonebook
  dialer.ReloadProfiles("Dialer");
  EXPECT_TRUE(dialer.FindProfile("Provider")->AutoConnect);
  EXPECT_EQ(dialer.FindProfile("Provider")->Username, "anna");
}

// The criterion asks the engine's dialer whether the named profile is on line, and Not inverts the
// answer. An unknown name counts as off line, so with Not it evaluates true. The engine's dialer
// outlives the test, so it is stopped at the end.
TEST_F(DialerTest, CriterionOnVariable33AsksTheEnginesDialer) {
  ScriptEntryForTests("ISP", {});
  CDialer& engineDialer = FakeEngine().m_Dialer;
  engineDialer.SetRasLibraryForTests(CountingRas::Library());
  engineDialer.RefreshPhonebookEntries();
  CRequestCriterion criterion;
  criterion.DataIndex = VarDialerIsOnLine;
  criterion.VariableName = "ISP";
  CTargetSession session("www.example.org");
  EXPECT_FALSE(criterion.Evaluate(session));
  engineDialer.FindProfile("ISP")->Dial();
  EXPECT_TRUE(criterion.Evaluate(session));
  criterion.Not = TRUE;
  EXPECT_FALSE(criterion.Evaluate(session));
  criterion.VariableName = "Unknown";
  EXPECT_TRUE(criterion.Evaluate(session));
  engineDialer.Stop();
}

}  // namespace
