// The history table: created with its twelve fields, read by python3-dbfread and dbview with
// the right fields, padding and count; IDs go on after a restart and never back, also after a
// kill in the middle of a batch; the trim leaves the numbers a 1 MB table must keep; switched
// off it writes nothing; the purge removes only the old records; a file that is not a table is
// kept aside; the settings in the registry.
#include "admin/history_database.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "platform/file_system.h"
#include "platform/home.h"
#include "platform/system_time.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/test_history.h"
#include "support/test_home.h"

namespace {

CHistoryRecord Record(DWORD start, const std::string& description = "http://h/a") {
  CHistoryRecord r;
  r.ComputerName = "PC1";
  r.WindowsUserName = "win";
  r.UserName = "Guest";
  r.ClientAddress = "192.168.0.10";
  r.ApplicationName = "N/A";
  r.SessionType = 5;
  r.Description = description;
  r.Start = start;
  r.Duration = 3;
  r.BytesIn = 1000;
  r.BytesOut = 200;
  return r;
}

class HistoryDatabaseTest : public ::testing::Test {
 protected:
  void Open(CHistoryDatabase& history) {
    history.SetPath(home_.File("hist"));
    std::string why;
    ASSERT_TRUE(history.Open(&why)) << why;
  }
  std::string Table() { return home_.File("hist/history.dbf"); }
  TestHome home_;
};

TEST_F(HistoryDatabaseTest, AFirstStartCreatesTheTableThatStandardReadersRead) {
  CHistoryDatabase history;
  Open(history);
  EXPECT_EQ(history.AddRecord(Record(1700000000, std::string(150, 'd'))), 1);
  EXPECT_EQ(history.AddRecord(Record(1700000100)), 2);
  struct stat st {};
  ASSERT_EQ(::stat(Table().c_str(), &st), 0);
  // Header and twelve descriptors, two records of 243 bytes, the end mark.
  EXPECT_EQ(st.st_size, 32 + 12 * 32 + 1 + 2 * 243 + 1);
  std::string out;
  ASSERT_EQ(RunChild({"/usr/bin/python3", "-c",
                      "import dbfread,sys\n"
                      "t=dbfread.DBF(sys.argv[1],raw=True)\n"
                      "print(' '.join('%s:%s%d' % (f.name,f.type,f.length) for f in t.fields))\n"
                      "print(len(t))\n"
                      "r=list(t)[0]\n"
                      "print('|'.join(v.decode() for v in r.values()))\n",
                      Table()},
                     &out),
            0)
      << out;
  const std::string d100(100, 'd');
  EXPECT_EQ(out,
            "ID:N10 COMPNAME:C20 USERNAME:C20 KVUSERNAME:C20 IP_NUMBER:C15 APPNAME:C15 TYPE:N2 "
            "DESC:C100 STARTTIME:N10 DURATION:N10 BYTESIN:N10 BYTESOUT:N10\n2\n"
            "         1|PC1                 |win                 |Guest               |"
            "192.168.0.10   |N/A            | 5|" + d100 +
                "|1700000000|         3|      1000|       200\n");
  // dbview: the header's count and widths, the twelve fields, the records trimmed.
  out.clear();
  ASSERT_EQ(RunChild({"/usr/bin/dbview", "-i", "-o", "-e", Table()}, &out), 0) << out;
  EXPECT_NE(out.find("Number of recs: 2\nHeader length : 417\nRecord length : 243\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Ip number \t  C\t   15\t    0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Bytesout  \t  N\t   10\t    0\n"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(RunChild({"/usr/bin/dbview", "-b", "-t", "-d", "|", Table()}, &out), 0) << out;
  EXPECT_EQ(out, "1|PC1|win|Guest|192.168.0.10|N/A|5|" + d100 + "|1700000000|3|1000|200|\n"
                 "2|PC1|win|Guest|192.168.0.10|N/A|5|http://h/a|1700000100|3|1000|200|\n");
}

TEST_F(HistoryDatabaseTest, IDsGoOnAfterARestartAndNeverGoBack) {
  {
    CHistoryDatabase history;
    Open(history);
    for (int i = 0; i < 3; ++i) history.AddRecord(Record(1700000000));
  }
  CHistoryDatabase history;
  Open(history);
  EXPECT_EQ(history.GetLastID(), 3u);
  EXPECT_EQ(history.AddRecord(Record(1700000000)), 4);
  // A console's settings with an older LastID do not lower it.
  CHistoryDatabase older;
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    older.Serialize(ar);
  }
  {
    CArchive ar = CArchive::ForLoading(bytes);
    history.Serialize(ar);
  }
  EXPECT_EQ(history.AddRecord(Record(1700000000)), 5);
  // Another engine of the home that appended meanwhile: the next ID follows its last.
  CHistoryDatabase other;
  Open(other);
  EXPECT_EQ(other.AddRecord(Record(1700000000)), 6);
  EXPECT_EQ(history.AddRecord(Record(1700000000)), 7);
}

// An engine killed while sessions that end together have their records written in batches:
// the table opens, holds every ID that AddRecord had returned, in order and without a gap, and
// the next batches go on from its last ID.
TEST_F(HistoryDatabaseTest, AnEngineKilledMidBatchLeavesATableWhoseIDsGoOn) {
  ChildProcess child =
      StartChild({KORVANE_BUILD_DIR "/history-append", home_.File("hist"), "16"});
  ASSERT_GT(child.pid, 0);
  std::string output;
  auto returned = [&] {
    pollfd p{child.output, POLLIN, 0};
    char data[4096];
    ssize_t n = 0;
    while (::poll(&p, 1, 0) > 0 && (n = ::read(child.output, data, sizeof data)) > 0)
      output.append(data, static_cast<size_t>(n));
    return std::count(output.begin(), output.end(), '\n');
  };
  const bool enough = WaitUntil([&] { return returned() >= 400; }, 20000);
  ::kill(child.pid, SIGKILL);
  std::string rest;
  FinishChild(&child, &rest, 5000);
  output += rest;
  ASSERT_TRUE(enough) << output;

  std::set<LONGLONG> ids;
  for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
    ids.insert(std::stoll(output.substr(at, end - at)));
  ASSERT_EQ(static_cast<long>(ids.size()), std::count(output.begin(), output.end(), '\n'))
      << "an ID was given out twice";
  CHistoryDatabase history;
  Open(history);
  EXPECT_FALSE(FileExists(Table() + ".damaged"));
  const DWORD count = history.RecordCount();
  EXPECT_GE(count, static_cast<DWORD>(*ids.rbegin())) << "a returned record is missing";
  EXPECT_EQ(history.GetLastID(), count);
  DBaseValues values;
  for (DWORD n = 1; n <= count; ++n) {
    ASSERT_TRUE(history.ReadRecord(n, values)) << n;
    ASSERT_EQ(values[kHistID], std::to_string(n));
  }
  // Sessions ending together after the restart: their batches take the next IDs, none twice.
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<LONGLONG> after(kThreads * kEach, -1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) after[t * kEach + i] = history.AddRecord(Record(1));
      });
  }
  std::sort(after.begin(), after.end());
  for (int i = 0; i < kThreads * kEach; ++i) EXPECT_EQ(after[i], count + 1 + i);
  ASSERT_EQ(history.RecordCount(), count + kThreads * kEach);
  ASSERT_TRUE(history.ReadRecord(count + kThreads * kEach, values));
  EXPECT_EQ(values[kHistID], std::to_string(count + kThreads * kEach));
}

