// The callers' side of the service control manager: service records in the registry store,
// handles, and the requests that go to a running service's manager.
#include "platform/service_control.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "platform/home.h"
#include "platform/registry.h"
#include "platform/service_channel.h"
#include "platform/service_manager.h"

// Handles are plain heap objects handed out as SC_HANDLE pointers. A handle stays valid while its
// address is in the handle table, from NewHandle until CloseServiceHandle. Manager handles keep an
// empty name.
struct ScHandleObject {
  enum class Kind { Manager, Service };
  Kind kind = Kind::Manager;
  DWORD access = 0;  // the rights granted, generic rights already mapped
  std::string home;  // the home whose manager the handle talks to
  std::string name;  // service handles: the service's name as the caller gave it
};

namespace {

// The trailing backslash lets RecordPath append the name directly, so "Foo" becomes
// "SYSTEM\CurrentControlSet\Services\Foo" under HKEY_LOCAL_MACHINE.
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr size_t kMaxServiceName = 256;
// How long a caller waits for a manager's answer. A control may wait in the manager behind
// one that the service's handler is still working on (up to 30 s there).
constexpr int kQueryTimeoutMs = 5000;
// 35 s leaves 5 s beyond the 30 s a control may wait in the manager, the same allowance a query
// gets.
constexpr int kControlTimeoutMs = 35000;

// Every handle that is open, so that a stale or foreign pointer is refused, not followed.
struct HandleTable {
  // Guards every lookup, insertion and removal in `live`, so handle calls made from several
  // threads see one consistent set.
  std::mutex mutex;
  std::unordered_set<ScHandleObject*> live;
};

HandleTable& Handles() {
  // The table is never freed, so closing a handle during static destruction still finds it.
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

// The object's address is the handle. It is registered before it is returned, so the caller can
// use it at once.
SC_HANDLE NewHandle(ScHandleObject::Kind kind, DWORD access, std::string home, std::string name) {
  auto* handle = new ScHandleObject{kind, access, std::move(home), std::move(name)};
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.live.insert(handle);
  return handle;
}

// TRUE when `handle` is an open handle of that kind; sets ERROR_INVALID_HANDLE otherwise.
bool IsHandle(SC_HANDLE handle, ScHandleObject::Kind kind) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The membership test comes before `handle->kind`. A pointer that is not in the table is never
  // dereferenced, so a closed or foreign pointer is refused.
  if (handle != nullptr && table.live.count(handle) != 0 && handle->kind == kind) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// TRUE when the handle was granted every right in `needed`; sets ERROR_ACCESS_DENIED otherwise.
bool HasAccess(SC_HANDLE handle, DWORD needed) {
  // Every bit in `needed` must be present. For example, SERVICE_STOP (0x20) passes with access
  // 0x30 but fails with 0x10. Callers check IsHandle first, so `handle` is known to be live here.
  if ((handle->access & needed) == needed) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Generic rights in terms of the specific ones, as the manager and its services define them.
DWORD MapManagerAccess(DWORD access) {
  // Generic bits are stripped and specific bits pass through unchanged. GENERIC_READ | DELETE
  // therefore maps to DELETE | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE.
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & GENERIC_WRITE) mapped |= SC_MANAGER_CREATE_SERVICE;
  if (access & GENERIC_EXECUTE) mapped |= SC_MANAGER_CONNECT;
  if (access & GENERIC_ALL) mapped |= SC_MANAGER_ALL_ACCESS;
  return mapped;
}

DWORD MapServiceAccess(DWORD access) {
  // Same scheme for service handles. GENERIC_EXECUTE grants start, stop, pause/continue and
  // user-defined controls, which are the rights StartService and ControlService check.
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ)
    mapped |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE;
  if (access & GENERIC_WRITE) mapped |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    mapped |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

// ---- The record -----------------------------------------------------------------------------

std::string RecordPath(const std::string& name) { return kServicesKey + name; }

// Rejects null and empty names and names over 256 characters. Slashes and backslashes are rejected
// because the name becomes one key below kServicesKey and must not reach a deeper or different
// key.
bool IsValidServiceName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  std::string text(name);
  return text.size() <= kMaxServiceName && text.find('/') == std::string::npos &&
         text.find('\\') == std::string::npos;
}

LONG SetDword(HKEY key, const char* value, DWORD data) {
  // Always stores 4 bytes, the size GetDword insists on when reading back.
  return RegSetValueEx(key, value, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

LONG SetText(HKEY key, const char* value, DWORD type, const std::string& text) {
  // The stored size counts the terminating NUL. For example, "abc" is written as 4 bytes.
  return RegSetValueEx(key, value, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

bool GetDword(HKEY key, const char* value, DWORD* data) {
  DWORD size = sizeof *data;
  DWORD type = 0;
  // Succeeds only for a value of exactly sizeof(DWORD) bytes; the value's type is not checked.
  // Callers that need a fallback set the default before calling.
  return RegQueryValueEx(key, value, &type, reinterpret_cast<BYTE*>(data), &size) ==
             ERROR_SUCCESS &&
         size == sizeof *data;
}

std::string GetText(HKEY key, const char* value) {
  DWORD size = 0;
  DWORD type = 0;
  // The first query only asks for the size. A missing or zero-length value yields an empty string.
  if (RegQueryValueEx(key, value, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
  std::string data(size, '\0');
  if (RegQueryValueEx(key, value, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  data.resize(size);
  // Trims at the first NUL, dropping the terminator SetText stored. For example, 4 bytes "abc\0"
  // become "abc".
  std::string::size_type nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  return data;
}

// Opens the record of a service; a key without a service type is not a service (the event
// log's key lives among the records, for one). Sets the last error on failure.
HKEY OpenRecord(const std::string& name, REGSAM access, DWORD missingError) {
  HKEY key = nullptr;
  // `missingError` lets each caller choose the error for an absent record. CreateService and
  // StoppedStatus pass ERROR_SUCCESS because for them absence is not a failure.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, RecordPath(name).c_str(), access, &key) != ERROR_SUCCESS) {
    SetLastError(missingError);
    return nullptr;
  }
  DWORD type = 0;
  // The presence of a valid Type value is what makes a key a service record. CreateService writes
  // it last for this reason.
  if (!GetDword(key, "Type", &type)) {
    RegCloseKey(key);
    SetLastError(missingError);
    return nullptr;
  }
  return key;
}

// Deletes a key with everything below it. A child that cannot be deleted is passed over, so the
// walk always ends.
LONG DeleteKeyTree(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  // Recursion happens before the parent's own RegDeleteKey, because a key is deleted only after
  // its children are gone.
  LONG error = RegOpenKeyEx(parent, path.c_str(), KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return error;
  DWORD index = 0;
  for (;;) {
    char child[512];
    DWORD size = sizeof child;
    if (RegEnumKeyEx(key, index, child, &size) != ERROR_SUCCESS) break;
    // A deleted child shifts the remaining children down, so `index` stays put. Only an
    // undeletable child advances it. Example: children A, B with A stuck: A stays at 0, index
    // moves to 1, B is deleted, and enumeration at 1 then fails and the loop ends.
    if (DeleteKeyTree(key, child) != ERROR_SUCCESS) ++index;
  }
  RegCloseKey(key);
  return RegDeleteKey(parent, path.c_str());
}

bool IsKnownServiceType(DWORD type) {
  // The interactive flag is ignored. Example: 0x110 is accepted as own-process, but 0x30 (both
  // process bits) is rejected.
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// ---- Asking a running service's manager ---------------------------------------------------

enum class Answer { Given, NoManager, Failed };

// Sends one request line to the service's manager and reads its answer. NoManager when none
// listens (the service is not running) or it hung up without answering (it just ended).
Answer AskManager(const std::string& home, const std::string& name, const std::string& request,
                  int timeoutMs, DWORD* error, SERVICE_STATUS* status) {
  // Each request uses a fresh connection. The manager answers one line and then hangs up.
  int fd = scm::ConnectChannel(scm::ChannelPath(home, name));
  if (fd < 0) {
    // ENOENT means there is no socket file. ECONNREFUSED means a socket file with nobody
    // listening. Both mean no manager is running the service. Any other connect failure is
    // reported as access denied.
    if (errno == ENOENT || errno == ECONNREFUSED) return Answer::NoManager;
    SetLastError(ERROR_ACCESS_DENIED);
    return Answer::Failed;
  }
  scm::LineBuffer buffer;
  std::string line;
  Answer answer = Answer::NoManager;
  // If the send fails, or the read reaches end of stream (errno 0), the manager has gone and the
  // answer stays NoManager. The reply's first word is the error code, and the rest holds the 7
  // status numbers.
  if (scm::SendAll(fd, request + "\n") && scm::ReadLine(fd, &buffer, &line, timeoutMs)) {
    std::string word;
    std::string rest;
    scm::SplitCommand(line, &word, &rest);
    if (scm::ParseDword(word, error) && scm::ParseStatus(rest, status))
      answer = Answer::Given;
    else
      answer = Answer::Failed;
  } else if (errno == ETIMEDOUT || errno == EMSGSIZE) {
    // A reply that does not parse and one that never comes within the time-out both end here as
    // Failed.
    answer = Answer::Failed;  // a manager that does not answer properly in time is stuck
  }
  ::close(fd);
  // Every Failed answer except a refused connection carries this error.
  if (answer == Answer::Failed) SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return answer;
}

Answer AskManager(SC_HANDLE service, const std::string& request, int timeoutMs, DWORD* error,
                  SERVICE_STATUS* status) {
  // Service-handle overload: the home and name are taken from the handle.
  return AskManager(service->home, service->name, request, timeoutMs, error, status);
}

// TRUE when a manager runs the service in that home and it has not stopped: a service that
// counts as installed while it runs, with or without a record.
bool RunsUnderAManager(const std::string& home, const std::string& name) {
  DWORD error = ERROR_SUCCESS;
  SERVICE_STATUS status;
  // A manager that answers STOPPED still exists, but its program has ended, so the service counts
  // as not running.
  return AskManager(home, name, "QUERY", kQueryTimeoutMs, &error, &status) == Answer::Given &&
         status.dwCurrentState != SERVICE_STOPPED;
}

SERVICE_STATUS StoppedStatus(SC_HANDLE service) {
  SERVICE_STATUS status;
  // Defaults to own-process when there is no record or no Type. The other fields keep their zero
  // defaults apart from the state.
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  if (HKEY key = OpenRecord(service->name, KEY_READ, ERROR_SUCCESS)) {
    GetDword(key, "Type", &status.dwServiceType);
    RegCloseKey(key);
  }
  status.dwCurrentState = SERVICE_STOPPED;
  return status;
}

}  // namespace

// An empty machine name and a null database both mean the local default database.
SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess) {
  if ((machineName != nullptr && *machineName != '\0') ||
      (databaseName != nullptr && std::string(databaseName) != "ServicesActive")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The home is fixed when the manager handle is opened. Every service handle opened through it
  // inherits this home.
  return NewHandle(ScHandleObject::Kind::Manager, MapManagerAccess(desiredAccess), GetHomeFolder(),
                   std::string());
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* serviceStartName,
                        const char* password) {
  // Checks run in order: handle, right, name, parameters, then existence. The first failure sets
  // the last error.
  if (!IsHandle(manager, ScHandleObject::Kind::Manager) ||
      !HasAccess(manager, SC_MANAGER_CREATE_SERVICE))
    return nullptr;
  if (!IsValidServiceName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (binaryPathName == nullptr || *binaryPathName == '\0' || !IsKnownServiceType(serviceType) ||
      startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A leftover key without a Type does not count as existing here, so creation may reuse it.
  if (HKEY existing = OpenRecord(serviceName, KEY_READ, ERROR_SUCCESS)) {
    RegCloseKey(existing);
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  HKEY key = nullptr;
  LONG error =
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, RecordPath(serviceName).c_str(), KEY_ALL_ACCESS, &key);
  if (error == ERROR_SUCCESS) {
    const char* shown =
        (displayName != nullptr && *displayName != '\0') ? displayName : serviceName;
    const char* account = (serviceStartName != nullptr && *serviceStartName != '\0')
                              ? serviceStartName
                              : "LocalSystem";
    // The type goes last: a record counts as a service only once it is complete.
    if (error == ERROR_SUCCESS) error = SetText(key, "DisplayName", REG_SZ, shown);
    if (error == ERROR_SUCCESS) error = SetText(key, "ImagePath", REG_EXPAND_SZ, binaryPathName);
    if (error == ERROR_SUCCESS) error = SetDword(key, "Start", startType);
    if (error == ERROR_SUCCESS) error = SetDword(key, "ErrorControl", errorControl);
    if (error == ERROR_SUCCESS) error = SetText(key, "ObjectName", REG_SZ, account);
    if (error == ERROR_SUCCESS) error = SetDword(key, "Type", serviceType);
    RegCloseKey(key);
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  // Tags are not kept, so a requested tag is always 0.
  if (tagId != nullptr) *tagId = 0;
  return NewHandle(ScHandleObject::Kind::Service, MapServiceAccess(desiredAccess), manager->home,
                   serviceName);
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess) {
  if (!IsHandle(manager, ScHandleObject::Kind::Manager)) return nullptr;
  if (!IsValidServiceName(serviceName)) {
    // A null name gets ERROR_INVALID_PARAMETER. Empty, over-long or slashed names get
    // ERROR_INVALID_NAME.
    SetLastError(serviceName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return nullptr;
  }
  HKEY key = OpenRecord(serviceName, KEY_READ, ERROR_SERVICE_DOES_NOT_EXIST);
  if (key != nullptr) {
    RegCloseKey(key);
  } else if (!RunsUnderAManager(manager->home, serviceName)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewHandle(ScHandleObject::Kind::Service, MapServiceAccess(desiredAccess), manager->home,
                   serviceName);
}

BOOL DeleteService(SC_HANDLE service) {
  if (!IsHandle(service, ScHandleObject::Kind::Service) || !HasAccess(service, DELETE))
    return FALSE;
  // The record is checked first so that deleting twice yields ERROR_SERVICE_MARKED_FOR_DELETE
  // rather than a registry error.
  HKEY key = OpenRecord(service->name, KEY_READ, ERROR_SERVICE_MARKED_FOR_DELETE);
  if (key == nullptr) return FALSE;
  RegCloseKey(key);
  // Only the record is removed. A running manager and its program are left alone.
  LONG error = DeleteKeyTree(HKEY_LOCAL_MACHINE, RecordPath(service->name));
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A handle that is already closed is no longer in the table. A second close therefore fails with
  // ERROR_INVALID_HANDLE instead of deleting twice.
  if (handle == nullptr || table.live.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Removal and deletion both happen under the lock, so no concurrent IsHandle can find the
  // pointer once it is freed.
  delete handle;
  return TRUE;
}

BOOL StartService(SC_HANDLE service, DWORD numArgs, const char** args) {
  if (!IsHandle(service, ScHandleObject::Kind::Service) || !HasAccess(service, SERVICE_START))
    return FALSE;
  HKEY key = OpenRecord(service->name, KEY_READ, ERROR_SERVICE_MARKED_FOR_DELETE);
  // Without a record there is nothing to launch. A running record-less service reports
  // ERROR_SERVICE_ALREADY_RUNNING.
  if (key == nullptr) {
    // Without a record the service can only be one that runs (in the foreground, say).
    if (RunsUnderAManager(service->home, service->name))
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // A record without a Start value is treated as demand-start.
  DWORD startType = SERVICE_DEMAND_START;
  GetDword(key, "Start", &startType);
  std::string image = GetText(key, "ImagePath");
  RegCloseKey(key);
  if (startType == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  if (image.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // StartDetached receives only the home, the name and the image path. Its result becomes the last
  // error unchanged.
  DWORD error = scm::StartDetached(service->home, service->name, image);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!IsHandle(service, ScHandleObject::Kind::Service)) return FALSE;
  // Accepts 1-5 and 128-255. For example, 6 and 127 are rejected, 128 is accepted, and 256 and 0
  // are rejected.
  if (status == nullptr || (control > SERVICE_CONTROL_SHUTDOWN && control < 128) || control > 255 ||
      control == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each control needs its own right. Codes 128-255 fall through to SERVICE_USER_DEFINED_CONTROL.
  DWORD needed = SERVICE_USER_DEFINED_CONTROL;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) needed = SERVICE_STOP;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
    needed = SERVICE_PAUSE_CONTINUE;
  if (control == SERVICE_CONTROL_INTERROGATE) needed = SERVICE_INTERROGATE;
  if (!HasAccess(service, needed)) return FALSE;

  DWORD error = ERROR_SUCCESS;
  // When the manager answers with a nonzero error, `status` still holds the status it sent.
  switch (AskManager(service, "CONTROL " + std::to_string(control), kControlTimeoutMs, &error,
                     status)) {
    case Answer::Given:
      if (error == ERROR_SUCCESS) return TRUE;
      SetLastError(error);
      return FALSE;
    // No manager means the service is not running. The caller still gets a stopped status built
    // from the record.
    case Answer::NoManager:
      *status = StoppedStatus(service);
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return FALSE;
    case Answer::Failed:
      return FALSE;
  }
  return FALSE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!IsHandle(service, ScHandleObject::Kind::Service) ||
      !HasAccess(service, SERVICE_QUERY_STATUS))
    return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  // A failed query leaves the last error that AskManager set.
  switch (AskManager(service, "QUERY", kQueryTimeoutMs, &error, status)) {
    case Answer::Given:
      return TRUE;
    // The absence of a manager is not an error for a query; the service is reported as stopped.
    case Answer::NoManager:
      *status = StoppedStatus(service);
      return TRUE;
    case Answer::Failed:
      return FALSE;
  }
  return FALSE;
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config) {
  if (!IsHandle(service, ScHandleObject::Kind::Service) ||
      !HasAccess(service, SERVICE_QUERY_CONFIG))
    return FALSE;
  if (config == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This needs the record. A record-less running service fails with
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  HKEY key = OpenRecord(service->name, KEY_READ, ERROR_SERVICE_MARKED_FOR_DELETE);
  if (key == nullptr) return FALSE;
  // Values missing from the record keep the struct's zero or empty defaults. `config` is
  // overwritten only after all reads are done.
  QUERY_SERVICE_CONFIG read;
  GetDword(key, "Type", &read.dwServiceType);
  GetDword(key, "Start", &read.dwStartType);
  GetDword(key, "ErrorControl", &read.dwErrorControl);
  read.lpBinaryPathName = GetText(key, "ImagePath");
  read.lpDisplayName = GetText(key, "DisplayName");
  read.lpServiceStartName = GetText(key, "ObjectName");
  RegCloseKey(key);
  *config = read;
  return TRUE;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* displayName) {
  if (!IsHandle(service, ScHandleObject::Kind::Service) ||
      !HasAccess(service, SERVICE_CHANGE_CONFIG))
    return FALSE;
  // All arguments are validated before the record is opened, so bad input changes nothing.
  if ((serviceType != SERVICE_NO_CHANGE && !IsKnownServiceType(serviceType)) ||
      (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
      (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
      (binaryPathName != nullptr && *binaryPathName == '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY key = OpenRecord(service->name, KEY_ALL_ACCESS, ERROR_SERVICE_MARKED_FOR_DELETE);
  if (key == nullptr) return FALSE;
  LONG error = ERROR_SUCCESS;
  // Writes stop at the first failure. Settings written before it remain changed.
  if (serviceType != SERVICE_NO_CHANGE) error = SetDword(key, "Type", serviceType);
  if (error == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE)
    error = SetDword(key, "Start", startType);
  if (error == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE)
    error = SetDword(key, "ErrorControl", errorControl);
  if (error == ERROR_SUCCESS && binaryPathName != nullptr)
    error = SetText(key, "ImagePath", REG_EXPAND_SZ, binaryPathName);
  if (error == ERROR_SUCCESS && displayName != nullptr)
    error = SetText(key, "DisplayName", REG_SZ, displayName);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  return TRUE;
}

const char* ServiceStateName(DWORD state) {
  static const char* const kNames[] = {"UNKNOWN",       "STOPPED", "START_PENDING",
                                       "STOP_PENDING",  "RUNNING", "CONTINUE_PENDING",
                                       "PAUSE_PENDING", "PAUSED"};
  // The state indexes the table directly. For example, 4 gives "RUNNING", while 0 and anything
  // above 7 give "UNKNOWN".
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : kNames[0];
}
