// CHistoryDatabase: the history table "history.dbf" in the folder Path, one record per finished
// session, kept under MaxSize megabytes by dropping its oldest records and purged of records
// older than MaxDays when the scheduler asks.
//
// Every change of the table happens under the named lock "KV HistoryDB Lock", which other
// processes of the home honour too; before each change the table is followed as another writer
// left it, so IDs go on from the highest one written by anyone. LastID never goes backwards
// (neither a console's upload nor a table with lower IDs lowers it).
//
// Registry (under the key its owner passes, "HistoryDB"): "Enabled" (1), "MaxSize" (10),
// "MaxDays" (7), "Path" (empty: the program's folder, and all four are written back).
// Serialized form: LastID, Enabled, MaxSize, MaxDays (DWORDs), Path (text).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/history_record.h"
#include "framework/serializable.h"
#include "platform/dbase_table.h"
#include "platform/interprocess_lock.h"
#include "platform/worker_thread.h"

constexpr char kHistoryLockName[] = "KV HistoryDB Lock";
constexpr char kHistoryTableName[] = "history.dbf";

// One record of a history table as read back: its ID and the session's values.
struct CHistoryEntry {
  DWORD ID = 0;
  CHistoryRecord Record;
};

// Reads the history table at path as it stands, without changing it or taking its lock (the
// engine may append meanwhile; what it appends after the read began is not seen): every live
// record, in the table's order (oldest first). A blank number (one that did not fit its field)
// reads as 0. FALSE (with why) when the file is missing, is not a dBASE table, lacks one of the
// history fields, is cut short of the records its header counts, or holds a record that does
// not read or a number that is not one ("record 3: BYTESIN is not a number: \"12x\"").
BOOL ReadHistoryTable(const std::string& path, std::vector<CHistoryEntry>& entries,
                      std::string& why);
// The same read, handing each record to `each` in turn (nothing is held); on FALSE, `each` has
// seen the records before the one that did not read.
BOOL ReadHistoryTable(const std::string& path,
                      const std::function<void(const CHistoryEntry&)>& each, std::string& why);

class CHistoryDatabase : public CObject {
  DECLARE_SERIAL(CHistoryDatabase)

 public:
  CHistoryDatabase();
  ~CHistoryDatabase() override;

  // Opens the table in Path, creating the folder and the table when missing. A file there that
  // is not a history table is kept beside it as "history.dbf.damaged" and a new table is made.
  // FALSE when already open or when anything fails; *why (when given) says what.
  BOOL Open(std::string* why = nullptr);
  void Close();
  BOOL IsOpen();

  // Appends the record as the next ID and trims the table when it passed MaxSize: the ID, or
  // -1 when nothing was written (closed, switched off, or the file refused it). Returns once the
  // record is durable.
  LONGLONG AddRecord(const CHistoryRecord& record);
  // The same append for a caller that needs neither the ID nor to wait (a session at its end):
  // the record is queued for the table's writer and the call returns at once. Close writes
  // every record posted before it.
  void PostRecord(CHistoryRecord record);
  // Removes the records, from the oldest, that started more than MaxDays days ago.
  void PurgeOld();

  void LoadSettings(const std::string& key);
  void SaveSettings(const std::string& key);
  void Serialize(CArchive& ar) override;

  // The settings (read and set under the object's lock).
  DWORD GetLastID();
  BOOL GetEnabled();
  DWORD GetMaxSize();
  DWORD GetMaxDays();
  std::string GetPath();
  void SetEnabled(BOOL enabled);
  void SetMaxSize(DWORD megabytes);
  void SetMaxDays(DWORD days);
  void SetPath(const std::string& path);

  // The records of the open table, for tests and tools: count, and one record's values.
  DWORD RecordCount();
  BOOL ReadRecord(DWORD n, DBaseValues& values);

 private:
  // The highest ID of the table (0 when it has none); the caller holds lock_.
  DWORD HighestID();
  // Follows another writer and lifts LastID to the table's last ID (the refresh reads the last
  // record along with the header); FALSE when the table cannot be read. The caller holds both
  // locks.
  BOOL CatchUp();
  // How many of the oldest records must go so that about 80 % of the limit stays (0 while the
  // table is within it); the caller holds both locks.
  DWORD RecordsOverLimit();
  // When a batch took the table past its limit: drops the oldest records, while other threads
  // go on appending (the copy of the records kept is made without the locks).
  void TrimIfDue();
  // A record that waits to be written, with its outcome once written: an added record's thread
  // waits for `done`; a posted record owns its copy and goes once written.
  struct PendingRecord {
    const CHistoryRecord* record = nullptr;
    std::optional<CHistoryRecord> posted;
    LONGLONG id = -1;
    bool done = false;
  };
  // The writer thread, from Open to Close: it writes every record that waits as one batch, under
  // one hold of the locks and with one flush. It writes a record that finds it idle at once;
  // after a batch it pauses a little, so that the records of sessions that end together while
  // it writes or pauses make one batch (a record whose caller waits for it ends the pause).
  void WriterMain();
  // Writes the batch (every record's id set, -1 for those not written) and makes it durable.
  void WriteBatch(const std::vector<PendingRecord*>& batch);

  std::mutex lock_;  // the settings and the table, within the process
  DWORD m_LastID = 0;
  BOOL m_Enabled = TRUE;
  DWORD m_MaxSize = 20;
  DWORD m_MaxDays = 7;
  std::string m_Path;
  std::unique_ptr<CDBaseTable> table_;
  int idField_ = -1;
  int startField_ = -1;
  CInterprocessLock tableLock_{kHistoryLockName};
  // The records waiting for the next batch, and the writer's state (under queueLock_).
  std::mutex queueLock_;
  std::condition_variable queued_;  // the writer waits here for records, or pauses
  std::condition_variable written_;  // the threads of added records wait here
  std::vector<PendingRecord*> queue_;
  bool writerRuns_ = false;  // from Open to Close
  bool writerIdle_ = false;  // it waits for the next record
  bool urgent_ = false;      // an added record waits: no pause before its batch
  bool stop_ = false;        // Close: write what waits, then end
  CWorkerThread writer_;
  // One trim at a time; trimDue_ (under lock_) is set by the batch that passed the limit.
  std::mutex trimLock_;
  bool trimDue_ = false;
};
