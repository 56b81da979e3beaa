// What the engine's lockable containers and records share: the mutex each of them carries, the
// guard that holds such a lock for one critical section, and CLockableObject, the serializable
// base of users, groups, filter components, locations and machines.
//
// Every lock of this kind is recursive for the thread that holds it (it must unlock as often as
// it locked) and is waited on without any time limit: callers pass kLockTimeout, which is not
// used. Since no wait ends by itself, locks must always be taken in the engine's one order:
// machine map, then one machine, then the account database.
#pragma once

#include <mutex>

#include "framework/serializable.h"
#include "platform/kernel_objects.h"
#include "platform/win_types.h"

// The time-out that callers pass to Lock; the wait itself has no limit.
constexpr DWORD kLockTimeout = 30000;

// A mutex of the process's own, made not owned with its holder. It takes no handle and no
// table: a lock or an unlock is one uncontended atomic step, since every session's start and
// end takes several of them.
class CRecursiveMutex {
 public:
  CRecursiveMutex() = default;
  ~CRecursiveMutex() = default;
  CRecursiveMutex(const CRecursiveMutex&) = delete;
  CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

  // Waits until the calling thread owns the mutex, however long that takes.
  void Lock(DWORD timeout = kLockTimeout);
  // Gives up one level of the calling thread's ownership.
  void Unlock();

 private:
  std::recursive_mutex mutex_;
};

// Holds the lock of anything with Lock(DWORD)/Unlock() for the life of the guard.
template <class T>
class CLockGuard {
 public:
  explicit CLockGuard(T& lockable) : lockable_(lockable) { lockable_.Lock(kLockTimeout); }
  ~CLockGuard() { lockable_.Unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

 private:
  T& lockable_;
};

// The common serializable base of the configuration objects and the machine records. It adds
// no field to their serialized form and no lock: classes that need one hold their own.
class CLockableObject : public CObject {
  DECLARE_SERIAL(CLockableObject)

 public:
  CLockableObject() = default;
  void Serialize(CArchive& ar) override;
};
