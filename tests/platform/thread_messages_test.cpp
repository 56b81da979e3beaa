/*
 * Tests the per-thread message queue, its timers, the wrapping tick and the descriptor reactor
 * that runs inside the message functions. Most tests run in OnFreshThread, so they start with an
 * empty queue and no timers, and Drain empties the queue for counting. Messages keep posting
 * order, WM_QUIT makes GetMessage return FALSE without removing later messages, and queues die
 * with their threads. Due timers coalesce into one WM_TIMER and rank behind posted messages.
 * Reactor handlers run on the watching thread while it waits in GetMessage or PeekMessage, and may
 * unwatch descriptors mid-dispatch.
 */
#include "platform/thread_messages.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reactor.h"
#include "platform/tick_for_tests.h"

namespace {

constexpr UINT WM_TEST = WM_USER + 100;
constexpr UINT WM_TEST_OTHER = WM_USER + 101;

// Runs the body on a new thread, so that it starts with an empty queue and no timers.
void OnFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  // The join makes the body finish before the test goes on, so results it wrote are safe to read.
  thread.join();
}

// Takes every message that waits in the calling thread's queue.
std::vector<MSG> Drain() {
  std::vector<MSG> messages;
  MSG msg;
  while (PeekMessage(&msg, PM_REMOVE)) messages.push_back(msg);
  return messages;
}

int CountTimerMessages(const std::vector<MSG>& messages, UINT id) {
  int count = 0;
  for (const MSG& msg : messages) count += (msg.message == WM_TIMER && msg.wParam == id) ? 1 : 0;
  return count;
}

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int fds[2];
    // Non-blocking, so a handler's read never stalls; if pipe2 fails both ends stay -1, which the
    // tests check through readEnd.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      readEnd = fds[0];
      writeEnd = fds[1];
    }
  }
  ~Pipe() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
  }
  // Writes the whole string in one call and asserts at least one byte went through.
  void Write(const char* text) const { ASSERT_GT(::write(writeEnd, text, strlen(text)), 0); }
};

TEST(ThreadMessages, MessagesFromAnotherThreadArriveInPostingOrder) {
  constexpr int kCount = 500;
  std::promise<DWORD> receiverId;
  std::thread receiver([&] {
    receiverId.set_value(GetCurrentThreadId());
    for (int i = 0; i < kCount; ++i) {
      MSG msg;
      ASSERT_TRUE(GetMessage(&msg));
      // Alternating types and distinct wParam/lParam values make any reordering or mix-up visible.
      EXPECT_EQ(msg.message, (i % 2) ? WM_TEST_OTHER : WM_TEST);
      EXPECT_EQ(msg.wParam, static_cast<WPARAM>(i));
      EXPECT_EQ(msg.lParam, -i);
    }
  });
  // Blocks until the receiver has published its id, so no post targets a thread that has none yet.
  DWORD id = receiverId.get_future().get();
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(PostThreadMessage(id, (i % 2) ? WM_TEST_OTHER : WM_TEST, i, -i));
  receiver.join();
}

TEST(ThreadMessages, QuitMakesGetMessageFalseWithTheExitCodeAndKeepsLaterMessages) {
  OnFreshThread([] {
    DWORD self = GetCurrentThreadId();
    DWORD before = GetTickCount();
    ASSERT_TRUE(PostThreadMessage(self, WM_TEST, 1, 0));
    PostQuitMessage(7);
    ASSERT_TRUE(PostThreadMessage(self, WM_TEST, 2, 0));
    MSG msg;
    EXPECT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_TEST);
    // TickDiff subtracts modulo the wrap; the stamp must lie within one second of the post.
    EXPECT_LE(TickDiff(msg.time, before), 1000u);
    // WM_QUIT makes GetMessage return FALSE but still fills msg, with the exit code in wParam.
    EXPECT_FALSE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    // The message posted after the quit is still there.
    EXPECT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.wParam, 2u);
  });
}

TEST(ThreadMessages, PeekWithoutRemoveLeavesTheMessage) {
  OnFreshThread([] {
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_TEST, 5, 0));
    // PM_NOREMOVE reports the message but leaves it for the next removing peek.
    ASSERT_TRUE(PeekMessage(&msg, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
  });
}

TEST(ThreadMessages, PostToAThreadWithoutQueueFailsWithInvalidThreadId) {
  DWORD ended = 0;
  OnFreshThread([&] {
    ended = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessage(ended, WM_TEST, 0, 0));  // left in the queue at the end
  });
  // An id that no thread in this test received.
  DWORD neverUsed = 0xFFFFFF00u;
  for (DWORD id : {DWORD{0}, neverUsed, ended}) {
    SCOPED_TRACE(id);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessage(id, WM_TEST, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  }
}

