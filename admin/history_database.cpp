/*
 * Keeps the session history in a dBASE table that other processes share. AddRecord, which waits
 * for the ID, and PostRecord, which does not, queue records for the writer thread that Open
 * starts; the writer writes each batch under lock_ and the interprocess lock, then trims the table
 * if that batch passed MaxSize. Before every change CatchUp refreshes the table and lifts
 * m_LastID, so IDs go on after other writers. Close lets the writer drain the queue before the
 * table is dropped, and ReadHistoryTable reads such a file on its own.
 */
#include "admin/history_database.h"

#include <chrono>
#include <cstdio>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "platform/file_system.h"
#include "platform/home.h"
#include "platform/system_time.h"

IMPLEMENT_SERIAL(CHistoryDatabase, CObject, 1)

namespace {

// The table's fields, in order.
const std::vector<DBaseField> kHistoryFields = {
    {"ID", 'N', 10},        {"COMPNAME", 'C', 20}, {"USERNAME", 'C', 20},  {"KVUSERNAME", 'C', 20},
    {"IP_NUMBER", 'C', 15}, {"APPNAME", 'C', 15},  {"TYPE", 'N', 2},       {"DESC", 'C', 100},
    {"STARTTIME", 'N', 10}, {"DURATION", 'N', 10}, {"BYTESIN", 'N', 10},   {"BYTESOUT", 'N', 10},
};

constexpr ULONGLONG kBytesPerMegabyte = 1048576;
constexpr LONGLONG kSecondsPerDay = 86400;

// The values follow kHistoryFields one for one, with numbers in decimal, so a change to either
// must change the other.
DBaseValues ValuesOf(DWORD id, const CHistoryRecord& r) {
  auto number = [](DWORD value) { return std::to_string(value); };
  return {number(id),       r.ComputerName,       r.WindowsUserName,  r.UserName,
          r.ClientAddress,  r.ApplicationName,    number(r.SessionType), r.Description,
          number(r.Start),  number(r.Duration),   number(r.BytesIn),  number(r.BytesOut)};
}

// A number field's value as a DWORD (blank: 0); FALSE for anything else.
bool ReadHistoryNumber(const std::string& text, DWORD& value) {
  // Only whole numbers from 0 to 0xFFFFFFFF pass: "-1", "4294967296" and "12x" give false, while
  // an empty text gives 0 and true.
  LONGLONG number = 0;
  if (text.empty()) {
    value = 0;
    return true;
  }
  if (!ParseDBaseNumber(text, number) || number < 0 || number > 0xFFFFFFFFll) return false;
  value = static_cast<DWORD>(number);
  return true;
}

}  // namespace

BOOL ReadHistoryTable(const std::string& path, std::vector<CHistoryEntry>& entries,
                      std::string& why) {
  entries.clear();
  return ReadHistoryTable(
      path, [&entries](const CHistoryEntry& entry) { entries.push_back(entry); }, why);
}

BOOL ReadHistoryTable(const std::string& path,
                      const std::function<void(const CHistoryEntry&)>& each, std::string& why) {
  // Fields are found by name, so the file may order them differently or hold extra ones; column[i]
  // is the file's index of kHistoryFields[i].
  std::unique_ptr<CDBaseTable> table = CDBaseTable::OpenForReading(path, &why);
  if (table == nullptr) return FALSE;
  std::vector<int> column;
  for (const DBaseField& field : kHistoryFields) {
    column.push_back(table->FieldIndex(field.name));
    if (column.back() < 0) {
      why = "not a history table: it has no field " + field.name;
      return FALSE;
    }
  }
  DBaseValues values;
  for (DWORD n = 1; n <= table->RecordCount(); ++n) {
    bool deleted = false;
    if (!table->ReadRecord(n, values, &deleted)) {
      why = "record " + std::to_string(n) + " does not read";
      return FALSE;
    }
    if (deleted) continue;
    CHistoryEntry entry;
    CHistoryRecord& r = entry.Record;
    // Both arrays are indexed by position in kHistoryFields, and texts stops at DESC, hence the
    // size test. For example, i = 6 (TYPE) finds a null text slot and reads into SessionType, and
    // i = 9 (DURATION) lies past texts and reads into Duration.
    std::string* texts[] = {nullptr,          &r.ComputerName,    &r.WindowsUserName,
                            &r.UserName,      &r.ClientAddress,   &r.ApplicationName,
                            nullptr,          &r.Description};
    DWORD* numbers[] = {&entry.ID, nullptr,      nullptr,      nullptr,      nullptr,
                        nullptr,   &r.SessionType, nullptr,    &r.Start,     &r.Duration,
                        &r.BytesIn, &r.BytesOut};
    for (size_t i = 0; i < kHistoryFields.size(); ++i) {
      const std::string& text = values[static_cast<size_t>(column[i])];
      if (i < std::size(texts) && texts[i] != nullptr) {
        *texts[i] = text;
      } else if (!ReadHistoryNumber(text, *numbers[i])) {
        why = "record " + std::to_string(n) + ": " + kHistoryFields[i].name +
              " is not a number: \"" + text + "\"";
        return FALSE;
      }
    }
    each(entry);
  }
  return TRUE;
}

