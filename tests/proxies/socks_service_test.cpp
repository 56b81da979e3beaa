// The SOCKS service's settings: created by its class name, the defaults of a new and of a
// loaded service, the registry names of its six settings and their order on the console.
#include <gtest/gtest.h>

#include <span>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/serializable.h"
#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "framework/service_test_support.h"
#include "proxies/proxies_classes.h"
#include "proxies/socks/socks_service.h"
#include "proxies/socks/socks_session.h"
#include "proxies/socks/socks_wire.h"
#include "support/test_home.h"

namespace {

// Each test first prepares the service environment and registers the proxy classes, so
// CRuntimeClass::FromName can find CSOCKSService and CSOCKSSession; home_ gives each test its own
// home.
class SOCKSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterProxiesClasses();
  }
  TestHome home_;
};

// Checks the defaults of a service made by class name, then loads one whose key holds only
// PortNumber.
TEST_F(SOCKSServiceTest, CreatedByNameWithTheDefaults) {
  const CRuntimeClass* pClass = CRuntimeClass::FromName("CSOCKSService");
  ASSERT_NE(nullptr, pClass);
  std::unique_ptr<CObject> pObject(pClass->CreateObject());
  auto* pService = dynamic_cast<CSOCKSService*>(pObject.get());
  ASSERT_NE(nullptr, pService);
  EXPECT_EQ("SOCKS Proxy server", pService->Name);
  EXPECT_EQ("SOCKS Proxy server", pService->Description);
  EXPECT_EQ(1080u, pService->PortNumber);
  EXPECT_EQ(SERVICE_TYPE_SOCKS, pService->ServiceTypeId);
  EXPECT_FALSE(pService->HandlesNonProxyRequests());
  EXPECT_NE(nullptr, CRuntimeClass::FromName("CSOCKSSession"));

  const std::string key = ServiceKeyPath("SOCKS Proxy server");
  ASSERT_TRUE(RegSetInt(key.c_str(), "PortNumber", 1081));
  CSOCKSService loaded;
  // These non-default values are set first, so the checks below show LoadSettings puts every
  // missing setting back to its default instead of keeping what the object held.
  loaded.UseRFC1929 = loaded.DoReverseLookups = loaded.UseSpecifiedPolicy = TRUE;
  loaded.ReferHTTPRequests = loaded.CacheReferredHTTPRequests = FALSE;
  loaded.HTTPPolicy = "x";
  loaded.LoadSettings(key);
  EXPECT_EQ(1081u, loaded.PortNumber);
  EXPECT_FALSE(loaded.UseRFC1929);
  EXPECT_TRUE(loaded.ReferHTTPRequests);
  EXPECT_FALSE(loaded.DoReverseLookups);
  EXPECT_TRUE(loaded.CacheReferredHTTPRequests);
  EXPECT_FALSE(loaded.UseSpecifiedPolicy);
  EXPECT_EQ("", loaded.HTTPPolicy);
}

