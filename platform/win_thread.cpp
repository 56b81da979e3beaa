#include "platform/win_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/message_queue.h"
#include "platform/signal_mask.h"
#include "platform/thread_run.h"
#include "platform/win_thread_for_tests.h"

// What the object and its run share; it outlives whichever of the two ends last.
//
// A run: InitInstance; Run when that returned TRUE, else ExitInstance (the default Run calls
// ExitInstance itself when the loop ends, so ExitInstance runs exactly once either way); then the
// queue leaves the table; then `ended` is set; then, with m_bAutoDelete, the object is deleted;
// then the run's end (what a thread's exit does to its per-thread state: the socket notifier is
// retired, owned mutexes are abandoned, the queue is let go); then `finished` is set. After
// setting `ended` the run no longer touches the object unless it deletes it. WaitForExit and the
// destructor of an object without m_bAutoDelete wait for `finished`, so that whoever waited sees
// all of the run's end done, as a join of its thread would.
//
// Runs are carried by OS threads that are kept for the next run rather than ending with each one
// (starting and ending a thread costs far more than a run of a short session often does). A
// worker that has finished a run parks until CreateThread gives it another, and ends after a while
// without one; the per-thread state that a run leaves is reset before the next one starts on it.
namespace {

// Threads get a stack of their own size rather than the process's default (8 MiB here), which
// would make every thread's start and end map and unmap that much. A session thread needs far
// less; instrumented builds use larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kDefaultStackSize = 1024 * 1024;
#else
constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

// Workers kept parked at most, and how long one waits for a run before it ends.
constexpr size_t kMaxParkedWorkers = 256;
constexpr std::chrono::seconds kParkedLifetime{30};

// The run this OS thread carries, from its start until its end is done; nullptr otherwise.
thread_local const void* t_runState = nullptr;
// The descriptors of the queue of the run that has just ended on this OS thread, for the next.
thread_local std::shared_ptr<QueueDescriptors> t_keptDescriptors;

// Detached OS threads that each carry one run after another, keeping their queue's descriptors
// from one run for the next. A run that asks for a larger stack than the workers have gets a
// thread of its own, which ends with the run.
class WorkerPool {
 public:
  struct Worker {
    bool pooled = true;
    std::function<void()> task;  // while parked, guarded by the pool's mutex
    bool claimed = false;        // taken by a creator that will hand it a task
    // Set to 1 by Hand once the task is in place; the parked worker waits on it without the
    // pool's mutex, so that its wake-up does not then wait for the mutex.
    std::atomic<uint32_t> handed{0};
    // The queue descriptors its last run left, for the next run's queue (the worker's own
    // while it runs; read by the creator that claimed it).
    std::shared_ptr<QueueDescriptors> descriptors;
  };

  // A parked worker for a run with the workers' stack, taken out of the list: the caller hands
  // it a task with Hand (an empty one when it has none after all). nullptr when none is parked.
  Worker* Claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (parked_.empty()) return nullptr;
    Worker* worker = parked_.back();  // the most recently parked: its stack is still warm
    parked_.pop_back();
    worker->claimed = true;
    return worker;
  }

  void Hand(Worker* worker, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker->task = task ? std::move(task) : [] {};
    }
    // A claimed worker waits for the word before it looks at its task, so it is still there when
    // the word is set. It may have run the task and ended by the time of the wake-up, which
    // then names a word that is gone: the call only passes the address to the kernel, and a
    // waiter that it wakes for nothing looks at its own word again.
    worker->handed.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &worker->handed, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Starts a thread for the task. False when no thread could be started.
  bool StartNew(std::function<void()> task, size_t stackSize) {
    const bool pooled = stackSize <= kDefaultStackSize;
    auto* worker = new Worker;
    worker->pooled = pooled;
    worker->task = std::move(task);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes,
                              std::max<size_t>(pooled ? kDefaultStackSize : stackSize,
                                               PTHREAD_STACK_MIN));
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attributes, &WorkerPool::Main, worker);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
      delete worker;
      return false;
    }
    return true;
  }

 private:
  static void* Main(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    std::function<void()> task = std::move(worker->task);
    while (task) {
      task();
      task = nullptr;  // lets go of the run's shared state before parking
      if (t_keptDescriptors) worker->descriptors = std::move(t_keptDescriptors);
      if (!worker->pooled) break;
      task = Pool().Park(worker);
    }
    delete worker;
    return nullptr;
  }

  // Waits for the worker's next task; empty when the worker is to end instead (enough others are
  // parked, or none came in time).
  std::function<void()> Park(Worker* worker) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parked_.size() >= kMaxParkedWorkers) return nullptr;
      worker->handed.store(0, std::memory_order_relaxed);
      parked_.push_back(worker);
    }
    const auto deadline = std::chrono::steady_clock::now() + kParkedLifetime;
    if (!WaitHanded(worker, &deadline)) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!worker->claimed) {
        // Neither claimed nor handed a task, so still in the list.
        parked_.erase(std::find(parked_.begin(), parked_.end(), worker));
        return nullptr;
      }
      lock.unlock();
      WaitHanded(worker);  // its task is on the way
    }
    std::lock_guard<std::mutex> lock(mutex_);
    worker->claimed = false;
    return std::exchange(worker->task, nullptr);
  }

  // Waits until Hand has been called for the worker; false when the deadline came first (never,
  // without one). The futex call may return early and for other reasons: the word decides.
  static bool WaitHanded(Worker* worker,
                         const std::chrono::steady_clock::time_point* deadline = nullptr) {
    while (worker->handed.load(std::memory_order_acquire) == 0) {
      timespec wait{};
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      ::syscall(SYS_futex, &worker->handed, FUTEX_WAIT_PRIVATE, 0, deadline ? &wait : nullptr,
                nullptr, 0);
    }
    return true;
  }

 public:
  // Never destroyed, and its workers are detached: parked workers may wait on it while the
  // process exits, and nothing at exit waits for them.
  size_t ParkedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
  }

  static WorkerPool& Pool() {
    static WorkerPool* pool = [] {
      auto* made = new WorkerPool;
      // A child made by fork() has none of the parked workers: it starts with an empty list
      // (the lock is held across the fork, so the list is whole when it is emptied). Their
      // records are kept, never touched: a condition variable that had a waiter in the parent
      // is not safe to destroy in the child.
      pthread_atfork([] { Pool().mutex_.lock(); }, [] { Pool().mutex_.unlock(); },
                     [] {
                       WorkerPool& pool = Pool();
                       pool.lost_.insert(pool.lost_.end(), pool.parked_.begin(),
                                         pool.parked_.end());
                       pool.parked_.clear();
                       pool.mutex_.unlock();
                     });
      return made;
    }();
    return *pool;
  }

 private:
  std::mutex mutex_;
  std::vector<Worker*> parked_;
  std::vector<Worker*> lost_;  // in a child made by fork(): the parent's parked workers
};

