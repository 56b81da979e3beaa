// The end of one CWinThread run on an OS thread that lives on to run another one (internal to
// platform/). The thread-local destructors of these files do their work when a thread exits;
// a worker that is reused calls the functions below instead, in this order, so that each run
// ends as if its thread had exited and the next one starts on fresh per-thread state.
#pragma once

namespace thread_run {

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
