/*
 * Keeps one dBASE table file open for reading, appending and rewriting. It uses the format
 * functions for the bytes and positioned reads and writes for the I/O. Opening runs LoadHeader,
 * which finds the whole records and, for a writer, mends a torn end. Removal and packing write a
 * copy and rename it over the path. Dropping the front is split into BeginDropFront,
 * CFrontTrim::Copy and FinishDropFront so that appends can happen in between. Refresh follows a
 * file that was replaced at the path, or reloads the one that is open.
 */
#include "platform/dbase_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/system_time.h"

namespace {

// pwrite / pread of the whole buffer, continued after a signal or a short transfer.
template <class Buffer, class Transfer>
bool TransferAll(int fd, Buffer* data, size_t size, off_t offset, Transfer transfer) {
  // Views the buffer as const char for pwrite and as char for pread, so one template serves both,
  // stepping in bytes.
  auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char, char>*>(data);
  while (size > 0) {
    const ssize_t n = transfer(fd, p, size, offset);
    // An interrupted call moves nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte transfer, such as the end of the file on a read, fails instead of looping.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAt(int fd, const void* data, size_t size, off_t offset) {
  return TransferAll(fd, data, size, offset, ::pwrite);
}
bool ReadAt(int fd, void* data, size_t size, off_t offset) {
  return TransferAll(fd, data, size, offset, ::pread);
}

bool Fail(std::string* why, const std::string& text) {
  // Appends the text for errno as the last failing call left it.
  if (why != nullptr) *why = text + ": " + strerror(errno);
  return false;
}

void LocalDate(int& year, int& month, int& day) {
  // System seconds are turned into the local calendar date used for the header's date bytes.
  const time_t now = static_cast<time_t>(GetSystemTimeAsUnixSeconds());
  struct tm local {};
  localtime_r(&now, &local);
  year = local.tm_year + 1900;
  month = local.tm_mon + 1;
  day = local.tm_mday;
}

// Makes a rename in the folder of path durable.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // The folder keeps its trailing slash; a bare name means the current folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is not reported, and the rename stands either way.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Records are moved a megabyte at a time: a table at its size limit holds tens of thousands.
constexpr size_t kRecordsBlock = 1 << 20;

// Copies records first..last (from 1) of the table in `from` to the table in `to`, the first of
// them becoming record `at` there; both tables have the same header length and record width.
bool CopyRecords(int from, int to, size_t headerLength, size_t width, DWORD first, DWORD last,
                 DWORD at) {
  // Records per block: a width of 100 gives 10485. A record wider than a megabyte still moves one
  // at a time.
  const DWORD perBlock = static_cast<DWORD>(std::max<size_t>(1, kRecordsBlock / width));
  std::vector<BYTE> block;
  for (DWORD n = first; n <= last;) {
    // last - n + 1 records remain; when first > last the loop never runs.
    const DWORD now = std::min(perBlock, last - n + 1);
    block.resize(static_cast<size_t>(now) * width);
    // Records count from 1, so record n starts at headerLength + (n - 1) * width in both files.
    if (!ReadAt(from, block.data(), block.size(),
                static_cast<off_t>(headerLength + static_cast<size_t>(n - 1) * width)) ||
        !WriteAt(to, block.data(), block.size(),
                 static_cast<off_t>(headerLength + static_cast<size_t>(at - 1) * width)))
      return false;
    n += now;
    // Both positions advance together, so record n lands at at + (n - first).
    at += now;
  }
  return true;
}

}  // namespace

CDBaseTable::CDBaseTable(std::string path) : path_(std::move(path)) {}

CDBaseTable::~CDBaseTable() = default;

BOOL CDBaseTable::TakeFile(int fd, struct stat* file) {
  fd_ = fd;
  // The descriptor's lifetime moves to a shared CFlushHandle, whose destructor closes it, so the
  // table's failure paths need no close of their own.
  file_ = std::make_shared<CFlushHandle>(fd);
  struct stat mine {};
  if (file == nullptr) file = &mine;
  // Device and inode are the identity that Refresh and FinishDropFront compare against the file at
  // the path.
  const bool known = ::fstat(fd, file) == 0;
  // An identity that did not read matches no path: the next Refresh reopens the table.
  device_ = known ? file->st_dev : 0;
  inode_ = known ? file->st_ino : 0;
  return known;
}

std::unique_ptr<CDBaseTable> CDBaseTable::Open(const std::string& path, std::string* why) {
  // A writer mends a torn end; a reader (kLeaveEnd) leaves the file untouched.
  return OpenFile(path, O_RDWR, kMendEnd, why);
}

std::unique_ptr<CDBaseTable> CDBaseTable::OpenForReading(const std::string& path,
                                                         std::string* why) {
  return OpenFile(path, O_RDONLY, kLeaveEnd, why);
}

std::unique_ptr<CDBaseTable> CDBaseTable::OpenFile(const std::string& path, int mode,
                                                   EndPolicy end, std::string* why) {
  const int fd = ::open(path.c_str(), mode | O_CLOEXEC);
  if (fd < 0) {
    Fail(why, "Cannot open " + path);
    return nullptr;
  }
  // The table exists before its header is read, so a failure below closes fd when the table is
  // destroyed.
  std::unique_ptr<CDBaseTable> table(new CDBaseTable(path));
  struct stat file {};
  if (!table->TakeFile(fd, &file)) {
    Fail(why, "Cannot read the table");
    return nullptr;
  }
  // The size comes from TakeFile's fstat. A hint of 0 reads just the fixed 32 bytes first.
  if (!LoadHeader(fd, static_cast<size_t>(file.st_size), 0, table->header_,
                  &table->lastRecord_, end, why))
    return nullptr;
  return table;
}

std::unique_ptr<CDBaseTable> CDBaseTable::Create(const std::string& path,
                                                 const std::vector<DBaseField>& fields,
                                                 std::string* why) {
  // O_TRUNC empties any file already at the path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    Fail(why, "Cannot create " + path);
    return nullptr;
  }
  std::unique_ptr<CDBaseTable> table(new CDBaseTable(path));
  table->header_ = DBaseHeader(fields);
  const BYTE end = kDBaseFileEnd;
  // The header (count 0) is written first, then the end mark right after it, then the data is
  // synced; the folder sync that follows makes the new name durable.
  if (!table->TakeFile(fd, nullptr) || !table->WriteHeader() ||
      !WriteAt(fd, &end, 1, static_cast<off_t>(table->header_.HeaderLength())) ||
      ::fdatasync(fd) != 0) {
    Fail(why, "Cannot write " + path);
    return nullptr;
  }
  SyncFolderOf(path);
  return table;
}

