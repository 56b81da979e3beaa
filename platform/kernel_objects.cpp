#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/home.h"
#include "platform/message_queue.h"
#include "platform/thread_run.h"
#include "platform/win32_error_codes.h"

namespace {

enum class Kind { Mutex, Event };

using Clock = std::chrono::steady_clock;

// How often a waiter on a named event looks whether another process has set it.
constexpr std::chrono::milliseconds kNamedEventPoll{20};

// Longest name whose files ("<name>.event" is the longest) are still valid file names.
constexpr size_t kMaxNameLength = NAME_MAX - 6;

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);  // no retry on EINTR: Linux has released the descriptor anyway
}

bool FlockRetry(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The record in "<name>.event".
struct EventRecord {
  uint64_t generation = 0;
  uint32_t manualReset = 0;
  uint32_t reserved = 0;
};

// One mutex or event of this process, shared by all its handles.
struct ObjectCore {
  explicit ObjectCore(Kind k) : kind(k) {}
  ~ObjectCore() {
    CloseDescriptor(lockFd);  // drops this process's hold on the name
    CloseDescriptor(eventFileFd);
  }
  ObjectCore(const ObjectCore&) = delete;
  ObjectCore& operator=(const ObjectCore&) = delete;

  const Kind kind;
  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  // Mutex: owning thread (0 = none), its recursion count, and whether the last owner ended
  // without releasing.
  DWORD owner = 0;
  DWORD recursion = 0;
  bool abandoned = false;
  // Event.
  bool manualReset = false;
  bool signalled = false;
  // Named objects only.
  int eventFileFd = -1;
  uint64_t seenGeneration = 0;  // the last generation of the event file this process acted on
  // Named objects only, guarded by the named-object table's mutex: the table key, the number of
  // open handles, and the descriptor that holds the name (closed with the last handle).
  std::string key;
  int handleCount = 0;
  int lockFd = -1;
};

// Every handle handed out and not yet closed, so that a stale or made-up handle is refused.
struct HandleTable {
  std::mutex mutex;
  std::unordered_set<KernelObject*> live;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive exit()
  return *table;
}

// Named objects of this process by "<run folder>/<name>", each while it has an open handle.
// Dropping the last handle and its hold on the name is one step under this table's mutex, so a
// creation in this process never sees the name held by a handle that is on its way out.
struct NamedTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ObjectCore>> objects;
};

NamedTable& Names() {
  static NamedTable* table = new NamedTable;
  return *table;
}

// Set once the calling thread's list below has been destroyed: objects destroyed after it (the
// statics that exit() destroys after the main thread's thread-locals) may still lock and unlock.
thread_local bool t_ownedGone = false;

// The mutexes the calling thread owns; when the thread ends they become abandoned.
struct OwnedMutexes {
  std::vector<std::weak_ptr<ObjectCore>> mutexes;
  DWORD threadId = 0;
  ~OwnedMutexes() { Abandon(); }
  void Abandon() {
    for (const auto& weak : mutexes) {
      std::shared_ptr<ObjectCore> core = weak.lock();
      if (!core) continue;
      {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->owner != threadId) continue;
        core->owner = 0;
        core->recursion = 0;
        core->abandoned = true;
      }
      core->changed.notify_one();
    }
    t_ownedGone = true;
  }
};
thread_local OwnedMutexes t_owned;

}  // namespace

// The run's mutexes are abandoned as at the thread's exit; until the reset, a mutex taken on the
// way out is not noted either (as after the list's destruction).
void thread_run::EndOwnedMutexes() {
  if (t_ownedGone) return;
  t_owned.Abandon();
}

void thread_run::ResetOwnedMutexes() {
  if (!t_ownedGone) return;  // no run has ended on this thread since the last reset
  t_owned.mutexes.clear();
  t_owned.threadId = 0;
  t_ownedGone = false;
}

namespace {

void NoteOwned(const std::shared_ptr<ObjectCore>& core, DWORD threadId) {
  if (t_ownedGone) return;
  t_owned.threadId = threadId;
  t_owned.mutexes.push_back(core);
}

void NoteReleased(const ObjectCore* core) {
  if (t_ownedGone) return;
  auto& list = t_owned.mutexes;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [core](const std::weak_ptr<ObjectCore>& weak) {
                              std::shared_ptr<ObjectCore> held = weak.lock();
                              return !held || held.get() == core;
                            }),
             list.end());
}

}  // namespace

