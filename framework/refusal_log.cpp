/*
 * Decides under a mutex whether a refusal's line is due, counting skipped refusals until a minute
 * has passed since the last line.
 */
#include "framework/refusal_log.h"

#include "platform/thread_messages.h"

BOOL CRefusalLog::Due(DWORD& unlogged) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD now = GetTickCount();
  if (logged_ && TickDiff(now, lastLine_) < kIntervalMs) {
    ++unlogged_;
    return FALSE;
  }
  unlogged = unlogged_;
  unlogged_ = 0;
  logged_ = true;
  lastLine_ = now;
  return TRUE;
}