BOOL CDBaseTable::LoadHeader(int fd, size_t size, size_t headerHint, DBaseHeader& header,
                             std::vector<BYTE>* last, EndPolicy end, std::string* why) {
  // The header as long as it was (or its fixed part), and the rest only when it grew.
  std::vector<BYTE> start(std::min(size, std::max(headerHint, kDBaseHeaderSize)));
  if (size < kDBaseHeaderSize || !ReadAt(fd, start.data(), start.size(), 0)) {
    if (why != nullptr) *why = "not a dBASE table: shorter than its header";
    return FALSE;
  }
  const size_t declared = static_cast<size_t>(start[8] | start[9] << 8);
  // More is read only when the declared header is longer than what was read and the file has more
  // bytes; Parse then rejects a header that is still short.
  if (declared > start.size() && size > start.size()) {
    const size_t had = start.size();
    start.resize(std::min(size, declared));
    if (!ReadAt(fd, start.data() + had, start.size() - had, static_cast<off_t>(had)))
      return Fail(why, "Cannot read the table");
  }
  if (!header.Parse(start.data(), start.size(), why)) return FALSE;

  const size_t headerLength = header.HeaderLength();
  const size_t width = header.RecordLength();
  // Parse has checked that the header fits in the file, so this cannot underflow. Example: a
  // header of 97, a width of 11 and a size of 140 give 3 whole records, and the 10 bytes left over
  // are dropped.
  const size_t whole = (size - headerLength) / width;
  // The count written last may lag the records before it, or (after a crash that kept the
  // count but not the data) run ahead of them: only whole records whose flag was written count.
  DWORD count = static_cast<DWORD>(std::min<size_t>(whole, 0xFFFFFFFFu));
  // A reader stops at the count: what follows may be an append still being written.
  if (end == kLeaveEnd) count = std::min(count, header.m_recordCount);
  // Whole records past the written count still count while their flags are valid, scanning from
  // the first uncounted one.
  if (header.m_recordCount < count) {
    std::vector<BYTE> record(width);
    DWORD n = header.m_recordCount;
    while (n < count &&
           ReadAt(fd, record.data(), width, static_cast<off_t>(headerLength + n * width)) &&
           (record[0] == kDBaseLiveFlag || record[0] == kDBaseDeletedFlag))
      ++n;
    count = n;
  }
  // A last record whose flag was never written is a torn end, whatever the count said. The
  // last record is read whole: its owner reads it next (the last ID written).
  last->assign(width, 0);
  // Walking back from the count: with 5 records whose fifth flag byte is 0, record 4 is tried
  // next, and *last keeps the first one with a valid flag.
  for (; count > 0; --count) {
    if (!ReadAt(fd, last->data(), width, static_cast<off_t>(headerLength + (count - 1) * width)))
      return Fail(why, "Cannot read the table");
    if ((*last)[0] == kDBaseLiveFlag || (*last)[0] == kDBaseDeletedFlag) break;
  }
  if (count == 0) last->clear();
  const size_t ends = headerLength + static_cast<size_t>(count) * width;
  // A sound file ends exactly one byte, the end mark, past its records: 97 + 3 * 11 = 130 needs a
  // size of 131, and the header must count 3.
  const bool cut = size != ends + 1 || header.m_recordCount != count;
  const DWORD counted = header.m_recordCount;
  // The count in memory is now the records actually found.
  header.m_recordCount = count;
  if (end == kLeaveEnd) {
    // Records after the count are an append in progress; a count past the records is a file
    // that lost its end.
    if (counted > count)
      return Fail(why, "the table is cut short: its header counts " + std::to_string(counted) +
                           " records, the file holds " + std::to_string(count) + " whole ones");
    return TRUE;
  }
  if (cut) {
    // A torn end: the file is cut to its whole records and ends with its mark again.
    const BYTE mark = kDBaseFileEnd;
    // Truncating to ends and writing the mark there leaves a size of ends + 1.
    if (::ftruncate(fd, static_cast<off_t>(ends)) != 0 ||
        !WriteAt(fd, &mark, 1, static_cast<off_t>(ends)))
      return Fail(why, "Cannot mend the table's end");
    // Only bytes 4 to 7 are rewritten, so the header's date stays as it was.
    BYTE count4[4];
    for (int i = 0; i < 4; ++i) count4[i] = static_cast<BYTE>(count >> (8 * i));
    if (!WriteAt(fd, count4, 4, 4) || ::fdatasync(fd) != 0)
      return Fail(why, "Cannot mend the table's end");
  }
  return TRUE;
}

