// The dBASE table: what it writes is what standard readers (python3-dbfread, dbview) read; a
// torn end is dropped on open; a writer killed mid-append leaves a table that opens.
#include "platform/dbase_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

// Widths 10, 8 and 2 add up to 20, and each record also starts with one deletion-mark byte, so a
// record is 21 bytes, the length used in the file offsets below.
const std::vector<DBaseField> kFields = {{"ID", 'N', 10}, {"NAME", 'C', 8}, {"TYPE", 'N', 2}};

// A failed Create reports its reason without stopping the test, so the caller gets null back.
std::unique_ptr<CDBaseTable> NewTable(const std::string& path) {
  std::string why;
  auto table = CDBaseTable::Create(path, kFields, &why);
  EXPECT_NE(table, nullptr) << why;
  return table;
}

// Record n's first value (its ID), "none" when it does not read.
std::string IdOf(CDBaseTable& table, DWORD n) {
  DBaseValues values;
  return table.ReadRecord(n, values) ? values[0] : "none";
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(DBaseFormat, RecordBytesArePaddedCutAndRightAligned) {
  DBaseHeader header(kFields);
  EXPECT_EQ(header.RecordLength(), 21u);
  // The header is 32 fixed bytes, one 32-byte descriptor per field and one end byte: 32 + 3 * 32 +
  // 1 = 129, the offset where record 1 starts in later tests.
  EXPECT_EQ(header.HeaderLength(), 32u + 3 * 32 + 1);
  // The 21 bytes split as a blank deletion byte, "42" right-aligned in ten columns, the name cut
  // to its first eight characters, and two columns for the type.
  const std::vector<BYTE> record = EncodeDBaseRecord(header, {"42", "a much longer name", "123"});
  // The type does not fit two digits: it is stored blank, never as another number.
  EXPECT_EQ(std::string(record.begin(), record.end()), "         42a much l  ");
  DBaseValues values;
  bool deleted = true;
  ASSERT_TRUE(DecodeDBaseRecord(header, record.data(), values, &deleted));
  EXPECT_FALSE(deleted);
  // Decoding drops the padding, so the cut name reads as "a much l" and the blank type as an empty
  // value.
  EXPECT_EQ(values, (DBaseValues{"42", "a much l", ""}));
}

TEST(DBaseFormat, HeaderBytesAreDBaseThree) {
  DBaseHeader header(kFields);
  header.m_recordCount = 0x01020304;
  // Build is given the date to stamp: byte 0 is 0x03, byte 1 the year less 1900 (2026 gives 126),
  // then month and day.
  const std::vector<BYTE> bytes = header.Build(2026, 12, 16);
  ASSERT_EQ(bytes.size(), header.HeaderLength());
  EXPECT_EQ(bytes[0], 0x03);
  EXPECT_EQ(bytes[1], 126);
  EXPECT_EQ(bytes[2], 12);
  EXPECT_EQ(bytes[3], 16);
  // The record count is little-endian in bytes 4 to 7, so 0x01020304 puts 0x04 in byte 4 and 0x01
  // in byte 7; bytes 8-9 and 10-11 hold 129 and 21 the same way.
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[8] | bytes[9] << 8, 129);
  EXPECT_EQ(bytes[10] | bytes[11] << 8, 21);
  // The first field descriptor starts at byte 32: a zero-terminated name, the type at offset 11
  // and the width at offset 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32])), "ID");
  EXPECT_EQ(bytes[32 + 11], 'N');
  EXPECT_EQ(bytes[32 + 16], 10);
  EXPECT_EQ(bytes.back(), 0x0D);
  DBaseHeader back;
  std::string why;
  ASSERT_TRUE(back.Parse(bytes.data(), bytes.size(), &why)) << why;
  EXPECT_EQ(back.Fields(), kFields);
  EXPECT_EQ(back.m_recordCount, 0x01020304u);
}

