// CLineReader: collects the bytes of a line-based dialogue (an FTP or POP3 control connection)
// and hands them out one whole line at a time, so that commands that arrive together are
// neither merged nor lost and a line that arrives in pieces is taken whole. A line longer than
// the reader's limit is reported once and its bytes up to the next line feed are dropped.
//
//   CLineReader reader(kMaxCommandLine);
//   reader.Append(bytes, count);
//   std::string line;
//   while (reader.Next(line) != CLineReader::kNone) ...
#pragma once

#include <cstddef>
#include <string>

class CLineReader {
 public:
  enum Result {
    kNone,     // no whole line waits
    kLine,     // line holds the next line, its line feed (and any CR before it) included
    kTooLong,  // a line passed the limit; it is being dropped up to its line feed
  };

  explicit CLineReader(size_t limit) : limit_(limit) {}

  void Append(const char* bytes, size_t count) { pending_.append(bytes, count); }
  Result Next(std::string& line);
  // The bytes that wait and do not yet make a whole line (nothing of a line being dropped).
  const std::string& Pending() const { return pending_; }
  // Takes every byte that waits, whole lines or not.
  std::string TakeAll();

 private:
  size_t limit_;
  std::string pending_;
  bool dropping_ = false;
};
