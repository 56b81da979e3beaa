// Thread message queues, thread timers and the millisecond tick, as Win32 offers them. Every
// thread gets its own queue (with a reactor that socket notifications use) the first time it
// calls one of these functions or is started as a CWinThread.
#pragma once

#include "platform/win_types.h"

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

struct MSG {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // tick count when the message was posted
};

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

DWORD GetCurrentThreadId();

// Queues a message to the thread with that id. FALSE with ERROR_INVALID_THREAD_ID (1444) when
// no such thread has a queue (it never made one, or it has ended); the caller then still owns
// whatever lParam points at.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for the next message of the calling thread's queue. Returns FALSE for WM_QUIT, else TRUE.
BOOL GetMessage(MSG* msg);
// Looks at the queue without waiting; TRUE when a message was there.
BOOL PeekMessage(MSG* msg, UINT removeFlags);
// Queues WM_QUIT with the exit code in wParam to the calling thread.
void PostQuitMessage(int exitCode);

// Thread timer of the calling thread: WM_TIMER with wParam = id arrives through its queue every
// `elapse` milliseconds; like Win32 at most one WM_TIMER per timer waits in the queue at a time.
// An id of 0 asks for a new id. Returns the timer's id, 0 on failure.
UINT SetTimer(UINT id, UINT elapse);
BOOL KillTimer(UINT id);

// Milliseconds since an arbitrary start, wrapping at 2^32 like Win32's tick count.
DWORD GetTickCount();
// Milliseconds from `earlier` to `later` on the wrapping tick; right across a wrap as long as
// the two are less than 49.7 days apart.
inline DWORD TickDiff(DWORD later, DWORD earlier) { return later - earlier; }

void Sleep(DWORD milliseconds);