struct KernelObject {
  std::shared_ptr<ObjectCore> core;
};

namespace {

HANDLE NewHandle(std::shared_ptr<ObjectCore> core) {
  auto* handle = new KernelObject{std::move(core)};
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.live.insert(handle);
  return handle;
}

// The object behind a live handle, or nullptr with ERROR_INVALID_HANDLE. The caller's copy keeps
// the object alive even if another thread closes the handle meanwhile.
std::shared_ptr<ObjectCore> Resolve(HANDLE handle) {
  std::shared_ptr<ObjectCore> core;
  {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (handle != nullptr && table.live.count(handle) != 0) core = handle->core;
  }
  if (!core) SetLastError(ERROR_INVALID_HANDLE);
  return core;
}

std::shared_ptr<ObjectCore> ResolveKind(HANDLE handle, Kind kind) {
  std::shared_ptr<ObjectCore> core = Resolve(handle);
  if (core && core->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return core;
}

bool IsValidName(const char* name) {
  size_t length = std::strlen(name);
  return length != 0 && length <= kMaxNameLength && std::strchr(name, '/') == nullptr &&
         std::strstr(name, "..") == nullptr;
}

bool ReadEventRecord(int fd, EventRecord* record) {
  *record = EventRecord{};
  ssize_t n;
  while ((n = ::pread(fd, record, sizeof *record, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof *record) *record = EventRecord{};  // new or torn: start at 0
  return true;
}

bool WriteEventRecord(int fd, const EventRecord& record) {
  ssize_t n;
  while ((n = ::pwrite(fd, &record, sizeof record, 0)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof record);
}

// The event file's generation, read under a shared flock; `fallback` when it cannot be read.
uint64_t ReadGeneration(int fd, uint64_t fallback) {
  if (!FlockRetry(fd, LOCK_SH)) return fallback;
  EventRecord record;
  bool ok = ReadEventRecord(fd, &record);
  FlockRetry(fd, LOCK_UN);
  return ok ? record.generation : fallback;
}

// Raises the event file's generation under an exclusive flock; returns the new generation.
uint64_t RaiseGeneration(int fd, uint64_t fallback) {
  if (!FlockRetry(fd, LOCK_EX)) return fallback;
  EventRecord record;
  uint64_t result = fallback;
  if (ReadEventRecord(fd, &record)) {
    ++record.generation;
    if (WriteEventRecord(fd, record)) result = record.generation;
  }
  FlockRetry(fd, LOCK_UN);
  return result;
}

// Outcome of looking a name up across the processes of the home.
enum class NamedResult { Created, Existed, NotFound, Failed };

// Takes this process's hold on the name's files into `core` (lockFd, and for events eventFileFd
// with the event's kind and generation). With `mayCreate` false a name that no process holds is
// NotFound. Failed leaves the last error set.
NamedResult OpenNamedFiles(const std::string& runFolder, const std::string& name, bool mayCreate,
                           ObjectCore* core) {
  if (::mkdir(runFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
    return NamedResult::Failed;
  }
  // The gate makes "test for holders, then hold" one step among all processes of the home:
  // the conversion from LOCK_EX to LOCK_SH below is not atomic.
  const std::string gatePath = runFolder + "/.gate";
  int gate = ::open(gatePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (gate < 0 || !FlockRetry(gate, LOCK_EX)) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
    CloseDescriptor(gate);
    return NamedResult::Failed;
  }
  NamedResult result = NamedResult::Failed;
  const std::string lockPath = runFolder + "/" + name + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | (mayCreate ? O_CREAT : 0), 0600);
  if (lockFd < 0) {
    result = (!mayCreate && errno == ENOENT) ? NamedResult::NotFound : NamedResult::Failed;
    if (result == NamedResult::Failed)
      SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
  } else if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    result = mayCreate ? NamedResult::Created : NamedResult::NotFound;
  } else if (errno == EWOULDBLOCK) {
    result = NamedResult::Existed;
  } else {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
  }
  if ((result == NamedResult::Created || result == NamedResult::Existed) &&
      !FlockRetry(lockFd, LOCK_SH)) {
    SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
    result = NamedResult::Failed;
  }
  if (result == NamedResult::Created || result == NamedResult::Existed) {
    core->lockFd = lockFd;
    lockFd = -1;
  }
  if (core->lockFd >= 0 && core->kind == Kind::Event) {
    const std::string eventPath = runFolder + "/" + name + ".event";
    int eventFd = ::open(eventPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EventRecord record;
    if (eventFd < 0 || !FlockRetry(eventFd, LOCK_EX) || !ReadEventRecord(eventFd, &record)) {
      SetLastError(Win32ErrorFromErrno(errno, ErrnoView::kKernelObject));
      result = NamedResult::Failed;
    } else {
      // A new event fixes its kind for every process; the generation only ever grows.
      if (result == NamedResult::Created) {
        record.manualReset = core->manualReset ? 1 : 0;
        WriteEventRecord(eventFd, record);
      }
      FlockRetry(eventFd, LOCK_UN);
      core->manualReset = record.manualReset != 0;
      core->seenGeneration = record.generation;
    }
    core->eventFileFd = eventFd;
  }
  if (result == NamedResult::Failed || result == NamedResult::NotFound) {
    CloseDescriptor(core->lockFd);
    CloseDescriptor(core->eventFileFd);
    core->lockFd = core->eventFileFd = -1;
  }
  CloseDescriptor(lockFd);
  CloseDescriptor(gate);  // releases the gate
  return result;
}

// Creates or opens a named object of this home. Sets the last error to ERROR_ALREADY_EXISTS or
// ERROR_SUCCESS on success; `existed` tells which. nullptr with the last error set on failure.
HANDLE OpenNamed(const char* name, Kind kind, bool mayCreate, bool manualReset, bool* existed) {
  if (!IsValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string runFolder = GetHomeFolder() + "/run";
  const std::string key = runFolder + "/" + name;
  NamedTable& table = Names();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(key);
  if (it != table.objects.end()) {
    if (it->second->kind != kind) {
      SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an object of the other kind
      return nullptr;
    }
    ++it->second->handleCount;
    *existed = true;
    SetLastError(ERROR_ALREADY_EXISTS);
    return NewHandle(it->second);
  }
  auto core = std::make_shared<ObjectCore>(kind);
  core->manualReset = manualReset;
  switch (OpenNamedFiles(runFolder, name, mayCreate, core.get())) {
    case NamedResult::Created: *existed = false; break;
    case NamedResult::Existed: *existed = true; break;
    case NamedResult::NotFound: SetLastError(ERROR_FILE_NOT_FOUND); return nullptr;
    case NamedResult::Failed: return nullptr;
  }
  core->key = key;
  core->handleCount = 1;
  table.objects[key] = core;
  SetLastError(*existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return NewHandle(std::move(core));
}

// Takes the mutex for the calling thread, waiting until `deadline` (none when unlimited).
DWORD AcquireMutex(const std::shared_ptr<ObjectCore>& core, bool unlimited, Clock::time_point deadline) {
  const DWORD me = CallerThreadId();
  std::unique_lock<std::mutex> lock(core->mutex);
  if (core->owner == me) {
    if (core->recursion == UINT32_MAX) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    ++core->recursion;
    return WAIT_OBJECT_0;
  }
  auto isFree = [&] { return core->owner == 0; };
  if (unlimited)
    core->changed.wait(lock, isFree);
  else if (!core->changed.wait_until(lock, deadline, isFree))
    return WAIT_TIMEOUT;
  core->owner = me;
  core->recursion = 1;
  NoteOwned(core, me);
  if (core->abandoned) {
    core->abandoned = false;
    return WAIT_ABANDONED;
  }
  return WAIT_OBJECT_0;
}

// Acts on a raise of the event file by another process: it counts as SetEvent here.
void NoticeRemoteSet(ObjectCore* core) {
  if (core->eventFileFd < 0) return;
  uint64_t generation = ReadGeneration(core->eventFileFd, core->seenGeneration);
  if (generation != core->seenGeneration) {
    core->seenGeneration = generation;
    core->signalled = true;
  }
}

DWORD WaitEvent(const std::shared_ptr<ObjectCore>& core, bool unlimited, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(core->mutex);
  const bool named = core->eventFileFd >= 0;
  for (;;) {
    NoticeRemoteSet(core.get());
    if (core->signalled) {
      if (!core->manualReset) core->signalled = false;
      return WAIT_OBJECT_0;
    }
    Clock::time_point now = Clock::now();
    if (!unlimited && now >= deadline) return WAIT_TIMEOUT;
    if (named) {
      Clock::time_point wake = now + kNamedEventPoll;
      core->changed.wait_until(lock, unlimited ? wake : std::min(wake, deadline));
    } else if (unlimited) {
      core->changed.wait(lock);
    } else {
      core->changed.wait_until(lock, deadline);
    }
  }
}

}  // namespace

HANDLE CreateMutex(BOOL initialOwner, const char* name) {
  if (name != nullptr) {
    bool existed = false;
    HANDLE handle = OpenNamed(name, Kind::Mutex, true, false, &existed);
    // As on Win32 an existing mutex is opened without taking ownership.
    if (handle != nullptr && initialOwner && !existed) {
      AcquireMutex(handle->core, true, Clock::time_point{});
      SetLastError(ERROR_SUCCESS);
    }
    return handle;
  }
  auto core = std::make_shared<ObjectCore>(Kind::Mutex);
  if (initialOwner) AcquireMutex(core, true, Clock::time_point{});
  SetLastError(ERROR_SUCCESS);
  return NewHandle(std::move(core));
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<ObjectCore> core = ResolveKind(mutex, Kind::Mutex);
  if (!core) return FALSE;
  const DWORD me = CallerThreadId();
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->owner != me) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--core->recursion != 0) return TRUE;
    core->owner = 0;
  }
  NoteReleased(core.get());
  core->changed.notify_one();
  return TRUE;
}

HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const char* name) {
  if (name != nullptr) {
    bool existed = false;
    HANDLE handle = OpenNamed(name, Kind::Event, true, manualReset != FALSE, &existed);
    // An existing event keeps its kind and state, as on Win32.
    if (handle != nullptr && initialState && !existed) {
      std::lock_guard<std::mutex> lock(handle->core->mutex);
      handle->core->signalled = true;
    }
    return handle;
  }
  auto core = std::make_shared<ObjectCore>(Kind::Event);
  core->manualReset = manualReset != FALSE;
  core->signalled = initialState != FALSE;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(std::move(core));
}

namespace {
// Opens a named object of the kind that exists already; nullptr when none does.
HANDLE OpenExisting(const char* name, Kind kind) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  HANDLE handle = OpenNamed(name, kind, false, false, &existed);
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}
}  // namespace

HANDLE OpenMutex(const char* name) { return OpenExisting(name, Kind::Mutex); }

HANDLE OpenEvent(const char* name) { return OpenExisting(name, Kind::Event); }

BOOL SetEvent(HANDLE event) {
  std::shared_ptr<ObjectCore> core = ResolveKind(event, Kind::Event);
  if (!core) return FALSE;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->signalled = true;
    // Other processes of the home see the raise; this one has acted on it already.
    if (core->eventFileFd >= 0)
      core->seenGeneration = RaiseGeneration(core->eventFileFd, core->seenGeneration);
  }
  core->changed.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::shared_ptr<ObjectCore> core = ResolveKind(event, Kind::Event);
  if (!core) return FALSE;
  std::lock_guard<std::mutex> lock(core->mutex);
  core->signalled = false;
  // A raise by another process that came before the reset is cleared with it.
  if (core->eventFileFd >= 0)
    core->seenGeneration = ReadGeneration(core->eventFileFd, core->seenGeneration);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  std::shared_ptr<ObjectCore> core = Resolve(object);
  if (!core) return WAIT_FAILED;
  const bool unlimited = milliseconds == INFINITE;
  // An unlimited wait (every lock of the engine's containers) reads no clock.
  const Clock::time_point deadline =
      unlimited ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(milliseconds);
  return core->kind == Kind::Mutex ? AcquireMutex(core, unlimited, deadline)
                                   : WaitEvent(core, unlimited, deadline);
}

BOOL CloseHandle(HANDLE object) {
  {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (object == nullptr || table.live.erase(object) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  std::shared_ptr<ObjectCore> core = std::move(object->core);  // released after the table lock
  delete object;
  if (!core->key.empty()) {
    // The last handle of a named object drops this process's hold on the name.
    NamedTable& table = Names();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (--core->handleCount == 0) {
      table.objects.erase(core->key);
      CloseDescriptor(core->lockFd);
      core->lockFd = -1;
    }
  }
  return TRUE;
}
