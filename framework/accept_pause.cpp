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
    std::lock_guard<std::mutex> lock(pause->mutex_);
    pause->pending_.push_back({pService, listener, GetTickCount() + kPauseMs});
  }
  pause->changed_.notify_all();
  return TRUE;
}

void CAcceptPause::Forget(CTCPService* pService) {
  CAcceptPause* pause = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    pause = g_instance;
  }
  if (pause == nullptr) return;
  std::unique_lock<std::mutex> lock(pause->mutex_);
  std::erase_if(pause->pending_, [pService](const Pending& p) { return p.service == pService; });
  pause->changed_.wait(lock, [&] { return pause->resuming_ != pService; });
}

size_t CAcceptPause::EarliestLocked() const {
  size_t earliest = 0;
  for (size_t i = 1; i < pending_.size(); ++i) {
    if (static_cast<LONG>(TickDiff(pending_[i].due, pending_[earliest].due)) < 0) earliest = i;
  }
  return earliest;
}

void CAcceptPause::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty(); });
    const size_t next = EarliestLocked();
    const LONG wait = static_cast<LONG>(TickDiff(pending_[next].due, GetTickCount()));
    if (wait > 0) {
      // Woken early by a new pause or a Forget: the list is looked at again.
      changed_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    const Pending due = pending_[next];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(next));
    // The resume takes the service's bindings lock, which a stopping service holds while it
    // waits for a running accept callback, which may be scheduling a pause here: it runs
    // without this lock, and Forget waits for it by resuming_.
    resuming_ = due.service;
    lock.unlock();
    due.service->ResumeAccepting(due.listener);
    lock.lock();
    resuming_ = nullptr;
    changed_.notify_all();
  }
}