BOOL CDBaseTable::WriteHeader() {
  int year = 0, month = 0, day = 0;
  LocalDate(year, month, day);
  // Every header write stamps today's local date.
  const std::vector<BYTE> bytes = header_.Build(year, month, day);
  return WriteAt(fd_, bytes.data(), bytes.size(), 0);
}

BOOL CDBaseTable::Append(const DBaseValues& values) { return AppendAll({values}); }

BOOL CDBaseTable::AppendAll(const std::vector<DBaseValues>& records) {
  const DWORD before = header_.m_recordCount;
  if (records.empty()) return TRUE;
  // The new count must still fit in a DWORD; on overflow nothing is written.
  if (records.size() > 0xFFFFFFFFu - before) return FALSE;
  std::vector<BYTE> bytes;
  bytes.reserve(records.size() * RecordWidth() + 1);
  for (const DBaseValues& values : records) {
    const std::vector<BYTE> record = EncodeDBaseRecord(header_, values);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  bytes.push_back(kDBaseFileEnd);
  // The first new record overwrites the old end mark, and a new mark follows the last one.
  const off_t at =
      static_cast<off_t>(header_.HeaderLength() + static_cast<size_t>(before) * RecordWidth());
  if (!WriteAt(fd_, bytes.data(), bytes.size(), at)) return FALSE;
  // The header is written after the records. A crash in between leaves records past the count,
  // which a writer's LoadHeader counts while their flags are valid.
  header_.m_recordCount = before + static_cast<DWORD>(records.size());
  if (!WriteHeader()) {
    // The count in memory is restored; the records already written lie past the count on disk.
    header_.m_recordCount = before;
    return FALSE;
  }
  // Caches the final record's bytes, without the mark, so that ReadRecord serves the last record
  // without a read.
  lastRecord_.assign(bytes.end() - 1 - RecordWidth(), bytes.end() - 1);
  return TRUE;
}

BOOL CDBaseTable::Flush() { return ::fdatasync(fd_) == 0; }

CDBaseTable::CFlushHandle::~CFlushHandle() { ::close(fd_); }

BOOL CDBaseTable::CFlushHandle::Flush() { return ::fdatasync(fd_) == 0; }

BOOL CDBaseTable::ReadRecord(DWORD n, DBaseValues& values, bool* deleted) {
  // Records count from 1; 0 or a number past the count gives FALSE.
  if (n == 0 || n > header_.m_recordCount) return FALSE;
  if (n == header_.m_recordCount && !lastRecord_.empty())
    return DecodeDBaseRecord(header_, lastRecord_.data(), values, deleted);
  std::vector<BYTE> record(RecordWidth());
  const off_t at = static_cast<off_t>(header_.HeaderLength() +
                                      static_cast<size_t>(n - 1) * RecordWidth());
  if (!ReadAt(fd_, record.data(), record.size(), at)) return FALSE;
  return DecodeDBaseRecord(header_, record.data(), values, deleted);
}

template <class Keep>
BOOL CDBaseTable::Rewrite(Keep keep) {
  // The copy uses the fixed name path + ".new", truncated if it exists.
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return FALSE;
  const size_t width = RecordWidth();
  const size_t headerLength = header_.HeaderLength();
  const DWORD count = header_.m_recordCount;
  const DWORD perRead = static_cast<DWORD>(std::max<size_t>(1, kRecordsBlock / width));
  std::vector<BYTE> out;
  // All kept records are gathered in memory, up to the whole table, before anything is written.
  out.reserve(static_cast<size_t>(count) * width + 1);
  std::vector<BYTE> records;
  DWORD kept = 0;
  bool ok = true;
  // The first failed read sets ok to false and ends the copy; nothing is renamed then.
  for (DWORD first = 1; first <= count && ok;) {
    const DWORD now = std::min(perRead, count - first + 1);
    records.resize(static_cast<size_t>(now) * width);
    ok = ReadAt(fd_, records.data(), records.size(),
                static_cast<off_t>(headerLength + static_cast<size_t>(first - 1) * width));
    for (DWORD i = 0; ok && i < now; ++i) {
      const BYTE* record = records.data() + static_cast<size_t>(i) * width;
      // keep decides from the record's number (from 1) and its flag byte.
      if (!keep(first + i, record[0])) continue;
      out.insert(out.end(), record, record + width);
      ++kept;
    }
    first += now;
  }
  out.push_back(kDBaseFileEnd);
  // The header is changed on a copy; header_ stays as it was until the rename has succeeded.
  DBaseHeader header = header_;
  header.m_recordCount = kept;
  int year = 0, month = 0, day = 0;
  LocalDate(year, month, day);
  const std::vector<BYTE> head = header.Build(year, month, day);
  // Order: header, records with the end mark, fsync, then rename, which replaces the path in one
  // step.
  ok = ok && WriteAt(fd, head.data(), head.size(), 0) &&
       WriteAt(fd, out.data(), out.size(), static_cast<off_t>(head.size())) && ::fsync(fd) == 0 &&
       ::rename(temporary.c_str(), path_.c_str()) == 0;
  // On failure the temporary file is removed and the table keeps its old file and state.
  if (!ok) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return FALSE;
  }
  SyncFolderOf(path_);
  // The new descriptor replaces file_, which releases the old one, and the stored identity becomes
  // the new file's.
  TakeFile(fd, nullptr);
  header_ = std::move(header);
  if (kept == 0)
    lastRecord_.clear();
  else
    lastRecord_.assign(out.end() - 1 - static_cast<std::ptrdiff_t>(width), out.end() - 1);
  return TRUE;
}

