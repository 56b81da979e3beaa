// Dialling end to end: the real korvane-engine in a fresh home with dial-up networking switched
// on and a scripted phonebook entry. A WWW request while off line dials the primary profile,
// waits for it and is served; the idle rule hangs the link up; a scripted failure reaches the
// client as the dialer's text with nothing sent to the origin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxies/www_test_support.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "admin/console_client.h"
#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/private_network.h"
#include "support/dialup_script.h"
#include "support/files.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

// Registry key the engine reads its settings from; the dialer's settings sit in its Dialer subkey.
const std::string kProduct = "SOFTWARE\\Pelmor Software\\Korvane";
const std::string kDialer = kProduct + "\\Dialer";
// The origin's whole reply; Content-Length 6 covers the body 'served' that the tests look for.
constexpr char kOriginResponse[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nserved";

// Binding to port 0 lets the system pick a free loopback port, read back with getsockname; the
// socket is closed so the engine can bind that port later.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  close(fd);
  return ntohs(at.sin_port);
}

class DialerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine runs its DHCP, ZNP and DNS services and, with dial-up on, the dial monitor,
    // which broadcasts every dial state: loopback is all they may reach.
    if (!network_.Entered()) GTEST_SKIP() << network_.WhyNot();
    // Both ports are chosen before the registry is written, since the engine reads them when it
    // starts.
    wwwPort_ = FreePort();
    consolePort_ = FreePort();
    // The remote control service is registered by key so the started engine creates it on
    // consolePort_.
    const std::string console = kProduct + "\\Services\\Remote Control Service";
    ASSERT_TRUE(RegSetTextValue(console, "ServiceType", "CRemoteControlService"));
    ASSERT_TRUE(RegSetTextValue(console, "Name", "Remote Control Service"));
    ASSERT_TRUE(RegSetDwordValue(console, "PortNumber", consolePort_));
    ASSERT_TRUE(RegSetDwordValue(kProduct + "\\Setup", "InstallProxies", 1));
    ASSERT_TRUE(RegSetDwordValue(kProduct + "\\Setup", "InstallWWW", 1));
    ASSERT_TRUE(RegSetDwordValue(kProduct + "\\Setup", "WWWProxyPort", wwwPort_));
    // Dial-up on, then the dialer: Provider as primary, logging on, and small timer and retry
    // intervals so time-outs and retries fit within the test's waits.
    InstallDialupForTests();
    RegSetDwordValue(kDialer, "EnablePrimary", 1);
    RegSetTextValue(kDialer, "Primary", "Provider");
    RegSetDwordValue(kDialer, "LogOptions", 3);
    RegSetDwordValue(kDialer, "TimerInterval", 1);
    RegSetDwordValue(kDialer, "TimeBetweenRetries", 100);
    // Provider auto-connects, hangs up after DisconnectAfter idle seconds, retries twice and is
    // granted to Everyone, so any request may dial it.
    const std::string profile = kDialer + "\\Profiles\\Provider";
    RegSetTextValue(profile, "Name", "Provider");
    RegSetTextValue(profile, "ProfileName", "Provider");
    RegSetDwordValue(profile, "AutoConnect", 1);
    RegSetDwordValue(profile, "DisconnectAfter", 2);
    RegSetDwordValue(profile, "Retries", 2);
    RegSetTextValue(profile + "\\AccessRights\\Recipient0", "UserName", "Everyone");
  }
  void TearDown() override {
    // On failure the dialer's log files are added to the report, since they record what the dialer
    // did.
    if (HasFailure()) ADD_FAILURE() << "dialer log:\n" << DialerLog();
    StopEngineProcess(engine_);
  }

  void StartEngine() {
    bool ready = false;
    // StartEngineProcess reports through ready whether the engine came up; a pid not above zero
    // means it never started.
    engine_ = StartEngineProcess(&ready);
    ASSERT_GT(engine_.pid, 0);
    EXPECT_TRUE(ready);
  }
  std::string DialerLog() {
    std::string text;
    std::error_code error;
    // Joins every file in Logs whose name starts with 'Dialer.'; a missing folder sets error and
    // gives an empty text instead of throwing.
    for (const auto& file : std::filesystem::directory_iterator(home_.File("Logs"), error)) {
      if (file.path().filename().string().rfind("Dialer.", 0) == 0)
        text += ReadWholeFile(file.path().string());
    }
    return text;
  }
  bool WaitForLog(const std::string& text, int ms) {
    // Each poll reads the whole log again until the text appears or ms pass.
    return WaitUntil([&] { return DialerLog().find(text) != std::string::npos; }, ms);
  }
  www_test::Reply Get(unsigned originPort) {
    // A proxy-style GET with an absolute URL for the loopback origin, sent through the engine's
    // WWW proxy.
    return www_test::Exchange(
        wwwPort_, "GET http://127.0.0.1:" + std::to_string(originPort) + "/page HTTP/1.0\r\n\r\n");
  }

  // The status texts of notification 63 for the profile, until one equals `last` (or 10 s).
  std::vector<std::string> StatusUntil(console_client::Console& console, const std::string& last) {
    std::vector<std::string> texts;
    const std::string name = "Provider";
    // Each wait is filtered to notification 63 for Provider; a wait that gets nothing ends the
    // loop early, so callers check the last text themselves.
    while (texts.empty() || texts.back() != last) {
      auto notice = console.WaitFor(63, &name, nullptr, 10000);
      if (!notice) break;
      texts.push_back(notice->message.text3);
    }
    return texts;
  }

  CPrivateNetwork network_;
  TestHome home_;
  uint16_t wwwPort_ = 0;
  uint16_t consolePort_ = 0;
  ChildProcess engine_;
};

