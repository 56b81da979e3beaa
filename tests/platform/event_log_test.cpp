/*
 * Tests the event log layer. SetUp registers a message table that maps event ids to text with
 * numbered inserts, then opens a source. Each ReportEvent call on that source appends one line to
 * eventlog.txt in the test home. The fixture's Report finds the new line by comparing the file
 * before and after, and strips its time stamp, so each case compares only the source, type name,
 * id and text. A separate test sends standard error into a pipe to check when OutputDebugString
 * writes.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/test_home.h"

namespace {

// The cases below show how these entries come out: "%%" turns into "%", an insert such as %3 with
// no string supplied stays as written, and the trailing "\r\n" becomes one "\n".
const EventMessage kTable[] = {
    {0, "The %1 service was installed successfully.\r\n"},
    {1, "%1 and %2, 100%% sure, %3 missing\r\n"},
    {8, "%1.\r\n"},
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is registered before the source in every SetUp; the sizeof division gives its
    // count of 3.
    RegisterEventMessageTable(kTable, sizeof kTable / sizeof kTable[0]);
    source_ = RegisterEventSource("TestSource");
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override { DeregisterEventSource(source_); }

  // Writes one event and returns its line without the time stamp.
  std::string Report(WORD type, DWORD id, std::vector<const char*> strings) {
    // Reading the whole file first lets the new event be taken as the part past the old length, so
    // lines left by earlier cases in the same test do not disturb the comparison.
    const std::string before = ReadWholeFile(home_.File("eventlog.txt"));
    EXPECT_TRUE(
        ReportEvent(source_, type, 0, id, static_cast<WORD>(strings.size()), strings.data()));
    std::string line = ReadWholeFile(home_.File("eventlog.txt")).substr(before.size());
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // The stamp is a 10-character date, a space, an 8-character time and a space, 20 characters in
    // all; if the line is that short or shorter, it is returned whole so the comparison fails
    // visibly.
    return line.size() > 20 ? line.substr(20) : line;
  }

  TestHome home_;
  HEVENTSOURCE source_ = nullptr;
};

TEST_F(EventLogTest, TextComesFromTheTableWithItsInsertsCopiedAsTheyAre) {
  struct Case {
    WORD type;
    DWORD id;
    std::vector<const char*> strings;
    std::string line;
  };
  const Case cases[] = {
      {EVENTLOG_INFORMATION_TYPE,
       0,
       {"KorvaneEngine"},
       "TestSource Information 0 The KorvaneEngine service was installed successfully.\n"},
      // An insert is text, never a format or another insert.
      {EVENTLOG_ERROR_TYPE,
       8,
       {"folder (%s%n%1) gone"},
       "TestSource Error 8 folder (%s%n%1) gone.\n"},
      {EVENTLOG_WARNING_TYPE,
       1,
       {"x", "y"},
       "TestSource Warning 1 x and y, 100% sure, %3 missing\n"},
      // An id the table lacks: the inserts joined.
      {EVENTLOG_INFORMATION_TYPE, 42, {"a", "b"}, "TestSource Information 42 a b\n"},
      // Line ends inside an insert do not split the event.
      {EVENTLOG_ERROR_TYPE, 8, {"one\r\ntwo"}, "TestSource Error 8 one  two.\n"},
      {EVENTLOG_INFORMATION_TYPE,
       0,
       {},
       "TestSource Information 0 The %1 service was installed "
       "successfully.\n"},
  };
  // Each case goes through Report, so a stamp missing from any line fails that case's regex check
  // as well as its text check.
  for (const Case& c : cases) EXPECT_EQ(Report(c.type, c.id, c.strings), c.line);
}

TEST_F(EventLogTest, BadCallsAreRefused) {
  EXPECT_EQ(RegisterEventSource(""), nullptr);
  EXPECT_EQ(RegisterEventSource(nullptr), nullptr);
  EXPECT_FALSE(ReportEvent(nullptr, EVENTLOG_ERROR_TYPE, 0, 8, 0, nullptr));
  // A count of one with a null string array is refused rather than read.
  EXPECT_FALSE(ReportEvent(source_, EVENTLOG_ERROR_TYPE, 0, 8, 1, nullptr));
}

// Trace lines reach standard error only when KORVANE_TRACE is set.
TEST(OutputDebugStringTest, WritesToStandardErrorOnlyWhenTracing) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Standard error is saved and then pointed at the pipe's write end; it is restored before
  // anything is checked, so failure messages still reach the real standard error.
  int savedError = dup(2);
  dup2(pipeFds[1], 2);
  unsetenv("KORVANE_TRACE");
  OutputDebugString("hidden\n");
  setenv("KORVANE_TRACE", "1", 1);
  // The "%s" comes out as written, which shows the text is not used as a format.
  OutputDebugString("shown %s\n");
  unsetenv("KORVANE_TRACE");
  dup2(savedError, 2);
  close(savedError);
  // With descriptor 2 restored and this end closed, no write end is left open, so the read returns
  // 0 instead of blocking when nothing was traced.
  close(pipeFds[1]);
  char data[64] = {};
  // At most 63 bytes are read, which leaves the zeroed last byte in place.
  ssize_t n = read(pipeFds[0], data, sizeof data - 1);
  close(pipeFds[0]);
  EXPECT_EQ(std::string(data, n > 0 ? static_cast<size_t>(n) : 0), "shown %s\n");
}

}  // namespace
