#include "platform/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread_run.h"

namespace {

const char kDefaultStoreFile[] = "registry.db";
const char kInMemoryDatabase[] = ":memory:";

// Store generations come from one count for every store of the process, so that a handle of
// one store is never taken for a key of another.
std::atomic<uint64_t> g_lastGeneration{1};

uint64_t NextGeneration() { return ++g_lastGeneration; }

// How long SQLite itself waits for another process's lock, and how often a whole transaction is
// tried again after that wait ran out.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kMaxAttempts = 20;

// A transaction body's answer when SQLite reported a lock held by another process.
constexpr LONG kRetryBusy = -1;

constexpr int kSchemaVersion = 1;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER,"
    "  name TEXT NOT NULL COLLATE NOCASE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name);"
    "CREATE INDEX IF NOT EXISTS keys_in_order ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, name);"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key);"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE');"
    "INSERT OR IGNORE INTO keys(parent, name) VALUES(1, 'SOFTWARE');"
    "INSERT OR IGNORE INTO keys(parent, name) VALUES(1, 'SYSTEM');"
    "PRAGMA user_version = 1;";

// Indexed by RegistryStore::Statement.
const char* const kStatementText[] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2",
    ("INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
     "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
};

// How many levels of the store's transaction the calling thread has open.
thread_local int t_transactionDepth = 0;

// This process's id without a system call on every registry call; fork() updates it.
pid_t g_processId = 0;

void NoteProcessId() { g_processId = getpid(); }

bool IsBusy(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void Backoff(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt * 5));
}

// A failed step as a Win32 result: a busy database is tried again, anything else is `error`.
LONG Failure(int rc, LONG error) { return IsBusy(rc) ? kRetryBusy : error; }

// One use of a prepared statement: binds, steps, and resets it for the next use.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  StatementUse& Int(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // The text must outlive the use.
  StatementUse& Text(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  StatementUse& Blob(int index, const BYTE* data, DWORD size) {
    // A NULL pointer would bind SQL NULL; an empty value is a zero-length blob.
    static const BYTE kEmpty = 0;
    sqlite3_bind_blob(statement_, index, size == 0 ? &kEmpty : data, static_cast<int>(size),
                      SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(statement_); }

  int64_t ColumnInt(int column) { return sqlite3_column_int64(statement_, column); }
  std::string ColumnBytes(int column) {
    const void* bytes = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
  }

 private:
  sqlite3_stmt* statement_;
};

// The file is made (when `mayCreate`) before SQLite opens it so that it is never readable by
// others; SQLite gives its -wal and -shm files the database file's mode.
bool PreparePrivateFile(const std::string& path, bool mayCreate) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (mayCreate ? O_CREAT : 0), 0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == geteuid()) {
    fchmod(fd, 0600);
  }
  close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    if (stat(companion.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 &&
        st.st_uid == geteuid()) {
      chmod(companion.c_str(), 0600);
    }
  }
  return true;
}

}  // namespace

// A thread that ends inside a transaction simply loses its depth; so does a run that ends so.
void thread_run::ResetTransactionDepth() { t_transactionDepth = 0; }

RegistryStore& RegistryStore::Instance() {
  static RegistryStore store;
  static const bool watchingForks = [] {
    NoteProcessId();
    return pthread_atfork(nullptr, nullptr, NoteProcessId) == 0;
  }();
  (void)watchingForks;
  return store;
}

std::unique_ptr<RegistryStore> RegistryStore::NewInMemory() {
  std::unique_ptr<RegistryStore> store(new RegistryStore());
  store->inMemory_ = true;
  return store;
}

bool RegistryStore::HasStore() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inMemory_ || db_ != nullptr || !path_.empty();
}

int RegistryStore::ExchangeThreadTransactionDepth(int depth) {
  const int was = t_transactionDepth;
  t_transactionDepth = depth;
  return was;
}

BOOL RegistryStore::Open(const std::string& path, bool mayCreate) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitOutForeignTransaction(lock);
  CloseLocked();
  path_ = path;
  mayCreate_ = mayCreate;
  return EnsureOpen() ? TRUE : FALSE;
}

void RegistryStore::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitOutForeignTransaction(lock);
  CloseLocked();
  path_.clear();
  mayCreate_ = true;
}

bool RegistryStore::EnsureOpen() {
  // A connection that came through fork() belongs to the parent; SQLite forbids its use here.
  if (openerPid_ != 0 && openerPid_ != g_processId) return false;
  if (db_ != nullptr) return true;

  std::string path = inMemory_ ? kInMemoryDatabase : path_.empty() ? kDefaultStoreFile : path_;
  if (!inMemory_ && !PreparePrivateFile(path, mayCreate_)) return false;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                    (inMemory_ ? SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY : 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  openerPid_ = g_processId;
  generation_ = NextGeneration();
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!InitSchema()) {
    CloseLocked();
    return false;
  }
  return true;
}

