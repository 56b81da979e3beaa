// CDBaseTable: one dBASE III table file, opened or created, appended to, trimmed and packed;
// standard dBASE readers open what it writes (the layout: platform/dbase_format.h).
//
// Durability: Append writes the records and the file's end mark in one write, then the
// header's record count; Flush makes both durable (fdatasync). A record cut short by a crash or
// a kill mid-append is never read as data: Open counts only whole records whose deletion flag
// was written, and cuts anything after them. Removing, packing and trimming write the remaining
// records to a new file beside the table and rename it over the table, so a crash leaves either
// table.
//
// Record order is append order. The table's key column is kept in that order by its owner
// (its IDs only grow), so the first record is the oldest and the last one has the highest key:
// that order is what other engines' index on the key gave, and readers need no index file.
//
// One object is used by one thread at a time; between processes (or objects) the owner holds a
// lock around each change and calls Refresh first, which follows a file that another writer
// appended to or replaced.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dbase_format.h"
#include "platform/win_types.h"

class CDBaseTable {
 public:
  // Opens an existing table for reading and writing; nullptr (with *why) when it is missing or
  // not a table. A torn last record is dropped (the file is cut to its whole records).
  static std::unique_ptr<CDBaseTable> Open(const std::string& path, std::string* why);
  // Opens a table only to read it, as it stands, while another process may be appending to it:
  // the file is never changed. Records beyond the header's count may be an append in progress
  // and are not read; a header that counts more whole records than the file holds is a table cut
  // short, refused (with *why) as nullptr. Every change of such a table fails.
  static std::unique_ptr<CDBaseTable> OpenForReading(const std::string& path, std::string* why);
  // Creates a new empty table with these fields; an existing file of that name is replaced.
  static std::unique_ptr<CDBaseTable> Create(const std::string& path,
                                             const std::vector<DBaseField>& fields,
                                             std::string* why);
  ~CDBaseTable();
  CDBaseTable(const CDBaseTable&) = delete;
  CDBaseTable& operator=(const CDBaseTable&) = delete;

  const DBaseHeader& Header() const { return header_; }
  const std::vector<DBaseField>& Fields() const { return header_.Fields(); }
  int FieldIndex(const std::string& name) const { return header_.FieldIndex(name); }
  DWORD RecordCount() const { return header_.m_recordCount; }
  DWORD RecordWidth() const { return static_cast<DWORD>(header_.RecordLength()); }

  // Appends one record (values in field order). FALSE when the file refused it; the table then
  // still holds what it held.
  BOOL Append(const DBaseValues& values);
  // Appends the records in order, all or none (one write for the records, one for the header).
  BOOL AppendAll(const std::vector<DBaseValues>& records);
  // Makes every append so far durable.
  BOOL Flush();
  // The table's file, for a flush made outside the owner's lock so that one flush serves many
  // appends: what was appended or rewritten before the handle was taken is durable once its
  // Flush returns (a rewrite makes its new file durable by itself). A handle taken stays open
  // when the table replaces its file or is destroyed meanwhile; the table keeps one per file, so
  // taking it costs nothing.
  class CFlushHandle {
   public:
    explicit CFlushHandle(int fd) : fd_(fd) {}
    ~CFlushHandle();
    CFlushHandle(const CFlushHandle&) = delete;
    CFlushHandle& operator=(const CFlushHandle&) = delete;
    BOOL Flush();

   private:
    int fd_;
  };
  std::shared_ptr<CFlushHandle> FlushHandle() const { return file_; }
  // Record n (from 1) with its values; FALSE past the end or for a record that does not read.
  BOOL ReadRecord(DWORD n, DBaseValues& values, bool* deleted = nullptr);
  // Removes records first..last (from 1; a range past the end is cut to it); the rest keep
  // their order and are numbered from 1 again.
  BOOL RemoveRecords(DWORD first, DWORD last);
  // Removes the records marked deleted.
  BOOL Pack();

  // Removing the oldest records while others go on appending. Records are never changed where
  // they stand (appends only add after the last one; removing and packing replace the file),
  // so the records to keep can be copied into a new file without the owner's lock:
  //   BeginDropFront(count), under the owner's lock: what to keep (the records after the first
  //     count, as the table stands), on a handle of the trim's own; nullptr when it cannot start;
  //   CFrontTrim::Copy(), with no lock: writes them to a new file beside the table, durably;
  //   FinishDropFront(trim), under the lock again: adds the records appended meanwhile and puts
  //     the new file in place. FALSE (the copy dropped, the table as it was) when the file was
  //     replaced meanwhile or a write failed.
  class CFrontTrim {
   public:
    ~CFrontTrim();
    CFrontTrim(const CFrontTrim&) = delete;
    CFrontTrim& operator=(const CFrontTrim&) = delete;
    BOOL Copy();

   private:
    friend class CDBaseTable;
    CFrontTrim() = default;
    int source_ = -1;  // the table's file as it was when the trim began
    int target_ = -1;
    std::string temporary_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    size_t headerLength_ = 0;
    size_t width_ = 0;
    DWORD first_ = 0;   // the first record kept
    DWORD copied_ = 0;  // the records up to this one are copied (or to be)
  };
  std::unique_ptr<CFrontTrim> BeginDropFront(DWORD count);
  BOOL FinishDropFront(CFrontTrim& trim);
  // Follows the file as another writer left it: re-reads the header and checks the last record
  // (one read each), or reopens the file when it was replaced. FALSE when it cannot.
  BOOL Refresh();

  const std::string& Path() const { return path_; }

 private:
  explicit CDBaseTable(std::string path);
  // What opening does with a torn end: cut it (the owner's open), or leave the file as it is
  // (a reader's open, which refuses a table cut short).
  enum EndPolicy { kMendEnd, kLeaveEnd };
  static std::unique_ptr<CDBaseTable> OpenFile(const std::string& path, int mode, EndPolicy end,
                                               std::string* why);
  // Reads the header (one read when it is headerHint bytes long) and counts the whole records of
  // a file of fileSize bytes, dealing with a torn end as `end` says; *last gets the last record's
  // bytes (empty when none). FALSE when not a table.
  static BOOL LoadHeader(int fd, size_t fileSize, size_t headerHint, DBaseHeader& header,
                         std::vector<BYTE>* last, EndPolicy end, std::string* why);
  // Writes the header with today's date (and the record count it holds).
  BOOL WriteHeader();
  // Makes fd the table's file (the one it had is closed once no flush handle holds it) and
  // learns its identity (*file, when given, gets its fstat); FALSE when fstat fails.
  BOOL TakeFile(int fd, struct stat* file);
  // Replaces the file with one that holds the records for which keep(n, flag) is true.
  template <class Keep>
  BOOL Rewrite(Keep keep);

  int fd_ = -1;  // file_'s descriptor
  std::shared_ptr<CFlushHandle> file_;
  dev_t device_ = 0;  // the identity of fd_'s file, which never changes while it is open
  ino_t inode_ = 0;
  std::string path_;
  DBaseHeader header_;
  // The bytes of the last record (number header_.m_recordCount), empty when there is none:
  // records never change where they stand, so what was read or appended last is what is there.
  std::vector<BYTE> lastRecord_;
};