CHistoryDatabase::CHistoryDatabase() = default;

CHistoryDatabase::~CHistoryDatabase() { Close(); }

// lock_ is held throughout, and the interprocess lock is taken before the file is touched, so
// another process does not change the file meanwhile.
BOOL CHistoryDatabase::Open(std::string* why) {
  std::lock_guard<std::mutex> guard(lock_);
  if (table_ != nullptr) {
    if (why != nullptr) *why = "already open";
    return FALSE;
  }
  CInterprocessLock::Hold hold(tableLock_);
  if (!hold.IsHeld()) {
    if (why != nullptr) *why = "the history lock cannot be taken";
    return FALSE;
  }
  const std::string folder = m_Path.empty() ? std::string(".") : m_Path;
  CreateFolders(folder);
  const std::string path = folder + "/" + kHistoryTableName;
  std::string reason;
  std::unique_ptr<CDBaseTable> table;
  if (FileExists(path)) {
    table = CDBaseTable::Open(path, &reason);
    // What is there but does not read as our table is kept, never overwritten.
    if (table == nullptr && !RenameFile(path, path + ".damaged")) {
      if (why != nullptr) *why = reason;
      return FALSE;
    }
  }
  if (table == nullptr) table = CDBaseTable::Create(path, kHistoryFields, &reason);
  if (table == nullptr) {
    if (why != nullptr) *why = reason;
    return FALSE;
  }
  for (const DBaseField& field : kHistoryFields) {
    if (table->FieldIndex(field.name) < 0) {
      if (why != nullptr) *why = "the table has no field " + field.name;
      return FALSE;
    }
  }
  table_ = std::move(table);
  idField_ = table_->FieldIndex("ID");
  startField_ = table_->FieldIndex("STARTTIME");
  // The interprocess hold is still in scope, as HighestID requires; an m_LastID already raised by
  // Serialize stays.
  m_LastID = std::max(m_LastID, HighestID());
  std::lock_guard<std::mutex> queue(queueLock_);
  writerRuns_ = true;
  writer_ = CWorkerThread([this] { WriterMain(); });
  return TRUE;
}

