// The WWW cache's two maintenance passes, each on a low-priority worker thread of its own so
// that sessions go on meanwhile: the purge removes every entry that PurgeFilter matches, and
// the index rebuild drops every entry whose object file has gone. While a pass runs the cache
// neither stores nor serves; at most one pass runs at a time and a second request is dropped.
#include <system_error>

#include "engine/engine_interface.h"
#include "platform/file_system.h"
#include "platform/thread_priority.h"
#include "proxies/cache/www_cache.h"

void CWWWCache::StartPurge() { StartWorker(&CWWWCache::Purge); }

void CWWWCache::StartRebuildIndex() { StartWorker(&CWWWCache::RebuildIndex); }

void CWWWCache::StartWorker(void (CWWWCache::*pass)()) {
  std::lock_guard<std::mutex> workers(workerLock_);
  if (m_Closing || m_Busy.load()) return;
  if (worker_.Joinable()) {
    if (!workerDone_.load()) return;  // the last pass is still on its way out
    worker_.Join();  // it has ended its pass and takes no lock any more
  }
  workerDone_ = false;
  try {
    worker_ = CWorkerThread([this, pass] {
      SetCurrentThreadLowestPriority();
      try {
        (this->*pass)();
      } catch (...) {
        // A pass that fails leaves the cache as the pass left it.
      }
      workerDone_ = true;
    });
  } catch (...) {
    workerDone_ = true;  // a worker that cannot start is not reported
  }
}

void CWWWCache::WaitForWorker() {
  // Joined outside the worker lock: a session that holds the map lock may be starting a pass
  // (and so waiting for the worker lock) while the worker waits for the map lock.
  CWorkerThread worker;
  {
    std::lock_guard<std::mutex> workers(workerLock_);
    worker = std::move(worker_);
  }
  if (worker.Joinable()) worker.Join();
}

void CWWWCache::RunPass(void (CWWWCache::*body)()) {
  bool idle = false;
  if (!m_Busy.compare_exchange_strong(idle, true)) return;
  {
    std::lock_guard<std::recursive_mutex> map(mapLock_);
    std::lock_guard<std::recursive_mutex> index(indexLock_);
    const DWORD remembered = CacheOptions.exchange(
        CacheOptions.load() & ~(CACHEOPT_STORE | CACHEOPT_SERVE));
    try {
      (this->*body)();
      WriteIndex();
    } catch (...) {
      // What is left of the pass is skipped; the index is not rewritten.
    }
    CacheOptions = remembered;
    if (body == &CWWWCache::PurgeAll && OverLimit()) {
      SwitchStoringOffForLimit(remembered);
      Engine().NotifyAdminSessions(kNotifyCacheOverLimit, "", "", "");
    }
  }
  m_Busy = false;
}

void CWWWCache::Purge() { RunPass(&CWWWCache::PurgeAll); }

void CWWWCache::RebuildIndex() { RunPass(&CWWWCache::DropEntriesWithoutFiles); }

void CWWWCache::PurgeAll() {
  for (const EntryPtr& entry : Entries()) PurgeEntryIfMatch(entry);
}

void CWWWCache::PurgeEntryIfMatch(const EntryPtr& entry) {
  if (PurgeFilter.AnyMatchesEntry(*entry)) RemoveEntry(entry->URL, FALSE);
}

void CWWWCache::DropEntriesWithoutFiles() {
  for (auto at = m_Entries.begin(); at != m_Entries.end();) {
    if (FileIsMissing(ObjectPath(at->second->FileName))) {
      at = m_Entries.erase(at);  // the totals are recomputed by the rewrite
    } else {
      ++at;
    }
  }
}
