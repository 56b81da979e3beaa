// The console client library end to end: the real korvane-engine in a fresh home, driven with
// the engine's own classes; and a fake engine that breaks the protocol, which the client must
// answer with a clear error in bounded time.
#include "support/loopback.h"

#include <fcntl.h>

#include "console/console_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "access/group_member_database.h"
#include "access/user.h"
#include "admin/console_frame.h"
#include "engine/consumer_adv_opt.h"
#include "engine/sys_info.h"
#include "framework/interface.h"
#include "framework/service_manager.h"
#include "net/secure_peer.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/console_engine_settings.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

uint16_t FreePort() { return FreeConsoleTestPort(); }

// The notifications that reached the callback, with the threads they reached it on.
class NotificationLog {
 public:
  CConsoleClient::NotificationCallback Callback() {
    return [this](const ConsoleNotification& n) {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back(n);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The first notification of that code whose first text is text1 (any when empty).
  std::optional<ConsoleNotification> WaitFor(WORD code, const std::string& text1 = "",
                                             int timeoutMs = 15000) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<ConsoleNotification> found;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const ConsoleNotification& n : seen_) {
        if (n.code == code && (text1.empty() || n.text1 == text1)) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ConsoleNotification> seen_;
  std::vector<std::thread::id> threads_;
};

class ConsoleClientEngineTest : public ConsoleEngineTest {
 protected:
  void SetUp() override {
    ConsoleEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartEngine();
  }
};

// A new home: the first login as Administrator with the empty password is taken only for the
// password change; then changes made are read back, refusals name what they need, and the
// notifications of a WWW request through the proxy reach the callback on the library's thread.
TEST_F(ConsoleClientEngineTest, FirstLoginChangesPasswordThenChangesRoundTripAndNoticesArrive) {
  NotificationLog log;
  CConsoleClient console;
  console.SetNotificationCallback(log.Callback());
  ConsoleResult result = console.Connect("127.0.0.1", consolePort_, "Administrator", "");
  ASSERT_TRUE(result.ok()) << result.text;
  EXPECT_TRUE(console.MustChangePassword());
  ASSERT_TRUE(log.WaitFor(120));

  CSysInfo info;
  result = console.GetSystemInfo(info);
  EXPECT_EQ(result.outcome, ConsoleOutcome::kRefused);
  EXPECT_NE(result.text.find("password must be changed"), std::string::npos) << result.text;
  result = console.ChangePassword("Administrator", "not-it", "s3cret");
  EXPECT_EQ(result.outcome, ConsoleOutcome::kRefused);
  result = console.ChangePassword("Administrator", "", "s3cret");
  ASSERT_TRUE(result.ok()) << result.text;
  EXPECT_FALSE(console.MustChangePassword());

  result = console.GetSystemInfo(info);
  ASSERT_TRUE(result.ok()) << result.text;
  ASSERT_TRUE(console.RegisterForNotifications().ok());

  // A user: added, read back, changed, read back; its relay comes with the engine's record.
  CUser alice("alice", "Alice", "pw", "first");
  ASSERT_TRUE(console.AddUser(alice).ok());
  auto added = log.WaitFor(22, "alice");
  ASSERT_TRUE(added);
  CUser relayed;
  std::string why;
  ASSERT_TRUE(added->Load(0, relayed, &why)) << why;
  EXPECT_EQ(relayed.RealName, "Alice");
  CGroupMemberDatabase accounts;
  ASSERT_TRUE(console.GetUsers(accounts).ok());
  ASSERT_NE(accounts.FindUser("alice"), nullptr);
  CUser changed;
  changed.Name = "alice";
  changed.RealName = "Alice Changed";
  ASSERT_TRUE(console.ModifyUser("alice", changed).ok());
  CGroupMemberDatabase again;
  ASSERT_TRUE(console.GetUsers(again).ok());
  ASSERT_NE(again.FindUser("alice"), nullptr);
  EXPECT_EQ(again.FindUser("alice")->RealName, "Alice Changed");
  EXPECT_EQ(again.FindUser("alice")->Password, "pw");  // an empty password keeps the old one

  // The rights and the advanced options: changed and read back.
  ConsoleRights rights;
  ASSERT_TRUE(console.GetRights(rights).ok());
  EXPECT_EQ(rights[RightUserAdd].RightType, RightUserAdd);
  rights[RightUserAdd].Description = "Who adds users";
  ASSERT_TRUE(console.ModifyRights(rights).ok());
  ConsoleRights rightsAgain;
  ASSERT_TRUE(console.GetRights(rightsAgain).ok());
  EXPECT_EQ(rightsAgain[RightUserAdd].Description, "Who adds users");
  CConsumerAdvOpt options;
  ASSERT_TRUE(console.GetAdvancedOptions(options).ok());
  options.EnableDebugLogging = 1;
  ASSERT_TRUE(console.SetAdvancedOptions(options).ok());
  CConsumerAdvOpt optionsAgain;
  ASSERT_TRUE(console.GetAdvancedOptions(optionsAgain).ok());
  EXPECT_EQ(optionsAgain.EnableDebugLogging, 1u);

  // A refusal says why.
  result = console.DeleteUser("Administrator");
  EXPECT_EQ(result.outcome, ConsoleOutcome::kRefused);
  EXPECT_NE(result.text.find("built-in user Administrator"), std::string::npos) << result.text;

  // A WWW request through the proxy from another machine: its session starts and ends on the
  // consoles' screens.
  const std::string browser = "127.0.0.3";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(wwwPort_);
  SlowLoopbackOrigin origin;
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  std::string output;
  EXPECT_EQ(RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10",
                      "--interface", browser, "-x", proxy, target},
                     &output),
            0);
  auto started = log.WaitFor(74, browser);
  ASSERT_TRUE(started) << output;
  EXPECT_EQ(started->objects.size(), 1u);
  ASSERT_TRUE(log.WaitFor(76, browser));
  for (std::thread::id thread : log.Threads()) EXPECT_NE(thread, std::this_thread::get_id());