TEST_F(DialerEndToEndTest, RequestWhileOffLineDialsThePrimaryIsServedAndTheIdleRuleHangsUp) {
  // The scripted steps and address shape the dial; the engine starts off line, so the first
  // request must wait for it.
  ScriptEntryForTests("Provider", {{"Steps", "0:50 1:50 2:100 5:100"}, {"Address", "10.77.0.2"}});
  StartEngine();
  www_test::LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());

  const auto start = std::chrono::steady_clock::now();
  const www_test::Reply reply = Get(origin.port());
  // At least 300 ms shows the request waited for the dial rather than going straight out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_NE(reply.bytes.find("200 OK"), std::string::npos) << www_test::Visible(reply.bytes);
  EXPECT_NE(reply.bytes.find("served"), std::string::npos);
  // Exactly one origin connection: the request was sent once, after the link came up.
  EXPECT_EQ(origin.connections(), 1);
  // The log may be written after the reply arrives, so it is waited for rather than read at once.
  ASSERT_TRUE(WaitForLog("Debug:\tProvider: Dial succeeded", 5000));
  const std::string log = DialerLog();
  EXPECT_NE(log.find("\tProvider: Dialing...\r\n"), std::string::npos);
  EXPECT_NE(log.find("Debug:\tProvider: On line to Provider\r\n"), std::string::npos);

  // A second request finds the link up and does not dial again.
  EXPECT_NE(Get(origin.port()).bytes.find("served"), std::string::npos);
  EXPECT_TRUE(WaitForLog("Profile Provider on line and grants access for", 5000));

  // Idle for DisconnectAfter seconds: hung up.
  EXPECT_TRUE(WaitForLog("Debug:\tProvider: Timing out connection", 10000));
  EXPECT_TRUE(WaitForLog("Debug:\tProvider: Disconnected from Provider", 5000));
  // Counts 'Provider: Dialing...' by searching again from one past each hit, re-reading the log at
  // every step.
  size_t dials = 0;
  for (size_t at = DialerLog().find("Provider: Dialing..."); at != std::string::npos;
       at = DialerLog().find("Provider: Dialing...", at + 1))
    ++dials;
  EXPECT_EQ(dials, 2u);  // one line of each mask for the one dial
}

TEST_F(DialerEndToEndTest, ScriptedDialFailureGivesTheDialerTextAndNoConnection) {
  // The scripted line error makes the dial fail, so the proxy answers with the dialer's text
  // instead of reaching the origin.
  ScriptEntryForTests("Provider", {{"LineError", 678}});
  StartEngine();
  www_test::LoopbackOrigin origin(kOriginResponse);
  ASSERT_TRUE(origin.ok());
  const www_test::Reply reply = Get(origin.port());
  EXPECT_EQ(reply.bytes.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.bytes.find("Korvane Dialer failed connection"), std::string::npos)
      << www_test::Visible(reply.bytes);
  // Nothing reached the origin: the failure stopped the request before it was sent.
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_TRUE(WaitForLog("Debug:\tProfile Provider failed connection", 5000));
  EXPECT_TRUE(WaitForLog("Debug:\tProvider: There was no answer.", 5000));
}

TEST_F(DialerEndToEndTest, ConsoleDialsAndHangsUpByCommand63AndHearsNotification63) {
  ScriptEntryForTests("Provider", {});
  RegSetDwordValue(kDialer + "\\Profiles\\Provider", "AutoDisconnect", 0);
  StartEngine();
  console_client::Console console;
  // Login: the first notice is 120, answered by request 120 with the user, an empty field and
  // 's3cret'; reply 3 and then notice 5 complete it.
  ASSERT_TRUE(console.Connect(consolePort_, "Administrator", ""));
  auto first = console.ReadNotice();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->message.code, 120);
  ASSERT_EQ(console.Request({120, "Administrator", "", "s3cret"}).last, 3);
  ASSERT_TRUE(console.WaitFor(5));
  ASSERT_EQ(console.Request({80}).last, 3);

  // Request 60 returns one settings object, which must mention Provider.
  auto settings = console.Request({60}, 1);
  EXPECT_EQ(settings.last, 3);
  ASSERT_EQ(settings.objects.size(), 1u);
  EXPECT_NE(settings.objects[0].find("Provider"), std::string::npos);

  // Request 63 with '1' dials Provider and with '0' hangs it up; reply 3 comes at once and the
  // states follow as notification 63.
  EXPECT_EQ(console.Request({63, "Provider", "1"}).last, 3);
  const std::vector<std::string> dialled = StatusUntil(console, "Connected");
  ASSERT_FALSE(dialled.empty());
  // The dial must pass through 'Dialing Provider' and 'On line to Provider' and end at
  // 'Connected'.
  EXPECT_NE(std::find(dialled.begin(), dialled.end(), "Dialing Provider"), dialled.end());
  EXPECT_EQ(dialled.back(), "Connected");
  EXPECT_NE(std::find(dialled.begin(), dialled.end(), "On line to Provider"), dialled.end());

  EXPECT_EQ(console.Request({63, "Provider", "0"}).last, 3);
  const std::vector<std::string> hungUp = StatusUntil(console, "Disconnected from Provider");
  ASSERT_FALSE(hungUp.empty());
  EXPECT_EQ(hungUp.back(), "Disconnected from Provider");
  // An unknown profile does nothing, and still gets reply 3.
  EXPECT_EQ(console.Request({63, "Nobody", "1"}).last, 3);
}

}  // namespace
