#include <gtest/gtest.h>
#include <fcntl.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "engine/log_file_scheme.h"
#include "log_test_support.h"
#include "support/test_home.h"

namespace {

constexpr double kDay = 86400.0;

// A fresh home on 16 December 1998 at noon UTC, with its "Logs" and "Audit" folders.
class LogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("Logs");
    std::filesystem::create_directory("Audit");
  }
  // A file last written `daysAgo` days before the test's noon.
  void Plant(const std::string& path, double daysAgo) {
    WriteWholeFile(path, "a line\r\n");
    const time_t when = static_cast<time_t>(k16Dec98Noon - daysAgo * kDay);
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
  }

  On16Dec98InUTC m_clock;
  TestHome m_home;
};

TEST_F(LogRetentionTest, FilesOfTheKeptDaysStayAndOlderOnesGo) {
  struct Case {
    const char* path;
    double writtenDaysAgo;
    bool stays;
  } cases[] = {
      {"Logs/WWW Proxy server.16Dec98.log", 0, true},
      {"Logs/WWW Proxy server.03Dec98.log", 13, true},   // the oldest of the 14 days kept
      {"Logs/WWW Proxy server.02Dec98.log", 14, false},  // 14 days old
      {"Logs/DNS Service.01Jan98.log", 349, false},
      {"Logs/Dialer.20Nov98.log", 26, false},
      {"Logs/Scheduler.20Nov98.log.1.gz", 25, false},    // compressed by a rotation
      {"Audit/alice.10Oct98.log", 67, false},
      {"Audit/bob.10Oct98.log", 0.5, true},              // still written today: in use
      {"Logs/notes.txt", 400, true},                     // not a log file's name
      {"Logs/WWW Proxy server.32Dec98.log", 400, true},  // no such date
      {"Logs/WWW Proxy server.01Foo98.log", 400, true},
      {"Logs/WWW.01Dec98.logfile", 400, true},
      {"Logs/WWW.1Dec98.log", 400, true},
      {"Logs/01Dec98.log", 400, true},
      {"Logs/WWW.16Dec99.log", 400, true},               // a date still to come
  };
  for (const Case& c : cases) Plant(c.path, c.writtenDaysAgo);
  std::filesystem::create_directory("Logs/Old.01Jan98.log");

  CLogRetention retention;
  EXPECT_EQ(5, retention.Tick());

  for (const Case& c : cases) EXPECT_EQ(c.stays, Exists(c.path)) << c.path;
  EXPECT_TRUE(Exists("Logs/Old.01Jan98.log"));
}

TEST_F(LogRetentionTest, DeletesOncePerDayAtTheDaysChange) {
  CLogRetention retention;
  EXPECT_EQ(0, retention.Tick());

  // Later the same day nothing is looked at again.
  Plant("Logs/WWW.01Dec98.log", 15);
  SetSystemTimeForTests(k16Dec98Noon + 11 * 3600.0);  // 23:00
  EXPECT_EQ(0, retention.Tick());
  EXPECT_TRUE(Exists("Logs/WWW.01Dec98.log"));

  // Just after midnight the new day's pass deletes it, and the day that now falls out too.
  Plant("Logs/WWW.03Dec98.log", 13);
  SetSystemTimeForTests(k16Dec98Noon + 12 * 3600.0 + 1);  // 17 December, 00:00:01
  EXPECT_EQ(2, retention.Tick());
  EXPECT_FALSE(Exists("Logs/WWW.01Dec98.log"));
  EXPECT_FALSE(Exists("Logs/WWW.03Dec98.log"));
}

TEST_F(LogRetentionTest, TheSettingChoosesTheDaysAndZeroKeepsEverything) {
  EXPECT_EQ(14u, DaysToKeepLogFiles());
  Plant("Logs/WWW.15Dec98.log", 1);
  Plant("Logs/WWW.01Jan90.log", 3000);

  ASSERT_TRUE(RegSetInt("Settings", "DaysToKeepLogFiles", 0));
  EXPECT_EQ(0, CLogRetention().Tick());
  EXPECT_TRUE(Exists("Logs/WWW.01Jan90.log"));

  // More days than any calendar holds keep everything too.
  ASSERT_TRUE(RegSetInt("Settings", "DaysToKeepLogFiles", 0xFFFFFFFF));
  EXPECT_EQ(0, CLogRetention().Tick());
  EXPECT_TRUE(Exists("Logs/WWW.01Jan90.log"));

  ASSERT_TRUE(RegSetInt("Settings", "DaysToKeepLogFiles", 1));
  Plant("Logs/WWW.16Dec98.log", 0);
  EXPECT_EQ(2, CLogRetention().Tick());
  EXPECT_TRUE(Exists("Logs/WWW.16Dec98.log"));
  EXPECT_FALSE(Exists("Logs/WWW.15Dec98.log"));
}

TEST_F(LogRetentionTest, FollowsTheFoldersOfTheSettingsOnly) {
  ASSERT_TRUE(RegSetString("Settings", "LogFileDirectory", "ServiceLogs"));
  std::filesystem::create_directory("ServiceLogs");
  Plant("ServiceLogs/WWW.01Dec98.log", 15);
  Plant("Logs/WWW.01Dec98.log", 15);  // no longer a log folder of the engine

  EXPECT_EQ(1, CLogRetention().Tick());
  EXPECT_FALSE(Exists("ServiceLogs/WWW.01Dec98.log"));
  EXPECT_TRUE(Exists("Logs/WWW.01Dec98.log"));
}

}  // namespace
