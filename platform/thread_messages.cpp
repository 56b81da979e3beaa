/*
 * Win32-style message, timer and tick calls built on each thread's MessageQueue. Calls about the
 * calling thread go through MessageQueue::Current, which gives its queue, and they fail when that
 * is null. A post to another thread looks its queue up by id instead. The tick is the monotonic
 * millisecond clock cut to 32 bits plus a test offset. Sleep sleeps again for what is left after
 * each interruption.
 */
#include "platform/thread_messages.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/message_queue.h"
#include "platform/tick_for_tests.h"

namespace {
std::atomic<DWORD> g_tickOffset{0};
}  // namespace

void SetTickCountOffsetForTests(DWORD offset) { g_tickOffset.store(offset); }

DWORD GetCurrentThreadId() {
  // Asking for the id makes the queue, so that an id handed to another thread can be posted to.
  MessageQueue::Current();
  return CallerThreadId();
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> queue = MessageQueue::Find(threadId);
  // A queue that was found but whose Post fails is reported the same way as a missing one.
  if (!queue || !queue->Post(message, wParam, lParam)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

BOOL GetMessage(MSG* msg) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr) {
    // A thread that cannot have a queue (out of descriptors) is told to end, not left spinning.
    *msg = MSG{};
    msg->message = WM_QUIT;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  queue->Get(msg, true, true);
  // WM_QUIT is still copied into msg, with the exit code in wParam, so the caller can read it
  // after FALSE.
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg, UINT removeFlags) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr) return FALSE;
  return queue->Get(msg, false, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue != nullptr) queue->Post(WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

UINT SetTimer(UINT id, UINT elapse) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return queue->SetTimer(id, elapse);
}

BOOL KillTimer(UINT id) {
  MessageQueue* queue = MessageQueue::Current();
  if (queue == nullptr || !queue->KillTimer(id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD GetTickCount() {
  // Cutting to 32 bits makes the tick wrap, and the unsigned addition wraps with it: a tick of 10
  // with offset 0xFFFFFFF0 gives 0xFFFFFFFA.
  return static_cast<DWORD>(MonotonicMilliseconds()) + g_tickOffset.load(std::memory_order_relaxed);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) ::pause();
  }
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}