  std::vector<ConsoleMachineActivity> machines;
  ASSERT_TRUE(console.GetActivity(machines).ok());
  ASSERT_FALSE(machines.empty());  // this console's own machine at least
  bool own = false;
  for (const ConsoleMachineActivity& machine : machines) {
    if (machine.address != "127.0.0.1") continue;
    own = true;
    EXPECT_EQ(machine.userName, "Administrator");
    EXPECT_FALSE(machine.machineRecord.empty());
    ASSERT_FALSE(machine.sessions.empty());
  }
  EXPECT_TRUE(own);

  ASSERT_TRUE(console.Shutdown().ok());
  std::string engineOutput;
  EXPECT_EQ(FinishChild(&engine_, &engineOutput, 30000), 0);
  engine_.pid = -1;
  EXPECT_EQ(console.GetSystemInfo(info).outcome, ConsoleOutcome::kConnectionError);
}

// The advanced options a console sets are saved under "ConsumerOptions" and come back after a
// restart: at once when changes are saved automatically, else with the whole configuration.
TEST_F(ConsoleClientEngineTest, AdvancedOptionsOutliveARestart) {
  const std::string key = kConsoleTestProduct + "\\ConsumerOptions";
  const struct {
    const char* name;
    bool autoSave;
  } kCases[] = {{"saved at once", true}, {"saved by a commit", false}};
  DWORD debugLogging = 0;
  std::string password = "";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RegSetDwordValue(kConsoleTestProduct + "\\Settings", "AutoSaveChanges",
                                 c.autoSave ? 1 : 0));
    CConsoleClient console;
    ConsoleResult result = console.Connect("127.0.0.1", consolePort_, "Administrator", password);
    ASSERT_TRUE(result.ok()) << result.text;
    if (console.MustChangePassword()) {
      ASSERT_TRUE(console.ChangePassword("Administrator", "", "s3cret").ok());
      password = "s3cret";
    }
    ASSERT_TRUE(console.ReloadConfiguration().ok());  // takes AutoSaveChanges
    CConsumerAdvOpt options;
    ASSERT_TRUE(console.GetAdvancedOptions(options).ok());
    EXPECT_EQ(options.EnableDebugLogging, debugLogging);
    options.EnableDebugLogging = debugLogging = debugLogging + 5;
    ASSERT_TRUE(console.SetAdvancedOptions(options).ok());
    if (c.autoSave) {
      EXPECT_EQ(RegDwordValue(key, "EnableDebugLogging"), debugLogging);
    } else {
      EXPECT_FALSE(RegKeyPresent(key) && RegDwordValue(key, "EnableDebugLogging") == debugLogging);
      ASSERT_TRUE(console.CommitConfiguration().ok());
      EXPECT_EQ(RegDwordValue(key, "EnableDebugLogging"), debugLogging);
    }
    console.Disconnect();

    StopEngineProcess(engine_);
    bool ready = false;
    engine_ = StartEngineProcess(&ready);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(console.Connect("127.0.0.1", consolePort_, "Administrator", password).ok());
    CConsumerAdvOpt again;
    ASSERT_TRUE(console.GetAdvancedOptions(again).ok());
    EXPECT_EQ(again.EnableDebugLogging, debugLogging);
  }
}

