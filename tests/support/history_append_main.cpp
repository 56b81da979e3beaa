// history-append: appends history records from several threads at once, as sessions that end
// together do (so their records go in shared batches), and writes each ID that AddRecord
// returned, one a line, as soon as it returns; tests kill it mid-run. Without COUNT each thread
// appends for ever. Usage: history-append FOLDER THREADS [COUNT].
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/history_database.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int threads = std::atoi(argv[2]);
  const long count = argc > 3 ? std::atol(argv[3]) : -1;
  CHistoryDatabase history;
  history.SetPath(argv[1]);
  std::string why;
  if (!history.Open(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> appenders;
    for (int t = 0; t < threads; ++t) {
      appenders.emplace_back([&, t] {
        CHistoryRecord record;
        record.ComputerName = "PC" + std::to_string(t);
        record.Start = 2000000000;
        for (long i = 0; count < 0 || i < count; ++i) {
          const LONGLONG id = history.AddRecord(record);
          if (id < 0) {
            failed = true;
            return;
          }
          // One write per line: lines of different threads never mix in the pipe.
          const std::string line = std::to_string(id) + "\n";
          if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
      });
    }
  }
  return failed ? 1 : 0;
}
