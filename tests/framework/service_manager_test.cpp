// The service manager: lookups, re-creating services by the class name in "ServiceType", what
// a load passes over, what a save removes, and the ZNP service-code table.
#include "framework/service_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "access/access_classes.h"
#include "engine/registry_helpers.h"
#include "engine/sys_info.h"
#include "framework/framework_classes.h"
#include "framework/tcp_service.h"
#include "framework/udp_service.h"
#include "support/test_home.h"

// Services of a few types, as the real classes set them; DNS is a system service.
#define TEST_SERVICE(name, base, type, port, system)          \
  class name : public base {                                  \
    DECLARE_SERIAL(name)                                      \
   public:                                                    \
    name() {                                                  \
      ServiceTypeId = type;                                   \
      PortNumber = port;                                      \
      Name = Description = #name;                             \
    }                                                         \
    BOOL IsSystemService() override { return system; }        \
  };                                                          \
  IMPLEMENT_SERIAL(name, base, 1)

TEST_SERVICE(CTestWWWService, CTCPService, kServiceTypeWWW, 80, FALSE)
TEST_SERVICE(CTestSOCKSService, CTCPService, kServiceTypeSOCKS, 1080, FALSE)
TEST_SERVICE(CTestMappingService, CTCPService, kServiceTypeMapping, 25, FALSE)
TEST_SERVICE(CTestDNSService, CUDPService, kServiceTypeDNS, 53, TRUE)

namespace {

// Reachability decided by a table: a local address reaches every client when listed.
class FakeProbe : public CInterfaceProbe {
 public:
  std::set<std::string> reaching;
  DWORD ResolveHost(const std::string&) override { return 0xFFFFFFFF; }
  BOOL CanReachFromInterface(const std::string& local, DWORD, DWORD seconds,
                             WORD port) override {
    EXPECT_EQ(seconds, 1u);
    EXPECT_EQ(port, 20000);
    return reaching.count(local) != 0;
  }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    SetRegistryRoot("Pelmor Software", "Korvane");
  }

  template <class T>
  T* AddService(const std::string& name) {
    T* pService = new T;
    pService->Name = name;
    EXPECT_EQ(manager_.Add(pService), nullptr);
    return pService;
  }

  TestHome home_;
  CServiceManager manager_;
};

TEST_F(ServiceManagerTest, FindsByNameTypeAndListeningAddress) {
  auto* pSocks = AddService<CTestSOCKSService>("B Socks");
  auto* pWeb = AddService<CTestWWWService>("A Web");
  auto* pWeb2 = AddService<CTestWWWService>("C Web");
  pWeb->BindingOption = kBindSpecific;
  pWeb->SpecificBinding = "10.1.2.3";
  pWeb->PortNumber = 8080;
  pWeb->RunState = kServiceStarted;  // as its listener would set it

  EXPECT_EQ(manager_.FindByName("A Web"), pWeb);
  EXPECT_EQ(manager_.FindByName("a web"), nullptr);  // exact names only
  EXPECT_EQ(manager_.FindByType(kServiceTypeWWW), pWeb);  // the first in map order
  EXPECT_EQ(manager_.FindByType(kServiceTypeSOCKS), pSocks);
  EXPECT_EQ(manager_.FindByType(kServiceTypeDNS), nullptr);
  EXPECT_EQ(manager_.FindTCPServiceListeningOn("10.1.2.3", 8080), pWeb);
  EXPECT_EQ(manager_.FindTCPServiceListeningOn("10.1.2.3", 8081), nullptr);

  // Adding under a taken name hands back the service it replaces.
  auto* pOther = new CTestWWWService;
  pOther->Name = "C Web";
  EXPECT_EQ(manager_.Add(pOther), pWeb2);
  DestroyService(pWeb2);
  manager_.Remove("C Web");
  EXPECT_EQ(manager_.FindByName("C Web"), nullptr);
  DestroyService(pOther);
}

