#include "framework/refusal_log.h"

#include "platform/thread_messages.h"

BOOL CRefusalLog::Due(DWORD& unlogged) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const DWORD now = GetTickCount();
  if (m_logged && TickDiff(now, m_lastLine) < kIntervalMs) {
    ++m_unlogged;
    return FALSE;
  }
  unlogged = m_unlogged;
  m_unlogged = 0;
  m_logged = true;
  m_lastLine = now;
  return TRUE;
}
