// Many creators starting short runs at once, so that parked workers are taken, handed back and
// reused concurrently.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel_objects.h"
#include "platform/thread_messages.h"
#include "platform/win_thread.h"

namespace {

constexpr DWORD kLeftError = 777;

struct Seen {
  std::mutex mutex;
  std::set<DWORD> ids;
  int duplicates = 0;
  int dirtyStarts = 0;
};

// Checks its start, takes the mutex and ends owning it with a last error set.
class ShortRun : public CWinThread {
 public:
  ShortRun(Seen* seen, HANDLE mutex, BOOL autoDelete) : seen_(seen), mutex_(mutex) {
    m_bAutoDelete = autoDelete;
  }
  BOOL InitInstance() override {
    const bool clean = GetLastError() == ERROR_SUCCESS && GetCurrent() == this &&
                       GetCurrentThreadId() == m_nThreadID;
    {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      if (!seen_->ids.insert(GetCurrentThreadId()).second) ++seen_->duplicates;
      if (!clean) ++seen_->dirtyStarts;
    }
    if (mutex_ != nullptr) mutexResult = WaitForSingleObject(mutex_, INFINITE);
    SetLastError(kLeftError);
    return TRUE;  // the default Run pumps until WM_QUIT
  }
  DWORD mutexResult = WAIT_FAILED;

 private:
  Seen* seen_;
  HANDLE mutex_;
};

// Counts self-deleting runs as their objects go.
struct Gone {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

class CountedRun : public ShortRun {
 public:
  CountedRun(Seen* seen, Gone* gone) : ShortRun(seen, nullptr, TRUE), gone_(gone) {}
  ~CountedRun() override {
    std::lock_guard<std::mutex> lock(gone_->mutex);
    ++gone_->count;
    gone_->changed.notify_all();
  }

 private:
  Gone* gone_;
};

TEST(ThreadReuseConcurrency, ManyCreatorsReuseWorkersWithFreshState) {
  constexpr int kCreators = 6;
  constexpr int kRunsEach = 150;
  Seen seen;
  Gone gone;
  std::atomic<int> wrongMutexResults{0};
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&] {
      HANDLE mutex = CreateMutex(FALSE, nullptr);
      ASSERT_NE(mutex, nullptr);
      for (int i = 0; i < kRunsEach; ++i) {
        ShortRun run(&seen, mutex, FALSE);
        ASSERT_TRUE(run.CreateThread());
        auto* counted = new CountedRun(&seen, &gone);
        ASSERT_TRUE(counted->CreateThread());
        ASSERT_TRUE(PostThreadMessage(counted->m_nThreadID, WM_QUIT, 0, 0));
        ASSERT_TRUE(run.PostThreadMessage(WM_QUIT, 0, 0));
        ASSERT_TRUE(run.WaitForExit());
        // The run ended owning the mutex: once WaitForExit has returned it is abandoned, and
        // this creator takes it and gives it back for the next run.
        if (run.mutexResult != WAIT_OBJECT_0) ++wrongMutexResults;
        if (WaitForSingleObject(mutex, 0) != WAIT_ABANDONED) ++wrongMutexResults;
        if (!ReleaseMutex(mutex)) ++wrongMutexResults;
      }
      CloseHandle(mutex);
    });
  }
  for (auto& creator : creators) creator.join();
  {
    std::unique_lock<std::mutex> lock(gone.mutex);
    gone.changed.wait(lock, [&] { return gone.count == kCreators * kRunsEach; });
  }
  EXPECT_EQ(seen.duplicates, 0);
  EXPECT_EQ(seen.dirtyStarts, 0);
  EXPECT_EQ(wrongMutexResults.load(), 0);
  EXPECT_EQ(seen.ids.size(), static_cast<size_t>(2 * kCreators * kRunsEach));
}

}  // namespace