TEST(DBaseFormat, BadHeadersAreRefused) {
  const std::vector<BYTE> good = DBaseHeader(kFields).Build(2026, 1, 1);
  struct Case {
    const char* what;
    size_t at;
    BYTE value;
  } cases[] = {
      {"version", 0, 0x30}, {"header length", 8, 0x80}, {"record length", 10, 99},
      {"field type", 32 + 11, 'M'}, {"zero width", 32 + 16, 0}, {"end mark", 128, 0x20},
  };
  // Each case changes one byte of a good header, for example the header length to 128 instead of
  // 129, or the end mark at 128 (that is, 129 - 1) to a blank; every one must fail with a reason.
  for (const Case& c : cases) {
    std::vector<BYTE> bad = good;
    bad[c.at] = c.value;
    DBaseHeader header;
    std::string why;
    EXPECT_FALSE(header.Parse(bad.data(), bad.size(), &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  DBaseHeader header;
  // Forty bytes hold the fixed header and part of one descriptor, short of the 129 this header
  // needs; the reason pointer is null here.
  EXPECT_FALSE(header.Parse(good.data(), 40, nullptr));
}

TEST(DBaseTable, AppendsReadBackAfterReopen) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(table->Append({std::to_string(i), "n", "5"}));
    ASSERT_TRUE(table->Flush());
  }
  auto table = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->RecordCount(), 3u);
  // 129 header bytes, three 21-byte records and one end-of-file byte: 129 + 63 + 1 = 193.
  EXPECT_EQ(FileSize(path), 129 + 3 * 21 + 1);
  DBaseValues values;
  ASSERT_TRUE(table->ReadRecord(3, values));
  EXPECT_EQ(values, (DBaseValues{"3", "n", "5"}));
  EXPECT_FALSE(table->ReadRecord(4, values));
  EXPECT_FALSE(table->ReadRecord(0, values));
}

TEST(DBaseTable, RemovingARangeKeepsTheRestInOrder) {
  TestHome home;
  auto table = NewTable(home.File("t.dbf"));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(table->Append({std::to_string(i), "", ""}));
  // The range is inclusive at both ends: removing 1 to 4 from ten records leaves six, and the old
  // record 5 becomes record 1.
  ASSERT_TRUE(table->RemoveRecords(1, 4));
  ASSERT_EQ(table->RecordCount(), 6u);
  DBaseValues values;
  ASSERT_TRUE(table->ReadRecord(1, values));
  EXPECT_EQ(values[0], "5");
  ASSERT_TRUE(table->Append({"11", "", ""}));
  ASSERT_TRUE(table->ReadRecord(7, values));
  EXPECT_EQ(values[0], "11");
  // Seven records exist by now, so an end of 100 past the count removes records 5 to 7 and leaves
  // four; the fresh Open shows the change reached the file.
  ASSERT_TRUE(table->RemoveRecords(5, 100));
  EXPECT_EQ(table->RecordCount(), 4u);
  auto again = CDBaseTable::Open(home.File("t.dbf"), nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->RecordCount(), 4u);
}

TEST(DBaseTable, PackDropsDeletedRecords) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(table->Append({std::to_string(i), "", ""}));
  }
  // Another tool marks record 2 deleted.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 129 + 21 is the first byte of record 2, its deletion mark; writing "*" there marks it
  // without touching the header's count.
  ASSERT_EQ(::pwrite(fd, "*", 1, 129 + 21), 1);
  ::close(fd);
  auto table = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(table, nullptr);
  // Pack drops the marked record and renumbers the rest, so the old record 3 becomes record 2.
  ASSERT_TRUE(table->Pack());
  ASSERT_EQ(table->RecordCount(), 2u);
  DBaseValues values;
  ASSERT_TRUE(table->ReadRecord(2, values));
  EXPECT_EQ(values[0], "3");
}

TEST(DBaseTable, ATornLastRecordIsDroppedOnOpen) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    ASSERT_TRUE(table->Append({"1", "one", "1"}));
  }
  struct Tear {
    const char* what;
    bool bumpCount;  // the header already counts the torn record
  } tears[] = {{"half a record, counted", true}, {"half a record, not counted", false}};
  for (const Tear& tear : tears) {
    // Half a record in place of the end mark.
    ASSERT_EQ(::truncate(path.c_str(), 129 + 21), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "         2tw", 11), 11);
    // Writing 2 into bytes 4 to 7 makes the header count the torn record too; Open must still keep
    // only the one whole record.
    if (tear.bumpCount) {
      const BYTE two[4] = {2, 0, 0, 0};
      ASSERT_EQ(::pwrite(fd, two, 4, 4), 4);
    }
    ::close(fd);
    auto table = CDBaseTable::Open(path, nullptr);
    ASSERT_NE(table, nullptr) << tear.what;
    EXPECT_EQ(table->RecordCount(), 1u) << tear.what;
    // 129 + 21 + 1 = 151: the torn bytes are cut off and the end mark is written back after record
    // 1.
    EXPECT_EQ(FileSize(path), 129 + 21 + 1) << tear.what;
    ASSERT_TRUE(table->Append({"2", "two", "2"}));
    DBaseValues values;
    ASSERT_TRUE(table->ReadRecord(2, values));
    EXPECT_EQ(values, (DBaseValues{"2", "two", "2"})) << tear.what;
    // Removing record 2 sets the count back to 1, so the next pass's "not counted" case starts
    // from a header that counts one record.
    ASSERT_TRUE(table->RemoveRecords(2, 2));
  }
}

