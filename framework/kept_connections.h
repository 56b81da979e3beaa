// CKeptConnections: the client connections that a service keeps open between the session of one
// request and the session of the next, while no request is on them. The thread of the session
// that has ended waits on its connection here; when the client's next bytes come, it has the
// owner (the service, while it runs) make the next session for them.
//
// An idle connection is worth less than a new client: when the engine runs short of
// descriptors or threads, every idle connection is shed at once (Shed), and so are a service's
// own when it stops. A shed connection ends as an idle time-out does: its waiter closes it.
//
//   if (kept.AwaitNextRequest(handle, pService, 15000) == CKeptConnections::kBytesWait)
//     kept.WithLiveOwner(pService, [&] { /* the next session takes `handle` */ });
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/socket_api.h"
#include "platform/win_types.h"

class CKeptConnections {
 public:
  // The one table of the process.
  static CKeptConnections& Instance();

  // An owner that may take kept connections on: from its start until its stop.
  void AddOwner(const void* owner);
  // The owner stops taking them: its idle connections are shed.
  void RemoveOwner(const void* owner);

  // How a wait on an idle connection ended.
  enum Outcome {
    kBytesWait,  // the client has sent its next bytes
    kEnded,      // the client closed, the time passed, the connection was shed or failed
  };
  // Waits up to the time for the client's next bytes on the connection (registered to the
  // calling thread, without notifications). The connection stays open either way.
  Outcome AwaitNextRequest(SOCKET handle, const void* owner, DWORD milliseconds);

  // Runs the step while the owner takes connections, under the table's lock (so that the owner
  // does not stop meanwhile); false when it does not take them and the step did not run.
  bool WithLiveOwner(const void* owner, const std::function<void()>& step);

  // Sheds every idle connection (nullptr) or those of one owner; how many were shed.
  size_t Shed(const void* owner = nullptr);
  // The connections waiting now.
  size_t IdleCount();

 private:
  struct Waiter {
    SOCKET handle;
    const void* owner;
    bool shed = false;
  };

  std::mutex mutex_;
  std::set<const void*> owners_;
  std::vector<Waiter*> waiters_;
};
