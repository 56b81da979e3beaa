// What the console session tests share: the fake engine with the built-in accounts (plus a
// plain and a disabled user), the default global rights, and a console service listening on
// loopback at a port of the system's choice.
#pragma once

#include <gtest/gtest.h>

#include "access/access_classes.h"
#include "access/user.h"
#include "admin/admin_classes.h"
#include "admin/console_client.h"
#include "admin/remote_control_service.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "support/child_process.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

constexpr char kAdminPassword[] = "admin-pw";

class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    RegisterAdminClasses();
    FakeEngine().m_LogManager.Start();
    CGroupMemberDatabase& accounts = FakeEngine().m_UserDatabase;
    accounts.CreateBuiltIns();
    {
      CLockGuard<CGroupMemberDatabase> guard(accounts);
      accounts.FindUser("Administrator")->Password = kAdminPassword;
      accounts.FindUser("Administrator")->UserMustChangePassword = FALSE;
      accounts.Add(new CUser("plain", "", "plain-pw", ""));
      auto* pDisabled = new CUser("disabled", "", "disabled-pw", "");
      pDisabled->AccountEnabled = FALSE;
      accounts.Add(pDisabled);
    }
    CreateDefaultRights(FakeEngine().m_Rights);

    service_ = new CRemoteControlService;
    service_->PortNumber = 0;
    service_->BindingOption = kBindSpecific;
    service_->SpecificBinding = "127.0.0.1";
    service_->TimeOutSessions = FALSE;
    DestroyService(FakeEngine().m_Services.Add(service_));
    service_->Launch();
    port_ = static_cast<uint16_t>(service_->PortNumber);
  }
  void TearDown() override {
    FakeEngine().m_Services.DestroyAll();
    // The test's consoles have closed: their sessions end by themselves, each thread leaving
    // its machine record and then the consoles' list; only what is left is ended here. The
    // threads are given a moment past that, so that none outlives the test.
    WaitUntil(
        [] {
          CLockGuard<CMachineMap> machines(FakeEngine().m_Machines);
          CLockGuard<CLockableList> consoles(FakeEngine().m_Consoles.m_AdminSessions);
          return FakeEngine().m_Machines.IsEmpty() &&
                 FakeEngine().m_Consoles.m_AdminSessions.IsEmpty();
        },
        5000);
    Sleep(200);
    FakeEngine().m_Machines.DeleteAllMachines();
    FakeEngine().m_Consoles.UnregisterAll();
    FakeEngine().m_UserDatabase.DeleteAll();
    for (CRight& right : FakeEngine().m_Rights) {
      right.Description.clear();
    }
  }

  // A logged-in console (reply 5 read).
  bool LogIn(console_client::Console& console, const std::string& user, const std::string& password,
             int receiveBuffer = 0) {
    if (!console.Connect(port_, user, password, nullptr, receiveBuffer)) return false;
    // A login's exchange under the sanitizers on a loaded 2-core machine can take seconds.
    auto first = console.ReadNotice(15000);
    return first && first->message.code == 5;
  }

  TestHome home_;
  CRemoteControlService* service_ = nullptr;
  uint16_t port_ = 0;
};

