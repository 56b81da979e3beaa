#include "framework/kept_connections.h"

#include <algorithm>

#include "platform/socket_api.h"

CKeptConnections& CKeptConnections::Instance() {
  // Never destroyed: waiters may still be on it while the process exits.
  static auto* table = new CKeptConnections;
  return *table;
}

void CKeptConnections::AddOwner(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.insert(owner);
}

void CKeptConnections::RemoveOwner(const void* owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_.erase(owner);
  }
  Shed(owner);
}

CKeptConnections::Outcome CKeptConnections::AwaitNextRequest(SOCKET handle, const void* owner,
                                                             DWORD milliseconds) {
  Waiter waiter{handle, owner};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owners_.count(owner) == 0) return kEnded;
    waiters_.push_back(&waiter);
  }
  // A shed connection is shut down, which ends the wait at once.
  const int ready = SocketWaitReadable(handle, kNoSocketTag, milliseconds);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  }
  if (ready != 1 || waiter.shed) return kEnded;
  char first = 0;
  return SocketRecvNow(handle, kNoSocketTag, &first, 1, MSG_PEEK) == 1 ? kBytesWait : kEnded;
}

bool CKeptConnections::WithLiveOwner(const void* owner, const std::function<void()>& step) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owners_.count(owner) == 0) return false;
  step();
  return true;
}

size_t CKeptConnections::Shed(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t shed = 0;
  for (Waiter* waiter : waiters_) {
    if (waiter->shed || (owner != nullptr && waiter->owner != owner)) continue;
    // The waiter still holds the connection open (it leaves the table before closing it).
    waiter->shed = true;
    SocketShutdown(waiter->handle, kNoSocketTag, SD_BOTH);
    ++shed;
  }
  return shed;
}

size_t CKeptConnections::IdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}