// --- A fake engine that breaks the protocol ---------------------------------------------------

constexpr char kFakeUser[] = "owner";
constexpr char kFakePassword[] = "pw";
constexpr DWORD kShortTimeoutMs = 1000;

// Logs the console in, answers reply 5, waits for the first request frame and then does what
// the case says with the enciphered connection.
class FakeConsoleServer {
 public:
  using Script = std::function<void(secure_peer::Connection&, secure_peer::Session&)>;
  explicit FakeConsoleServer(Script afterRequest) {
    thread_ = std::thread([this, afterRequest] {
      secure_peer::Connection connection = listener_.Accept(10000);
      secure_peer::Session session;
      if (!secure_peer::ServerLogin(connection, "1234567890", kFakeUser, kFakePassword, session) ||
          session.verdict != 4)
        return;
      Send(connection, session, Frame(std::string("\x05\x00\x00\x00\x00", 5)));
      std::string header = connection.Read(4, 10000);
      session.receive.Apply(header);
      if (header.size() == 4) {
        const uint32_t length = static_cast<uint8_t>(header[0]) |
                                (static_cast<uint8_t>(header[1]) << 8);
        std::string request = connection.Read(length, 10000);
        afterRequest(connection, session);
      }
      // Stays open until the client has gone.
      connection.Read(1, 10000);
    });
  }
  ~FakeConsoleServer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

  static std::string Frame(const std::string& payload) {
    std::string out;
    for (int k = 0; k < 4; ++k) out += static_cast<char>((payload.size() >> (8 * k)) & 0xFF);
    return out + payload;
  }
  static void Send(secure_peer::Connection& c, secure_peer::Session& s, std::string bytes) {
    s.send.Apply(bytes);
    c.Write(bytes);
  }

 private:
  secure_peer::Listener listener_;
  std::thread thread_;
};

