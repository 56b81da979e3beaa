/*
 * Runs host lookups on a bounded pool of detached threads and posts each result as a thread
 * message. Start queues a Lookup under the pool's mutex and makes a worker only when none is idle.
 * Each worker takes lookups off the queue and resolves them outside the lock. It writes the entry
 * and posts only if the handle is still in the pending map. Cancel only removes the handle from
 * that map, and the worker checks the map before and after resolving.
 */
#include "platform/async_host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/host_table_for_tests.h"
#include "platform/socket_api.h"
#include "platform/thread_messages.h"

namespace {

struct Lookup {
  DWORD handle = 0;
  DWORD threadId = 0;
  UINT message = 0;
  std::string name;
  ResolvedHost* entry = nullptr;
};

// The pool: lookups wait in a queue for one of at most kResolverThreads threads, which are made
// when a lookup finds none idle. It lives for the whole process (threads may still be inside
// the system's resolver at exit), so it is never destroyed.
class CResolverPool {
 public:
  DWORD Start(DWORD threadId, UINT message, const std::string& name, ResolvedHost* entry) {
    std::lock_guard<std::mutex> lock(lock_);
    // The limit counts queued and running lookups together, since pending_ holds both.
    if (pending_.size() >= static_cast<size_t>(kMaxPendingLookups)) {
      WSASetLastError(WSAENOBUFS);
      return 0;
    }
    auto pLookup = std::make_shared<Lookup>();
    pLookup->handle = NextHandle();
    pLookup->threadId = threadId;
    pLookup->message = message;
    pLookup->name = name;
    pLookup->entry = entry;
    pending_.emplace(pLookup->handle, pLookup);
    queue_.push_back(pLookup);
    // A thread is made only when none waits idle and the cap is not reached; otherwise the lookup
    // waits for a busy thread to come back.
    if (idle_ == 0 && threads_ < kResolverThreads) {
      ++threads_;
      std::thread([this] { Work(); }).detach();
    }
    wake_.notify_one();
    return pLookup->handle;
  }

  int Cancel(DWORD handle) {
    std::lock_guard<std::mutex> lock(lock_);
    if (pending_.erase(handle) == 0) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Removing the handle is all a cancel does; the worker's two checks of pending_ skip or
    // discard the lookup.
    return 0;  // a queued lookup is skipped, a running one's result dropped
  }

 private:
  DWORD NextHandle() {
    // Never 0, and never one still pending after the count wraps.
    do {
      ++lastHandle_;
    } while (lastHandle_ == 0 || pending_.count(lastHandle_) != 0);
    return lastHandle_;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      // idle_ counts threads waiting here, which Start reads to decide whether to make a new one.
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Lookup> pLookup = queue_.front();
      queue_.pop_front();
      if (pending_.count(pLookup->handle) == 0) continue;  // cancelled while it waited
      // The lock is dropped for the slow system lookup, so lookups can be queued, started or
      // cancelled meanwhile.
      lock.unlock();
      ResolvedHost result;
      const int error = LookUpHostEntry(pLookup->name, result);
      lock.lock();
      // Written and posted under the lock, so that a cancel that returned has stopped both.
      if (pending_.erase(pLookup->handle) == 0) continue;
      // On failure entry is left as it was, and only the error goes out in lParam.
      if (error == 0) *pLookup->entry = std::move(result);
      PostThreadMessage(pLookup->threadId, pLookup->message, pLookup->handle,
                        WSAMakeAsyncReply(0, static_cast<WORD>(error)));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  std::unordered_map<DWORD, std::shared_ptr<Lookup>> pending_;  // queued or running
  DWORD lastHandle_ = 0;
  int threads_ = 0;
  int idle_ = 0;
};

CResolverPool& Pool() {
  static CResolverPool* const pPool = new CResolverPool;
  return *pPool;
}

int ErrorOfLookup(int result) {
  switch (result) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    default:
      return WSANO_RECOVERY;
  }
}

}  // namespace

int LookUpHostEntry(const std::string& name, ResolvedHost& entry) {
  entry = ResolvedHost{};
  // A name with an embedded NUL, which c_str would cut short, is refused like an empty one before
  // any lookup.
  if (name.empty() || name.find('\0') != std::string::npos) return WSAHOST_NOT_FOUND;
  BOOL inTable = FALSE;
  DWORD fromTable = 0;
  if (LookUpInHostTableForTests(name.c_str(), &inTable, &fromTable)) {
    Sleep(HostTableDelayForTests());
    // While a test table is set, a name missing from it is not found; there is no fallback to the
    // system resolver.
    if (!inTable) return WSAHOST_NOT_FOUND;
    entry.OfficialName = name;
    entry.Addresses.push_back(fromTable);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo to one entry per address, yet the loop below still drops
  // repeats.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return result != 0 ? ErrorOfLookup(result) : WSANO_DATA;
  }
  entry.OfficialName = found->ai_canonname != nullptr ? found->ai_canonname : name;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    // Stored in host order as ResolvedHost holds them, in the resolver's order.
    const DWORD address = ntohl(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    bool seen = false;
    for (DWORD known : entry.Addresses) seen = seen || known == address;
    if (!seen) entry.Addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  // A lookup that returned only non-IPv4 entries still ends as WSANO_DATA.
  return entry.Addresses.empty() ? WSANO_DATA : 0;
}

DWORD WSAAsyncGetHostByName(DWORD threadId, UINT message, const std::string& name,
                            ResolvedHost* entry) {
  // Checked here so that an empty name fails without using a pool slot.
  if (name.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return 0;
  }
  return Pool().Start(threadId, message, name, entry);
}

int WSACancelAsyncRequest(DWORD handle) { return Pool().Cancel(handle); }
