/*
 * Tests threads and kernel objects under real concurrency. CountingThread and GatedThread subclass
 * CWinThread, count its InitInstance/Run/ExitInstance calls and check per-sender message order,
 * while SelfDeletingThread reports its own destruction through a shared counter. Tests start
 * threads with CreateThread, feed them through PostThreadMessage, end them with WM_QUIT and join
 * with WaitForExit. Only after that join do they read the fields the thread wrote. Posts to an
 * ended thread must fail with ERROR_INVALID_THREAD_ID. Mutex and event tests check exclusion,
 * recursion and lost wake-ups with plain std::threads.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel_objects.h"
#include "platform/thread_messages.h"
#include "platform/win_thread.h"

namespace {

constexpr UINT WM_TEST = WM_USER + 100;

// A thread that counts what it is given and remembers the order per sender (wParam = sender,
// lParam = sequence number).
class CountingThread : public CWinThread {
 public:
  // One slot per sender, starting at -1 so sequence 0 counts as in order; m_bAutoDelete is cleared
  // because the tests own these objects on the stack.
  explicit CountingThread(int senders = 1) : lastSequence_(senders, -1) { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    ++initCalls;
    // Runs on the new thread, so this checks that GetCurrent already returns this object and
    // m_nThreadID matches the running thread before InitInstance is called.
    sawItself = GetCurrent() == this && GetCurrentThreadId() == m_nThreadID;
    return initResult;
  }
  int Run() override {
    ++runCalls;
    return CWinThread::Run();
  }
  int ExitInstance() override {
    ++exitCalls;
    return CWinThread::ExitInstance();
  }
  void OnThreadMessage(const MSG& msg) override {
    if (msg.message != WM_TEST) return;
    ++messages;
    // at() throws for a sender index at or beyond the count given to the constructor.
    LPARAM& last = lastSequence_.at(msg.wParam);
    // Using <= means a repeated sequence number is also flagged, not only a smaller one.
    if (msg.lParam <= last) outOfOrder = true;
    last = msg.lParam;
  }
  // Reads wParam of the base's current message; the tests expect this to be the wParam of the
  // WM_QUIT that ended the loop.
  int ExitCode() const { return static_cast<int>(m_msgCur.wParam); }

  BOOL initResult = TRUE;
  // Written by the thread, read after WaitForExit.
  int initCalls = 0, runCalls = 0, exitCalls = 0, messages = 0;
  bool outOfOrder = false;
  bool sawItself = false;

 private:
  std::vector<LPARAM> lastSequence_;
};

TEST(ThreadConcurrency, ManyPostersKeepEachOnesOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  CountingThread receiver(kSenders);
  ASSERT_TRUE(receiver.CreateThread());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Each sender's numbers rise from 0 to 1999, so any reordering within one sender is caught,
      // while messages from different senders may interleave freely.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(receiver.PostThreadMessage(WM_TEST, s, i));
    });
  }
  for (auto& sender : senders) sender.join();
  // WM_QUIT is posted only after every sender has joined, so all 8 × 2000 = 16000 messages are
  // queued ahead of it.
  ASSERT_TRUE(receiver.PostThreadMessage(WM_QUIT, 0, 0));
  ASSERT_TRUE(receiver.WaitForExit(30000));
  EXPECT_EQ(receiver.messages, kSenders * kEach);
  EXPECT_FALSE(receiver.outOfOrder);
}

TEST(ThreadConcurrency, OneObjectStartsAndStopsManyTimes) {
  CountingThread thread;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(thread.CreateThread());
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.CreateThread());  // already running
    DWORD id = thread.m_nThreadID;
    // Numbers keep growing across rounds (round 1 starts at 10 after round 0 ended at 9), so the
    // single order slot also catches a message carried over from an earlier round.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(thread.PostThreadMessage(WM_TEST, 0, round * 10 + i));
    // The quit's wParam carries the round number, read back through ExitCode.
    ASSERT_TRUE(thread.PostThreadMessage(WM_QUIT, round, 0));
    ASSERT_TRUE(thread.WaitForExit(10000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.ExitCode(), round);
    // Clearing the error first proves that the refused post itself sets ERROR_INVALID_THREAD_ID.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessage(id, WM_TEST, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  }
  EXPECT_EQ(thread.initCalls, 40);
  EXPECT_EQ(thread.runCalls, 40);
  EXPECT_EQ(thread.exitCalls, 40);
  EXPECT_EQ(thread.messages, 400);
  EXPECT_FALSE(thread.outOfOrder);
  EXPECT_TRUE(thread.sawItself);
  // The test's own thread is not a CWinThread, so GetCurrent is expected to be null here.
  EXPECT_EQ(CWinThread::GetCurrent(), nullptr);
}

TEST(ThreadConcurrency, FailedInitInstanceSkipsRunButNotExitInstance) {
  CountingThread thread;
  // A failed InitInstance is expected to skip Run but still call ExitInstance and end the thread.
  thread.initResult = FALSE;
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(thread.WaitForExit(10000));
  EXPECT_EQ(thread.initCalls, 1);
  EXPECT_EQ(thread.runCalls, 0);
  EXPECT_EQ(thread.exitCalls, 1);
}

// Blocks in InitInstance until released, so that a test sees the thread running.
class GatedThread : public CWinThread {
 public:
  GatedThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    // Called on the thread itself with a zero timeout, which the test expects to be FALSE; the
    // TRUE default shows the call was made.
    waitOnItself = WaitForExit(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes an Open that comes before this wait still release it.
    opened_.wait(lock, [this] { return open_; });
    return TRUE;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The flag is set under the lock, so the waiter cannot check it and then sleep past the
      // notify.
      open_ = true;
    }
    opened_.notify_all();
  }
  BOOL waitOnItself = TRUE;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(ThreadConcurrency, WaitForExitTimesOutWhileTheThreadRuns) {
  GatedThread thread;
  ASSERT_TRUE(thread.CreateThread());
  // Posted before the thread reached its loop: kept for it.
  ASSERT_TRUE(thread.PostThreadMessage(WM_QUIT, 0, 0));
  // Times out because the thread is held in InitInstance, even though WM_QUIT is already queued.
  EXPECT_FALSE(thread.WaitForExit(30));
  EXPECT_TRUE(thread.IsRunning());
  thread.Open();
  EXPECT_TRUE(thread.WaitForExit(10000));
  EXPECT_FALSE(thread.waitOnItself);
}

// Tells a shared counter when it is destroyed.
class SelfDeletingThread : public CWinThread {
 public:
  struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int destroyed = 0;
  };
  // m_bAutoDelete is left as the base sets it, and the test expects each object to delete itself
  // once its thread ends.
  explicit SelfDeletingThread(Counter* counter) : counter_(counter) {}
  ~SelfDeletingThread() override {
    // Notified under the lock: the test may destroy the counter as soon as it sees the count.
    std::lock_guard<std::mutex> lock(counter_->mutex);
    ++counter_->destroyed;
    counter_->changed.notify_all();
  }

 private:
  Counter* counter_;
};

TEST(ThreadConcurrency, AutoDeleteObjectsDeleteThemselvesAfterTheirQueueIsGone) {
  constexpr int kThreads = 30;
  SelfDeletingThread::Counter counter;
  std::vector<DWORD> ids;
  for (int i = 0; i < kThreads; ++i) {
    auto* thread = new SelfDeletingThread(&counter);
    ASSERT_TRUE(thread->CreateThread());
    DWORD id = thread->m_nThreadID;  // read before the thread may have deleted the object
    ids.push_back(id);
    // Posts by id rather than through the object, which may already be gone.
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  }
  std::unique_lock<std::mutex> lock(counter.mutex);
  // The 30-second predicate wait cannot miss a wake-up, because destructors change the count and
  // notify under this same mutex.
  ASSERT_TRUE(counter.changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return counter.destroyed == kThreads; }));
  // Every id is expected to be refused once its object is destroyed.
  for (DWORD id : ids) EXPECT_FALSE(PostThreadMessage(id, WM_TEST, 0, 0));
}

TEST(ThreadConcurrency, PostsRacingTheEndOfTheThreadFailOnceItHasEnded) {
  for (int round = 0; round < 30; ++round) {
    CountingThread thread;
    ASSERT_TRUE(thread.CreateThread());
    std::atomic<bool> failed{false};
    std::atomic<int> accepted{0};
    std::thread poster([&] {
      // i rises on each try, so accepted messages must still arrive in order.
      for (int i = 0; !failed; ++i) {
        if (thread.PostThreadMessage(WM_TEST, 0, i)) {
          ++accepted;
        } else {
          EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
          failed = true;
        }
      }
      // Once refused, always refused.
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(thread.PostThreadMessage(WM_TEST, 0, 0));
    });
    while (accepted < 20) std::this_thread::yield();
    // Quits only after 20 posts were accepted, so the race always starts against a running loop.
    ASSERT_TRUE(thread.PostThreadMessage(WM_QUIT, 0, 0));
    ASSERT_TRUE(thread.WaitForExit(10000));
    poster.join();
    // Posts accepted after WM_QUIT may stay unhandled, so the handled count may fall below
    // accepted but never exceed it.
    EXPECT_LE(thread.messages, accepted.load());
    EXPECT_FALSE(thread.outOfOrder);
  }
}

TEST(ThreadConcurrency, PlainThreadsLoseTheirQueueWhenTheyEnd) {
  for (int round = 0; round < 30; ++round) {
    std::atomic<DWORD> id{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      id = GetCurrentThreadId();
      MSG msg;
      while (!stop) PeekMessage(&msg, PM_REMOVE);
    });
    while (id == 0) std::this_thread::yield();
    std::thread poster([&] {
      while (PostThreadMessage(id, WM_TEST, 0, 0)) {
      }
    });
    // stop may be set before the poster's first post; the test only needs the refusal after the
    // join.
    stop = true;
    worker.join();
    poster.join();  // ends only because posts fail after the worker has ended
    EXPECT_FALSE(PostThreadMessage(id, WM_TEST, 0, 0));
  }
}

TEST(KernelObjectConcurrency, MutexGivesExclusiveAndRecursiveAccess) {
  HANDLE mutex = CreateMutex(FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  long counter = 0;  // guarded by `mutex`
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
        // A zero-timeout wait succeeds here only because the owner re-enters, and two ReleaseMutex
        // calls are then needed to free it.
        ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        ++counter;
        ASSERT_TRUE(ReleaseMutex(mutex));
        ASSERT_TRUE(ReleaseMutex(mutex));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 1000 increments; any overlap inside the lock would lose counts.
  EXPECT_EQ(counter, 4000);
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST(KernelObjectConcurrency, AutoResetEventsPassATokenWithoutLosingWakeUps) {
  HANDLE ping = CreateEvent(FALSE, FALSE, nullptr);
  HANDLE pong = CreateEvent(FALSE, FALSE, nullptr);
  int turns = 0;  // handed between the threads by the events
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(WaitForSingleObject(ping, 10000), WAIT_OBJECT_0);
      ++turns;
      SetEvent(pong);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Each side signals one event and waits on the other, so the threads strictly alternate; a
    // lost signal would make a wait time out instead of reaching 2000 turns.
    SetEvent(ping);
    ASSERT_EQ(WaitForSingleObject(pong, 10000), WAIT_OBJECT_0);
    ++turns;
  }
  other.join();
  EXPECT_EQ(turns, 2000);
  CloseHandle(ping);
  CloseHandle(pong);
}

}  // namespace