// The end of a run, as the thread-local destructors would do it at the thread's exit and in
// their order; then the per-thread state is made that of a new thread.
void EndRun() {
  thread_run::EndSocketNotifier();
  thread_run::EndOwnedMutexes();
  thread_run::EndMessageQueue();
  thread_run::ResetSocketNotifier();
  thread_run::ResetOwnedMutexes();
  thread_run::ResetMessageQueue();
  thread_run::ResetLastError();
  thread_run::ResetTransactionDepth();
}

}  // namespace

struct CWinThread::State {
  std::mutex mutex;
  std::condition_variable changed;  // `ended` or `finished` was set
  bool ended = false;
  bool finished = false;  // the run's end is done; its worker may carry another run now
  bool waitable = false;  // no m_bAutoDelete: WaitForExit and the destructor wait for `finished`
  DWORD threadId = 0;
  std::shared_ptr<MessageQueue> queue;  // handed from the creator to the run
  sigset_t signalMask;  // the creator's, which a new thread would have inherited
};

namespace {
thread_local CWinThread* t_currentThread = nullptr;
}  // namespace

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->waitable) return;
  // Waiting for a run that still goes on (or is this thread's own) would never return: it is let
  // go instead.
  if (state_->ended && t_runState != state_.get())
    state_->changed.wait(lock, [this] { return state_->finished; });
}

BOOL CWinThread::CreateThread(DWORD createFlags, UINT stackSize) {
  if (IsRunning()) return FALSE;
  if (state_) WaitForExit(INFINITE);  // an ended run of this object: reap it before reuse

  const size_t stack = stackSize != 0 ? stackSize : kDefaultStackSize;
  WorkerPool& pool = WorkerPool::Pool();
  WorkerPool::Worker* worker = stack <= kDefaultStackSize ? pool.Claim() : nullptr;
  auto state = std::make_shared<State>();
  state->threadId = MessageQueue::AllocateThreadId();
  state->queue = MessageQueue::Create(state->threadId, worker ? worker->descriptors : nullptr);
  if (!state->queue) {
    if (worker) pool.Hand(worker, nullptr);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  state->waitable = !m_bAutoDelete;
  GetThreadSignalMask(&state->signalMask);
  std::shared_ptr<MessageQueue> queue = state->queue;
  // Everything the run reads from the object is written before it is handed over; with
  // m_bAutoDelete the object may be gone as soon as it has.
  m_nThreadID = state->threadId;
  state_ = state;
  std::function<void()> run = [this, state] { ThreadMain(this, state); };
  if (worker) {
    pool.Hand(worker, std::move(run));
  } else if (!pool.StartNew(std::move(run), stack)) {
    queue->Close();
    state_.reset();
    m_nThreadID = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void CWinThread::ThreadMain(CWinThread* self, std::shared_ptr<State> state) {
  t_runState = state.get();
  // A worker carries the mask of whoever started it, or that a former run left: every run gets
  // its creator's, as a thread started by the creator would.
  SetThreadSignalMask(state->signalMask);
  std::shared_ptr<MessageQueue> queue = std::move(state->queue);
  std::shared_ptr<QueueDescriptors> descriptors = queue->descriptors();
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
  state->changed.notify_all();
  if (autoDelete) delete self;
  EndRun();
  t_keptDescriptors = std::move(descriptors);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
  }
  state->changed.notify_all();  // `state` is still held here, whoever destroys the object
  t_runState = nullptr;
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
  std::shared_ptr<State> state = state_;
  if (!state) return TRUE;
  if (t_currentThread == this) return FALSE;
  std::unique_lock<std::mutex> lock(state->mutex);
  auto ended = [&] { return state->ended; };
  if (milliseconds == INFINITE)
    state->changed.wait(lock, ended);
  else if (!state->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended))
    return FALSE;
  // Once ended, the run's end follows without waiting on anything; its own end (a call from
  // inside it) is not waited for.
  if (state->waitable && t_runState != state.get())
    state->changed.wait(lock, [&] { return state->finished; });
  return TRUE;
}

BOOL CWinThread::IsRunning() const {
  std::shared_ptr<State> state = state_;
  if (!state) return FALSE;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->ended ? FALSE : TRUE;
}

CWinThread* CWinThread::GetCurrent() { return t_currentThread; }

size_t ParkedThreadCountForTests() { return WorkerPool::Pool().ParkedCount(); }