// writer_ is moved out under queueLock_ and joined without it, because the writer needs that lock
// to drain the queue and clear writerRuns_. After that, AddRecord returns -1 and PostRecord drops
// its record.
void CHistoryDatabase::Close() {
  CWorkerThread writer;
  {
    std::lock_guard<std::mutex> queue(queueLock_);
    stop_ = true;
    writer = std::move(writer_);
  }
  queued_.notify_one();
  // The writer ends once every record queued so far is in the table.
  if (writer.Joinable()) writer.Join();
  {
    std::lock_guard<std::mutex> queue(queueLock_);
    // Cleared again so that the writer of a later Open does not end at once.
    stop_ = false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  table_.reset();
}

BOOL CHistoryDatabase::IsOpen() {
  std::lock_guard<std::mutex> guard(lock_);
  return table_ != nullptr;
}

// Scans every record and skips an ID that does not parse, is 0 or exceeds a DWORD, so an empty or
// unreadable table gives 0.
DWORD CHistoryDatabase::HighestID() {
  DWORD highest = 0;
  DBaseValues values;
  for (DWORD n = 1; n <= table_->RecordCount(); ++n) {
    LONGLONG id = 0;
    if (table_->ReadRecord(n, values) && ParseDBaseNumber(values[idField_], id) && id > 0 &&
        id <= 0xFFFFFFFFll)
      highest = std::max(highest, static_cast<DWORD>(id));
  }
  return highest;
}

// Only the last record is read, since each append carries a higher ID. Example: with m_LastID 50
// and another process's appends up to 57, m_LastID becomes 57 and the next batch starts at 58.
BOOL CHistoryDatabase::CatchUp() {
  if (!table_->Refresh()) return FALSE;
  const DWORD count = table_->RecordCount();
  DBaseValues values;
  LONGLONG id = 0;
  if (count > 0 && table_->ReadRecord(count, values) && ParseDBaseNumber(values[idField_], id) &&
      id > m_LastID && id <= 0xFFFFFFFFll)
    m_LastID = static_cast<DWORD>(id);
  return TRUE;
}

// mine lives on this stack frame; the wait ends only once the writer has set done under
// queueLock_, after its last use of the record, and urgent_ cuts short the writer's pause.
LONGLONG CHistoryDatabase::AddRecord(const CHistoryRecord& record) {
  PendingRecord mine;
  mine.record = &record;
  std::unique_lock<std::mutex> queue(queueLock_);
  if (!writerRuns_) return -1;
  queue_.push_back(&mine);
  urgent_ = true;
  queued_.notify_one();
  written_.wait(queue, [&] { return mine.done; });
  return mine.id;
}

// The heap record is deleted by the writer after its batch, or by the unique_ptr here when no
// writer runs. Only an idle writer is woken, because a busy or pausing writer takes the queue on
// its next pass.
void CHistoryDatabase::PostRecord(CHistoryRecord record) {
  auto pending = std::make_unique<PendingRecord>();
  pending->posted.emplace(std::move(record));
  pending->record = &*pending->posted;
  bool wake = false;
  {
    std::lock_guard<std::mutex> queue(queueLock_);
    if (!writerRuns_) return;
    queue_.push_back(pending.release());
    wake = writerIdle_;
  }
  if (wake) queued_.notify_one();
}

void CHistoryDatabase::WriterMain() {
  // Long enough for the sessions that end together to share a batch, short enough that a record
  // is in the table soon after its session's end.
  constexpr auto kBatchPause = std::chrono::milliseconds(2);
  std::unique_lock<std::mutex> queue(queueLock_);
  for (;;) {
    writerIdle_ = true;
    queued_.wait(queue, [&] { return stop_ || !queue_.empty(); });
    writerIdle_ = false;
    while (!queue_.empty()) {
      std::vector<PendingRecord*> batch;
      // The queue is swapped out and the lock released for the write and the trim, so callers keep
      // queueing; what they queue forms the next batch.
      batch.swap(queue_);
      urgent_ = false;
      queue.unlock();
      try {
        WriteBatch(batch);
      } catch (...) {
        // The records keep the -1 they have; the waiters must not wait for ever.
      }
      std::vector<PendingRecord*> added;
      // Posted records are freed at once, but added ones are flagged done only after the trim, so
      // AddRecord returns after any trim that its batch began.
      for (PendingRecord* pending : batch) {
        if (pending->posted)
          delete pending;
        else
          added.push_back(pending);
      }
      try {
        TrimIfDue();
      } catch (...) {
        // A trim that fails is asked again by the next batch past the limit.
      }
      queue.lock();
      for (PendingRecord* pending : added) pending->done = true;
      if (!added.empty()) written_.notify_all();
      // Closing: what is left goes at once. Otherwise the records of the next moments gather.
      if (!stop_) queued_.wait_for(queue, kBatchPause, [&] { return stop_ || urgent_; });
    }
    // The inner loop ends only with the queue empty, and writerRuns_ is cleared under the same
    // lock, so no record can be queued after the last batch.
    if (stop_) {
      writerRuns_ = false;
      return;
    }
  }
}

void CHistoryDatabase::WriteBatch(const std::vector<PendingRecord*>& batch) {
  // Only one batch is written at a time, so its flush covers every append made so far.
  std::shared_ptr<CDBaseTable::CFlushHandle> flush;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (table_ == nullptr || !m_Enabled) return;
    CInterprocessLock::Hold hold(tableLock_);
    if (!hold.IsHeld() || !CatchUp()) return;
    // IDs run on from the last one; records past the highest ID get none and are not written.
    std::vector<DBaseValues> rows;
    // IDs run on from m_LastID + 1. Example: m_LastID 100 and three records give IDs 101 to 103
    // and leave m_LastID at 103; with m_LastID 0xFFFFFFFE only the first record is written, as ID
    // 0xFFFFFFFF.
    rows.reserve(batch.size());
    for (PendingRecord* pending : batch) {
      if (m_LastID + rows.size() == 0xFFFFFFFFu) break;
      rows.push_back(ValuesOf(static_cast<DWORD>(m_LastID + rows.size() + 1), *pending->record));
    }
    // When the database is closed or switched off, the lock cannot be taken or the append fails,
    // every id stays -1 and m_LastID is unchanged.
    if (rows.empty() || !table_->AppendAll(rows)) return;
    for (size_t i = 0; i < rows.size(); ++i) batch[i]->id = m_LastID + i + 1;
    m_LastID += static_cast<DWORD>(rows.size());
    if (RecordsOverLimit() > 0) trimDue_ = true;
    flush = table_->FlushHandle();
  }
  // The flush runs after both locks are released, so other writers can go on meanwhile.
  if (flush != nullptr) flush->Flush();
}

