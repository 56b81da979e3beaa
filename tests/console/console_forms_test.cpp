// The forms the two consoles share: a new service of a class with the set-up's defaults, the
// classes a person may add, and a service's summary.
#include <gtest/gtest.h>

#include "console/console_forms.h"
#include "framework/service.h"
#include "proxies/www/www_service.h"

namespace {

TEST(ConsoleFormsTest, ANewServiceTakesTheDefaultsOfTheEnginesSetUp) {
  std::string why;
  ConsoleServicePtr service = NewConsoleService("CWWWService", why);
  ASSERT_NE(service, nullptr) << why;
  auto* www = dynamic_cast<CWWWService*>(service.get());
  ASSERT_NE(www, nullptr);
  // What the engine's own set-up gives the WWW proxy it installs.
  EXPECT_EQ(www->DefaultFilename, "index.html");
  EXPECT_EQ(www->CGILabel, "cgi-bin");

  for (const char* name : {"CNoSuchService", "CService", "CUser"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NewConsoleService(name, why), nullptr);
    EXPECT_EQ(why, std::string("no service class ") + name);
  }
}

TEST(ConsoleFormsTest, AddableClassesAreTheProxiesAndMappingsAndSummariesNameTheirState) {
  const std::vector<std::string> classes = ConsoleServiceClasses();
  for (const char* name : {"CWWWService", "CSOCKSService", "CTCPMappingService"})
    EXPECT_NE(std::find(classes.begin(), classes.end(), name), classes.end()) << name;
  for (const char* name : {"CRemoteControlService", "CDNSService", "CDHCPService"})
    EXPECT_EQ(std::find(classes.begin(), classes.end(), name), classes.end()) << name;

  std::string why;
  ConsoleServicePtr service = NewConsoleService("CSOCKSService", why);
  ASSERT_NE(service, nullptr);
  service->Name = "SOCKS";
  service->RequestedRunState = kServiceStartFailed;
  const nlohmann::ordered_json summary = ServiceSummaryJson(*service);
  EXPECT_EQ(summary["ServiceType"], "CSOCKSService");
  EXPECT_EQ(summary["RunState"], "partly started");
  EXPECT_EQ(summary["Bindings"], "all");
  EXPECT_EQ(ConsoleNotificationName(74), "session started");
  EXPECT_EQ(ConsoleNotificationName(7), "notification 7");
}

}  // namespace