TEST_F(HistoryDatabaseTest, TheTrimOfAOneMegabyteTableLeavesAbout80Percent) {
  // 4315 records are there already; the 4316th passes 1048576 bytes.
  {
    CHistoryDatabase history;
    Open(history);
  }
  {
    std::string why;
    auto table = CDBaseTable::Open(Table(), &why);
    ASSERT_NE(table, nullptr) << why;
    for (int id = 1; id <= 4315; ++id) {
      CHistoryRecord r = Record(1700000000);
      ASSERT_TRUE(table->Append({std::to_string(id), r.ComputerName, "", "", "", "", "5", "",
                                 "1700000000", "0", "0", "0"}));
    }
  }
  CHistoryDatabase history;
  Open(history);
  history.SetMaxSize(1);
  EXPECT_EQ(history.RecordCount(), 4315u);
  EXPECT_EQ(history.AddRecord(Record(1700000000)), 4316);
  ASSERT_EQ(history.RecordCount(), 3453u);
  DBaseValues first;
  ASSERT_TRUE(history.ReadRecord(1, first));
  EXPECT_EQ(first[kHistID], "864");  // the 863 oldest went, in record order
  DBaseValues last;
  ASSERT_TRUE(history.ReadRecord(3453, last));
  EXPECT_EQ(last[kHistID], "4316");
  EXPECT_EQ(history.AddRecord(Record(1700000000)), 4317);
}

