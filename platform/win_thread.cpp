#include "platform/win_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/message_queue.h"

// What the object and its running thread share; it outlives whichever of the two ends last.
//
// The thread: InitInstance; Run when that returned TRUE, else ExitInstance (the default Run
// calls ExitInstance itself when the loop ends, so ExitInstance runs exactly once either way);
// then the queue leaves the table; then `ended` is set; then, with m_bAutoDelete, the object is
// deleted. After setting `ended` the thread no longer touches the object unless it deletes it.
// A thread of an m_bAutoDelete object is detached at once; any other one is joined by
// WaitForExit or by the destructor.
namespace {

// Threads get a stack of their own size rather than the process's default (8 MiB here), which
// would make every thread's start and end map and unmap that much and keep only a handful of
// stacks for reuse. A session thread needs far less; instrumented builds use larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kDefaultStackSize = 1024 * 1024;
#else
constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

// A joinable POSIX thread running one function.
class NativeThread {
 public:
  template <class F>
  bool Start(F function, size_t stackSize) {
    auto* pFunction = new std::function<void()>(std::move(function));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    const int rc = pthread_create(&m_handle, &attributes, &NativeThread::Main, pFunction);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
      delete pFunction;
      return false;
    }
    m_joinable = true;
    return true;
  }
  bool joinable() const { return m_joinable; }
  bool IsCurrent() const { return m_joinable && pthread_equal(m_handle, pthread_self()); }
  void join() {
    if (!m_joinable) return;
    pthread_join(m_handle, nullptr);
    m_joinable = false;
  }
  void detach() {
    if (!m_joinable) return;
    pthread_detach(m_handle);
    m_joinable = false;
  }

 private:
  static void* Main(void* argument) {
    std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(argument));
    (*function)();
    return nullptr;
  }

  pthread_t m_handle{};
  bool m_joinable = false;
};

}  // namespace

struct CWinThread::State {
  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;
  NativeThread thread;
  DWORD threadId = 0;
  std::shared_ptr<MessageQueue> queue;  // handed from the creator to the new thread
};

namespace {
thread_local CWinThread* t_currentThread = nullptr;
}  // namespace

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
  if (!m_state) return;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->thread.joinable()) return;
  // Joining a thread that still runs (or is this one) would never return: let it go instead.
  if (m_state->ended && !m_state->thread.IsCurrent())
    m_state->thread.join();
  else
    m_state->thread.detach();
}

BOOL CWinThread::CreateThread(DWORD createFlags, UINT stackSize) {
  if (IsRunning()) return FALSE;
  if (m_state) WaitForExit(INFINITE);  // an ended run of this object: reap it before reuse

  auto state = std::make_shared<State>();
  state->threadId = MessageQueue::AllocateThreadId();
  state->queue = MessageQueue::Create(state->threadId);
  if (!state->queue) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::shared_ptr<MessageQueue> queue = state->queue;
  // Everything the new thread reads from the object is written before the thread starts; with
  // m_bAutoDelete the object may be gone as soon as it has.
  m_nThreadID = state->threadId;
  m_state = state;
  const bool autoDelete = m_bAutoDelete;
  // The handle is stored under the lock before the new thread can look at it (the destructor
  // and WaitForExit read it under the same lock).
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->thread.Start([this, state] { ThreadMain(this, state); },
                           stackSize != 0 ? stackSize : kDefaultStackSize)) {
    queue->Close();
    m_state.reset();
    m_nThreadID = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (autoDelete) state->thread.detach();
  return TRUE;
}

void CWinThread::ThreadMain(CWinThread* self, std::shared_ptr<State> state) {
  std::shared_ptr<MessageQueue> queue = std::move(state->queue);
  MessageQueue::AdoptForCurrentThread(state->threadId, std::move(queue));
  t_currentThread = self;
  try {
    if (self->InitInstance())
      self->Run();
    else
      self->ExitInstance();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %u ended by an exception: %s\n", state->threadId, e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %u ended by an exception\n", state->threadId);
  }
  MessageQueue::CloseCurrent();
  t_currentThread = nullptr;
  const bool autoDelete = self->m_bAutoDelete;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
  }
  state->endedChanged.notify_all();
  if (autoDelete) delete self;
}

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

BOOL CWinThread::PumpMessage() {
  if (!::GetMessage(&m_msgCur)) return FALSE;
  OnThreadMessage(m_msgCur);
  return TRUE;
}

void CWinThread::OnThreadMessage(const MSG& msg) {}

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostThreadMessage(m_nThreadID, message, wParam, lParam);
}

BOOL CWinThread::WaitForExit(DWORD milliseconds) {
  std::shared_ptr<State> state = m_state;
  if (!state) return TRUE;
  if (t_currentThread == this) return FALSE;
  std::unique_lock<std::mutex> lock(state->mutex);
  auto ended = [&] { return state->ended; };
  if (milliseconds == INFINITE)
    state->endedChanged.wait(lock, ended);
  else if (!state->endedChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), ended))
    return FALSE;
  if (state->thread.joinable()) state->thread.join();  // it only returns from ThreadMain now
  return TRUE;
}

BOOL CWinThread::IsRunning() const {
  std::shared_ptr<State> state = m_state;
  if (!state) return FALSE;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->ended ? FALSE : TRUE;
}

CWinThread* CWinThread::GetCurrent() { return t_currentThread; }