TEST_F(ServiceManagerTest, LoadRecreatesByClassNameAndSavePrunesTheRest) {
  struct Key {
    const char* subkey;
    const char* serviceType;  // nullptr: no value
    const char* name;
  };
  const Key keys[] = {
      {"Web", "CTestWWWService", "Web"},
      {"Unknown", "CNoSuchService", "Unknown"},
      {"NoType", nullptr, "NoType"},
      {"NotAService", "CLockableMap", "NotAService"},
      {"DNS1", "CTestDNSService", "DNS1"},
      {"DNS2", "CTestDNSService", "DNS2"},  // a second system service of one type
      {"WrongCase", "ctestwwwservice", "WrongCase"},
  };
  for (const Key& key : keys) {
    const std::string path = std::string("Services\\") + key.subkey;
    if (key.serviceType != nullptr) RegSetString(path.c_str(), "ServiceType", key.serviceType);
    RegSetString(path.c_str(), "Name", key.name);
  }
  RegSetInt("Services\\Web", "PortNumber", 3128);

  manager_.LoadFromRegistry("Services");
  ASSERT_EQ(manager_.GetCount(), 2u);
  CService* pWeb = manager_.FindByName("Web");
  ASSERT_NE(pWeb, nullptr);
  EXPECT_TRUE(pWeb->IsKindOf(RUNTIME_CLASS(CTestWWWService)));
  EXPECT_EQ(pWeb->PortNumber, 3128u);
  ASSERT_NE(manager_.FindByName("DNS1"), nullptr);
  EXPECT_EQ(manager_.GetLoadErrors().size(), 5u);

  // A console deletes the proxy; the save removes its key and every key that loaded nothing.
  CService* pRemoved = manager_.FindByName("Web");
  manager_.Remove("Web");
  DestroyService(pRemoved);
  ASSERT_TRUE(manager_.SaveToRegistry("Services"));
  const std::vector<std::string> left = RegGetSubKeyNames("Services");
  EXPECT_EQ(left, std::vector<std::string>{"DNS1"});
  EXPECT_EQ(RegGetString("Services\\DNS1", "ServiceType", ""), "CTestDNSService");
}

TEST_F(ServiceManagerTest, ZNPCodesFindTheirServices) {
  FakeProbe probe;
  probe.reaching = {"192.168.0.1"};
  auto* pWeb = AddService<CTestWWWService>("Web");
  auto* pSocks = AddService<CTestSOCKSService>("Socks");
  pSocks->Enabled = FALSE;
  auto* pPop3Mapping = AddService<CTestMappingService>("A POP3 mapping");
  pPop3Mapping->PortNumber = 110;
  auto* pSmtp = AddService<CTestMappingService>("B SMTP mapping");
  pSmtp->BindingOption = kBindSpecific;
  pSmtp->SpecificBinding = "192.168.0.1";
  auto* pNews = AddService<CTestMappingService>("C News mapping");
  pNews->PortNumber = 119;
  pNews->BindingOption = kBindSpecific;
  pNews->SpecificBinding = "10.0.0.1";  // cannot reach the client
  auto* pBound = AddService<CTestWWWService>("D Bound web");
  pBound->BindingOption = kBindPerInterface;
  pBound->AddBinding(new CBinding(INTERFACE_TYPE_ADDRESS, "10.9.9.9"));

  const DWORD v100 = 0x100, v101 = 0x101, v400 = 0x400, v500 = 0x500, v1 = 1;
  struct Case {
    DWORD code;
    const DWORD* version;
    CService* expected;
  } cases[] = {
      {0x102, &v100, pWeb},         {0x101, &v100, pWeb},     {0x102, &v101, nullptr},
      {0x102, nullptr, nullptr},    {2, &v400, nullptr},      {2, &v500, nullptr},
      {0x204, nullptr, pSmtp},      {0x205, &v1, nullptr},    {3, &v100, nullptr},
      {0x201, nullptr, nullptr},    {4, &v100, nullptr},      {0x104, &v100, nullptr},
      {0x105, &v1, nullptr},        {0x202, nullptr, nullptr}, {1, &v100, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_.FindServiceForZNP(0xC0A80005, c.code, c.version, &probe), c.expected)
        << "code " << std::hex << c.code;
  }

  // The SOCKS service is found once it is enabled; the per-interface WWW service once one of
  // its bindings reaches the client and the first one is gone.
  pSocks->Enabled = TRUE;
  EXPECT_EQ(manager_.FindServiceForZNP(0xC0A80005, 2, &v500, &probe), pSocks);
  manager_.Remove("Web");
  DestroyService(pWeb);
  EXPECT_EQ(manager_.FindServiceForZNP(0xC0A80005, 0x103, &v100, &probe), nullptr);
  probe.reaching.insert("10.9.9.9");
  EXPECT_EQ(manager_.FindServiceForZNP(0xC0A80005, 0x103, &v100, &probe), pBound);
}

}  // namespace
