/*
 * Tests that lines written to standard error get a "<N>" priority prefix only when JOURNAL_STREAM
 * gives the device and inode of the open standard error as "dev:ino". The fixture points
 * descriptor 2 at a file in the test home for each test and puts it back afterward, so Written
 * shows exactly what was sent out. NameTheStream builds the variable from fstat of descriptor 2,
 * adding one to the inode to name a different stream. The second test shows events passed to
 * ReportEvent reaching the same stream, with a priority chosen by their type.
 */
#include "platform/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "platform/event_log.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

// Standard error goes to a file of the home for the test's length; JOURNAL_STREAM names that
// file, as systemd names a service's stream to the journal, or another one.
class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.File("stderr.txt");
    // O_TRUNC starts every test with an empty file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The saved copy of the real standard error is what TearDown puts back.
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_EQ(STDERR_FILENO, ::dup2(fd, STDERR_FILENO));
    ::close(fd);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Unsetting the variable keeps it from reaching later tests.
    unsetenv("JOURNAL_STREAM");
  }
  void NameTheStream(bool ours) {
    struct stat info;
    ASSERT_EQ(0, ::fstat(STDERR_FILENO, &info));
    // Adding one to the inode names another file on the same device, which must not count as the
    // journal.
    const std::string stream = std::to_string(info.st_dev) + ":" +
                               std::to_string(ours ? info.st_ino : info.st_ino + 1);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
  }
  std::string Written() const { return ReadWholeFile(path_); }

  TestHome home_;
  std::string path_;
  int saved_ = -1;
};

TEST_F(JournalStreamTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  EXPECT_FALSE(StandardErrorIsJournal());
  // With no prefix, the "\r\n" still becomes two spaces, so one event stays on one line: "plain
  // line".
  WriteJournalLine(LOG_ERR, "plain\r\nline");
  NameTheStream(false);
  EXPECT_FALSE(StandardErrorIsJournal());
  WriteJournalLine(LOG_ERR, "another stream");
  NameTheStream(true);
  EXPECT_TRUE(StandardErrorIsJournal());
  WriteJournalLine(LOG_ERR, "an error");
  WriteJournalLine(LOG_NOTICE, "a notice");
  // The rejected values are empty, lacking a colon, lacking either number, having three parts, and
  // having trailing text.
  for (const char* bad : {"", "12", "12:", ":34", "1:2:3", "1:2x"}) {
    setenv("JOURNAL_STREAM", bad, 1);
    EXPECT_FALSE(StandardErrorIsJournal()) << bad;
  }
  // In syslog.h LOG_ERR is 3 and LOG_NOTICE is 5, which gives the "<3>" and "<5>" prefixes.
  EXPECT_EQ("plain  line\nanother stream\n<3>an error\n<5>a notice\n", Written());
}

TEST_F(JournalStreamTest, EventsReachTheJournalWithTheirTypesPriority) {
  static const EventMessage kTable[] = {{1, "The service has been started.\r\n"}};
  RegisterEventMessageTable(kTable, 1);
  HEVENTSOURCE source = RegisterEventSource("KorvaneEngine");
  ASSERT_NE(nullptr, source);
  const char* text[] = {"Caught exception\nin Main()"};
  NameTheStream(true);
  // The information, error and warning types map to "<6>", "<3>" and "<4>" below. Id 99 is not in
  // the table, so its line is the insert alone, with its newline turned into a space.
  EXPECT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1, 0, nullptr));
  EXPECT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 99, 1, text));
  EXPECT_TRUE(ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 99, 1, text));
  // Elsewhere the event log's file alone (and syslog) has it, never standard error.
  unsetenv("JOURNAL_STREAM");
  EXPECT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 99, 1, text));
  DeregisterEventSource(source);
  // Clearing the table keeps this one out of later tests.
  RegisterEventMessageTable(nullptr, 0);
  EXPECT_EQ(
      "<6>KorvaneEngine: The service has been started.\n"
      "<3>KorvaneEngine: Caught exception in Main()\n"
      "<4>KorvaneEngine: Caught exception in Main()\n",
      Written());
  // The file-based event log still gets the event; it is not replaced by the journal line.
  EXPECT_NE(std::string::npos, ReadWholeFile(home_.File("eventlog.txt")).find("Error 99"));
}

}  // namespace
