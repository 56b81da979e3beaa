// The end of one CWinThread run on an OS thread that lives on to run another one (internal to
// platform/). The thread-local destructors of these files do their work when a thread exits;
// a worker that is reused calls the functions below instead, in this order, so that each run
// ends as if its thread had exited and the next one starts on fresh per-thread state.
#pragma once

#include <functional>

namespace thread_run {

// Something for the calling thread's OS thread to do once the current run has ended and before
// it waits for another: a call that may start a run (CWinThread::CreateThread), which that OS
// thread then carries itself, at once, instead of handing it to a parked one. Only the first
// start made by the call is carried so; a run on a thread of its own (a larger stack) ends
// without calling it. The call runs with the per-thread state of a new thread and has it reset
// again after it. Where the process may run on two CPUs or fewer it is not kept (see
// win_thread.cpp).
void SetAfterRun(std::function<void()> next);

// What the thread-local destructors do at a thread's exit, in the order they run there.
void EndSocketNotifier();  // socket_notifier.cpp: queued closes run, no more are accepted
void EndOwnedMutexes();    // kernel_objects.cpp: mutexes still owned become abandoned
void EndMessageQueue();    // message_queue.cpp: the queue is closed and let go

// Per-thread state as a new thread finds it: no notifier, no owned mutexes, no queue and no
// thread id (the next run adopts its own), last error ERROR_SUCCESS, no registry transaction.
void ResetSocketNotifier();
void ResetOwnedMutexes();
void ResetMessageQueue();
void ResetLastError();
void ResetTransactionDepth();

}  // namespace thread_run
