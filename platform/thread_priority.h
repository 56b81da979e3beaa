// Scheduling hints for the calling thread: the lowest priority, as the engine's background
// workers (cache purge and index rebuild) ask for, so that sessions go first; and a short time
// slice for the thread that accepts every service's connections, so that a connection waiting to
// be accepted does not queue behind the sessions' threads on a busy machine.
#pragma once

// Lowers the calling thread's priority as far as it goes; failures are ignored.
void SetCurrentThreadLowestPriority();

// Asks the scheduler for a time slice of `microseconds` for the calling thread, at its normal
// priority: a thread that runs briefly and often is then picked sooner when it wakes. Kernels
// without custom slices ignore it; failures are ignored.
void SetCurrentThreadShortSlice(unsigned microseconds);
