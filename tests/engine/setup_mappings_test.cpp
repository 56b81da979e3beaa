// The mappings that "Setup" asks for at the first start: an SMTP mapping in front of an internal
// mail server (clients to the internal server, its own connections out), an IRC mapping on its
// fixed port whatever the server's port, both saved at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/fake_request_session.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "proxies/mapping/tcp_mapping_service.h"
#include "proxies/proxies_classes.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

const std::string kServices = "SOFTWARE\\Pelmor Software\\Korvane\\Services\\";

CHostPort TargetFor(CTCPMappingService& service, const std::string& clientAddress) {
  FakeRequestSession session;
  session.clientAddress = clientAddress;
  CHostPort target("none", 0);
  EXPECT_TRUE(service.Mappings.FindMapping(session, target));
  return target;
}

TEST(SetupMappingsTest, AnSMTPServerWithAnInternalMailServerGetsItsMappingAndRule) {
  TestHome home;
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  RegisterProxiesClasses();
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegSetInt("Setup", "InstallProxies", 1);
  RegSetString("Setup", "SMTPServer", "smtp.example");
  RegSetString("Setup", "InternalSMTPServer", "10.0.0.25");
  RegSetInt("Setup", "InternalSMTPPort", 2525);
  RegSetString("Setup", "IRCServer", "irc.example");
  RegSetInt("Setup", "IRCPort", 7000);

  CKorvaneEngine engine;
  ASSERT_TRUE(engine.LoadConfiguration());
  auto* pSMTP = dynamic_cast<CTCPMappingService*>(engine.m_Services.FindByName("SMTP Mapping"));
  ASSERT_NE(pSMTP, nullptr);
  EXPECT_EQ(pSMTP->GetDescription(), "Enables sending Internet mail");
  EXPECT_EQ(pSMTP->PortNumber, 25u);
  EXPECT_EQ(pSMTP->ServiceTypeId, 1u);
  EXPECT_TRUE(pSMTP->Mappings.AllowDefault);
  ASSERT_EQ(pSMTP->Mappings.GetCount(), 1u);
  const auto* pRule = static_cast<CMapping*>(pSMTP->Mappings.GetHead());
  EXPECT_TRUE(pRule->SpecifyLocation);
  EXPECT_FALSE(pRule->SpecifyUser);
  EXPECT_FALSE(pRule->DialerDependent);
  EXPECT_EQ(pRule->IncludedLocations, (std::vector<std::string>{"10.0.0.25"}));
  // Everybody's mail goes to the internal server; the internal server's own goes out.
  EXPECT_EQ(TargetFor(*pSMTP, "10.0.0.7"), CHostPort("10.0.0.25", 2525));
  EXPECT_EQ(TargetFor(*pSMTP, "10.0.0.25"), CHostPort("smtp.example", 25));

  auto* pIRC = dynamic_cast<CTCPMappingService*>(engine.m_Services.FindByName("IRC Mapping"));
  ASSERT_NE(pIRC, nullptr);
  EXPECT_EQ(pIRC->PortNumber, 6667u);
  EXPECT_EQ(pIRC->Mappings.GetCount(), 0u);
  EXPECT_EQ(pIRC->Mappings.Default, CHostPort("irc.example", 7000));
  EXPECT_EQ(engine.m_Services.FindByName("News (NNTP) Mapping"), nullptr);

  // Saved at once, rule and all.
  EXPECT_EQ(RegTextValue(kServices + "SMTP Mapping", "ServiceType"), "CTCPMappingService");
  EXPECT_EQ(RegTextValue(kServices + "SMTP Mapping\\Mappings", "Host"), "10.0.0.25");
  EXPECT_EQ(RegTextValue(kServices + "SMTP Mapping\\Mappings\\Mapping0", "Host"), "smtp.example");
  EXPECT_TRUE(RegKeyPresent(kServices + "SMTP Mapping\\Mappings\\Mapping0\\IncludedLocations"));
}

}  // namespace
