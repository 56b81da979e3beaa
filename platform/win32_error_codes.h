// The Win32 error (the thread's last error) that a failed system call leaves, from its errno
// value: one table for the platform's calls (internal to platform/). The calls answer the same
// errno differently where their callers look for different codes (a service that cannot be
// started reports ERROR_FILE_NOT_FOUND for a missing program, a folder that cannot be made
// ERROR_PATH_NOT_FOUND for a missing parent), so each call names the view it answers in.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

enum class ErrnoView : size_t {
  kFileSystem,     // file_system.cpp: folders made and files written
  kCurrentFolder,  // home.cpp: the process's current folder
  kServiceStart,   // service_manager.cpp: the service program started
  kServiceFolder,  // service_manager.cpp: the manager's run folder in the home
  kKernelObject,   // kernel_objects.cpp: the files behind named mutexes and events
  kEventLog,       // event_log.cpp: a line appended to the event log
  kCount
};

// The error for `errnoValue` in `view`; each view has its own answer for a value the table
// does not name.
DWORD Win32ErrorFromErrno(int errnoValue, ErrnoView view);
