// A console that stops reading, with the other threads of the engine going on around it (run
// under ThreadSanitizer with the other concurrency tests).
#include <gtest/gtest.h>

#include "admin/console_test_support.h"
#include "support/child_process.h"

namespace {

using console_client::Console;
using console_client::Message;

class ConsoleConcurrencyTest : public ConsoleSessionTest {
 protected:
  // The fake engine, also in the binary that holds the engine object.
  CFakeEngineScope fakeEngine_;
};

TEST_F(ConsoleConcurrencyTest, AConsoleThatNeverReadsHoldsUpNothingElse) {
  Console stuck;
  ASSERT_TRUE(LogIn(stuck, "Administrator", kAdminPassword, 4096));
  ASSERT_EQ(stuck.Request(Message(80)).last, 3);
  // From here on the stuck console reads nothing.

  Console other;
  ASSERT_TRUE(LogIn(other, "Administrator", kAdminPassword));
  ASSERT_EQ(other.Request(Message(80)).last, 3);
  // Big messages to the stuck console's machine fill its buffers and block its thread in a send.
  const std::string big(60000, 'm');
  for (int n = 0; n < 40; ++n) {
    auto answer = other.Request(Message(91, "127.0.0.1", big));
    ASSERT_EQ(answer.last, 3) << n;
    other.notices().clear();
  }
  // Notifications keep flowing and another console keeps its exchanges, the machine records
  // and the account database are free.
  const long long start = MonotonicMs();
  for (int n = 0; n < 20; ++n) {
    FakeEngine().NotifyAdminSessions(90, "title", "text", "");
    EXPECT_EQ(other.Request(Message(70)).last, 3);
    other.notices().clear();
    EXPECT_EQ(other.Request(Message(20), 1).last, 3);
  }
  FakeEngine().m_Machines.CheckAllSessions();
  EXPECT_LT(MonotonicMs() - start, 10000);
}

}  // namespace
