// The store's transaction: writes between the begin and the outermost commit land together or
// not at all, levels nest, other threads wait for the end, and a process killed in the middle
// leaves the store as it was at the begin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "support/test_home.h"

namespace {

const char kKey[] = "SOFTWARE\\Transaction";

bool SetNumber(const char* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// The value, or 0xFFFFFFFF when it is missing.
DWORD GetNumber(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    value = 0xFFFFFFFF;
  RegCloseKey(key);
  return value;
}

class RegistryTransactionTest : public ::testing::Test {
 protected:
  TestHome home_;
};

TEST_F(RegistryTransactionTest, CommitLandsEveryWriteAndRollbackNone) {
  ASSERT_TRUE(SetNumber("Before", 1));

  ASSERT_TRUE(RegBeginTransaction());
  EXPECT_TRUE(SetNumber("A", 10));
  EXPECT_TRUE(SetNumber("Before", 2));
  EXPECT_EQ(GetNumber("A"), 10u);  // the transaction reads its own writes
  EXPECT_TRUE(RegCommitTransaction());
  EXPECT_EQ(GetNumber("A"), 10u);
  EXPECT_EQ(GetNumber("Before"), 2u);

  ASSERT_TRUE(RegBeginTransaction());
  EXPECT_TRUE(SetNumber("B", 20));
  EXPECT_TRUE(SetNumber("Before", 3));
  RegRollbackTransaction();
  EXPECT_EQ(GetNumber("B"), 0xFFFFFFFFu);
  EXPECT_EQ(GetNumber("Before"), 2u);

  // Nothing is open now: a commit says so, and writes are their own transactions again.
  EXPECT_FALSE(RegCommitTransaction());
  EXPECT_TRUE(SetNumber("C", 30));
  EXPECT_EQ(GetNumber("C"), 30u);
}

TEST_F(RegistryTransactionTest, LevelsNestAndAnInnerRollbackDoomsTheWhole) {
  {
    RegTransaction outer;
    ASSERT_TRUE(outer.IsOpen());
    SetNumber("Outer", 1);
    {
      RegTransaction inner;
      SetNumber("Inner", 2);
      EXPECT_TRUE(inner.Commit());  // an inner level commits nothing yet
    }
    EXPECT_TRUE(outer.Commit());
  }
  EXPECT_EQ(GetNumber("Outer"), 1u);
  EXPECT_EQ(GetNumber("Inner"), 2u);

  {
    RegTransaction outer;
    SetNumber("Outer", 5);
    {
      RegTransaction inner;  // ends without a commit: rolled back
      SetNumber("Inner", 6);
    }
    EXPECT_FALSE(outer.Commit());
  }
  EXPECT_EQ(GetNumber("Outer"), 1u);
  EXPECT_EQ(GetNumber("Inner"), 2u);
}

TEST_F(RegistryTransactionTest, AnotherThreadWaitsForTheEnd) {
  ASSERT_TRUE(RegBeginTransaction());
  SetNumber("Mine", 1);
  std::atomic<bool> written{false};
  std::thread other([&] {
    SetNumber("Theirs", 2);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(written.load());  // still waiting for the transaction
  RegRollbackTransaction();
  other.join();
  EXPECT_TRUE(written.load());
  // The other thread's write is its own, not part of the undone transaction.
  EXPECT_EQ(GetNumber("Theirs"), 2u);
  EXPECT_EQ(GetNumber("Mine"), 0xFFFFFFFFu);
}

// A child process opens the store, writes many values inside one transaction, tells the parent
// it is midway and waits; the parent kills it with SIGKILL. The store must hold exactly what it
// held before the transaction.
TEST_F(RegistryTransactionTest, KilledMidwayLeavesThePreviousStateWhole) {
  ASSERT_TRUE(SetNumber("Count", 7));
  const std::string store = home_.File("registry.db");
  RegistryCloseStore();  // a forked child cannot use the parent's connection

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (!RegistryOpenStore(store) || !RegBeginTransaction()) _exit(2);
    SetNumber("Count", 8);
    for (DWORD i = 0; i < 2000; ++i) SetNumber(("V" + std::to_string(i)).c_str(), i);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  ASSERT_TRUE(RegistryOpenStore(store));
  EXPECT_EQ(GetNumber("Count"), 7u);
  EXPECT_EQ(GetNumber("V0"), 0xFFFFFFFFu);
  EXPECT_EQ(GetNumber("V1999"), 0xFFFFFFFFu);
  // And the store takes writes again (no lock was left behind).
  EXPECT_TRUE(SetNumber("After", 1));
  EXPECT_EQ(GetNumber("After"), 1u);
}

}  // namespace