BOOL CDBaseTable::RemoveRecords(DWORD first, DWORD last) {
  // A first of 0 is taken as 1. An empty range, or one starting past the count, succeeds without a
  // rewrite; a last past the count keeps nothing beyond it anyway.
  if (first == 0) first = 1;
  if (first > last || first > header_.m_recordCount) return TRUE;
  return Rewrite([&](DWORD n, BYTE) { return n < first || n > last; });
}

BOOL CDBaseTable::Pack() {
  // Drops every record flagged '*', whatever its number.
  return Rewrite([](DWORD, BYTE flag) { return flag != kDBaseDeletedFlag; });
}

// Unless FinishDropFront has taken the target, it is closed and its temporary file removed.
CDBaseTable::CFrontTrim::~CFrontTrim() {
  if (source_ >= 0) ::close(source_);
  if (target_ >= 0) {
    ::close(target_);
    ::unlink(temporary_.c_str());
  }
}

std::unique_ptr<CDBaseTable::CFrontTrim> CDBaseTable::BeginDropFront(DWORD count) {
  struct stat file {};
  if (count == 0 || ::fstat(fd_, &file) != 0) return nullptr;
  std::unique_ptr<CFrontTrim> trim(new CFrontTrim);
  // A duplicate, so the trim reads the same open file even after the table's own descriptor is
  // replaced.
  trim->source_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  // A name of its own: a rewrite of this or another process may use the usual one meanwhile.
  std::string name = path_ + ".trim.XXXXXX";
  trim->target_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (trim->source_ < 0 || trim->target_ < 0) return nullptr;
  ::fchmod(trim->target_, 0640);
  trim->temporary_ = name;
  trim->device_ = file.st_dev;
  trim->inode_ = file.st_ino;
  trim->headerLength_ = header_.HeaderLength();
  trim->width_ = RecordWidth();
  // first_ is the first record kept: dropping 3 of 10 gives 4. Dropping 10 or more of 10 gives 11,
  // so nothing is copied. copied_ is the count at this moment.
  trim->first_ = count < header_.m_recordCount ? count + 1 : header_.m_recordCount + 1;
  trim->copied_ = header_.m_recordCount;
  return trim;
}

