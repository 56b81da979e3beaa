// Mutexes and events, anonymous or named. Names are scoped to the home: two processes with the
// same home see one named object, processes with different homes never do. A named object exists
// for as long as some process holds a handle to it; the hold is an flock on a close-on-exec
// descriptor under "run/" in the home, so a child process never keeps it alive.
//
// On disk, for a name N: "run/N.lock" carries the holds (each holding process keeps LOCK_SH on
// it; a creator that gets LOCK_EX without waiting knows that no one holds the object, and the
// creation test runs under an flock on "run/.gate" so two processes never both see a new object).
// A named event adds "run/N.event": a generation counter that SetEvent raises under an flock.
// A waiter in another process notices the raise within 20 ms and takes it as SetEvent there;
// ResetEvent and the signalled state at opening time stay within one process.
//
// Names are file names: empty names and names with "/" or ".." get ERROR_INVALID_PARAMETER.
// A mutex whose owning thread ended without releasing it is given to the next waiter with
// WAIT_ABANDONED.
#pragma once

#include "platform/win_types.h"

struct KernelObject;
using HANDLE = KernelObject*;

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// ReleaseMutex by a thread that does not own the mutex.
constexpr DWORD ERROR_NOT_OWNER = 288;

// Creates or opens a mutex. When a named one already existed (in this process or another one in
// the same home) the handle is still returned and GetLastError() gives ERROR_ALREADY_EXISTS;
// otherwise it gives ERROR_SUCCESS. Ownership and waiting work between the threads of one
// process; across processes a named mutex tells only whether it exists.
HANDLE CreateMutex(BOOL initialOwner, const char* name);
// Opens a named mutex that some process of the home holds, without taking ownership; nullptr
// with ERROR_FILE_NOT_FOUND when none does.
HANDLE OpenMutex(const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// Creates or opens an event, reporting ERROR_ALREADY_EXISTS like CreateMutex. SetEvent on a named
// event also releases waiters in other processes of the same home that hold a handle to it.
HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEvent(const char* name);  // nullptr with ERROR_FILE_NOT_FOUND when it does not exist
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);
