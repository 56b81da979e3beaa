// The settings that a test writes into a fresh home before it starts the real engine for a
// console: the console service on a port of the test's choice, and the WWW proxy installed on
// another; and the fixture of such tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/secure_peer.h"
#include "support/engine_process.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

inline const std::string kConsoleTestProduct = "SOFTWARE\\Pelmor Software\\Korvane";
inline const std::string kConsoleTestService = "Remote Control Service";

inline void WriteConsoleEngineSettings(uint16_t consolePort, uint16_t wwwPort) {
  const std::string service = kConsoleTestProduct + "\\Services\\" + kConsoleTestService;
  ASSERT_TRUE(RegSetTextValue(service, "ServiceType", "CRemoteControlService"));
  ASSERT_TRUE(RegSetTextValue(service, "Name", kConsoleTestService));
  ASSERT_TRUE(RegSetDwordValue(service, "PortNumber", consolePort));
  ASSERT_TRUE(RegSetDwordValue(kConsoleTestProduct + "\\Setup", "InstallProxies", 1));
  ASSERT_TRUE(RegSetDwordValue(kConsoleTestProduct + "\\Setup", "InstallWWW", 1));
  ASSERT_TRUE(RegSetDwordValue(kConsoleTestProduct + "\\Setup", "WWWProxyPort", wwwPort));
}

// A loopback port that nothing listens on just now.
inline uint16_t FreeConsoleTestPort() {
  secure_peer::Listener listener;
  return listener.port();
}

// A test in a network namespace of its own (the engine runs its DHCP, ZNP and DNS services:
// loopback is all they may reach) with a fresh home set up as above; StartEngine starts the real
// engine there, and it is stopped at the end.
class ConsoleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.Entered()) GTEST_SKIP() << network_.WhyNot();
    consolePort_ = FreeConsoleTestPort();
    wwwPort_ = FreeConsoleTestPort();
    WriteConsoleEngineSettings(consolePort_, wwwPort_);
  }
  void TearDown() override { StopEngineProcess(engine_); }

  // The engine started, and ready.
  void StartEngine() {
    bool ready = false;
    engine_ = StartEngineProcess(&ready);
    ASSERT_GT(engine_.pid, 0);
    ASSERT_TRUE(ready);
  }

  CPrivateNetwork network_;
  TestHome home_;
  uint16_t consolePort_ = 0;
  uint16_t wwwPort_ = 0;
  ChildProcess engine_;
};
