// The calling thread's signal mask, kept by the thread as well (internal to platform/), so that
// handing a thread's mask to a worker asks nothing of the system once it is known. Every change
// of a thread's mask in the process goes through these functions: a mask changed behind their
// back would be answered wrongly.
#pragma once

#include <signal.h>

// The thread's mask (asked of the system on the thread's first call only).
void GetThreadSignalMask(sigset_t* mask);
// Makes the mask the thread's; nothing is asked of the system when it is already.
void SetThreadSignalMask(const sigset_t& mask);
// pthread_sigmask's SIG_BLOCK or SIG_UNBLOCK of the set; *previous (may be null) gets the mask
// the thread had.
void ChangeThreadSignalMask(int how, const sigset_t& set, sigset_t* previous);