TEST(ThreadMessages, ThreadIdsAreNonZeroAndNeverReused) {
  std::set<DWORD> ids;
  // Each thread ends before the next starts, so 20 distinct ids show ended threads' ids are not
  // handed out again.
  for (int i = 0; i < 20; ++i) OnFreshThread([&] { ids.insert(GetCurrentThreadId()); });
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(ids.count(GetCurrentThreadId()), 0u);
}

TEST(ThreadTimers, ABusyThreadFindsOneTimerMessageAndNoBurstAfterIt) {
  OnFreshThread([] {
    // Timer id 0 asks for an automatically chosen id.
    UINT id = SetTimer(0, 50);
    ASSERT_NE(id, 0u);
    Sleep(300);
    // About six periods pass during the sleep, yet only one WM_TIMER is waiting.
    EXPECT_EQ(CountTimerMessages(Drain(), id), 1);
    // The next expiry counts from the late one, not from the missed ones.
    DWORD start = GetTickCount();
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    // Checking 40 rather than 50 ms leaves room for tick granularity.
    EXPECT_GE(TickDiff(GetTickCount(), start), 40u);
    EXPECT_TRUE(KillTimer(id));
  });
}

TEST(ThreadTimers, TimerMessagesDoNotPileUpBehindSlowWork) {
  OnFreshThread([] {
    UINT id = SetTimer(0, 20);
    // All five are queued before the timer first comes due.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_TEST, i, 0));
    Sleep(30);
    // Each message takes longer than the period; the timer comes due at every fetch.
    for (int i = 0; i < 5; ++i) {
      MSG msg;
      ASSERT_TRUE(GetMessage(&msg));
      // Posted messages are delivered ahead of a due timer, so every fetch returns WM_TEST.
      ASSERT_EQ(msg.message, WM_TEST);
      Sleep(30);
    }
    EXPECT_EQ(CountTimerMessages(Drain(), id), 1);
  });
}

TEST(ThreadTimers, KillTimerStopsTheTimerAndDropsItsWaitingMessage) {
  OnFreshThread([] {
    UINT id = SetTimer(0, 20);
    Sleep(60);
    MSG msg;
    // Peeking without removal keeps the timer message queued, so KillTimer has one to drop.
    ASSERT_TRUE(PeekMessage(&msg, PM_NOREMOVE));
    ASSERT_EQ(msg.message, WM_TIMER);
    EXPECT_TRUE(KillTimer(id));
    EXPECT_EQ(CountTimerMessages(Drain(), id), 0);
    Sleep(60);
    EXPECT_TRUE(Drain().empty());
    // A second kill of the same id and a kill of an id never set both fail.
    EXPECT_FALSE(KillTimer(id));
    EXPECT_FALSE(KillTimer(12345));
  });
}

TEST(ThreadTimers, TimersKeepTheirIdsAndBelongToTheirThread) {
  UINT chosen = 7;
  UINT automatic = 0;
  OnFreshThread([&] {
    // A nonzero id passed in is kept as given.
    EXPECT_EQ(SetTimer(chosen, 20), chosen);
    automatic = SetTimer(0, 20);
    EXPECT_NE(automatic, 0u);
    EXPECT_NE(automatic, chosen);
    std::set<UINT> seen;
    MSG msg;
    // At most 20 fetches; the loop stops as soon as both timers have reported.
    for (int i = 0; i < 20 && seen.size() < 2; ++i) {
      ASSERT_TRUE(GetMessage(&msg));
      if (msg.message == WM_TIMER) seen.insert(static_cast<UINT>(msg.wParam));
    }
    EXPECT_EQ(seen, (std::set<UINT>{chosen, automatic}));
  });
  // The ended thread's timers are not this thread's.
  EXPECT_FALSE(KillTimer(chosen));
}

// Puts the tick just before its wrap for the life of the object.
class TickNearWrap {
 public:
  explicit TickNearWrap(DWORD msBeforeWrap) {
    // Resetting first makes GetTickCount return the unshifted tick that the offset is computed
    // from.
    SetTickCountOffsetForTests(0);
    // With msBeforeWrap 15 and unshifted tick R, the offset is 0 - 15 - R, so R plus the offset
    // wraps to 2^32 - 15 = 0xFFFFFFF1.
    SetTickCountOffsetForTests(0u - msBeforeWrap - GetTickCount());
  }
  ~TickNearWrap() { SetTickCountOffsetForTests(0); }
};

