/*
 * Exercises the dial-up layer through the function table that LoadRasLibrary fills, against
 * phonebook entries scripted by ScriptEntryForTests. Dial starts a dial with Progress::Notify as
 * the callback, and the tests then read progress, status, projection and the connection list.
 * Progress gathers notifications under a mutex and wakes waiters through a condition variable, so
 * a test thread can block until a state arrives from the layer's own thread. Each fixture test
 * gets a fresh TestHome and an installed layer in SetUp, and TearDown resets the simulation so one
 * test's connections do not reach the next.
 */
#include "platform/ras_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dialup_script.h"
#include "support/test_home.h"

namespace {

// The notifications of one dial, with the thread each came from.
struct Progress {
  // One callback call: the state reached, the error given with it (0 when none) and the thread it
  // ran on, so tests can check that notifications come from a thread other than the dialling one.
  struct Note {
    DWORD state;
    DWORD error;
    std::thread::id thread;
  };
  // Guards notes, because Notify runs on the layer's thread while tests read from their own.
  std::mutex lock;
  // Signalled on each new note so that WaitFor re-checks its predicate.
  std::condition_variable changed;
  std::vector<Note> notes;

  // Has the callback shape Dial hands to RasDial; context is the Progress passed as the callback's
  // context argument. It appends under the lock and wakes every waiter, ignoring the handle and
  // the last argument.
  static void Notify(void* context, HRASCONN, DWORD state, DWORD error, DWORD) {
    Progress* self = static_cast<Progress*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->notes.push_back({state, error, std::this_thread::get_id()});
    self->changed.notify_all();
  }
  // Waits until a notification with that state or a non-zero error came; FALSE after 3 s.
  bool WaitFor(DWORD state) {
    // The predicate scans every note, so a state that arrived before the wait began still counts.
    // An error note also ends the wait, so a failed dial does not cost the full 3 s.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(3), [&] {
      for (const Note& note : notes)
        if (note.state == state || note.error != 0) return true;
      return false;
    });
  }
  // Copies the states under the lock, giving a snapshot that can be compared while the layer may
  // still add notes.
  std::vector<DWORD> States() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<DWORD> states;
    for (const Note& note : notes) states.push_back(note.state);
    return states;
  }
};

