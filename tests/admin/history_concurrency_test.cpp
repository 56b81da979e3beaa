// The history table under many sessions ending at once, a purge and a console reading the
// settings meanwhile: every append gets its own ID, the IDs are consecutive in record order,
// and nothing is lost but what the purge removed; past the size limit, the trims (which copy
// the records kept while others go on appending) lose none of the records after the oldest
// kept one. Records that sessions post, without waiting, are all written by the table's close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "admin/history_database.h"
#include "framework/archive.h"
#include "platform/interprocess_lock.h"
#include "support/child_process.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

// Sessions ending `each` times on `threads` threads at once; failed counts the appends refused.
std::vector<std::jthread> StartAppenders(CHistoryDatabase& history, int threads, int each,
                                         std::atomic<int>& failed) {
  std::vector<std::jthread> appenders;
  for (int t = 0; t < threads; ++t) {
    appenders.emplace_back([&history, each, &failed] {
      CHistoryRecord record;
      record.Start = 2000000000;  // never old enough for the purge
      for (int i = 0; i < each; ++i)
        if (history.AddRecord(record) < 0) ++failed;
    });
  }
  return appenders;
}

// A history table of its own on the tests' fake engine.
class HistoryConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history.SetPath(home.File("h"));
    ASSERT_TRUE(history.Open());
  }
  CFakeEngineScope fakeEngine;
  TestHome home;
  CHistoryDatabase history;
};

TEST_F(HistoryConcurrencyTest, SessionsEndingAtOnceGetConsecutiveIDs) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads = StartAppenders(history, kThreads, kEach, failed);
    std::jthread purger([&] {
      while (!done) history.PurgeOld();
    });
    std::jthread console([&] {
      while (!done) {
        std::vector<BYTE> bytes;
        CArchive ar = CArchive::ForStoring(bytes);
        history.Serialize(ar);
      }
    });
    for (int t = 0; t < kThreads; ++t) threads[t].join();
    done = true;
  }
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(history.RecordCount(), static_cast<DWORD>(kThreads * kEach));
  for (DWORD n = 1; n <= history.RecordCount(); ++n) {
    DBaseValues values;
    ASSERT_TRUE(history.ReadRecord(n, values));
    ASSERT_EQ(values[0], std::to_string(n));
  }
}

TEST_F(HistoryConcurrencyTest, TrimsPastTheLimitWhileSessionsAppendKeepEveryNewerRecord) {
  history.SetMaxSize(1);  // 4315 records; each trim leaves 3452
  constexpr int kThreads = 8;
  constexpr int kEach = 800;  // three trims or more
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads = StartAppenders(history, kThreads, kEach, failed);
    // A purge replaces the file now and then, under a trim's copy too.
    std::jthread purger([&] {
      while (!done) {
        history.PurgeOld();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (int t = 0; t < kThreads; ++t) threads[t].join();
    done = true;
  }
  EXPECT_EQ(failed, 0);
  const DWORD count = history.RecordCount();
  EXPECT_LT(count, static_cast<DWORD>(2 * 4315)) << "the table was never trimmed";
  ASSERT_GT(count, 0u);
  const DWORD total = kThreads * kEach;
  for (DWORD n = 1; n <= count; ++n) {
    DBaseValues values;
    ASSERT_TRUE(history.ReadRecord(n, values));
    ASSERT_EQ(values[0], std::to_string(total - count + n)) << "record " << n;
  }
}

// Sessions that end together post their records and go on at once; the records posted before
// Close are all in the table, with consecutive IDs, among those added by callers that wait.
TEST_F(HistoryConcurrencyTest, RecordsPostedTogetherAreAllWrittenByClose) {
  constexpr int kPosters = 8;
  constexpr int kEach = 300;
  constexpr int kAdded = 40;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads = StartAppenders(history, 2, kAdded, failed);
    for (int t = 0; t < kPosters; ++t)
      threads.emplace_back([this] {
        CHistoryRecord record;
        for (int i = 0; i < kEach; ++i) history.PostRecord(record);
      });
  }
  history.Close();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(history.Open());
  const DWORD total = kPosters * kEach + 2 * kAdded;
  ASSERT_EQ(history.RecordCount(), total);
  EXPECT_EQ(history.GetLastID(), total);
  for (DWORD n = 1; n <= total; ++n) {
    DBaseValues values;
    ASSERT_TRUE(history.ReadRecord(n, values));
    ASSERT_EQ(values[0], std::to_string(n));
  }
}

// A session's end does not wait for the table: while another process holds the table's lock,
// posting returns, and the record is written once the lock is free.
TEST_F(HistoryConcurrencyTest, APostDoesNotWaitForTheTable) {
  CInterprocessLock other(kHistoryLockName);
  ASSERT_TRUE(other.Acquire());
  std::atomic<int> posted{0};
  std::jthread poster([&] {
    CHistoryRecord record;
    for (int i = 0; i < 3; ++i) {
      history.PostRecord(record);
      ++posted;
    }
  });
  const bool returned = WaitUntil([&] { return posted == 3; }, 5000);
  other.Release();
  ASSERT_TRUE(returned) << "a post waited for the table's lock";
  EXPECT_TRUE(WaitUntil([&] { return history.RecordCount() == 3; }, 5000));
}

}  // namespace