DWORD CHistoryDatabase::RecordsOverLimit() {
  // Only the records' bytes count, not the header. Example: width 100 and MaxSize 1 give a limit
  // of 1048576; 11000 records make 1100000 bytes, so (5500000 - 4194304) / 500 = 2611 records go
  // and 8389 stay, which is 838900 bytes, about 80 % of the limit.
  const ULONGLONG width = table_->RecordWidth();
  const ULONGLONG size = static_cast<ULONGLONG>(table_->RecordCount()) * width;
  const ULONGLONG limit = static_cast<ULONGLONG>(m_MaxSize) * kBytesPerMegabyte;
  if (size <= limit) return 0;
  // (size - 0.8 limit) / width, rounded down, in whole numbers.
  return static_cast<DWORD>(std::min<ULONGLONG>((size * 5 - limit * 4) / (width * 5), 0xFFFFFFFFu));
}

// The trim works in three steps. It picks the count and begins under both locks, copies without
// them, and finishes under both locks after CatchUp has taken in other writers' appends.
void CHistoryDatabase::TrimIfDue() {
  std::unique_lock<std::mutex> one(trimLock_, std::try_to_lock);
  if (!one.owns_lock()) return;  // another thread trims; a later batch asks again if need be
  std::unique_ptr<CDBaseTable::CFrontTrim> trim;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!trimDue_ || table_ == nullptr) return;
    trimDue_ = false;
    CInterprocessLock::Hold hold(tableLock_);
    if (!hold.IsHeld() || !CatchUp()) return;
    const DWORD remove = RecordsOverLimit();
    if (remove == 0) return;
    trim = table_->BeginDropFront(remove);
  }
  // The appends of other sessions go on while the records kept are copied.
  if (trim == nullptr || !trim->Copy()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (table_ == nullptr) return;
  CInterprocessLock::Hold hold(tableLock_);
  if (!hold.IsHeld() || !CatchUp()) return;
  // When the table was replaced meanwhile (another writer trimmed or purged it), the copy is
  // dropped; the next batch past the limit asks again.
  if (!table_->FinishDropFront(*trim) && RecordsOverLimit() > 0) trimDue_ = true;
}