TEST(DBaseTable, AWholeRecordThatTheCountMissedIsKept) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    ASSERT_TRUE(table->Append({"1", "", ""}));
    ASSERT_TRUE(table->Append({"2", "", ""}));
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  const BYTE one[4] = {1, 0, 0, 0};
  // The header now counts only 1 of the two whole records; Open goes by the whole records present
  // and still reports 2.
  ASSERT_EQ(::pwrite(fd, one, 4, 4), 4);
  ::close(fd);
  auto table = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->RecordCount(), 2u);
}

// A reader's open never changes the file: an append still being written is not read, and a
// header that counts records the file lost is refused in words.
TEST(DBaseTable, OpenForReadingLeavesTheFileAsItIs) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    ASSERT_TRUE(table->Append({"1", "one", "1"}));
    ASSERT_TRUE(table->Append({"2", "two", "2"}));
  }
  const std::string whole = ReadWholeFile(path);
  struct Case {
    const char* what;
    std::string bytes;
    DWORD count;       // records read; 0 with an error
    const char* error;  // part of the refusal
  } cases[] = {
      {"a whole table", whole, 2, nullptr},
      {"an append under way: a third record, not yet counted",
       whole.substr(0, 129 + 2 * 21) + "         3th", 2, nullptr},
      {"a header that counts a record the file lost", whole.substr(0, 129 + 21), 0,
       "cut short: its header counts 2 records, the file holds 1 whole ones"},
      {"shorter than its header", whole.substr(0, 20), 0, "shorter than its header"},
  };
  // Each case writes the bytes, opens them for reading, and checks afterwards that the file is
  // byte for byte unchanged, whether the open succeeded or was refused.
  for (const Case& c : cases) {
    WriteWholeFile(path, c.bytes);
    std::string why;
    auto table = CDBaseTable::OpenForReading(path, &why);
    if (c.error == nullptr) {
      ASSERT_NE(table, nullptr) << c.what << ": " << why;
      EXPECT_EQ(table->RecordCount(), c.count) << c.what;
      DBaseValues values;
      ASSERT_TRUE(table->ReadRecord(c.count, values)) << c.what;
      EXPECT_EQ(values[0], std::to_string(c.count)) << c.what;
      // A table opened for reading refuses appends.
      EXPECT_FALSE(table->Append({"9", "", ""})) << c.what;
    } else {
      EXPECT_EQ(table, nullptr) << c.what;
      EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
    }
    EXPECT_EQ(ReadWholeFile(path), c.bytes) << c.what;
  }
}

// Each table knows its own last record; after a Refresh the last one is the other writer's.
TEST(DBaseTable, RefreshFollowsAnotherWriter) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  auto first = NewTable(path);
  auto second = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Append({"1", "", ""}));
  ASSERT_TRUE(second->Refresh());
  EXPECT_EQ(IdOf(*second, 1), "1");
  ASSERT_TRUE(second->Append({"2", "", ""}));
  ASSERT_TRUE(second->Append({"3", "", ""}));
  ASSERT_TRUE(first->Refresh());
  EXPECT_EQ(first->RecordCount(), 3u);
  EXPECT_EQ(IdOf(*first, 3), "3");
  ASSERT_TRUE(first->Append({"4", "", ""}));
  ASSERT_TRUE(second->Refresh());
  EXPECT_EQ(IdOf(*second, 4), "4");
  ASSERT_TRUE(first->RemoveRecords(1, 1));  // replaces the file
  // The first table replaced the file when it removed record 1; Refresh makes the second read the
  // new file, three records renumbered from the old 2.
  ASSERT_TRUE(second->Refresh());
  EXPECT_EQ(second->RecordCount(), 3u);
  EXPECT_EQ(IdOf(*second, 1), "2");
  EXPECT_EQ(IdOf(*second, 3), "4");
  // What one appends after the other replaced the file reaches the file on the path.
  ASSERT_TRUE(second->Append({"5", "", ""}));
  auto third = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->RecordCount(), 4u);
  EXPECT_EQ(IdOf(*third, 4), "5");
}