BOOL CDBaseTable::CFrontTrim::Copy() {
  // Nothing to copy when every record is dropped.
  if (first_ > copied_) return TRUE;
  // Uses only the trim's own descriptors, copying records first_ to copied_ to record 1 onward and
  // leaving the header's space for FinishDropFront.
  return CopyRecords(source_, target_, headerLength_, width_, first_, copied_, 1) &&
         ::fdatasync(target_) == 0;
}

BOOL CDBaseTable::FinishDropFront(CFrontTrim& trim) {
  struct stat file {};
  // Refuses when the path's file has been replaced, has fewer records than were copied, or has
  // changed its layout; the trim's temporary file remains for its destructor.
  if (trim.target_ < 0 || ::fstat(fd_, &file) != 0 || file.st_dev != trim.device_ ||
      file.st_ino != trim.inode_ || header_.m_recordCount < trim.copied_ ||
      header_.HeaderLength() != trim.headerLength_ || RecordWidth() != trim.width_)
    return FALSE;
  const DWORD count = header_.m_recordCount;
  // Example: a count of 12 with first_ 4 keeps 9.
  const DWORD kept = count >= trim.first_ ? count - trim.first_ + 1 : 0;
  const size_t width = trim.width_;
  // The records appended since the copy began follow the copied ones.
  const DWORD from = std::max(trim.first_, trim.copied_ + 1);
  if (from <= count &&
      !CopyRecords(fd_, trim.target_, trim.headerLength_, width, from, count,
                   from - trim.first_ + 1))
    return FALSE;
  DBaseHeader header = header_;
  header.m_recordCount = kept;
  int year = 0, month = 0, day = 0;
  LocalDate(year, month, day);
  const std::vector<BYTE> head = header.Build(year, month, day);
  const BYTE end = kDBaseFileEnd;
  // The ftruncate below cuts anything beyond the mark left in the temporary file.
  const off_t endAt = static_cast<off_t>(trim.headerLength_ + static_cast<size_t>(kept) * width);
  if (!WriteAt(trim.target_, head.data(), head.size(), 0) ||
      !WriteAt(trim.target_, &end, 1, endAt) || ::ftruncate(trim.target_, endAt + 1) != 0 ||
      ::fsync(trim.target_) != 0 || ::rename(trim.temporary_.c_str(), path_.c_str()) != 0)
    return FALSE;
  SyncFolderOf(path_);
  TakeFile(trim.target_, nullptr);
  trim.target_ = -1;  // the table's file now: neither closed nor removed with the trim
  header_ = std::move(header);
  // The last record kept is the one the table ended with.
  if (kept == 0) lastRecord_.clear();
  return TRUE;
}

BOOL CDBaseTable::Refresh() {
  struct stat onDisk {};
  // The check uses the path, not fd_, to notice a file renamed over it by another process.
  if (::stat(path_.c_str(), &onDisk) != 0) return FALSE;
  if (onDisk.st_ino != inode_ || onDisk.st_dev != device_) {
    std::unique_ptr<CDBaseTable> fresh = Open(path_, nullptr);
    // The fresh table is opened as a writer and so mends its end; it is refused when its fields
    // differ. Swapping hands the old descriptor to fresh, which releases it on return.
    if (fresh == nullptr || !(fresh->header_.Fields() == header_.Fields())) return FALSE;
    std::swap(fd_, fresh->fd_);
    std::swap(file_, fresh->file_);
    device_ = fresh->device_;
    inode_ = fresh->inode_;
    header_ = std::move(fresh->header_);
    lastRecord_ = std::move(fresh->lastRecord_);
    return TRUE;
  }
  // The path names the file that is open here: its size is this file's.
  DBaseHeader header;
  std::vector<BYTE> last;
  if (!LoadHeader(fd_, static_cast<size_t>(onDisk.st_size), header_.HeaderLength(), header,
                  &last, kMendEnd, nullptr) ||
      !(header.Fields() == header_.Fields()))
    return FALSE;
  header_ = std::move(header);
  lastRecord_ = std::move(last);
  return TRUE;
}
