/*
 * Splits appended bytes into lines. Next looks for the first line feed in pending_ and hands out
 * the line with its feed, or reports a line over limit_. The flag dropping_ carries the discard of
 * an over-long line across later Append calls, until its line feed arrives. TakeAll empties the
 * buffer and ends any drop.
 */
#include "proxies/line_reader.h"

CLineReader::Result CLineReader::Next(std::string& line) {
  for (;;) {
    const size_t end = pending_.find('\n');
    if (dropping_) {
      if (end == std::string::npos) {
        pending_.clear();
        return kNone;
      }
      pending_.erase(0, end + 1);
      dropping_ = false;
      continue;
    }
    if (end == std::string::npos) {
      // A partial line that fits still waits, even at exactly limit_ bytes, because its feed may
      // later push it past the limit at the check below; with limit 4, "abcdef" and no feed is
      // cleared and drops on.
      if (pending_.size() <= limit_) return kNone;
      pending_.clear();
      dropping_ = true;
      return kTooLong;
    }
    // The length counts the feed: with limit 4, "abcd\n" gives end 4 and 5 > 4, so that line is
    // erased whole and reported once.
    if (end + 1 > limit_) {
      pending_.erase(0, end + 1);
      return kTooLong;
    }
    line.assign(pending_, 0, end + 1);
    pending_.erase(0, end + 1);
    return kLine;
  }
}

std::string CLineReader::TakeAll() {
  std::string all;
  all.swap(pending_);
  dropping_ = false;
  return all;
}
