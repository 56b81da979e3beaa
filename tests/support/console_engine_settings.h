// The settings that a test writes into a fresh home before it starts the real engine for a
// console: the console service on a port of the test's choice, and the WWW proxy installed on
// another.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/registry_values.h"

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