void CHistoryDatabase::PurgeOld() {
  std::lock_guard<std::mutex> guard(lock_);
  if (table_ == nullptr) return;
  CInterprocessLock::Hold hold(tableLock_);
  if (!hold.IsHeld() || !CatchUp()) return;
  // Example: MaxDays 7 puts the cutoff 604800 seconds before now. Records are counted from the
  // first until one started at or after the cutoff, and records 1 to old go in one call.
  const LONGLONG cutoff = static_cast<LONGLONG>(GetSystemTimeAsUnixSeconds()) -
                          static_cast<LONGLONG>(m_MaxDays) * kSecondsPerDay;
  // Records are in the order their sessions ended, so the old ones come first; a record whose
  // start does not read stops the count (it is kept).
  DWORD old = 0;
  DBaseValues values;
  for (DWORD n = 1; n <= table_->RecordCount(); ++n) {
    LONGLONG start = 0;
    if (!table_->ReadRecord(n, values) || !ParseDBaseNumber(values[startField_], start) ||
        start >= cutoff)
      break;
    old = n;
  }
  if (old > 0) table_->RemoveRecords(1, old);
}

void CHistoryDatabase::LoadSettings(const std::string& key) {
  const char* k = key.c_str();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    m_Enabled = RegGetInt(k, "Enabled", 1) != 0;
    m_MaxSize = RegGetInt(k, "MaxSize", 10);
    m_MaxDays = RegGetInt(k, "MaxDays", 7);
    m_Path = RegGetString(k, "Path", "");
    if (!m_Path.empty()) return;
    m_Path = GetHomeFolder();
  }
  // This runs only when Path was blank and the home folder was filled in. It comes after the scope
  // ends because SaveSettings takes lock_ itself, and a std::mutex is not recursive.
  SaveSettings(key);
}

void CHistoryDatabase::SaveSettings(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  const char* k = key.c_str();
  RegSetInt(k, "Enabled", m_Enabled ? 1 : 0);
  RegSetInt(k, "MaxSize", m_MaxSize);
  RegSetInt(k, "MaxDays", m_MaxDays);
  RegSetString(k, "Path", m_Path.c_str());
}

void CHistoryDatabase::Serialize(CArchive& ar) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ar.IsStoring()) {
    // Loading reads the same order, and Enabled travels as a DWORD.
    ar << m_LastID << static_cast<DWORD>(m_Enabled) << m_MaxSize << m_MaxDays << m_Path;
    return;
  }
  DWORD lastID = 0, enabled = 0, maxSize = 0, maxDays = 0;
  std::string path;
  ar >> lastID >> enabled >> maxSize >> maxDays >> path;
  // An ID already given out is never given out again.
  m_LastID = std::max(m_LastID, lastID);
  m_Enabled = enabled != 0;
  m_MaxSize = maxSize;
  m_MaxDays = maxDays;
  m_Path = path;
}

DWORD CHistoryDatabase::GetLastID() {
  std::lock_guard<std::mutex> guard(lock_);
  return m_LastID;
}
BOOL CHistoryDatabase::GetEnabled() {
  std::lock_guard<std::mutex> guard(lock_);
  return m_Enabled;
}
DWORD CHistoryDatabase::GetMaxSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return m_MaxSize;
}
DWORD CHistoryDatabase::GetMaxDays() {
  std::lock_guard<std::mutex> guard(lock_);
  return m_MaxDays;
}
std::string CHistoryDatabase::GetPath() {
  std::lock_guard<std::mutex> guard(lock_);
  return m_Path;
}
void CHistoryDatabase::SetEnabled(BOOL enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  m_Enabled = enabled;
}
void CHistoryDatabase::SetMaxSize(DWORD megabytes) {
  std::lock_guard<std::mutex> guard(lock_);
  m_MaxSize = megabytes;
}
void CHistoryDatabase::SetMaxDays(DWORD days) {
  std::lock_guard<std::mutex> guard(lock_);
  m_MaxDays = days;
}
void CHistoryDatabase::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  m_Path = path;
}

DWORD CHistoryDatabase::RecordCount() {
  std::lock_guard<std::mutex> guard(lock_);
  if (table_ == nullptr) return 0;
  CInterprocessLock::Hold hold(tableLock_);
  // The refresh takes in records that other processes have appended. The result is also 0 when the
  // lock or the refresh fails.
  return hold.IsHeld() && table_->Refresh() ? table_->RecordCount() : 0;
}

BOOL CHistoryDatabase::ReadRecord(DWORD n, DBaseValues& values) {
  std::lock_guard<std::mutex> guard(lock_);
  // n counts from 1, and the read takes neither the interprocess lock nor a refresh.
  return table_ != nullptr && table_->ReadRecord(n, values);
}
