// Fuzzes the dBASE table's reader: the header and field descriptors, each record's values, and
// the opening of a whole file (the count of whole records, the cut of a torn end). Whatever the
// bytes, a header that parses describes records that decode, and a table that opens has a last
// record that reads and opens again alike after its end was mended. A reader's open (and the
// history figures read through it) leaves the file byte for byte as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/history_report.h"
#include "platform/dbase_format.h"
#include "platform/dbase_table.h"

namespace {

// On tmpfs when there is one: the table's syncs then cost nothing.
std::string ScratchTable() {
  const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  return std::string(folder != nullptr ? folder : "/tmp") + "/dbase_fuzz." +
         std::to_string(::getpid()) + ".dbf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DBaseHeader header;
  if (header.Parse(data, size, nullptr)) {
    if (header.HeaderLength() > size || header.RecordLength() < 2) std::abort();
    const size_t width = header.RecordLength();
    DBaseValues values;
    for (size_t at = header.HeaderLength(); at + width <= size; at += width) {
      bool deleted = false;
      if (DecodeDBaseRecord(header, data + at, values, &deleted) &&
          values.size() != header.Fields().size())
        std::abort();
    }
  }
  static const struct Scratch {
    std::string path = ScratchTable();
    ~Scratch() { ::unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;
  {
    std::string why;
    std::unique_ptr<CDBaseTable> reader = CDBaseTable::OpenForReading(path, &why);
    DBaseValues last;
    if (reader != nullptr && reader->RecordCount() > 0 &&
        !reader->ReadRecord(reader->RecordCount(), last))
      std::abort();
    reader.reset();
    // Figures over every day the records span come to thousands of rows (up to the longest
    // period), which would make this target a hundred times slower than the rest; one input in
    // eight takes that road, the others a month.
    ConsoleHistoryPeriod period;
    if (size > 0 && data[0] % 8 != 0) {
      period.from = "2026-11-01";
      period.to = "2026-11-30";
    }
    nlohmann::ordered_json figures;
    ReadHistoryFigures(path, period, figures, why);
    const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(size + 1, '\0');
    const ssize_t got = again < 0 ? -1 : ::read(again, bytes.data(), bytes.size());
    if (again >= 0) ::close(again);
    if (got != static_cast<ssize_t>(size) ||
        bytes.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
      std::abort();
  }
  std::unique_ptr<CDBaseTable> table = CDBaseTable::Open(path, nullptr);
  if (table == nullptr) return 0;
  // A record in the middle may be damaged (it does not read); the last one counted is whole.
  DBaseValues values;
  for (DWORD n = 1; n <= table->RecordCount(); ++n) table->ReadRecord(n, values);
  if (table->RecordCount() > 0 && !table->ReadRecord(table->RecordCount(), values)) std::abort();
  // The mended file opens again with the same records.
  const DWORD count = table->RecordCount();
  table.reset();
  table = CDBaseTable::Open(path, nullptr);
  if (table == nullptr || table->RecordCount() != count) std::abort();
  return 0;
}
