#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/log_manager.h"
#include "log_test_support.h"
#include "support/test_home.h"

namespace {

constexpr int kLinesPerWriter = 2000;
// Long enough that a line split by another writer's would show.
const std::string kPadding(120, '.');

struct ParsedLine {
  int writer = -1;
  int sequence = -1;
};

// "writer W line N <padding>" with nothing missing and nothing added.
bool ParseLine(const std::string& line, ParsedLine& parsed) {
  int consumed = 0;
  if (std::sscanf(line.c_str(), "writer %d line %d %n", &parsed.writer, &parsed.sequence,
                  &consumed) != 2) {
    return false;
  }
  return line.compare(consumed, std::string::npos, kPadding) == 0;
}

// Each writer's lines, in file order; FALSE when a line is not whole.
bool SequencesByWriter(const std::string& path, int writers, std::vector<std::vector<int>>& out) {
  out.assign(writers, {});
  for (const std::string& line : ReadLines(path)) {
    ParsedLine parsed;
    if (!ParseLine(line, parsed) || parsed.writer < 0 || parsed.writer >= writers) {
      ADD_FAILURE() << "damaged line: " << line;
      return false;
    }
    out[parsed.writer].push_back(parsed.sequence);
  }
  return true;
}

void ExpectCountsFromZero(const std::vector<int>& sequence, size_t count) {
  ASSERT_EQ(sequence.size(), count);
  for (size_t i = 0; i < sequence.size(); ++i) ASSERT_EQ(sequence[i], static_cast<int>(i));
}

// A running log thread and one file in a fresh home; writers log "writer W line N <padding>".
class LogManagerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_logs.Start());
    m_file = CLogFile::Open("shared.log");
    ASSERT_NE(m_file, nullptr);
  }
  // Starts the writers; each logs its lines 0 .. kLinesPerWriter-1 and calls `progress` with
  // the number of the line it is about to log.
  template <typename Progress>
  void StartWriters(int count, Progress progress) {
    for (int w = 0; w < count; ++w) {
      m_writers.emplace_back([this, w, progress] {
        for (int n = 0; n < kLinesPerWriter; ++n) {
          progress(n);
          if (n % 2 == 0)
            m_logs.Log(m_file, "writer %d line %d %s\r\n", w, n, kPadding.c_str());
          else
            m_logs.LogText(m_file, "writer " + std::to_string(w) + " line " + std::to_string(n) +
                                       " " + kPadding + "\r\n");
        }
      });
    }
  }
  void JoinWriters() {
    for (std::thread& t : m_writers) t.join();
    m_writers.clear();
  }

  TestHome m_home;
  CLogManager m_logs;
  LogFileHandle m_file;
  std::vector<std::thread> m_writers;
};

TEST_F(LogManagerConcurrencyTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kWriters = 4;
  StartWriters(kWriters, [](int) {});
  JoinWriters();
  m_logs.Stop();
  ASSERT_TRUE(m_logs.WaitForExit(60000));

  std::vector<std::vector<int>> sequences;
  ASSERT_TRUE(SequencesByWriter("shared.log", kWriters, sequences));
  for (const std::vector<int>& sequence : sequences) ExpectCountsFromZero(sequence, kLinesPerWriter);
}

// A stop that comes while writers are busy: each writer's lines that made it are its first
// ones without a gap, and every other line was freed.
TEST_F(LogManagerConcurrencyTest, StoppingWhileThreadsLogLosesNoQueuedLine) {
  constexpr int kWriters = 2;
  constexpr int kBeforeStop = 100;
  std::atomic<int> ready{0};
  StartWriters(kWriters, [&ready](int n) {
    if (n == kBeforeStop) ready.fetch_add(1);
  });
  while (ready.load() < kWriters) std::this_thread::yield();
  m_logs.Stop();
  JoinWriters();
  ASSERT_TRUE(m_logs.WaitForExit(60000));

  std::vector<std::vector<int>> sequences;
  ASSERT_TRUE(SequencesByWriter("shared.log", kWriters, sequences));
  for (const std::vector<int>& sequence : sequences) {
    ASSERT_GE(sequence.size(), static_cast<size_t>(kBeforeStop));
    ExpectCountsFromZero(sequence, sequence.size());
  }
  EXPECT_EQ(m_file.use_count(), 1);
}

}  // namespace
