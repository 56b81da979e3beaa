/*
 * Tests the log manager and `OpenLogOrAuditFile`: opening a file per owner and kind, and writing
 * the lines queued for it. Each file is "<owner>.<ddMmmyy>.log" in a folder for its kind. Every
 * test runs in a fresh home with the clock fixed at 16 December 1998, noon UTC. The log thread is
 * a `HeldLogManager`, so a test can `Hold` it and leave lines waiting in the queue. Most tests
 * call `Drain` before reading files back, so every queued line is on disk first.
 */
#include "engine/log_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/log_file_scheme.h"
#include "engine/registry_helpers.h"
#include "log_test_support.h"
#include "platform/system_time.h"
#include "support/test_home.h"

namespace {

// One day after `k16Dec98Noon`: 913809600 + 86400 = 913896000, so setting it crosses midnight into
// 17 December.
constexpr double k17Dec98Noon = 913896000.0;

// A fresh home on 16 December 1998 at noon UTC, with the log thread running.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_logs.Start()); }
  void TearDown() override {
    // Release comes before Stop: a thread still waiting at a hold would never reach the stop
    // message, and the unbounded wait below would never return.
    m_logs.Release();
    m_logs.Stop();
    m_logs.WaitForExit(INFINITE);
  }
  // Ends the log thread once everything queued so far is written.
  void Drain() {
    // After this the fixture's thread has ended, so any later `Log` on `m_logs` is dropped rather
    // than written.
    m_logs.Stop();
    ASSERT_TRUE(m_logs.WaitForExit(10000));
  }
  // EXPECT rather than ASSERT because gtest's ASSERT cannot return from a function that returns a
  // value; on failure the caller gets an empty handle.
  LogFileHandle OpenService(const std::string& name) {
    LogFileHandle file;
    BOOL enabled = TRUE;
    EXPECT_TRUE(OpenLogOrAuditFile(file, enabled, LogFileKind::ServiceLog, name));
    return file;
  }

  // Declared first, so the UTC zone, fixed clock and registry root exist before the home and the
  // log thread are built, and are undone after them.
  On16Dec98InUTC m_clock;
  TestHome m_home;
  HeldLogManager m_logs;
};

TEST_F(LogManagerTest, LinesReachTheirFilesInPostingOrder) {
  LogFileHandle service = OpenService("WWW");
  LogFileHandle audit;
  BOOL auditing = TRUE;
  ASSERT_TRUE(OpenLogOrAuditFile(audit, auditing, LogFileKind::AuditFile, "alice"));

  for (int i = 0; i < 50; ++i) {
    // `Log` formats its arguments, so "%d\t%s" with 7 and "x" gives "service 7\tx". The two files
    // are interleaved line by line, yet each keeps its own order.
    m_logs.Log(service, "service %d\t%s\r\n", i, "x");
    m_logs.Log(audit, "audit %d\r\n", i);
  }
  // An already formatted line is written as it stands, conversions and all.
  m_logs.LogText(service, "100% done %s %n\r\n");
  Drain();

  std::vector<std::string> serviceLines = ReadLines("Logs/WWW.16Dec98.log");
  std::vector<std::string> auditLines = ReadLines("Audit/alice.16Dec98.log");
  ASSERT_EQ(serviceLines.size(), 51u);
  ASSERT_EQ(auditLines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(serviceLines[i], "service " + std::to_string(i) + "\tx");
    EXPECT_EQ(auditLines[i], "audit " + std::to_string(i));
  }
  EXPECT_EQ(serviceLines[50], "100% done %s %n");
}

TEST_F(LogManagerTest, StoppingWritesEveryLineQueuedBeforeTheStop) {
  LogFileHandle file = OpenService("WWW");
  m_logs.Hold();
  // While held, all 500 lines wait in the queue ahead of the stop message posted next.
  for (int i = 0; i < 500; ++i) m_logs.Log(file, "line %d\r\n", i);
  m_logs.Stop();
  // Posted after Stop, so the expected count stays 500 and this line never appears.
  m_logs.Log(file, "after stop\r\n");
  m_logs.Release();
  ASSERT_TRUE(m_logs.WaitForExit(10000));

  std::vector<std::string> lines = ReadLines("Logs/WWW.16Dec98.log");
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 499");
  // Every entry has been written or dropped, and freed: only the owner holds the file now.
  EXPECT_EQ(file.use_count(), 1);
}

