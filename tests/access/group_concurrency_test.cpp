/*
 * Runs walks over a three-group cycle, member changes and whole-database stream writes on separate
 * threads at once, and checks that every thread ends and that membership still answers correctly
 * afterward. The accounts come from registry keys loaded into the engine's own database, which is
 * emptied first and again at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "access/access_classes.h"
#include "access/group.h"
#include "access/group_member_database.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "support/test_home.h"

namespace {

// Walks that start at different groups of a cycle, member changes and whole-database stream
// writes (database lock, then each group's) all at once: none of them may wait for another for
// ever, whatever order the groups are met in.
TEST(GroupConcurrencyTest, WalksOverACycleNeverDeadlockWithEachOtherOrWithStreamWrites) {
  TestHome home;
  SetRegistryRoot("Pelmor Software", "Korvane");
  RegisterAccessClasses();
  CGroupMemberDatabase& accounts = Engine().Accounts();
  accounts.DeleteAll();
  RegSetString("UserDatabase\\x", "Type", "User");
  RegSetString("UserDatabase\\x", "Name", "x");
  const char* kCycle[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    const std::string key = std::string("UserDatabase\\") + kCycle[i];
    RegSetString(key.c_str(), "Type", "Group");
    RegSetString(key.c_str(), "Name", kCycle[i]);
    // Each group lists the next as a group member (value 1), so A holds B, B holds C and C holds
    // A, while the user x belongs to none of them yet.
    RegSetInt((key + "\\Members").c_str(), kCycle[(i + 1) % 3], 1);
  }
  accounts.LoadFromRegistry("UserDatabase");
  ASSERT_EQ(accounts.GetCount(), 4u);
  CUser* pUser = accounts.FindUser("x");

  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (const char* start : kCycle) {
    CGroup* pGroup = static_cast<CGroup*>(accounts.FindUserOrGroup(start, TRUE));
    threads.emplace_back([pGroup] {
      for (int i = 0; i < kRounds; ++i) {
        // The answer is not checked, because the last-but-one thread puts x into B and takes it
        // out again at any moment.
        pGroup->Includes("x");
        EXPECT_FALSE(pGroup->Includes("nobody"));
      }
    });
  }
  CGroup* pB = static_cast<CGroup*>(accounts.FindUserOrGroup("B", TRUE));
  threads.emplace_back([pB, pUser] {
    for (int i = 0; i < kRounds; ++i) {
      pB->AddMember(pUser);
      pB->RemoveMember("x");
    }
  });
  threads.emplace_back([&accounts] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<BYTE> bytes;
      CArchive ar = CArchive::ForStoring(bytes);
      // Each round stores into a fresh buffer; only that the write finishes matters here.
      accounts.Serialize(ar);
    }
  });
  for (std::thread& thread : threads) thread.join();

  // With every thread joined, x is put back into B; since the groups form a cycle, each of the
  // three must then reach it.
  pB->AddMember(pUser);
  for (const char* start : kCycle) {
    EXPECT_TRUE(accounts.FindUserOrGroup(start, TRUE)->Includes("x")) << start;
  }
  accounts.DeleteAll();
}

}  // namespace