// Checks the registry value names, then the order in which Serialize writes the six settings after
// the CTCPService part.
TEST_F(SOCKSServiceTest, SettingsKeepTheirNamesAndTheirConsoleOrder) {
  CSOCKSService saved;
  saved.UseRFC1929 = TRUE;
  saved.ReferHTTPRequests = FALSE;
  saved.DoReverseLookups = TRUE;
  saved.CacheReferredHTTPRequests = FALSE;
  saved.UseSpecifiedPolicy = TRUE;
  saved.HTTPPolicy = "WWW Proxy server";
  const std::string key = ServiceKeyPath(saved.Name);
  saved.SaveSettings(key);
  const char* k = key.c_str();
  EXPECT_EQ("CSOCKSService", RegGetString(k, "ServiceType", ""));
  // The fallback 7 tells a missing value apart from a stored 0 or 1.
  EXPECT_EQ(1u, RegGetInt(k, "UseRFC1929", 7));
  EXPECT_EQ(0u, RegGetInt(k, "ReferHTTPRequests", 7));
  EXPECT_EQ(1u, RegGetInt(k, "DoReverseLookups", 7));
  EXPECT_EQ(0u, RegGetInt(k, "CacheReferredHTTPRequests", 7));
  EXPECT_EQ(1u, RegGetInt(k, "UseSpecifiedPolicy", 7));
  EXPECT_EQ("WWW Proxy server", RegGetString(k, "HTTPPolicy", ""));
  CSOCKSService loaded;
  loaded.LoadSettings(key);
  EXPECT_EQ(saved.UseRFC1929, loaded.UseRFC1929);
  EXPECT_EQ(saved.ReferHTTPRequests, loaded.ReferHTTPRequests);
  EXPECT_EQ(saved.HTTPPolicy, loaded.HTTPPolicy);

  // Serializing the whole service and only its CTCPService part gives the length of the base, so
  // what follows it is the SOCKS part alone.
  std::vector<BYTE> bytes, base;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    saved.Serialize(ar);
  }
  {
    CArchive ar = CArchive::ForStoring(base);
    saved.CTCPService::Serialize(ar);
  }
  ASSERT_LT(base.size(), bytes.size());
  CArchive tail = CArchive::ForLoading(std::span<const BYTE>(bytes).subspan(base.size()));
  DWORD rfc = 9, reverse = 9, refer = 9, cache = 9, specified = 9;
  std::string policy;
  // The tail's order differs from the fields' order: reverse lookups come second, so {1, 1, 0, 0,
  // 1} reads UseRFC1929, DoReverseLookups, ReferHTTPRequests, CacheReferredHTTPRequests,
  // UseSpecifiedPolicy.
  tail >> rfc >> reverse >> refer >> cache >> specified >> policy;
  // No bytes left means the tail holds exactly these five DWORDs and the policy name.
  EXPECT_EQ(0u, tail.GetBytesLeft());
  EXPECT_EQ((std::vector<DWORD>{1, 1, 0, 0, 1}),
            (std::vector<DWORD>{rfc, reverse, refer, cache, specified}));
  EXPECT_EQ("WWW Proxy server", policy);
  // Reading the whole archive back must use up every byte and restore the settings.
  CSOCKSService received;
  CArchive in = CArchive::ForLoading(bytes);
  received.Serialize(in);
  EXPECT_EQ(0u, in.GetBytesLeft());
  EXPECT_EQ(saved.DoReverseLookups, received.DoReverseLookups);
  EXPECT_EQ(saved.HTTPPolicy, received.HTTPPolicy);
}

// Request variables come from the session's fields: command BIND reads as 2, the domain-name
// address type as 3, and VarServerName returns m_ServerHost.
TEST_F(SOCKSServiceTest, TheSessionAnswersItsRequestVariables) {
  CSOCKSSession session;
  session.m_SocksVersion = 4;
  session.m_Command = SOCKS_CMD_BIND;
  session.m_AddressType = SOCKS_ATYP_DOMAINNAME;
  session.m_ServerHost = "origin.test";
  session.m_ServerPort = 21;
  CKVDataObject value;
  session.GetVariable(VarSOCKSProtocolVersion, value);
  EXPECT_EQ(4u, value.dwData);
  session.GetVariable(VarSOCKSCommand, value);
  EXPECT_EQ(2u, value.dwData);
  session.GetVariable(VarSOCKSAddressType, value);
  EXPECT_EQ(3u, value.dwData);
  session.GetVariable(VarServerName, value);
  EXPECT_EQ("origin.test", value.strData);
  EXPECT_EQ(kSessionTypeSOCKS, session.m_SessionType);
  // A version-5 session may still log in while the service allows it.
  session.Configure(TRUE, FALSE, TRUE, TRUE, FALSE, "");
  // Login level 1 is given only to a version-5 session, so version 4 reads 0 here.
  EXPECT_EQ(0u, session.GetLoginLevel());
  session.m_SocksVersion = 5;
  EXPECT_EQ(1u, session.GetLoginLevel());
  EXPECT_FALSE(session.m_HTTPCheckDone);
  // This call differs from the first in its first and third arguments; with them FALSE even a
  // version-5 session gets level 0, and m_HTTPCheckDone becomes true.
  session.Configure(FALSE, FALSE, FALSE, TRUE, FALSE, "");
  EXPECT_EQ(0u, session.GetLoginLevel());
  EXPECT_TRUE(session.m_HTTPCheckDone);
}

}  // namespace
