// The registry store: the Win32 registry calls that the engine uses, kept in an SQLite database
// ("registry.db" in the home, mode 0600). Key and value names compare without regard to ASCII
// case and keep the case they were created with; subkeys and values enumerate in creation order;
// each write is one durable transaction; any number of threads and processes may use one store.
#pragma once

#include <memory>
#include <string>

#include "platform/win_types.h"

struct RegKeyObject;
class RegistryStore;
using HKEY = RegKeyObject*;
using REGSAM = DWORD;

// The one predefined root that the engine uses. A fresh store has the keys SOFTWARE and SYSTEM
// beneath it, as Windows has.
extern HKEY const HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Selects the database file of the store for this process; until it is called the first
// registry call opens "registry.db" in the current directory. Returns FALSE when the file
// cannot be opened or created. Handles opened on an earlier store become invalid.
// RegistryCloseStore closes it; the next call opens "registry.db" in the current directory again.
// A child made by fork() cannot use a store its parent had open (SQLite forbids it): it execs,
// or the parent closes the store before forking.
BOOL RegistryOpenStore(const std::string& path);
// As RegistryOpenStore, but a missing file is not created: FALSE then, and the store's calls fail
// (ERROR_BADKEY, ERROR_CANTWRITE) without making it until RegistryCloseStore.
BOOL RegistryOpenExistingStore(const std::string& path);
void RegistryCloseStore();
// Whether the process has a store to read: one selected by RegistryOpenStore (or
// RegistryOpenExistingStore), one a registry call has opened already, or the calling thread's
// scratch store. When FALSE, the next registry call makes "registry.db" in the current
// directory; a reader of optional settings asks first and takes its defaults instead.
BOOL RegistryHasStore();

// A scratch store for a scope: while it stands, every registry call of the constructing thread
// goes to a private store in memory that starts as a fresh store does (HKEY_LOCAL_MACHINE with
// SOFTWARE and SYSTEM), and never to the process's store, which is neither read nor written nor
// opened; other threads' calls go on as before. The thread starts outside any transaction of
// the process's store and is given its own back at the end. Handles opened inside do not work
// outside, and the other way round (ERROR_INVALID_HANDLE), HKEY_LOCAL_MACHINE aside. Scopes
// nest: the innermost one is in use. Made and ended on one thread.
class CRegistryScratch {
 public:
  CRegistryScratch();
  ~CRegistryScratch();
  CRegistryScratch(const CRegistryScratch&) = delete;
  CRegistryScratch& operator=(const CRegistryScratch&) = delete;

 private:
  std::unique_ptr<RegistryStore> store_;
  RegistryStore* outer_;
  int outerTransactionDepth_;
};

// One transaction of the store for the calling thread: the writes between the begin and the
// outermost commit land together or not at all (a crash, a failed write or a rollback in
// between leaves the store as it was at the begin), with one sync for all of them. Levels nest
// by count; the transaction belongs to this process's calling thread, and other threads' calls
// wait for its end (see registry_store.h for the bound of that wait). RegBeginTransaction is
// FALSE when the store's write lock cannot be had: nothing is open then. RegCommitTransaction
// is TRUE when the writes were committed (at an inner level: while nothing has failed yet).
BOOL RegBeginTransaction();
BOOL RegCommitTransaction();
void RegRollbackTransaction();

// One level of the transaction for a scope: begun by the constructor, rolled back by the
// destructor unless Commit ended it first (so that a throw undoes the scope's writes).
class RegTransaction {
 public:
  RegTransaction() : open_(RegBeginTransaction() != FALSE) {}
  ~RegTransaction() {
    if (open_) RegRollbackTransaction();
  }
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;

  // Whether the begin succeeded (and Commit has not run yet).
  bool IsOpen() const { return open_; }
  // RegCommitTransaction for this level; FALSE when the begin had failed.
  BOOL Commit() {
    if (!open_) return FALSE;
    open_ = false;
    return RegCommitTransaction();
  }

 private:
  bool open_;
};

// All calls return ERROR_SUCCESS or a Win32 error number, as the Win32 calls do.
// A subkey path uses backslashes; NULL or "" names the key itself; empty components are skipped;
// a component is at most 255 characters. A handle whose key was deleted meanwhile gives
// ERROR_KEY_DELETED. A handle allows what its access mask grants, as on Windows: querying and
// enumerating values needs KEY_QUERY_VALUE, setting and deleting them KEY_SET_VALUE, enumerating
// subkeys KEY_ENUMERATE_SUB_KEYS, and RegCreateKeyEx creates keys only below a handle with
// KEY_CREATE_SUB_KEY (else ERROR_ACCESS_DENIED). HKEY_LOCAL_MACHINE allows everything.
LONG RegOpenKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result);
LONG RegCreateKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result,
                    DWORD* disposition = nullptr);
LONG RegCloseKey(HKEY key);

// Query: with data NULL only *size (the stored length) and *type are returned; a buffer shorter
// than the value gives ERROR_MORE_DATA with *size set to the length needed (the buffer is left
// as it was). A NULL or empty value name is the key's default value; a value name is at most
// 16383 characters. Data are any bytes, stored with the type as given.
LONG RegQueryValueEx(HKEY key, const char* value, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* value, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* value);

// Deletes a key that has no subkeys (a key with subkeys gives ERROR_ACCESS_DENIED), with its
// values. NULL or "" deletes the handle's own key; HKEY_LOCAL_MACHINE cannot be deleted.
LONG RegDeleteKey(HKEY key, const char* subkey);

// Enumeration by index in creation order; ERROR_NO_MORE_ITEMS past the end. *nameSize is the
// buffer's size in characters on entry and the name's length without its NUL on return (also
// with ERROR_MORE_DATA, when the buffer cannot hold the name and its NUL). RegEnumValue returns
// the data as RegQueryValueEx does, after the name.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize);