TEST(ConsoleClientFakeServerTest, BrokenAnswersGetAClearErrorInBoundedTime) {
  using Connection = secure_peer::Connection;
  using Session = secure_peer::Session;
  const std::string accepted = FakeConsoleServer::Frame(std::string("\x01\x00\x00\x00\x00", 5));
  const struct {
    const char* name;
    FakeConsoleServer::Script script;
    const char* error;
  } kCases[] = {
      {"garbage in place of a message",
       [](Connection& c, Session& s) { FakeConsoleServer::Send(c, s, FakeConsoleServer::Frame("\xFF\xFF")); },
       "not a console message"},
      {"a length above the limit",
       [](Connection& c, Session& s) { FakeConsoleServer::Send(c, s, std::string("\xF0\xFF\xFF\xFF", 4)); },
       "frame longer than"},
      {"a frame that stops half way",
       [accepted](Connection& c, Session& s) {
         FakeConsoleServer::Send(c, s, accepted + std::string("\x64\x00\x00\x00" "0123456789", 14));
       },
       "stopped in the middle of a frame"},
      {"no answer at all", [](Connection&, Session&) {}, "no answer from the engine"},
      {"a reply out of its place",
       [](Connection& c, Session& s) {
         FakeConsoleServer::Send(c, s, FakeConsoleServer::Frame(std::string("\x03\x00\x00\x00\x00", 5)));
       },
       "with no request waiting"},
      {"a closed connection in the middle of the answer",
       [accepted](Connection& c, Session& s) {
         FakeConsoleServer::Send(c, s, accepted + std::string("\x64\x00\x00\x00" "0123", 8));
         c.Close();
       },
       "closed the connection in the middle of a frame"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeConsoleServer fake(c.script);
    ConsoleClientOptions options;
    options.readTimeoutMs = kShortTimeoutMs;
    CConsoleClient console(options);
    ASSERT_TRUE(console.Connect("127.0.0.1", fake.port(), kFakeUser, kFakePassword).ok());
    const long long before = MonotonicMs();
    CSysInfo info;
    const ConsoleResult result = console.GetSystemInfo(info);
    EXPECT_LT(MonotonicMs() - before, 10 * static_cast<long long>(kShortTimeoutMs));
    EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
    EXPECT_NE(result.text.find(c.error), std::string::npos) << result.text;
    // Every later call answers the same.
    EXPECT_EQ(console.GetSystemInfo(info).text, result.text);
    console.Disconnect();
  }
}

// The interface list of command 30 is the map's to delete, and holds interfaces only: an entry
// of another class is an error of the call, never an object of the wrong class in the map.
TEST(ConsoleClientFakeServerTest, TheInterfaceListHoldsAndOwnsInterfacesOnly) {
  auto payload = [](CObject& object) {
    const std::vector<BYTE> bytes = StorePlainPayload(object);
    return FakeConsoleServer::Frame(std::string(bytes.begin(), bytes.end()));
  };
  CServiceManager noServices;
  const std::string reply = std::string("\x01\x00\x00\x00\x00", 5);
  const std::string done = std::string("\x03\x00\x00\x00\x00", 5);
  auto answer = [&](CObject* pEntry) {
    CLockableMap interfaces;
    interfaces.SetAt("eth0", pEntry);
    std::string bytes = FakeConsoleServer::Frame(reply) + payload(interfaces) +
                        payload(noServices) + FakeConsoleServer::Frame(done);
    delete pEntry;
    interfaces.RemoveAll();
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } kCases[] = {
      {"an interface", answer(new CInterface(1, "eth0")), true},
      {"a user in place of an interface", answer(new CUser("eth0", "", "pw", "")), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes;
    FakeConsoleServer fake([bytes](secure_peer::Connection& connection,
                                   secure_peer::Session& session) {
      FakeConsoleServer::Send(connection, session, bytes);
    });
    CConsoleClient console;
    ASSERT_TRUE(console.Connect("127.0.0.1", fake.port(), kFakeUser, kFakePassword).ok());
    CConsoleInterfaceMap interfaces;
    CServiceManager services;
    const ConsoleResult result = console.GetServices(interfaces, services);
    EXPECT_EQ(result.ok(), c.ok) << result.text;
    CObject* pEntry = nullptr;
    if (c.ok) {
      ASSERT_TRUE(interfaces.Lookup("eth0", pEntry));
      EXPECT_NE(dynamic_cast<CInterface*>(pEntry), nullptr);
    } else {
      EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
      EXPECT_NE(result.text.find("did not read"), std::string::npos) << result.text;
      EXPECT_FALSE(interfaces.Lookup("eth0", pEntry));
    }
    console.Disconnect();
  }  // what the map holds is deleted with it (the leak check would say otherwise)
}

TEST(ConsoleClientFakeServerTest, AWrongPasswordOrNoEngineIsAConnectionError) {
  FakeConsoleServer fake([](secure_peer::Connection&, secure_peer::Session&) {});
  CConsoleClient console;
  ConsoleResult result = console.Connect("127.0.0.1", fake.port(), kFakeUser, "wrong");
  EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
  EXPECT_FALSE(result.text.empty());
  result = console.Connect("127.0.0.1", FreePort(), kFakeUser, kFakePassword);
  EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
  EXPECT_FALSE(result.text.empty());
}

// A listener whose backlog is full: a connect to it is never answered.
class FullListener {
 public:
  FullListener() {
    listener_ = ListenOnLoopback(port_, 0);
    for (int k = 0; k < 16 && listener_ >= 0; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      const sockaddr_in address = LoopbackAddress(port_);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;  // this one waits: the backlog is full
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned port() const { return port_; }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::vector<int> fillers_;
};

// A connect that is never answered ends within the read time-out.
TEST(ConsoleClientFakeServerTest, AConnectNeverAnsweredTimesOut) {
  FullListener listener;
  ConsoleClientOptions options;
  options.readTimeoutMs = kShortTimeoutMs;
  CConsoleClient console(options);
  const long long before = MonotonicMs();
  const ConsoleResult result = console.Connect("127.0.0.1", listener.port(), kFakeUser, kFakePassword);
  EXPECT_LT(MonotonicMs() - before, 5 * static_cast<long long>(kShortTimeoutMs));
  EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
  EXPECT_EQ(result.text, "Connection to Remote Host timed out");
}

// The console program opens no registry store: a socket error's text is then the built-in one,
// and no registry.db is made in the current directory for it.
TEST(ConsoleClientFakeServerTest, ASocketErrorWithoutAStoreMakesNone) {
  TestHome home;
  RegistryCloseStore();
  for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"})
    std::filesystem::remove(home.File(file));
  CConsoleClient console;
  const ConsoleResult result = console.Connect("127.0.0.1", FreePort(), kFakeUser, kFakePassword);
  EXPECT_EQ(result.outcome, ConsoleOutcome::kConnectionError);
  EXPECT_EQ(result.text, "Connection refused by Remote Host");
  EXPECT_FALSE(std::filesystem::exists(home.File("registry.db")));
}

}  // namespace
