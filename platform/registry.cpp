/*
 * Implements the Win32-style registry calls on a RegistryStore. A handle is a heap RegKeyObject
 * pairing a store key reference with an access mask. Each call checks that mask, splits the subkey
 * path, and delegates to the store that Store() picks at call time: the thread's scratch store
 * while a CRegistryScratch stands, otherwise the process instance. Results reach caller buffers
 * Win32-style through CopyName and CopyData. CRegistryScratch saves the outer scratch pointer and
 * transaction depth and puts them back in its destructor, so scopes nest.
 */
#include "platform/registry.h"

#include <cstring>

#include "platform/registry_store.h"

// What a handle names: a key of the store it was opened in, with the rights it was opened with.
struct RegKeyObject {
  RegKeyRef ref;
  // The mask that CheckHandle tests each call's needed rights against.
  REGSAM access;
};

namespace {

// A static object with KEY_ALL_ACCESS, so it passes every check. RegCloseKey never deletes it.
RegKeyObject g_localMachine{{kRegRootKeyId, 0}, KEY_ALL_ACCESS};

// The longest key name component and value name that Windows accepts.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// The calling thread's scratch store while a CRegistryScratch stands.
thread_local RegistryStore* t_scratch = nullptr;

// Resolved on every call, so opening a scratch scope redirects the thread's calls at once.
RegistryStore& Store() { return t_scratch != nullptr ? *t_scratch : RegistryStore::Instance(); }

// needed 0 accepts any non-null handle. With KEY_READ (0x20019), KEY_QUERY_VALUE (0x1) passes, but
// KEY_SET_VALUE (0x2) is not in the mask and gives ERROR_ACCESS_DENIED.
LONG CheckHandle(HKEY key, REGSAM needed) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((key->access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Splits at backslashes; empty components are skipped.
LONG SplitPath(const char* subkey, RegPath* path) {
  path->clear();
  if (subkey == nullptr) return ERROR_SUCCESS;
  std::string_view rest(subkey);
  while (!rest.empty()) {
    size_t end = rest.find('\\');
    std::string_view component = rest.substr(0, end);
    if (component.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (!component.empty()) path->push_back(component);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ERROR_SUCCESS;
}

// NULL and "" both give the empty name of the default value.
std::string_view ValueName(const char* value) {
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Freed by RegCloseKey; each successful open or create makes a new one.
HKEY NewHandle(RegKeyRef ref, REGSAM access) { return new RegKeyObject{ref, access}; }

// Copies a name into a caller's buffer of *nameSize characters, Win32 style.
LONG CopyName(const std::string& source, char* name, DWORD* nameSize) {
  // Room is needed for the NUL as well: "Abc" in a buffer of 3 gives ERROR_MORE_DATA with
  // *nameSize 3 and the buffer untouched, while a buffer of 4 takes it.
  if (source.size() + 1 > *nameSize) {
    *nameSize = static_cast<DWORD>(source.size());
    return ERROR_MORE_DATA;
  }
  memcpy(name, source.data(), source.size());
  name[source.size()] = '\0';
  *nameSize = static_cast<DWORD>(source.size());
  return ERROR_SUCCESS;
}

// Copies value data into a caller's buffer (or only reports its size when data is NULL).
LONG CopyData(const std::string& bytes, BYTE* data, DWORD* size) {
  if (data == nullptr) {
    if (size != nullptr) *size = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
  }
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // The capacity is read before *size is overwritten, so the needed length is reported with
  // ERROR_MORE_DATA too, and the buffer is left untouched.
  DWORD capacity = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (bytes.size() > capacity) return ERROR_MORE_DATA;
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_localMachine;

BOOL RegistryOpenStore(const std::string& path) { return Store().Open(path); }

BOOL RegistryOpenExistingStore(const std::string& path) { return Store().Open(path, false); }

void RegistryCloseStore() { Store().Close(); }

BOOL RegistryHasStore() { return Store().HasStore() ? TRUE : FALSE; }

CRegistryScratch::CRegistryScratch()
    : store_(RegistryStore::NewInMemory()),
      outer_(t_scratch),
      outerTransactionDepth_(RegistryStore::ExchangeThreadTransactionDepth(0)) {
  t_scratch = store_.get();
}

CRegistryScratch::~CRegistryScratch() {
  // Restores the outer store before closing this one, then hands back the saved transaction depth.
  t_scratch = outer_;
  store_->Close();
  RegistryStore::ExchangeThreadTransactionDepth(outerTransactionDepth_);
}

LONG RegOpenKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  LONG error = CheckHandle(key, 0);
  RegPath path;
  if (error == ERROR_SUCCESS) error = SplitPath(subkey, &path);
  RegKeyRef id{};
  if (error == ERROR_SUCCESS) error = Store().OpenPath(key->ref, path, &id);
  // The new handle gets the requested mask, whatever the parent's mask holds; opening needs no
  // right on the parent.
  if (error == ERROR_SUCCESS) *result = NewHandle(id, access);
  return error;
}

LONG RegCreateKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result,
                    DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  LONG error = CheckHandle(key, 0);
  RegPath path;
  if (error == ERROR_SUCCESS) error = SplitPath(subkey, &path);
  RegKeyRef id{};
  bool created = false;
  if (error == ERROR_SUCCESS) {
    // Tells the store whether the parent's mask allows creating subkeys.
    bool mayCreate = (key->access & KEY_CREATE_SUB_KEY) != 0;
    error = Store().CreatePath(key->ref, path, mayCreate, &id, &created);
  }
  if (error != ERROR_SUCCESS) return error;
  *result = NewHandle(id, access);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // Closing HKEY_LOCAL_MACHINE succeeds but frees nothing.
  if (key != HKEY_LOCAL_MACHINE) delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* value, DWORD* type, BYTE* data, DWORD* size) {
  LONG error = CheckHandle(key, KEY_QUERY_VALUE);
  if (error != ERROR_SUCCESS) return error;
  RegValueData stored;
  error = Store().QueryValue(key->ref, ValueName(value), &stored);
  if (error != ERROR_SUCCESS) return error;
  if (type != nullptr) *type = stored.type;
  return CopyData(stored.bytes, data, size);
}

LONG RegSetValueEx(HKEY key, const char* value, DWORD type, const BYTE* data, DWORD size) {
  LONG error = CheckHandle(key, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return error;
  // NULL data is accepted only together with a size of 0.
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  if (value != nullptr && strlen(value) > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  return Store().SetValue(key->ref, ValueName(value), type, data, size);
}

LONG RegDeleteValue(HKEY key, const char* value) {
  LONG error = CheckHandle(key, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return error;
  return Store().DeleteValue(key->ref, ValueName(value));
}

LONG RegDeleteKey(HKEY key, const char* subkey) {
  // Deleting needs no right bit on the handle, only a non-null one.
  LONG error = CheckHandle(key, 0);
  RegPath path;
  if (error == ERROR_SUCCESS) error = SplitPath(subkey, &path);
  if (error == ERROR_SUCCESS) error = Store().DeleteKey(key->ref, path);
  return error;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize) {
  LONG error = CheckHandle(key, KEY_ENUMERATE_SUB_KEYS);
  if (error != ERROR_SUCCESS) return error;
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  std::string found;
  error = Store().EnumKey(key->ref, index, &found);
  if (error != ERROR_SUCCESS) return error;
  return CopyName(found, name, nameSize);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  LONG error = CheckHandle(key, KEY_QUERY_VALUE);
  if (error != ERROR_SUCCESS) return error;
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  std::string found;
  RegValueData stored;
  error = Store().EnumValue(key->ref, index, &found, &stored);
  if (error != ERROR_SUCCESS) return error;
  // The name is copied first; if it does not fit, neither *type nor the data are touched.
  error = CopyName(found, name, nameSize);
  if (error != ERROR_SUCCESS) return error;
  if (type != nullptr) *type = stored.type;
  return CopyData(stored.bytes, data, dataSize);
}

// Goes through Store() like the other calls, so a transaction begun inside a scratch scope belongs
// to the scratch store.
BOOL RegBeginTransaction() { return Store().BeginTransaction(); }

BOOL RegCommitTransaction() { return Store().CommitTransaction(); }

void RegRollbackTransaction() { Store().RollbackTransaction(); }
