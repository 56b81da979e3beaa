// Test hook for the threads behind CWinThread: a thread that has finished a run parks for the
// next one for a while instead of ending, so a test that counts the process's threads tells
// those apart from threads that still carry a run.
#pragma once

#include <cstddef>

// How many threads wait, parked, for a run right now.
size_t ParkedThreadCountForTests();
