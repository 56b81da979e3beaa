// Test hook for the threads behind CWinThread: a thread that has finished a run parks for the
// next one for a while instead of ending, so a test that counts the process's threads tells
// those apart from threads that still carry a run.
#pragma once

#include <cstddef>

// How many threads wait, parked, for a run right now.
size_t ParkedThreadCountForTests();

// Whether what a run asks to be done after it (thread_run::SetAfterRun, as SocketAcceptNextAfterRun
// asks it) is done, whatever the number of CPUs (which decides it otherwise).
void SetCarryAfterRunForTests(bool on);