// The TestHome member is built before SetUp runs, so each test starts with its own home. An ASSERT
// failure in SetUp ends the test before its body.
class RasApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDialupForTests();
    ASSERT_TRUE(LoadRasLibrary(&ras));
  }
  // Resets the simulated layer so that its state does not carry over between tests.
  void TearDown() override { RasResetSimulationForTests(); }

  // Dials entry and returns RasDial's result. With a null progress no callback is passed; the
  // synchronous test shows the call then returns only once the dial has ended. snprintf cuts the
  // entry name to fit the field.
  DWORD Dial(const std::string& entry, HRASCONN* handle, Progress* progress) {
    RASDIALPARAMS params;
    std::snprintf(params.szEntryName, sizeof params.szEntryName, "%s", entry.c_str());
    RASDIALEXTENSIONS extensions;
    extensions.dwfOptions = 0x3C1;
    return ras.RasDial(&extensions, nullptr, &params,
                       progress != nullptr ? &Progress::Notify : nullptr, progress, handle);
  }
  // Hands back RasGetConnectStatus's result through rc, so tests can check both the code and the
  // status.
  RASCONNSTATUS Status(HRASCONN handle, DWORD* rc) {
    RASCONNSTATUS status;
    *rc = ras.RasGetConnectStatus(handle, &status);
    return status;
  }
  // Lists the entry names of up to eight current connections. Any non-zero result from
  // RasEnumConnections yields an empty list, which the tests read as no connections.
  std::vector<std::string> Connections() {
    RASCONN records[8];
    DWORD bytes = sizeof records;
    DWORD count = 0;
    std::vector<std::string> names;
    if (ras.RasEnumConnections(records, &bytes, &count) != 0) return names;
    for (DWORD i = 0; i < count; ++i) names.emplace_back(records[i].szEntryName);
    return names;
  }
  // Polls the status until it reads invalid handle; FALSE after the time.
  bool WaitGone(HRASCONN handle, int ms) {
    // Polls about every 5 ms, so ms = 100 gives at most 20 polls. Time spent inside the status
    // call is not counted, so the real wait can be longer than ms.
    for (int waited = 0; waited < ms; waited += 5) {
      DWORD rc = 0;
      Status(handle, &rc);
      // An invalid handle is how a connection reads once the layer has fully dropped it.
      if (rc == ERROR_INVALID_HANDLE) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  TestHome home;
  RasLibrary ras;
};

// Before an install, loading fails and RasDial stays null. Installing with false still fails, and
// only an install with true loads the functions.
TEST(RasApiLoadTest, LoadsOnlyWhenInstalled) {
  TestHome home;
  RasLibrary ras;
  EXPECT_FALSE(LoadRasLibrary(&ras));
  EXPECT_EQ(ras.RasDial, nullptr);
  InstallDialupForTests(false);
  EXPECT_FALSE(LoadRasLibrary(&ras));
  InstallDialupForTests(true);
  EXPECT_TRUE(LoadRasLibrary(&ras));
  EXPECT_NE(ras.RasGetProjectionInfo, nullptr);
}

// Room for one entry gets ERROR_BUFFER_TOO_SMALL, with bytes set to what two entries need. A
// vector sized from that then holds both, in the order they were scripted.
TEST_F(RasApiTest, EntriesAreListedWithTheBufferTooSmallAnswerFirst) {
  ScriptEntryForTests("Provider A", {});
  ScriptEntryForTests("Provider B", {});
  RASENTRYNAME one;
  DWORD bytes = sizeof one;
  DWORD count = 0;
  ASSERT_EQ(ras.RasEnumEntries(nullptr, nullptr, &one, &bytes, &count), ERROR_BUFFER_TOO_SMALL);
  ASSERT_EQ(bytes, 2 * sizeof(RASENTRYNAME));
  // bytes / sizeof(RASENTRYNAME) is 2 here, taken from the size just returned.
  std::vector<RASENTRYNAME> all(bytes / sizeof(RASENTRYNAME));
  ASSERT_EQ(ras.RasEnumEntries(nullptr, nullptr, all.data(), &bytes, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(all[0].szEntryName, "Provider A");
  EXPECT_STREQ(all[1].szEntryName, "Provider B");
}

// Steps are state:delay pairs. The delays add up to 5+5+30+5+5+5 = 55 ms, which is why at least 55
// ms must pass. 0xA shows a state may be written in hex; it arrives as 10, followed by
// RASCS_Connected.
TEST_F(RasApiTest, ScriptedStepsArriveInOrderFromTheLayersThreadThenConnected) {
  ScriptEntryForTests("ISP", {{"Steps", "0:5 1:5 2:30 3:5 5:5 0xA:5"}, {"Address", "10.9.8.7"}});
  Progress progress;
  HRASCONN handle = kNoRasConnection;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Dial("ISP", &handle, &progress), 0u);
  ASSERT_NE(handle, kNoRasConnection);
  ASSERT_TRUE(progress.WaitFor(RASCS_Connected));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
  EXPECT_EQ(progress.States(), (std::vector<DWORD>{0, 1, 2, 3, 5, 10, RASCS_Connected}));
  // Every note must come from another thread, so callbacks do not run on the caller's thread
  // inside RasDial.
  for (const auto& note : progress.notes) EXPECT_NE(note.thread, std::this_thread::get_id());

  DWORD rc = 0;
  RASCONNSTATUS status = Status(handle, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(status.rasconnstate, RASCS_Connected);
  EXPECT_EQ(status.dwError, 0u);
  EXPECT_STREQ(status.szDeviceType, "modem");
  RASPPPIP ip;
  DWORD bytes = sizeof ip;
  // The IP projection reports the scripted Address.
  ASSERT_EQ(ras.RasGetProjectionInfo(handle, RASP_PppIp, &ip, &bytes), 0u);
  EXPECT_STREQ(ip.szIpAddress, "10.9.8.7");
  EXPECT_EQ(Connections(), std::vector<std::string>{"ISP"});

  // After the hang-up the handle goes invalid within 100 ms and the connection leaves the list. A
  // second hang-up of the same handle is refused with ERROR_INVALID_HANDLE.
  EXPECT_EQ(ras.RasHangUp(handle), 0u);
  EXPECT_TRUE(WaitGone(handle, 100));
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(ras.RasHangUp(handle), ERROR_INVALID_HANDLE);
}

// A DialError comes back from RasDial itself, not through the callback. Without DialErrorHandle
// the handle is reset to kNoRasConnection even though it held 99. With it, a handle is returned
// and the connection is listed until it is hung up.
TEST_F(RasApiTest, DialErrorComesBackAtOnceWithOrWithoutAHandle) {
  ScriptEntryForTests("Broken", {{"DialError", ERROR_CORRUPT_PHONEBOOK}});
  ScriptEntryForTests("Half", {{"DialError", 633}, {"DialErrorHandle", 1}});
  Progress progress;
  HRASCONN handle = 99;
  EXPECT_EQ(Dial("Broken", &handle, &progress), ERROR_CORRUPT_PHONEBOOK);
  EXPECT_EQ(handle, kNoRasConnection);
  EXPECT_EQ(Dial("Half", &handle, &progress), 633u);
  ASSERT_NE(handle, kNoRasConnection);
  EXPECT_EQ(Connections(), std::vector<std::string>{"Half"});
  EXPECT_EQ(ras.RasHangUp(handle), 0u);
  EXPECT_TRUE(Connections().empty());
  // An unknown entry fails at once too. None of the three dials sent a notification, as the empty
  // state list shows.
  EXPECT_EQ(Dial("Not in the book", &handle, &progress), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  EXPECT_TRUE(progress.States().empty());
}

// With a LineError, RasDial returns 0 and the dial then ends through the callback with that error.
// WaitFor wakes on the error note, the last note carries 676, and the status keeps that error
// until the hang-up.
TEST_F(RasApiTest, LineErrorEndsTheDialWithTheErrorAndTheLinkStaysUntilHungUp) {
  ScriptEntryForTests("Busy", {{"LineError", 676}});
  Progress progress;
  HRASCONN handle = kNoRasConnection;
  ASSERT_EQ(Dial("Busy", &handle, &progress), 0u);
  ASSERT_TRUE(progress.WaitFor(RASCS_Connected));
  ASSERT_FALSE(progress.notes.empty());
  EXPECT_EQ(progress.notes.back().error, 676u);
  DWORD rc = 0;
  EXPECT_EQ(Status(handle, &rc).dwError, 676u);
  char text[256];
  ASSERT_EQ(ras.RasGetErrorString(676, text, sizeof text), 0u);
  EXPECT_STREQ(text, "The line is busy.");
  // RasGetErrorString has text for 676 but refuses 5 with ERROR_INVALID_PARAMETER_RAS.
  EXPECT_EQ(ras.RasGetErrorString(5, text, sizeof text), ERROR_INVALID_PARAMETER_RAS);
  ras.RasHangUp(handle);
}

// NeverConnects stops after states 0, 1, 2 and 5 and never sends Connected, and the status stays
// at RASCS_Authenticate. A fixed 100 ms sleep is used because no final note arrives to wait for.
TEST_F(RasApiTest, NeverConnectsStopsAfterItsSteps) {
  ScriptEntryForTests("Silent", {{"NeverConnects", 1}});
  Progress progress;
  HRASCONN handle = kNoRasConnection;
  ASSERT_EQ(Dial("Silent", &handle, &progress), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(progress.States(), (std::vector<DWORD>{0, 1, 2, 5}));
  DWORD rc = 0;
  EXPECT_EQ(Status(handle, &rc).rasconnstate, RASCS_Authenticate);
  EXPECT_EQ(rc, 0u);
  ras.RasHangUp(handle);
}

// With HangUpDelay 150, RasHangUp returns 0 at once, but the status still reads RASCS_Disconnected
// with rc 0 during the delay. After 60 ms the handle is still valid; within a further second it
// goes invalid.
TEST_F(RasApiTest, SlowHangUpKeepsTheStatusReadableForItsDelay) {
  ScriptEntryForTests("Slow", {{"HangUpDelay", 150}});
  Progress progress;
  HRASCONN handle = kNoRasConnection;
  ASSERT_EQ(Dial("Slow", &handle, &progress), 0u);
  ASSERT_TRUE(progress.WaitFor(RASCS_Connected));
  ASSERT_EQ(ras.RasHangUp(handle), 0u);
  DWORD rc = 0;
  EXPECT_EQ(Status(handle, &rc).rasconnstate, RASCS_Disconnected);
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(WaitGone(handle, 60));
  EXPECT_TRUE(WaitGone(handle, 1000));
}

// DropAfter 40 drops the line some time after connecting. The loop polls up to 200 times, 5 ms
// apart (about a second), for RASCS_Disconnected. That status carries ERROR_REMOTE_DISCONNECTION,
// and the connection stays listed until it is hung up.
TEST_F(RasApiTest, LineDroppedLaterReadsDisconnectedWithTheRemoteError) {
  ScriptEntryForTests("Flaky", {{"DropAfter", 40}});
  Progress progress;
  HRASCONN handle = kNoRasConnection;
  ASSERT_EQ(Dial("Flaky", &handle, &progress), 0u);
  ASSERT_TRUE(progress.WaitFor(RASCS_Connected));
  DWORD rc = 0;
  RASCONNSTATUS status{};
  for (int i = 0; i < 200; ++i) {
    status = Status(handle, &rc);
    if (status.rasconnstate == RASCS_Disconnected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status.rasconnstate, RASCS_Disconnected);
  EXPECT_EQ(status.dwError, ERROR_REMOTE_DISCONNECTION);
  EXPECT_EQ(Connections(), std::vector<std::string>{"Flaky"});
  ras.RasHangUp(handle);
}

// An entry marked DialedByHand appears in RasEnumConnections without any Dial and is already
// connected. Listing again still gives one connection. Hanging it up sets the DialedByHand
// registry value to 0 and empties the list.
TEST_F(RasApiTest, LinkDialledByHandIsListedConnectedUntilHungUp) {
  ScriptEntryForTests("Manual", {{"DialedByHand", 1}, {"Address", "10.1.1.1"}});
  RASCONN records[4];
  DWORD bytes = sizeof records;
  DWORD count = 0;
  ASSERT_EQ(ras.RasEnumConnections(records, &bytes, &count), 0u);
  ASSERT_EQ(count, 1u);
  DWORD rc = 0;
  EXPECT_EQ(Status(records[0].hrasconn, &rc).rasconnstate, RASCS_Connected);
  EXPECT_EQ(Connections(), std::vector<std::string>{"Manual"});  // adopted once
  ASSERT_EQ(ras.RasHangUp(records[0].hrasconn), 0u);
  EXPECT_EQ(RegDwordValue(kPhonebookKeyForTests + "\\Manual", "DialedByHand"), 0u);
  EXPECT_TRUE(Connections().empty());
}

// Without a callback RasDial blocks until the dial ends. A good entry is already Connected when
// the call returns, and a LineError comes back as the return value, with a handle still given for
// the hang-up.
TEST_F(RasApiTest, SynchronousDialReturnsWhenTheDialHasEnded) {
  ScriptEntryForTests("Good", {});
  ScriptEntryForTests("NoAnswer", {{"LineError", 678}});
  HRASCONN good = kNoRasConnection;
  HRASCONN bad = kNoRasConnection;
  EXPECT_EQ(Dial("Good", &good, nullptr), 0u);
  DWORD rc = 0;
  EXPECT_EQ(Status(good, &rc).rasconnstate, RASCS_Connected);
  EXPECT_EQ(Dial("NoAnswer", &bad, nullptr), 678u);
  EXPECT_NE(bad, kNoRasConnection);
  ras.RasHangUp(good);
  ras.RasHangUp(bad);
}

}  // namespace
