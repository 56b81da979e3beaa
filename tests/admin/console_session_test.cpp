// The console session on the tests' fake engine: the rights table for every code, the frames
// as the session reads them from a live connection, refusals and failures, and which consoles
// see passwords.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "admin/console_rights.h"
#include "admin/console_test_support.h"
#include "admin/kvrcp_message.h"
#include "admin/remote_control_session.h"
#include "framework/machine.h"
#include "net/login_throttle.h"
#include "net/secure_channel.h"
#include "support/files.h"

namespace {

using console_client::Console;
using console_client::Message;

// --- The rights table ---------------------------------------------------------------------

// What each kind of user gets for a code, by the table of rights: the administrator has every
// global right; a plain user only what is always allowed; a disabled user and a console before
// its login is complete nothing (the latter but its own password change).
struct Expected {
  bool admin, plain, disabled, notLoggedIn;
};

Expected ExpectedFor(WORD code) {
  const ConsoleRightRow row = ConsoleRightFor(code);
  switch (row.test) {
    case ConsoleRightTest::kAlways: return {true, true, false, false};
    case ConsoleRightTest::kGlobalRight:
    case ConsoleRightTest::kGlobalRightUnlessBuiltInUser:
    case ConsoleRightTest::kGlobalRightUnlessBuiltInGroup:
    case ConsoleRightTest::kGlobalRightUnlessSystemService:
    case ConsoleRightTest::kServiceEditRight:
    case ConsoleRightTest::kServiceStartStopRight: return {true, false, false, false};
    case ConsoleRightTest::kOwnPassword: return {true, true, false, true};
    case ConsoleRightTest::kLocalConsole: return {true, true, false, false};
    case ConsoleRightTest::kRefused: return {false, false, false, false};
  }
  return {false, false, false, false};
}

TEST_F(ConsoleSessionTest, EveryCodeAgainstEveryKindOfUser) {
  // The table's own content, as the console protocol gives it.
  const WORD always[] = {10, 12, 90, 91, 100, 101, 102, 103, 104, 110, 111, 170};
  for (WORD code : always) EXPECT_EQ(ConsoleRightFor(code).test, ConsoleRightTest::kAlways) << code;
  // Reloading the configuration and switching the DHCP and DNS services are changes of it.
  for (WORD code : {13, 171}) {
    EXPECT_EQ(ConsoleRightFor(code).test, ConsoleRightTest::kGlobalRight) << code;
    EXPECT_EQ(ConsoleRightFor(code).right, RightEdit) << code;
  }
  const WORD never[] = {0, 7, 9, 11, 14, 28, 71, 72, 74, 75, 172, 200, 255};
  for (WORD code : never) EXPECT_EQ(ConsoleRightFor(code).test, ConsoleRightTest::kRefused) << code;
  EXPECT_EQ(ConsoleRightFor(50).right, RightUserAdd);
  EXPECT_EQ(ConsoleRightFor(73).right, RightActivityControl);
  EXPECT_EQ(ConsoleRightFor(84).right, RightActivityMonitor);
  EXPECT_EQ(ConsoleRightFor(152).right, RightScheduler);

  // The console's machine address is the engine's own for 160 and 161.
  {
    CLockGuard<CLockableMap> guard(FakeEngine().m_SysInfo.m_Interfaces);
    if (FakeEngine().m_SysInfo.m_Interfaces.IsEmpty())
      FakeEngine().m_SysInfo.m_Interfaces.SetAt(
          "127.0.0.1", new CInterface(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
  }
  struct Kind {
    const char* user;
    const char* password;
    BOOL loggedIn;
    bool Expected::*expected;
  };
  const Kind kinds[] = {{"Administrator", kAdminPassword, TRUE, &Expected::admin},
                        {"plain", "plain-pw", TRUE, &Expected::plain},
                        {"disabled", "disabled-pw", TRUE, &Expected::disabled},
                        {"plain", "plain-pw", FALSE, &Expected::notLoggedIn}};
  for (const Kind& kind : kinds) {
    CRemoteControlSession session;
    session.m_UserName = kind.user;
    session.m_AuthLevel = 2;
    session.m_ClientAddress = "127.0.0.1";
    for (int code = 0; code <= 255; ++code) {
      // Texts that pass the tests that look at them: the console's own name and password, an
      // account that may be deleted, the console service (its rights include the defaults).
      CKVRCPMessage request(static_cast<WORD>(code), "someone");
      if (code == 120) request = CKVRCPMessage(120, kind.user, kind.password, "new");
      if (code == 34 || code == 35) request.Text1 = service_->Name;
      if (code == 33) continue;  // below, with a service that may be deleted
      const bool expected = ExpectedFor(static_cast<WORD>(code)).*kind.expected;
      EXPECT_EQ(IsConsoleCommandAllowed(session, kind.loggedIn, request) != FALSE, expected)
          << kind.user << (kind.loggedIn ? "" : " (not logged in)") << " code " << code;
    }
  }

  CRemoteControlSession admin;
  admin.m_UserName = "Administrator";
  admin.m_AuthLevel = 2;
  struct Case {
    WORD code;
    const char* text1;
    const char* text2;
    bool allowed;
  };
  const Case cases[] = {
      {23, "Administrator", "", false}, {23, "Guest", "", false},   {23, "plain", "", true},
      {26, "Administrators", "", false}, {26, "Users", "", false},  {26, "Others", "", true},
      {33, "Remote Control Service", "", false},  // a system service
      {33, "No Such Service", "", false},          {34, "No Such Service", "", false},
      {120, "Administrator", "wrong", false},     {120, "plain", "plain-pw", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsConsoleCommandAllowed(admin, TRUE, CKVRCPMessage(c.code, c.text1, c.text2)) != FALSE,
              c.allowed)
        << c.code << " " << c.text1;
  }
  // A right taken from the user after its login is no longer granted.
  {
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    FakeEngine().m_UserDatabase.FindUser("Administrator")->AccountEnabled = FALSE;
  }
  EXPECT_FALSE(IsConsoleCommandAllowed(admin, TRUE, CKVRCPMessage(10, "")));
}

// --- Frames on a live connection ------------------------------------------------------------

TEST_F(ConsoleSessionTest, FramesAreReadOneByOneWhateverTheSegments) {
  Console console;
  ASSERT_TRUE(LogIn(console, "Administrator", kAdminPassword));

  // Two requests in one segment: two whole exchanges.
  std::string both = console_client::Frame(Message(90).Encode()) +
                     console_client::Frame(Message(170).Encode());
  ASSERT_TRUE(console.SendBytes(both));
  auto first = console.ReadAnswer();
  EXPECT_EQ(first.first, 1);
  EXPECT_EQ(first.last, 3);
  auto second = console.ReadAnswer(1);
  EXPECT_EQ(second.first, 1);
  ASSERT_EQ(second.objects.size(), 1u);
  EXPECT_EQ(second.objects[0].size(), 12u);  // the three options
  EXPECT_EQ(second.last, 3);

  // One request split inside its length and inside its payload.
  const std::string frame = console_client::Frame(Message(10).Encode());
  ASSERT_TRUE(console.SendBytes(frame.substr(0, 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(console.SendBytes(frame.substr(2, 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(console.SendBytes(frame.substr(6)));
  auto split = console.ReadAnswer(1);
  EXPECT_EQ(split.first, 1);
  EXPECT_EQ(split.last, 3);

  // A frame of length 0 decodes as no request: refused, and the next one is read as usual.
  ASSERT_TRUE(console.SendBytes(console_client::Frame("")));
  EXPECT_EQ(console.ReadAnswer().first, 2);
  EXPECT_EQ(console.Request(Message(90)).last, 3);

  // A request whose payload is longer than it should be is still one request (the tail of the
  // frame is skipped with it).
  ASSERT_TRUE(console.SendFrame(Message(90).Encode() + "tail"));
  EXPECT_EQ(console.ReadAnswer().first, 1);

  // A length above the cap is refused before anything is allocated, and ends the connection:
  // what follows could no longer be told apart.
  std::string huge;
  console_client::PutU32(huge, 0x7FFFFFFF);
  ASSERT_TRUE(console.SendBytes(huge + "x"));
  EXPECT_EQ(console.ReadAnswer().first, 2);
  EXPECT_EQ(console.connection().ReadToEnd(3000), "");
}

// A request frame that ends before the request does (a password change cut after its second
// text) is refused as a whole: nothing of it is carried out with the missing text left empty.
TEST_F(ConsoleSessionTest, RequestShorterThanItsMessageIsRefusedAndChangesNothing) {
  {
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    FakeEngine().m_UserDatabase.Add(new CUser("kvc-half120", "", "pw123", ""));
  }
  Console console;
  ASSERT_TRUE(LogIn(console, "kvc-half120", "pw123"));
  const std::string cut("\x14\x00\x00\x00\x78\x00\x0bkvc-half120\x05pw123", 24);
  ASSERT_TRUE(console.SendBytes(cut));
  const auto answer = console.ReadAnswer();
  EXPECT_EQ(answer.first, 2);
  EXPECT_EQ(answer.last, 0);
  {
    CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
    EXPECT_EQ(FakeEngine().m_UserDatabase.FindUser("kvc-half120")->Password, "pw123");
  }
  // The same request whole is carried out, and the next frame is read as a request.
  auto whole = console.Request(Message(120, "kvc-half120", "pw123", "pw456"));
  EXPECT_EQ(whole.first, 1);
  EXPECT_EQ(whole.last, 3);
  CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
  EXPECT_EQ(FakeEngine().m_UserDatabase.FindUser("kvc-half120")->Password, "pw456");
}

// Reloading the configuration and the DHCP and DNS switches take the Edit right: a plain
// user's console is refused both, and nothing is reloaded or switched.
TEST_F(ConsoleSessionTest, ReloadAndNetworkServiceSwitchesNeedTheEditRight) {
  const int reloads = FakeEngine().m_nReloads;
  const int applied = FakeEngine().m_nConsumerOptionsApplied;
  Console plain;
  ASSERT_TRUE(LogIn(plain, "plain", "plain-pw"));
  EXPECT_EQ(plain.Request(Message(13)).first, 2);
  EXPECT_EQ(plain.Request(Message(171)).first, 2);  // no upload after reply 2
  EXPECT_EQ(plain.Request(Message(90)).last, 3);
  EXPECT_EQ(FakeEngine().m_nReloads, reloads);
  EXPECT_EQ(FakeEngine().m_nConsumerOptionsApplied, applied);

  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  EXPECT_EQ(admin.Request(Message(13)).last, 3);
  EXPECT_EQ(FakeEngine().m_nReloads, reloads + 1);
  auto options = admin.Request(Message(170), 1);
  ASSERT_EQ(options.objects.size(), 1u);
  ASSERT_TRUE(admin.Send(171));
  ASSERT_TRUE(admin.SendFrame(options.objects[0]));
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  EXPECT_EQ(FakeEngine().m_nConsumerOptionsApplied, applied + 1);
}

// --- The back-off of failed logins -----------------------------------------------------------

// Milliseconds since start.
long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// After three failed logins in a row from one address its logins are answered a growing delay
// apart (the lower bounds below hold however slow the machine is: the engine's waits are at
// least that long), and the event log says so; meanwhile the right password from another
// address is taken at once, ahead of the address that waits.
TEST_F(ConsoleSessionTest, FailedLoginsSlowTheirAddressDownButNoOtherOne) {
  const char* slowed = "127.0.0.61";
  const char* other = "127.0.0.62";
  auto failOnce = [&] {
    Console console;
    EXPECT_FALSE(console.Connect(port_, "Administrator", "guess", slowed));
    EXPECT_EQ(console.verdict(), 108);
  };
  const long long failDelay = kSecureFailedLoginDelayMs;
  failOnce();
  failOnce();
  const auto third = std::chrono::steady_clock::now();
  failOnce();  // the third failure in a row: the next login is checked 1 s after it
  const auto fourth = std::chrono::steady_clock::now();
  failOnce();  // checked at its turn and answered as failed; the next turn 2 s after it
  EXPECT_GE(MsSince(third), 1000 + failDelay);
  EXPECT_EQ(ConsoleLoginThrottle().DelayOf(slowed), 2000u);
  EXPECT_NE(ReadWholeFile(home_.File("eventlog.txt"))
                .find("Logins from 127.0.0.61 slowed after repeated failed logins"),
            std::string::npos);

  const auto fifth = std::chrono::steady_clock::now();
  std::atomic<long long> fifthAnswered{0};
  std::thread waiting([&] {
    failOnce();
    fifthAnswered = MsSince(fifth);
  });
  Console owner;
  const bool ownerIn = owner.Connect(port_, "Administrator", kAdminPassword, other);
  const long long ownerAnswered = MsSince(fifth);
  waiting.join();
  EXPECT_TRUE(ownerIn);
  EXPECT_LT(ownerAnswered, fifthAnswered.load());
  EXPECT_GE(MsSince(fourth), 2000 + failDelay);
  EXPECT_EQ(ConsoleLoginThrottle().DelayOf(other), 0u);
  auto loggedIn = owner.ReadNotice(15000);
  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(loggedIn->message.code, 5);
}

TEST_F(ConsoleSessionTest, RefusedCommandsAndUnbuiltSubsystemsNeverLookDone) {
  Console console;
  ASSERT_TRUE(LogIn(console, "plain", "plain-pw"));
  EXPECT_EQ(console.Request(Message(20)).first, 2);  // no UserAdd right
  EXPECT_EQ(console.Request(Message(7)).first, 2);
  EXPECT_EQ(console.Request(Message(200)).first, 2);

  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  // The dialer is built: its settings come with reply 3, and a dial of a profile it does not
  // know does nothing.
  EXPECT_EQ(admin.Request(Message(60), 1).last, 3);
  EXPECT_EQ(admin.Request(Message(63, "x", "1")).last, 3);
  // A truncated upload fails the command and changes nothing.
  ASSERT_TRUE(admin.Send(61, ""));
  ASSERT_TRUE(admin.SendFrame("\x05\x00\x00\x00"));
  EXPECT_EQ(admin.ReadAnswer().last, 4);
  ASSERT_TRUE(admin.Send(24, "plain"));
  ASSERT_TRUE(admin.SendFrame("\x05plain"));
  EXPECT_EQ(admin.ReadAnswer().last, 4);
  CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
  EXPECT_EQ(FakeEngine().m_UserDatabase.FindUser("plain")->Password, "plain-pw");
}

// The records of an activity listing all go out before the answer to the console's next
// request, however many there are: a console that asks again knows by that answer that the
// listing is whole.
TEST_F(ConsoleSessionTest, ActivityListingIsWholeBeforeTheNextRequestIsAnswered) {
  constexpr int kMachines = 300;
  std::vector<std::string> addresses;
  for (int k = 0; k < kMachines; ++k) {
    addresses.push_back("10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1));
    FakeEngine().m_Machines.Add(new CMachine(addresses.back()));
  }
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  // The next request is sent at once, as a console may: it comes before the listing has gone.
  ASSERT_TRUE(admin.SendBytes(console_client::Frame(Message(70).Encode()) +
                              console_client::Frame(Message(90).Encode())));
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  size_t listed = 0;
  for (const console_client::Notice& notice : admin.notices()) {
    if (notice.message.code == 71) ++listed;
  }
  EXPECT_EQ(listed, kMachines + 1u);  // the console's own machine too
  for (const std::string& address : addresses) FakeEngine().m_Machines.DeleteMachine(address);
}

// A plain user's console sees other users' records without their passwords.
TEST_F(ConsoleSessionTest, PasswordsReachOnlyConsolesThatMayChangeAccounts) {
  Console watcher;
  ASSERT_TRUE(LogIn(watcher, "plain", "plain-pw"));
  CRight& monitor = FakeEngine().m_Rights[RightActivityMonitor];
  monitor.AddRecipientCopy("plain");
  EXPECT_EQ(watcher.Request(Message(80)).last, 3);

  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  ASSERT_EQ(admin.Request(Message(80)).last, 3);
  console_client::User bob;
  bob.name = "bob";
  bob.password = "bob-pw";
  ASSERT_TRUE(admin.Send(22, "bob"));
  ASSERT_TRUE(admin.SendFrame(bob.Encode()));
  EXPECT_EQ(admin.ReadAnswer().last, 3);

  const std::string name = "bob";
  auto seenByAdmin = admin.WaitFor(22, &name);
  ASSERT_TRUE(seenByAdmin);
  EXPECT_EQ(console_client::User::Decode(seenByAdmin->objects.at(0))->password, "bob-pw");
  auto seenByWatcher = watcher.WaitFor(22, &name);
  ASSERT_TRUE(seenByWatcher);
  EXPECT_EQ(console_client::User::Decode(seenByWatcher->objects.at(0))->password, "");
}

}  // namespace