void RegistryStore::CloseLocked() {
  if (openerPid_ != 0 && openerPid_ != g_processId) {
    // Inherited through fork(): left alone, and the store stays unusable in this process.
    return;
  }
  for (sqlite3_stmt*& statement : statements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (db_ != nullptr) {
    // Closing the connection undoes an open transaction; what is still open of it is doomed.
    if (transactionThreads_ > 0) transactionFailed_ = true;
    sqlite3_close(db_);
    db_ = nullptr;
    generation_ = NextGeneration();
  }
  openerPid_ = 0;
}

void RegistryStore::WaitOutForeignTransaction(std::unique_lock<std::mutex>& lock) {
  if (transactionThreads_ == 0 || t_transactionDepth > 0) return;
  transactionEnded_.wait_for(lock, std::chrono::milliseconds(kForeignTransactionWaitMs),
                             [this] { return transactionThreads_ == 0; });
}

BOOL RegistryStore::BeginTransaction() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (t_transactionDepth > 0) {
    ++t_transactionDepth;
    return TRUE;
  }
  WaitOutForeignTransaction(lock);
  if (transactionThreads_ > 0) {
    // The other thread's transaction outlasted the wait: this one takes part in it.
    ++transactionThreads_;
    t_transactionDepth = 1;
    return TRUE;
  }
  if (!EnsureOpen()) return FALSE;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int rc = StatementUse(Prepared(kBegin)).Step();
    if (rc == SQLITE_DONE) {
      transactionThreads_ = 1;
      transactionFailed_ = false;
      transactionGeneration_ = generation_;
      t_transactionDepth = 1;
      return TRUE;
    }
    if (!IsBusy(rc)) return FALSE;
    Backoff(attempt);
  }
  return FALSE;
}

BOOL RegistryStore::CommitTransaction() { return EndTransaction(true); }

void RegistryStore::RollbackTransaction() { EndTransaction(false); }

BOOL RegistryStore::EndTransaction(bool commit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (t_transactionDepth == 0) return FALSE;
  if (!commit) transactionFailed_ = true;
  if (--t_transactionDepth > 0 || --transactionThreads_ > 0) {
    return transactionFailed_ ? FALSE : TRUE;
  }
  bool committed = false;
  if (db_ != nullptr && generation_ == transactionGeneration_) {
    if (!transactionFailed_) committed = StatementUse(Prepared(kCommit)).Step() == SQLITE_DONE;
    if (!sqlite3_get_autocommit(db_)) StatementUse(Prepared(kRollback)).Step();
  }
  transactionFailed_ = false;
  transactionEnded_.notify_all();
  return committed ? TRUE : FALSE;
}

bool RegistryStore::InitSchema() {
  auto exec = [this](const char* sql) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!IsBusy(rc)) return false;
      Backoff(attempt);
    }
    return false;
  };
  if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = FULL")) return false;

  int version = 0;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    version = sqlite3_column_int(query, 0);
  }
  sqlite3_finalize(query);
  if (version == kSchemaVersion) return true;

  std::string transaction = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
  return exec(transaction.c_str());
}

sqlite3_stmt* RegistryStore::Prepared(Statement which) {
  sqlite3_stmt*& statement = statements_[which];
  if (statement == nullptr) {
    sqlite3_prepare_v3(db_, kStatementText[which], -1, SQLITE_PREPARE_PERSISTENT, &statement,
                       nullptr);
  }
  return statement;
}

template <typename Body>
LONG RegistryStore::WriteTransaction(RegKeyRef key, Body body) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitOutForeignTransaction(lock);
  if (transactionThreads_ > 0) {
    // Inside the open transaction: no begin or commit of its own. A write that fails dooms
    // the transaction, and so does one after which SQLite has undone it by itself.
    if (transactionFailed_ || db_ == nullptr || generation_ != transactionGeneration_) {
      transactionFailed_ = true;
      return ERROR_CANTWRITE;
    }
    if (key.generation != 0 && key.generation != generation_) return ERROR_INVALID_HANDLE;
    LONG result = body();
    if (result == kRetryBusy || result == ERROR_CANTWRITE || sqlite3_get_autocommit(db_)) {
      transactionFailed_ = true;
      return ERROR_CANTWRITE;
    }
    return result;
  }
  if (!EnsureOpen()) return ERROR_CANTWRITE;
  if (key.generation != 0 && key.generation != generation_) return ERROR_INVALID_HANDLE;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int rc = StatementUse(Prepared(kBegin)).Step();
    if (rc != SQLITE_DONE) {
      if (!IsBusy(rc)) return ERROR_CANTWRITE;
      Backoff(attempt);
      continue;
    }
    LONG result = body();
    if (result == ERROR_SUCCESS) {
      rc = StatementUse(Prepared(kCommit)).Step();
      if (rc == SQLITE_DONE) return ERROR_SUCCESS;
      result = Failure(rc, ERROR_CANTWRITE);
    }
    if (!sqlite3_get_autocommit(db_)) StatementUse(Prepared(kRollback)).Step();
    if (result != kRetryBusy) return result;
    Backoff(attempt);
  }
  return ERROR_CANTWRITE;
}