TEST_F(LogManagerTest, LinesOutsideTheThreadsLifeAreDroppedAndFreed) {
  LogFileHandle file = OpenService("WWW");
  Drain();
  // The fixture's thread has exited, so this entry is dropped and its hold on the file is
  // released.
  m_logs.Log(file, "after the thread ended\r\n");

  HeldLogManager notStarted;
  notStarted.Log(file, "before start\r\n");
  notStarted.LogText(file, "before start\r\n");

  EXPECT_EQ(ReadWholeFile("Logs/WWW.16Dec98.log"), "");
  EXPECT_EQ(file.use_count(), 1);

  // A closed (empty) handle takes no lines at all.
  ASSERT_TRUE(notStarted.Start());
  // An empty handle is skipped, so only "written\r\n" reaches the file.
  notStarted.Log(LogFileHandle(), "nowhere\r\n");
  notStarted.Log(file, "written\r\n");
  notStarted.Stop();
  ASSERT_TRUE(notStarted.WaitForExit(10000));
  EXPECT_EQ(ReadWholeFile("Logs/WWW.16Dec98.log"), "written\r\n");
}

TEST_F(LogManagerTest, RollOverSendsQueuedLinesToTheOldFile) {
  std::filesystem::create_directory("Logs");
  // A file already holding a line proves that opening appends rather than truncates.
  std::ofstream("Logs/WWW.16Dec98.log") << "from the morning\r\n";

  LogFileHandle file = OpenService("WWW");
  m_logs.Log(file, "written at once\r\n");
  m_logs.Hold();
  // These three wait in the queue, each holding the 16 December file object they were posted with.
  for (int i = 0; i < 3; ++i) m_logs.Log(file, "queued %d\r\n", i);

  // Midnight has passed; the owner re-opens while its lines still wait.
  SetSystemTimeForTests(k17Dec98Noon);
  BOOL enabled = TRUE;
  // Reassigning `file` to the new day's object leaves the queued entries with the old one, so they
  // still land in 16Dec98 after "written at once".
  ASSERT_TRUE(OpenLogOrAuditFile(file, enabled, LogFileKind::ServiceLog, "WWW"));
  EXPECT_EQ(file->GetPath(), "Logs/WWW.17Dec98.log");
  m_logs.Log(file, "after the roll-over\r\n");
  m_logs.Release();
  Drain();

  EXPECT_EQ(ReadWholeFile("Logs/WWW.16Dec98.log"),
            "from the morning\r\nwritten at once\r\nqueued 0\r\nqueued 1\r\nqueued 2\r\n");
  EXPECT_EQ(ReadWholeFile("Logs/WWW.17Dec98.log"), "after the roll-over\r\n");
}

TEST_F(LogManagerTest, ReopeningOnTheSameDayKeepsTheFile) {
  LogFileHandle file = OpenService("WWW");
  m_logs.Log(file, "one\r\n");
  // A re-open on the same day gives the same path, and "two" is appended after "one".
  file = OpenService("WWW");
  m_logs.Log(file, "two\r\n");
  Drain();
  EXPECT_EQ(ReadWholeFile("Logs/WWW.16Dec98.log"), "one\r\ntwo\r\n");
}

struct KindCase {
  LogFileKind kind;
  const char* owner;
  const char* path;
};

TEST_F(LogManagerTest, EachKindOfFileHasItsFolderAndName) {
  const KindCase cases[] = {
      {LogFileKind::ServiceLog, "WWW", "Logs/WWW.16Dec98.log"},
      {LogFileKind::AuditFile, "alice", "Audit/alice.16Dec98.log"},
      {LogFileKind::DialerLog, "", "Logs/Dialer.16Dec98.log"},
      {LogFileKind::SchedulerLog, "ignored", "Logs/Scheduler.16Dec98.log"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.path);
    LogFileHandle file;
    BOOL enabled = TRUE;
    ASSERT_TRUE(OpenLogOrAuditFile(file, enabled, c.kind, c.owner));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(file->GetPath(), c.path);
    // The file is created by the open itself, before any line is logged.
    EXPECT_TRUE(Exists(c.path));
  }
}

TEST_F(LogManagerTest, FoldersComeFromTheSettings) {
  // Only one level of folder is made, so "var" must exist for "var\\service logs" to be created
  // under it.
  std::filesystem::create_directory("var");
  ASSERT_TRUE(RegSetString("Settings", "LogFileDirectory", "var\\service logs"));
  ASSERT_TRUE(RegSetString("Settings", "AuditDirectory", m_home.File("var/audit").c_str()));

  LogFileHandle service = OpenService("WWW");
  LogFileHandle audit;
  BOOL auditing = TRUE;
  ASSERT_TRUE(OpenLogOrAuditFile(audit, auditing, LogFileKind::AuditFile, "alice"));
  // The relative setting is taken from the home with its backslash turned into "/", and the
  // absolute audit setting is used as given.
  EXPECT_EQ(service->GetPath(), "var/service logs/WWW.16Dec98.log");
  EXPECT_EQ(audit->GetPath(), m_home.File("var/audit/alice.16Dec98.log"));
  EXPECT_FALSE(Exists("Logs"));
  EXPECT_FALSE(Exists("Audit"));
}

