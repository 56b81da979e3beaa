#include "framework/accept_pause.h"

#include <chrono>

#include "framework/tcp_service.h"
#include "platform/thread_messages.h"
#include "platform/worker_thread.h"

namespace {
std::mutex g_instanceLock;
CAcceptPause* g_instance = nullptr;  // never deleted: its thread runs for the process
}  // namespace

CAcceptPause* CAcceptPause::Instance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) {
    auto* pause = new CAcceptPause;
    if (!StartDetachedThread([pause] { pause->Run(); })) {
      delete pause;
      return nullptr;
    }
    g_instance = pause;
  }
  return g_instance;
}

BOOL CAcceptPause::Schedule(CTCPService* pService, SOCKET listener) {
  CAcceptPause* pause = Instance();
  if (pause == nullptr) return FALSE;
  {
    std::lock_guard<std::mutex> lock(pause->m_mutex);
    pause->m_pending.push_back({pService, listener, GetTickCount() + kPauseMs});
  }
  pause->m_changed.notify_all();
  return TRUE;
}

void CAcceptPause::Forget(CTCPService* pService) {
  CAcceptPause* pause = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    pause = g_instance;
  }
  if (pause == nullptr) return;
  std::unique_lock<std::mutex> lock(pause->m_mutex);
  std::erase_if(pause->m_pending, [pService](const Pending& p) { return p.service == pService; });
  pause->m_changed.wait(lock, [&] { return pause->m_resuming != pService; });
}

size_t CAcceptPause::EarliestLocked() const {
  size_t earliest = 0;
  for (size_t i = 1; i < m_pending.size(); ++i) {
    if (static_cast<LONG>(TickDiff(m_pending[i].due, m_pending[earliest].due)) < 0) earliest = i;
  }
  return earliest;
}

void CAcceptPause::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return !m_pending.empty(); });
    const size_t next = EarliestLocked();
    const LONG wait = static_cast<LONG>(TickDiff(m_pending[next].due, GetTickCount()));
    if (wait > 0) {
      // Woken early by a new pause or a Forget: the list is looked at again.
      m_changed.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    const Pending due = m_pending[next];
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(next));
    // The resume takes the service's bindings lock, which a stopping service holds while it
    // waits for a running accept callback, which may be scheduling a pause here: it runs
    // without this lock, and Forget waits for it by m_resuming.
    m_resuming = due.service;
    lock.unlock();
    due.service->ResumeAccepting(due.listener);
    lock.lock();
    m_resuming = nullptr;
    m_changed.notify_all();
  }
}