template <typename Body>
LONG RegistryStore::ReadWithRetry(RegKeyRef key, Body body) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitOutForeignTransaction(lock);
  if (transactionThreads_ > 0) {
    // Inside the open transaction, which sees its own writes.
    if (db_ == nullptr || generation_ != transactionGeneration_) return ERROR_BADKEY;
    if (key.generation != 0 && key.generation != generation_) return ERROR_INVALID_HANDLE;
    LONG result = body();
    return result == kRetryBusy ? ERROR_BADKEY : result;
  }
  if (!EnsureOpen()) return ERROR_BADKEY;
  if (key.generation != 0 && key.generation != generation_) return ERROR_INVALID_HANDLE;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // One read transaction for all the lookups of the call: each transaction costs more than
    // an indexed lookup, and the lookups see one state of the store.
    int rc = StatementUse(Prepared(kBeginRead)).Step();
    LONG result = rc == SQLITE_DONE ? body() : Failure(rc, ERROR_BADKEY);
    if (!sqlite3_get_autocommit(db_)) StatementUse(Prepared(kCommit)).Step();
    if (result != kRetryBusy) return result;
    Backoff(attempt);
  }
  return ERROR_BADKEY;
}

int RegistryStore::Exists(RegKeyId key, bool* exists) {
  StatementUse use(Prepared(kKeyExists));
  int rc = use.Int(1, key).Step();
  *exists = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int RegistryStore::FindChild(RegKeyId parent, std::string_view name, RegKeyId* child) {
  StatementUse use(Prepared(kFindChild));
  int rc = use.Int(1, parent).Text(2, name).Step();
  if (rc == SQLITE_ROW) {
    *child = use.ColumnInt(0);
    return SQLITE_OK;
  }
  *child = 0;
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Follows the path as far as it exists: *matched components, ending at *result.
int RegistryStore::Walk(RegKeyId start, const RegPath& path, RegKeyId* result, size_t* matched) {
  RegKeyId current = start;
  size_t count = 0;
  for (std::string_view component : path) {
    RegKeyId child = 0;
    int rc = FindChild(current, component, &child);
    if (rc != SQLITE_OK) return rc;
    if (child == 0) break;
    current = child;
    ++count;
  }
  *result = current;
  *matched = count;
  return SQLITE_OK;
}

// What a lookup that found nothing under `key` means: the key itself is gone, or only the
// thing looked for is missing.
LONG RegistryStore::MissingKeyError(RegKeyId key) {
  bool exists = false;
  int rc = Exists(key, &exists);
  if (rc != SQLITE_OK) return Failure(rc, ERROR_BADKEY);
  return exists ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LONG RegistryStore::OpenPath(RegKeyRef start, const RegPath& path, RegKeyRef* result) {
  return ReadWithRetry(start, [&]() -> LONG {
    *result = RegKeyRef{0, generation_};
    size_t matched = 0;
    int rc = Walk(start.id, path, &result->id, &matched);
    if (rc != SQLITE_OK) return Failure(rc, ERROR_BADKEY);
    // A key is deleted only once it has no subkeys, so a found child proves its parent exists.
    if (matched == path.size() && matched > 0) return ERROR_SUCCESS;
    LONG missing = MissingKeyError(start.id);
    if (matched == path.size() && missing == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    return missing;
  });
}

LONG RegistryStore::CreatePath(RegKeyRef start, const RegPath& path, bool mayCreate,
                               RegKeyRef* result, bool* created) {
  *created = false;
  // Opening an existing key needs no write lock; most calls end here.
  LONG opened = OpenPath(start, path, result);
  if (opened == ERROR_SUCCESS || opened == ERROR_KEY_DELETED || opened == ERROR_INVALID_HANDLE) {
    return opened;
  }

  return WriteTransaction(start, [&]() -> LONG {
    *created = false;
    *result = RegKeyRef{0, generation_};
    bool exists = false;
    int rc = Exists(start.id, &exists);
    if (rc != SQLITE_OK) return Failure(rc, ERROR_CANTWRITE);
    if (!exists) return ERROR_KEY_DELETED;
    size_t matched = 0;
    RegKeyId current = start.id;
    rc = Walk(start.id, path, &current, &matched);
    if (rc != SQLITE_OK) return Failure(rc, ERROR_CANTWRITE);
    if (matched < path.size() && !mayCreate) return ERROR_ACCESS_DENIED;
    for (size_t i = matched; i < path.size(); ++i) {
      StatementUse use(Prepared(kInsertKey));
      rc = use.Int(1, current).Text(2, path[i]).Step();
      if (rc != SQLITE_DONE) return Failure(rc, ERROR_CANTWRITE);
      current = sqlite3_last_insert_rowid(db_);
    }
    *created = matched < path.size();
    result->id = current;
    return ERROR_SUCCESS;
  });
}

LONG RegistryStore::DeleteKey(RegKeyRef start, const RegPath& path) {
  return WriteTransaction(start, [&]() -> LONG {
    size_t matched = 0;
    RegKeyId target = start.id;
    int rc = Walk(start.id, path, &target, &matched);
    if (rc != SQLITE_OK) return Failure(rc, ERROR_CANTWRITE);
    if (matched < path.size()) return MissingKeyError(start.id);
    if (path.empty()) {
      bool exists = false;
      rc = Exists(start.id, &exists);
      if (rc != SQLITE_OK) return Failure(rc, ERROR_CANTWRITE);
      if (!exists) return ERROR_KEY_DELETED;
    }
    if (target == kRegRootKeyId) return ERROR_ACCESS_DENIED;

    StatementUse hasChild(Prepared(kHasChild));
    rc = hasChild.Int(1, target).Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return Failure(rc, ERROR_CANTWRITE);

    for (Statement statement : {kDeleteKeyValues, kDeleteKeyRow}) {
      StatementUse use(Prepared(statement));
      rc = use.Int(1, target).Step();
      if (rc != SQLITE_DONE) return Failure(rc, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegistryStore::QueryValue(RegKeyRef key, std::string_view name, RegValueData* value) {
  return ReadWithRetry(key, [&]() -> LONG {
    StatementUse use(Prepared(kQueryValue));
    int rc = use.Int(1, key.id).Text(2, name).Step();
    if (rc == SQLITE_ROW) {
      value->type = static_cast<DWORD>(use.ColumnInt(0));
      value->bytes = use.ColumnBytes(1);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Failure(rc, ERROR_BADKEY);
    return MissingKeyError(key.id);
  });
}

LONG RegistryStore::SetValue(RegKeyRef key, std::string_view name, DWORD type, const BYTE* data,
                             DWORD size) {
  return WriteTransaction(key, [&]() -> LONG {
    bool exists = false;
    int rc = Exists(key.id, &exists);
    if (rc != SQLITE_OK) return Failure(rc, ERROR_CANTWRITE);
    if (!exists) return ERROR_KEY_DELETED;
    StatementUse use(Prepared(kUpsertValue));
    rc = use.Int(1, key.id).Text(2, name).Int(3, type).Blob(4, data, size).Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Failure(rc, ERROR_CANTWRITE);
  });
}

LONG RegistryStore::DeleteValue(RegKeyRef key, std::string_view name) {
  return WriteTransaction(key, [&]() -> LONG {
    StatementUse use(Prepared(kDeleteValue));
    int rc = use.Int(1, key.id).Text(2, name).Step();
    if (rc != SQLITE_DONE) return Failure(rc, ERROR_CANTWRITE);
    if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
    return MissingKeyError(key.id);
  });
}

LONG RegistryStore::EnumKey(RegKeyRef key, DWORD index, std::string* name) {
  return ReadWithRetry(key, [&]() -> LONG {
    StatementUse use(Prepared(kEnumKey));
    int rc = use.Int(1, key.id).Int(2, index).Step();
    if (rc == SQLITE_ROW) {
      *name = use.ColumnBytes(0);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Failure(rc, ERROR_BADKEY);
    LONG missing = MissingKeyError(key.id);
    return missing == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : missing;
  });
}

LONG RegistryStore::EnumValue(RegKeyRef key, DWORD index, std::string* name, RegValueData* value) {
  return ReadWithRetry(key, [&]() -> LONG {
    StatementUse use(Prepared(kEnumValue));
    int rc = use.Int(1, key.id).Int(2, index).Step();
    if (rc == SQLITE_ROW) {
      *name = use.ColumnBytes(0);
      value->type = static_cast<DWORD>(use.ColumnInt(1));
      value->bytes = use.ColumnBytes(2);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Failure(rc, ERROR_BADKEY);
    LONG missing = MissingKeyError(key.id);
    return missing == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : missing;
  });
}
