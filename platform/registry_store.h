// The SQLite database behind the registry calls. Keys are rows addressed by a numeric id that is
// never reused, so a handle that names a deleted key stays recognisably deleted; values are rows
// of their key. Names compare with SQLite's NOCASE collation (ASCII case folded) and keep the
// case they were written with; rows enumerate in id order, which is creation order.
//
// One connection per process, guarded by one mutex; the prepared statements live as long as the
// connection. Every write is one IMMEDIATE transaction (WAL, synchronous=FULL), retried while
// another process holds the write lock. Only registry.cpp uses this class.
//
// A caller may gather many calls into one transaction (BeginTransaction ... CommitTransaction):
// its writes then land together or not at all, with one sync. The transaction belongs to the
// thread that began it; the calls of other threads wait for its end, but at most
// kForeignTransactionWaitMs: a thread that holds a lock the transaction's thread is waiting for
// may be the one waiting here, so past that time its call goes ahead inside the transaction
// (and is committed or rolled back with it) rather than waiting for ever.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

using RegKeyId = int64_t;
// HKEY_LOCAL_MACHINE; the database creates it with SOFTWARE and SYSTEM beneath, as on Windows.
constexpr RegKeyId kRegRootKeyId = 1;

// A key of one store: handles remember the store generation they were made in (0 for the
// predefined root, which stands in every store).
struct RegKeyRef {
  RegKeyId id;
  uint64_t generation;
};

// A key path split at its backslashes, without empty components.
using RegPath = std::vector<std::string_view>;

struct RegValueData {
  DWORD type = 0;
  std::string bytes;
};

class RegistryStore {
 public:
  // The process's one store.
  static RegistryStore& Instance();
  // A store of its own in memory, never a file (for CRegistryScratch); the same calls work on it.
  static std::unique_ptr<RegistryStore> NewInMemory();
  // Whether a file is selected or open: a call can then read without making "registry.db" in
  // the current directory.
  bool HasStore();
  // Sets the calling thread's depth in a store's transaction and returns what it was (a
  // scratch store's scope starts the thread outside any transaction and gives it back after).
  static int ExchangeThreadTransactionDepth(int depth);

  // Closes whatever is open and opens the given file, creating it with mode 0600 when it is
  // missing and `mayCreate`. Without `mayCreate` a missing file is never made, by this call nor
  // by a later one that opens the store again, until Close.
  BOOL Open(const std::string& path, bool mayCreate = true);
  void Close();

  // Each call opens "registry.db" in the current directory first when nothing is open. Results
  // are ERROR_SUCCESS or a Win32 error number; a key of an earlier store gives
  // ERROR_INVALID_HANDLE, a key that no longer exists ERROR_KEY_DELETED.
  LONG OpenPath(RegKeyRef start, const RegPath& path, RegKeyRef* result);
  // Creates every missing key on the path (only when mayCreate; else ERROR_ACCESS_DENIED).
  LONG CreatePath(RegKeyRef start, const RegPath& path, bool mayCreate, RegKeyRef* result,
                  bool* created);
  // Deletes the key at the path (the start key itself for an empty path) with its values; a key
  // with subkeys, and the root, give ERROR_ACCESS_DENIED.
  LONG DeleteKey(RegKeyRef start, const RegPath& path);

  LONG QueryValue(RegKeyRef key, std::string_view name, RegValueData* value);
  LONG SetValue(RegKeyRef key, std::string_view name, DWORD type, const BYTE* data, DWORD size);
  LONG DeleteValue(RegKeyRef key, std::string_view name);

  LONG EnumKey(RegKeyRef key, DWORD index, std::string* name);
  LONG EnumValue(RegKeyRef key, DWORD index, std::string* name, RegValueData* value);

  // How long a call of another thread waits for a transaction to end before it joins it.
  static constexpr int kForeignTransactionWaitMs = 5000;

  // Opens a transaction for the calling thread, or one level more of the thread's open one.
  // FALSE when the store cannot be opened or its write lock cannot be had: nothing is then
  // open, and the caller must not end it.
  BOOL BeginTransaction();
  // Ends one level. At the outermost level the writes are committed, unless a level was rolled
  // back or a write inside failed (then everything since the begin is undone). TRUE when the
  // writes were committed; at an inner level, TRUE while nothing has failed so far. FALSE when
  // the thread has no transaction open.
  BOOL CommitTransaction();
  // Ends one level and dooms the whole transaction: at the outermost level every write since
  // the begin is undone.
  void RollbackTransaction();

 private:
  enum Statement {
    kBegin,
    kBeginRead,
    kCommit,
    kRollback,
    kKeyExists,
    kFindChild,
    kInsertKey,
    kHasChild,
    kDeleteKeyValues,
    kDeleteKeyRow,
    kQueryValue,
    kUpsertValue,
    kDeleteValue,
    kEnumKey,
    kEnumValue,
    kStatementCount
  };

  RegistryStore() = default;

  // All private members are used with mutex_ held.
  bool EnsureOpen();
  void CloseLocked();
  bool InitSchema();
  sqlite3_stmt* Prepared(Statement which);
  // Run body (which returns a Win32 error or kRetryBusy) for a key of the open store: inside
  // BEGIN IMMEDIATE ... COMMIT, or as reads, again while another process holds a lock.
  template <typename Body>
  LONG WriteTransaction(RegKeyRef key, Body body);
  template <typename Body>
  LONG ReadWithRetry(RegKeyRef key, Body body);

  int Exists(RegKeyId key, bool* exists);
  int FindChild(RegKeyId parent, std::string_view name, RegKeyId* child);
  int Walk(RegKeyId start, const RegPath& path, RegKeyId* result, size_t* matched);
  LONG MissingKeyError(RegKeyId key);

  // With mutex_ held: waits (bounded) while another thread's transaction is open.
  void WaitOutForeignTransaction(std::unique_lock<std::mutex>& lock);
  // Ends one level of the thread's transaction; `commit` FALSE dooms it.
  BOOL EndTransaction(bool commit);

  std::mutex mutex_;
  std::condition_variable transactionEnded_;
  // Threads in the open transaction (0: none open); whether it is doomed; the store generation
  // it was begun in (a store closed or reopened meanwhile has lost it).
  int transactionThreads_ = 0;
  bool transactionFailed_ = false;
  uint64_t transactionGeneration_ = 0;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
  std::string path_;
  bool mayCreate_ = true;
  bool inMemory_ = false;
  pid_t openerPid_ = 0;
  uint64_t generation_ = 1;
};
