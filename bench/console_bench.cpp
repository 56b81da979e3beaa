// korvane-console --json activity with many live sessions on the engine (bench/run-console):
// the real engine in a fresh home and a network namespace of its own, N idle connections to its
// WWW proxy from 250 client addresses (each has sent the start of a request and waits), and the
// built korvane-console run R times; prints the sessions listed and the median time of a run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_engine_bench.h"
#include "support/loopback.h"
#include "net/secure_peer.h"
#include "support/child_process.h"
#include "support/registry_values.h"
#include "support/engine_process.h"
#include "support/private_network.h"
#include "support/test_home.h"

namespace {

const std::string kConsoleImage = KORVANE_BUILD_DIR "/korvane-console";

size_t SessionsListed(const nlohmann::json& activity) {
  size_t count = 0;
  for (const nlohmann::json& machine : activity["machines"]) count += machine["sessions"].size();
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 1000;
  int rounds = 5;
  ReadBenchCounts(argc, argv, sessions, rounds);
  ConsoleBenchEngine bench;
  if (!bench.Start()) return 1;
  TestHome& home = bench.home;
  ChildProcess& engine = bench.engine;
  const uint16_t consolePort = bench.consolePort;
  const uint16_t wwwPort = bench.wwwPort;
  std::ofstream(home.File("owner.pw")) << "s3cret\n";
  const std::string where = "127.0.0.1:" + std::to_string(consolePort);
  auto console = [&](std::vector<std::string> args, std::string& output) {
    std::vector<std::string> argv = {kConsoleImage, "-e", where, "--password-file",
                                     home.File("owner.pw")};
    argv.insert(argv.end(), args.begin(), args.end());
    output.clear();
    return RunChild(argv, &output, 120000);
  };
  std::string output;
  const std::vector<std::string> firstLogin = {kConsoleImage, "-e", where, "--new-password-file",
                                               home.File("owner.pw"), "info"};
  const std::vector<std::string> empty = {"PATH=/usr/bin:/bin", "KORVANE_CONSOLE_PASSWORD="};
  ChildProcess first = StartChild(firstLogin, &empty);
  if (FinishChild(&first, &output, 60000) != 0) {
    std::fprintf(stderr, "first login: %s\n", output.c_str());
    return 1;
  }

  std::vector<int> clients;
  for (int i = 0; i < sessions; ++i) {
    const int fd = OpenIdleClient(1 + static_cast<unsigned>(i) % 250, wwwPort);
    if (fd < 0) {
      std::perror("connect");
      return 1;
    }
    clients.push_back(fd);
  }
  // Every connection a session (the console's own among them).
  size_t listed = 0;
  WaitUntil(
      [&] {
        if (console({"--json", "activity"}, output) != 0) return false;
        listed = SessionsListed(nlohmann::json::parse(output, nullptr, false));
        return listed >= static_cast<size_t>(sessions);
      },
      120000);
  std::printf("sessions listed: %zu (of %d connections)\n", listed, sessions);

  std::vector<long long> times;
  for (int round = 0; round < rounds; ++round) {
    const long long start = MonotonicMs();
    const int status = console({"--json", "activity"}, output);
    times.push_back(MonotonicMs() - start);
    const nlohmann::json answer = nlohmann::json::parse(output, nullptr, false);
    if (status != 0 || !answer.is_object()) {
      std::fprintf(stderr, "round %d: status %d, not one JSON object\n", round, status);
      return 1;
    }
    std::printf("round %d: %lld ms, %zu bytes of JSON, %zu sessions\n", round, times.back(),
                output.size(), SessionsListed(answer));
  }
  std::sort(times.begin(), times.end());
  std::printf("median: %lld ms per run of korvane-console --json activity\n",
              times[times.size() / 2]);
  for (int fd : clients) ::close(fd);
  console({"shutdown", "--yes"}, output);
  FinishChild(&engine, nullptr, 30000);
  return 0;
}
