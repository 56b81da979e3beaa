// The history table under many sessions ending at once, a purge and a console reading the
// settings meanwhile: every append gets its own ID, the IDs are consecutive in record order,
// and nothing is lost but what the purge removed.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "admin/history_database.h"
#include "framework/archive.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

TEST(HistoryConcurrencyTest, SessionsEndingAtOnceGetConsecutiveIDs) {
  CFakeEngineScope fakeEngine;
  TestHome home;
  CHistoryDatabase history;
  history.SetPath(home.File("h"));
  ASSERT_TRUE(history.Open());
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        CHistoryRecord record;
        record.Start = 2000000000;  // never old enough for the purge
        for (int i = 0; i < kEach; ++i)
          if (history.AddRecord(record) < 0) ++failed;
      });
    }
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

}  // namespace