TEST_F(LogManagerTest, AnOwnerWhoseFileCannotBeOpenedIsSwitchedOff) {
  // A plain file stands where the folder should be, so neither the folder nor the file can be
  // made; and a folder two levels down is not made either (one level only).
  std::ofstream("Logs") << "not a folder";
  std::filesystem::create_directory("var");
  ASSERT_TRUE(RegSetString("Settings", "AuditDirectory", "missing\\audit"));

  struct Case {
    LogFileKind kind;
    const char* owner;
  };
  // This loop covers a blocked default folder ("Logs" is a file) for Service and Dialer, and a
  // two-level audit folder for Audit.
  for (const Case& c : {Case{LogFileKind::ServiceLog, "WWW"}, Case{LogFileKind::DialerLog, ""},
                        Case{LogFileKind::AuditFile, "alice"}}) {
    SCOPED_TRACE(c.owner);
    LogFileHandle file;
    BOOL enabled = TRUE;
    EXPECT_FALSE(OpenLogOrAuditFile(file, enabled, c.kind, c.owner));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(file, nullptr);
    m_logs.Log(file, "lost\r\n");  // a closed handle: nothing is written, nothing fails

    // Switched off, it stays closed on the next re-open even where the file could now be made.
    EXPECT_FALSE(OpenLogOrAuditFile(file, enabled, c.kind, c.owner));
    EXPECT_EQ(file, nullptr);
  }
  Drain();
  // The file standing in for the folder is neither replaced nor written to.
  EXPECT_EQ(ReadWholeFile("Logs"), "not a folder");
  EXPECT_FALSE(Exists("missing"));
}

TEST_F(LogManagerTest, ALoggingFlagThatIsOffOpensNothing) {
  LogFileHandle file = OpenService("WWW");
  BOOL enabled = FALSE;
  // A FALSE flag both refuses the open and closes the handle it was given.
  EXPECT_FALSE(OpenLogOrAuditFile(file, enabled, LogFileKind::ServiceLog, "WWW"));
  EXPECT_EQ(file, nullptr);  // the open one was closed
  LogFileHandle audit;
  EXPECT_FALSE(OpenLogOrAuditFile(audit, enabled, LogFileKind::AuditFile, "alice"));
  EXPECT_FALSE(Exists("Audit"));
}

TEST_F(LogManagerTest, OwnerNamesCannotLeaveTheFolder) {
  struct NameCase {
    std::string owner;
    const char* fileName;
  };
  const NameCase cases[] = {
      {"../escape", "__escape"},
      {"..\\..\\escape", "____escape"},
      {"/etc/passwd", "_etc_passwd"},
      {"a/b", "a_b"},
      {"..", "_"},
      {"...", "_."},
      {std::string("a\0b", 3), "a_b"},
      {"Mr. Smith", "Mr. Smith"},
  };
  // Canonical paths resolve links, so equal parents show that every file sits directly in Logs.
  const std::filesystem::path logs = std::filesystem::canonical(m_home.path()) / "Logs";
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.fileName);
    LogFileHandle file = OpenService(c.owner);
    ASSERT_NE(file, nullptr);
    const std::string expected = std::string("Logs/") + c.fileName + ".16Dec98.log";
    EXPECT_EQ(file->GetPath(), expected);
    ASSERT_TRUE(Exists(expected));
    EXPECT_EQ(std::filesystem::canonical(expected).parent_path(), logs);
  }
  EXPECT_FALSE(Exists(m_home.File("../escape.16Dec98.log")));
}

TEST_F(LogManagerTest, TheDateIsEnglishWhateverTheLocale) {
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                              "es_ES.UTF-8", "nl_NL.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    // The first installed locale from the list is taken; `setlocale` returns null for one that is
    // missing.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with other month names is installed";
  // The open runs under the chosen locale, whose month names differ from English.
  LogFileHandle file = OpenService("WWW");
  // The locale is back to "C" before any assertion, so a failing check cannot leave it set for
  // later tests.
  std::setlocale(LC_ALL, "C");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetPath(), "Logs/WWW.16Dec98.log") << "under " << chosen;
}

}  // namespace