// A flush handle taken before the table replaced its file, or was destroyed, still flushes.
TEST(DBaseTable, AFlushHandleOutlivesTheFileItWasTakenOn) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  auto table = NewTable(path);
  ASSERT_TRUE(table->Append({"1", "", ""}));
  ASSERT_TRUE(table->Append({"2", "", ""}));
  std::shared_ptr<CDBaseTable::CFlushHandle> before = table->FlushHandle();
  EXPECT_EQ(table->FlushHandle(), before);  // one handle per file
  ASSERT_TRUE(table->RemoveRecords(1, 1));
  std::shared_ptr<CDBaseTable::CFlushHandle> after = table->FlushHandle();
  EXPECT_NE(after, before);
  ASSERT_TRUE(table->Append({"3", "", ""}));
  // Both handles are held through shared pointers, so they outlive the table, and each must still
  // flush its own file.
  table.reset();
  EXPECT_TRUE(before->Flush());
  EXPECT_TRUE(after->Flush());
}

TEST(DBaseTable, AWriterKilledMidAppendLeavesATableThatOpens) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  ChildProcess child = StartChild({KORVANE_BUILD_DIR "/dbase-append", path});
  ASSERT_GT(child.pid, 0);
  // Wait until it has appended a good number of records, then kill it mid-run.
  ASSERT_TRUE(WaitUntil([&] { return FileSize(path) > 129 + 200 * 31; }, 20000));
  ::kill(child.pid, SIGKILL);
  FinishChild(&child, nullptr, 5000);
  // Open must drop any half-written record the kill left; every remaining record then reads back
  // with an ID equal to its number.
  auto table = CDBaseTable::Open(path, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_GE(table->RecordCount(), 200u);
  DBaseValues values;
  for (DWORD n = 1; n <= table->RecordCount(); ++n) {
    ASSERT_TRUE(table->ReadRecord(n, values)) << n;
    ASSERT_EQ(values[0], std::to_string(n));
  }
  // The helper's table has a 32 + 2 * 32 + 1 = 97-byte header and 31-byte records, so this size
  // means only whole records and one end mark remain.
  EXPECT_EQ(FileSize(path), static_cast<off_t>(32 + 2 * 32 + 1 + table->RecordCount() * 31 + 1));
  // Another writer goes on where it stopped.
  EXPECT_EQ(RunChild({KORVANE_BUILD_DIR "/dbase-append", path, "5"}, nullptr), 0);
  // After Refresh the last record's ID equals the new count, so the second writer numbered on from
  // where the killed one stopped.
  ASSERT_TRUE(table->Refresh());
  ASSERT_TRUE(table->ReadRecord(table->RecordCount(), values));
  EXPECT_EQ(values[0], std::to_string(table->RecordCount()));
}

// What python3-dbfread and dbview read from a table of ours.
TEST(DBaseTable, StandardReadersReadIt) {
  TestHome home;
  const std::string path = home.File("t.dbf");
  {
    auto table = NewTable(path);
    ASSERT_TRUE(table->Append({"1", "alpha", "5"}));
    ASSERT_TRUE(table->Append({"4294967295", "b c", "14"}));
  }
  // The dbfread check runs only when python3 exists and the module imports; otherwise ADD_FAILURE
  // fails the test instead of passing it.
  if (::access("/usr/bin/python3", X_OK) == 0 &&
      RunChild({"/usr/bin/python3", "-c", "import dbfread"}, nullptr) == 0) {
    std::string out;
    ASSERT_EQ(RunChild({"/usr/bin/python3", "-c",
                        "import dbfread,sys\n"
                        "t=dbfread.DBF(sys.argv[1])\n"
                        "print([(f.name,f.type,f.length) for f in t.fields])\n"
                        "print(len(t))\n"
                        "for r in t: print(list(r.values()))\n",
                        path},
                       &out),
              0)
        << out;
    // dbfread must read back the names, types and widths written, two records, and the numbers as
    // integers, including 4294967295, which fills all ten ID columns.
    EXPECT_EQ(out,
              "[('ID', 'N', 10), ('NAME', 'C', 8), ('TYPE', 'N', 2)]\n2\n"
              "[1, 'alpha', 5]\n[4294967295, 'b c', 14]\n");
  } else {
    ADD_FAILURE() << "python3-dbfread is missing (scripts/install-deps installs it)";
  }
  if (::access("/usr/bin/dbview", X_OK) == 0) {
    std::string out;
    ASSERT_EQ(RunChild({"/usr/bin/dbview", "-b", "-t", "-d", "|", path}, &out), 0) << out;
    EXPECT_EQ(out, "1|alpha|5|\n4294967295|b c|14|\n");
    out.clear();
    ASSERT_EQ(RunChild({"/usr/bin/dbview", "-i", "-o", path}, &out), 0) << out;
    // The info listing must report the same count and the 21-byte record length the header holds.
    EXPECT_NE(out.find("Number of recs: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Record length : 21\n"), std::string::npos) << out;
  } else {
    ADD_FAILURE() << "dbview is missing (scripts/install-deps installs it)";
  }
}

}  // namespace
