#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "access/access_classes.h"
#include "access/fake_request_session.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/recipient.h"
#include "access/request_criterion.h"
#include "access/right.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "support/test_home.h"

namespace {

// The stream form of a right whose one recipient covers "Staff" and bans requests for POST and
// users outside "Staff": evaluating it takes the recipient list's lock, the account database's,
// the ban filter's and the group's.
std::vector<BYTE> StaffRightBytes(const char* description) {
  CRight right;
  right.Description = description;
  auto* pRecipient = new CRecipient("Staff");
  pRecipient->SpecifyBan = TRUE;
  auto* pMember = new CRequestCriterion;
  pMember->DataIndex = VarUserIsMemberOf;
  pMember->VariableName = "Staff";
  pMember->Value = OfKind(KindGroupName);
  pMember->Not = TRUE;
  pRecipient->BanFilter.AddCriterion(pMember);
  auto* pPost = new CRequestCriterion;
  pPost->DataIndex = VarHTTPMethod;
  pPost->Value = Text("POST");
  pRecipient->BanFilter.AddCriterion(pPost);
  right.AddRecipient(pRecipient);
  std::vector<BYTE> bytes;
  CArchive ar = CArchive::ForStoring(bytes);
  right.Serialize(ar);
  return bytes;
}

// Sessions evaluate a service right that includes the global Access right while a console
// replaces the global right from streams and another edits the group: no evaluation may see a
// recipient being replaced, and no lock order may deadlock.
TEST(RightConcurrencyTest, EvaluationWhileTheGlobalRightAndTheGroupChange) {
  TestHome home;
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  CGroupMemberDatabase& accounts = Engine().Accounts();
  accounts.DeleteAll();
  ASSERT_TRUE(accounts.Add(new CUser("alice", "", "", "")));
  ASSERT_TRUE(accounts.Add(new CGroup("Staff", "")));
  CUser* pAlice = accounts.FindUser("alice");
  CGroup* pStaff = static_cast<CGroup*>(accounts.FindUserOrGroup("Staff", TRUE));

  CRight& global = Engine().GlobalRight(RightAccess);
  const std::vector<BYTE> streams[] = {StaffRightBytes("one"), StaffRightBytes("two")};
  CRight service;  // IncludeDefaultRights 1, no recipients of its own

  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (const char* method : {"GET", "POST"}) {
    threads.emplace_back([&service, method] {
      for (int i = 0; i < kRounds; ++i) {
        FakeRequestSession session;
        session.SetText(VarHTTPMethod, method);
        const int level = service.GetRequiredLevel(session, FALSE);
        EXPECT_TRUE(level == 0 || level == 3) << level;
        service.IsAllowed(session, FALSE);
      }
    });
  }
  threads.emplace_back([&global, &streams] {
    for (int i = 0; i < kRounds; ++i) {
      CArchive ar = CArchive::ForLoading(streams[i % 2]);
      global.Serialize(ar);
    }
  });
  threads.emplace_back([pStaff, pAlice] {
    for (int i = 0; i < kRounds; ++i) {
      pStaff->AddMember(pAlice);
      pStaff->RemoveMember("alice");
    }
  });
  for (std::thread& thread : threads) thread.join();

  global.LoadFromRegistry("No\\Such\\Right");
  accounts.DeleteAll();
}

}  // namespace
