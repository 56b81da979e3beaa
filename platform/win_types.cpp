/*
 * Holds the Win32 last error per thread, starting at ERROR_SUCCESS; thread_run::ResetLastError
 * puts the calling thread's value back.
 */
#include "platform/win_types.h"

#include "platform/thread_run.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void thread_run::ResetLastError() { t_lastError = ERROR_SUCCESS; }