TEST_F(HistoryDatabaseTest, SwitchedOffOrClosedNothingIsWritten) {
  CHistoryDatabase history;
  EXPECT_EQ(history.AddRecord(Record(1)), -1);  // closed
  Open(history);
  history.SetEnabled(FALSE);
  EXPECT_EQ(history.AddRecord(Record(1)), -1);
  EXPECT_EQ(history.RecordCount(), 0u);
  std::string why;
  EXPECT_FALSE(history.Open(&why));  // already open
}

TEST_F(HistoryDatabaseTest, ThePurgeRemovesOnlyWhatStartedMoreThanMaxDaysAgo) {
  CHistoryDatabase history;
  Open(history);
  const DWORD now = static_cast<DWORD>(GetSystemTimeAsUnixSeconds());
  history.AddRecord(Record(now - 9 * 86400));
  history.AddRecord(Record(now - 8 * 86400));
  history.AddRecord(Record(now - 6 * 86400));
  history.AddRecord(Record(now - 8 * 86400));  // after a younger one: the count stops before it
  history.AddRecord(Record(now));
  history.PurgeOld();
  ASSERT_EQ(history.RecordCount(), 3u);
  DBaseValues first;
  ASSERT_TRUE(history.ReadRecord(1, first));
  EXPECT_EQ(first[kHistID], "3");
  history.SetMaxDays(5);
  history.PurgeOld();
  ASSERT_EQ(history.RecordCount(), 1u);
  ASSERT_TRUE(history.ReadRecord(1, first));
  EXPECT_EQ(first[kHistID], "5");
}

TEST_F(HistoryDatabaseTest, AFileThatIsNotATableIsKeptAside) {
  ASSERT_EQ(::mkdir(home_.File("hist").c_str(), 0750), 0);
  WriteWholeFile(Table(), "notes of the owner");
  CHistoryDatabase history;
  Open(history);
  EXPECT_EQ(history.AddRecord(Record(1)), 1);
  EXPECT_EQ(ReadWholeFile(Table() + ".damaged"), "notes of the owner");
}

TEST_F(HistoryDatabaseTest, SettingsComeFromTheRegistryAndAnEmptyPathIsTheHome) {
  SetRegistryRoot("Pelmor Software", "Korvane");
  CHistoryDatabase history;
  EXPECT_EQ(history.GetMaxSize(), 20u);
  history.LoadSettings("HistoryDB");
  EXPECT_EQ(history.GetMaxSize(), 10u);
  EXPECT_EQ(history.GetMaxDays(), 7u);
  EXPECT_TRUE(history.GetEnabled());
  EXPECT_EQ(history.GetPath(), GetHomeFolder());
  EXPECT_EQ(RegGetString("HistoryDB", "Path", ""), GetHomeFolder());
  EXPECT_EQ(RegGetInt("HistoryDB", "MaxSize", 0), 10u);
  RegSetInt("HistoryDB", "MaxSize", 3);
  RegSetInt("HistoryDB", "Enabled", 0);
  history.LoadSettings("HistoryDB");
  EXPECT_EQ(history.GetMaxSize(), 3u);
  EXPECT_FALSE(history.GetEnabled());
}

}  // namespace
