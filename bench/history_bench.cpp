// History appends per second: a history table in a temporary folder, and `sessions` threads
// that each append one record at the same moment, as that many sessions ending at once would,
// for `rounds` rounds; then one thread appending alone. Every append is flushed (fdatasync), as
// the engine does it. Prints appends/s, the longest wait of one append, and the table's count.
// Usage: history-bench [--folder DIR] [--sessions N] [--rounds R] [--single N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/history_database.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

CHistoryRecord Record(int n) {
  CHistoryRecord r;
  r.ComputerName = "PC" + std::to_string(n % 64);
  r.WindowsUserName = "N/A";
  r.UserName = "Guest";
  r.ClientAddress = "192.168.0." + std::to_string(n % 250);
  r.ApplicationName = "N/A";
  r.SessionType = 5;
  r.Description = "http://www.example.org/some/path/" + std::to_string(n);
  r.Start = 1700000000 + static_cast<DWORD>(n);
  r.Duration = 2;
  r.BytesIn = 12345;
  r.BytesOut = 321;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = "/tmp";
  int sessions = 64;
  int rounds = 50;
  int single = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--folder") folder = argv[i + 1];
    if (option == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (option == "--single") single = std::atoi(argv[i + 1]);
  }
  std::string home = folder + "/korvane-history-bench.XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("KORVANE_HOME", home.c_str(), 1);
  CHistoryDatabase history;
  history.SetPath(home);
  history.SetMaxSize(1000);
  std::string why;
  if (!history.Open(&why)) {
    std::fprintf(stderr, "history-bench: %s\n", why.c_str());
    return 1;
  }

  std::atomic<long long> longestUs{0};
  std::atomic<int> failed{0};
  std::barrier start(sessions);
  const auto began = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < sessions; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          start.arrive_and_wait();  // every session ends at the same moment
          const auto before = Clock::now();
          if (history.AddRecord(Record(r * sessions + t)) < 0) ++failed;
          const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now() - before)
                                   .count();
          long long seen = longestUs;
          while (us > seen && !longestUs.compare_exchange_weak(seen, us)) {
          }
        }
      });
    }
  }
  const double together = Seconds(Clock::now() - began);
  const int appendsTogether = sessions * rounds;

  const auto aloneBegan = Clock::now();
  for (int n = 0; n < single; ++n) history.AddRecord(Record(n));
  const double alone = Seconds(Clock::now() - aloneBegan);

  std::printf("history table in %s\n", home.c_str());
  std::printf("%d sessions ending at once, %d rounds: %d appends in %.2f s = %.0f appends/s; "
              "longest single wait %.1f ms; failed %d\n",
              sessions, rounds, appendsTogether, together, appendsTogether / together,
              longestUs / 1000.0, failed.load());
  std::printf("one thread alone: %d appends in %.2f s = %.0f appends/s\n", single, alone,
              single / alone);
  std::printf("records in the table: %u (expected %d)\n", history.RecordCount(),
              appendsTogether + single);
  history.Close();
  const std::string cleanup = "rm -rf '" + home + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