TEST(Tick, DifferencesStayRightAcrossTheWrap) {
  TickNearWrap nearWrap(15);
  DWORD before = GetTickCount();
  // Allows 5 ms between the constructor and this read.
  EXPECT_GE(before, 0xFFFFFFFFu - 20u);
  Sleep(40);
  DWORD after = GetTickCount();
  EXPECT_LT(after, before);  // wrapped
  // Modular difference: before 0xFFFFFFF1 and after 25 give 25 - 0xFFFFFFF1 = 40 modulo 2^32.
  EXPECT_GE(TickDiff(after, before), 40u);
  // The upper bound catches a difference taken without the wrap, which would be huge.
  EXPECT_LT(TickDiff(after, before), 5000u);
}

TEST(Reactor, PipeReadinessRunsTheHandlerInsideGetMessage) {
  OnFreshThread([] {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(ReactorWatch(pipe.readEnd, EPOLLIN, [&](uint32_t revents) {
      char buf[64];
      ssize_t n = ::read(pipe.readEnd, buf, sizeof buf);
      PostThreadMessage(self, WM_TEST, static_cast<WPARAM>(n), static_cast<LPARAM>(revents));
    }));
    // A second watch on a descriptor already watched is refused.
    EXPECT_FALSE(ReactorWatch(pipe.readEnd, EPOLLIN, [](uint32_t) {}));

    // GetMessage sleeps in the reactor until another thread writes.
    std::thread writer([&] {
      Sleep(20);
      pipe.Write("abc");
    });
    MSG msg;
    // Returns the message the handler posted from inside this call.
    ASSERT_TRUE(GetMessage(&msg));
    writer.join();
    EXPECT_EQ(msg.message, WM_TEST);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(msg.lParam & EPOLLIN);

    EXPECT_TRUE(ReactorModify(pipe.readEnd, EPOLLIN | EPOLLET));
    ReactorUnwatch(pipe.readEnd);
    // After the unwatch, readiness reaches no handler, so the queue stays empty.
    pipe.Write("more");
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
    // Modifying a descriptor that is no longer watched fails.
    EXPECT_FALSE(ReactorModify(pipe.readEnd, EPOLLIN));
  });
}

TEST(Reactor, HandlerMayUnwatchItsOwnAndAnotherDescriptorDuringDispatch) {
  OnFreshThread([] {
    Pipe first, second;
    Pipe replacement;
    int handled = 0;
    int replacementCalls = 0;
    int firstCalls = 0;
    // Whichever of the two runs first drops the other, puts an idle pipe under the other's
    // number and watches it: the other's event of the same wait must reach nobody.
    auto takeOver = [&](int other) {
      ++handled;
      ReactorUnwatch(other);
      // dup2 closes the other pipe's read end and puts the idle replacement under its number.
      ASSERT_EQ(::dup2(replacement.readEnd, other), other);
      ASSERT_TRUE(ReactorWatch(other, EPOLLIN, [&](uint32_t) { ++replacementCalls; }));
    };
    ASSERT_TRUE(ReactorWatch(first.readEnd, EPOLLIN, [&](uint32_t) { takeOver(second.readEnd); }));
    ASSERT_TRUE(ReactorWatch(second.readEnd, EPOLLIN, [&](uint32_t) { takeOver(first.readEnd); }));
    first.Write("x");
    second.Write("y");
    MSG msg;
    // Both pipes are ready in the same wait: handled 1 shows the second event was dropped, and
    // replacementCalls 0 shows it did not reach the new handler under the same number.
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(replacementCalls, 0);
    // One of these numbers now carries the replacement's watch; both are removed before the pipes
    // close.
    ReactorUnwatch(first.readEnd);
    ReactorUnwatch(second.readEnd);

    // A handler that unwatches itself is not called again although its data stays unread.
    Pipe self;
    ASSERT_TRUE(ReactorWatch(self.readEnd, EPOLLIN, [&](uint32_t) {
      ++firstCalls;
      ReactorUnwatch(self.readEnd);
    }));
    self.Write("z");
    // The watch was level-triggered, so the unread byte would fire again if still watched; two
    // peeks show it does not.
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_FALSE(PeekMessage(&msg, PM_REMOVE));
    EXPECT_EQ(firstCalls, 1);
  });
}

}  // namespace
