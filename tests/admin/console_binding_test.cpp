// Where the console service listens while the Administrator has no password (127.0.0.1 only),
// and what becomes of that binding once the password is set: a loopback binding that the
// engine put in place is lifted, one that the owner configured stays, across a restart too.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "admin/console_test_support.h"
#include "support/registry_values.h"

namespace {

const std::string kKey = "Services\\Remote Control Service";
const std::string kFullKey = "SOFTWARE\\Pelmor Software\\Korvane\\" + kKey;

void SetAdministratorPassword(const std::string& password) {
  CLockGuard<CGroupMemberDatabase> guard(FakeEngine().m_UserDatabase);
  FakeEngine().m_UserDatabase.FindUser("Administrator")->Password = password;
}

class ConsoleBindingTest : public ConsoleSessionTest {
 protected:
  void SetUp() override {
    ConsoleSessionTest::SetUp();
    FakeEngine().m_Services.DestroyAll();  // each case brings its own console service
  }
};

TEST_F(ConsoleBindingTest, EnginesLoopbackBindingIsLiftedAndTheOwnersStays) {
  struct Case {
    const char* what;
    std::optional<DWORD> storedOption;  // nullopt: no service configured (the built-in one)
    const char* storedAddress;
    bool storedAsEngines;               // the store marks the binding as the engine's
    bool markedWhileImposed;            // "LoopbackRuleBinding" written while the rule holds
    DWORD optionAfterPassword;
  };
  const Case cases[] = {
      {"every interface, configured", 0u, "", false, true, kBindAllInterfaces},
      {"127.0.0.1, configured by the owner", 1u, "127.0.0.1", false, false, kBindSpecific},
      {"127.0.0.1, the engine's from an earlier run", 1u, "127.0.0.1", true, true,
       kBindAllInterfaces},
      {"another address, configured", 1u, "10.0.0.5", false, true, kBindAllInterfaces},
      {"the built-in service's own", std::nullopt, "", false, true, kBindAllInterfaces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTree(kKey.c_str());
    if (c.storedOption) {
      RegSetString(kKey.c_str(), "ServiceType", "CRemoteControlService");
      RegSetString(kKey.c_str(), "Name", "Remote Control Service");
      RegSetInt(kKey.c_str(), "BindingOption", *c.storedOption);
      RegSetString(kKey.c_str(), "SpecificBinding", c.storedAddress);
      if (c.storedAsEngines) RegSetInt(kKey.c_str(), "LoopbackRuleBinding", 1);
    }
    SetAdministratorPassword("");

    // The first run: on 127.0.0.1 alone while there is no password, saved so.
    {
      CRemoteControlService first;
      if (c.storedOption)
        first.LoadSettings(kKey);
      else
        first.TakeBuiltInDefaults();
      first.ValidateBindings();
      EXPECT_EQ(first.BindingOption, kBindSpecific);
      EXPECT_EQ(first.SpecificBinding, "127.0.0.1");
      first.SaveSettings(kKey);
    }
    EXPECT_EQ(RegDwordValue(kFullKey, "LoopbackRuleBinding") == 1, c.markedWhileImposed);

    // The next run, still without a password; then a console sets one.
    auto* pService = new CRemoteControlService;
    pService->LoadSettings(kKey);
    DestroyService(FakeEngine().m_Services.Add(pService));
    pService->ValidateBindings();
    EXPECT_EQ(pService->BindingOption, kBindSpecific);
    SetAdministratorPassword(kAdminPassword);
    CRemoteControlService::LiftLoopbackRuleOfEngine();
    EXPECT_EQ(pService->BindingOption, c.optionAfterPassword);
    if (c.optionAfterPassword == kBindSpecific) {
      EXPECT_EQ(pService->SpecificBinding, "127.0.0.1");
      pService->SaveSettings(kKey);  // an owner's binding is saved as it stands
    }
    EXPECT_EQ(RegDwordValue(kFullKey, "BindingOption"), c.optionAfterPassword);
    EXPECT_EQ(RegDwordValue(kFullKey, "LoopbackRuleBinding"), 0xDEADu);  // no longer there
    FakeEngine().m_Services.DestroyAll();
  }
}

// A password given while the engine was down: the engine's loopback binding is lifted when the
// service validates its bindings at the start, the owner's is kept.
TEST_F(ConsoleBindingTest, LoopbackBindingOfTheEngineIsLiftedAtTheStartOnceThereIsAPassword) {
  for (bool engines : {true, false}) {
    SCOPED_TRACE(engines ? "the engine's" : "the owner's");
    RegDeleteTree(kKey.c_str());
    RegSetInt(kKey.c_str(), "BindingOption", kBindSpecific);
    RegSetString(kKey.c_str(), "SpecificBinding", "127.0.0.1");
    if (engines) RegSetInt(kKey.c_str(), "LoopbackRuleBinding", 1);
    CRemoteControlService service;
    service.LoadSettings(kKey);
    service.ValidateBindings();
    EXPECT_EQ(service.BindingOption, engines ? kBindAllInterfaces : kBindSpecific);
  }
}

}  // namespace
