// A thread with a message loop for the socket tests: it runs the work posted to it between its
// messages, hands every socket message to a handler of the test's (on the thread), and keeps the
// messages in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "net/r4_socket.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_messages.h"
#include "platform/win_thread.h"

class SocketTestThread : public CWinThread {
 public:
  struct Event {
    UINT message;
    WPARAM socket;
    LPARAM lParam;
  };

  static constexpr UINT kRunMessage = WM_USER + 200;

  SocketTestThread() { m_bAutoDelete = FALSE; }
  ~SocketTestThread() override { Stop(); }

  void Start() { CreateThread(); }
  void Stop() {
    if (!IsRunning()) return;
    PostThreadMessage(WM_QUIT, 0, 0);
    WaitForExit();
  }

  using CWinThread::Run;  // the thread's own loop stays as it is
  // Runs the work on the thread and waits until it is done. A socket exception out of the work
  // fails the test.
  void Run(std::function<void()> work) { RunAsync(std::move(work)).wait(); }
  // Runs the work on the thread without waiting.
  std::future<void> RunAsync(std::function<void()> work) {
    auto* task = new std::packaged_task<void()>([work = std::move(work)] {
      try {
        work();
      } catch (R4SocketException* e) {
        const SocketError error = TakeSocketException(e);
        ADD_FAILURE() << "socket exception on the test thread: " << error.ErrorCode << " "
                      << error.ErrorText;
      }
    });
    std::future<void> done = task->get_future();
    if (!PostThreadMessage(kRunMessage, 0, reinterpret_cast<LPARAM>(task))) delete task;
    return done;
  }

  // Set before the messages it is for can come; called on the thread.
  void SetHandler(std::function<void(const MSG&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(UINT message) {
    size_t count = 0;
    for (const Event& e : Events()) count += e.message == message;
    return count;
  }
  // Waits up to the time for the predicate over the messages so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return done(events_); });
  }
  bool WaitForCount(UINT message, size_t count, int milliseconds) {
    return WaitFor(
        [&](const std::vector<Event>& events) {
          size_t seen = 0;
          for (const Event& e : events) seen += e.message == message;
          return seen >= count;
        },
        milliseconds);
  }

  void OnThreadMessage(const MSG& msg) override {
    if (msg.message == kRunMessage) {
      auto* task = reinterpret_cast<std::packaged_task<void()>*>(msg.lParam);
      (*task)();
      delete task;
      return;
    }
    if (msg.message < WM_SOCKET_ACCEPT || msg.message > WM_SOCKET_OOB) return;
    std::function<void(const MSG&)> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(msg);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({msg.message, msg.wParam, msg.lParam});
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const MSG&)> handler_;
  std::vector<Event> events_;
};

// A new socket on the calling thread (or for the owner thread given) that adopts the handle and,
// when events are given, selects them and switches notifications on.
inline R4Socket* AttachSocket(SOCKET handle, DWORD events, DWORD ownerThread = 0) {
  auto* socket = new R4Socket;
  socket->OwnerThread = ownerThread;
  socket->Attach(handle);
  if (events != 0) {
    socket->SetAsyncEvents(events);
    socket->EnableAsync();
  }
  return socket;
}
