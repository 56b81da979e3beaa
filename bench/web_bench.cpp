// The web console with many live sessions on the engine (bench/run-web): the real engine in a
// fresh home and a network namespace of its own, the built `korvane-console web` beside it, one
// browser session whose event stream is read and another whose stream is never read. N idle
// connections to the WWW proxy come and go R times; prints the events the reading stream got per
// second and the web console's resident memory before, at the peak and after (the stream that
// is never read must leave it bounded).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/secure_peer.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "console_engine_bench.h"
#include "support/loopback.h"
#include "support/private_network.h"
#include "support/registry_values.h"
#include "support/test_home.h"

namespace {

const std::string kConsoleImage = KORVANE_BUILD_DIR "/korvane-console";
const std::string kPassword = "s3cret";

// The process's resident memory in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Session {
  std::string cookie;
  std::string csrf;
};

// Signs in (and makes the first password change when the engine asks for it).
bool SignIn(httplib::Client& web, const std::string& password, Session& session) {
  httplib::Result result = web.Post(
      "/api/login", nlohmann::json{{"user", "Administrator"}, {"password", password}}.dump(),
      "application/json");
  if (!result || result->status != 200) return false;
  const std::string cookie = result->get_header_value("Set-Cookie");
  session.cookie = cookie.substr(0, cookie.find(';'));
  const nlohmann::json answer = nlohmann::json::parse(result->body);
  session.csrf = answer["csrfToken"];
  if (!answer["mustChangePassword"].get<bool>()) return true;
  httplib::Result changed =
      web.Post("/api/password", {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}},
               nlohmann::json{{"oldPassword", password}, {"newPassword", kPassword}}.dump(),
               "application/json");
  return changed && changed->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 1000;
  int rounds = 3;
  ReadBenchCounts(argc, argv, sessions, rounds);
  ConsoleBenchEngine bench;
  if (!bench.Start()) return 1;
  const uint16_t consolePort = bench.consolePort;
  const uint16_t wwwPort = bench.wwwPort;
  const uint16_t webPort = FreeBenchPort();
  ChildProcess console =
      StartChild({kConsoleImage, "-e", "127.0.0.1:" + std::to_string(consolePort), "web",
                  "--listen", "127.0.0.1:" + std::to_string(webPort)});
  if (console.pid < 0 || !WaitForLoopbackListener(webPort, 20000)) {
    std::fprintf(stderr, "the web console did not start\n");
    return 1;
  }
  httplib::Client web("127.0.0.1", webPort);
  web.set_read_timeout(60, 0);
  Session reading, stuck;
  if (!SignIn(web, "", reading) || !SignIn(web, kPassword, stuck)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  const long before = ResidentKiB(console.pid);

  // The reading browser: counts the events as they come.
  std::atomic<long> events{0};
  std::atomic<long> started{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", webPort);
    client.set_read_timeout(300, 0);
    std::string carry;
    client.Get("/api/events", {{"Cookie", reading.cookie}}, [&](const char* data, size_t length) {
      carry.append(data, length);
      size_t at = 0;
      for (size_t end; (end = carry.find("\n\n", at)) != std::string::npos; at = end + 2) {
        const std::string event = carry.substr(at, end - at);
        if (event.rfind("event: ", 0) != 0) continue;
        ++events;
        if (event.rfind("event: session-started", 0) == 0) ++started;
      }
      carry.erase(0, at);
      return !stop.load();
    });
  });
  // The browser that never reads: a small window, and nothing taken from it.
  const int stuckFd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(stuckFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to = LoopbackAddress(webPort);
  ::connect(stuckFd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + stuck.cookie + "\r\n\r\n";
  SendAll(stuckFd, request.data(), request.size());

  long peak = before;
  std::printf("web console before: %ld KiB resident\n", before);
  for (int round = 0; round < rounds; ++round) {
    const long startedBefore = started.load();
    const long eventsBefore = events.load();
    const long long start = MonotonicMs();
    std::vector<int> clients;
    for (int i = 0; i < sessions; ++i) {
      const int fd = OpenIdleClient(1 + static_cast<unsigned>(i) % 250, wwwPort);
      if (fd >= 0) clients.push_back(fd);
    }
    const long opened = static_cast<long>(clients.size());
    WaitUntil([&] { return started.load() - startedBefore >= opened; }, 120000);
    const long long arrived = MonotonicMs() - start;
    peak = std::max(peak, ResidentKiB(console.pid));
    for (int fd : clients) ::close(fd);
    // Every session's end (and every machine's) reaches the reading stream too.
    long last = -1;
    long long lastChange = MonotonicMs();
    while (MonotonicMs() - lastChange < 1000 && MonotonicMs() - start < 120000) {
      ::usleep(20000);
      if (events.load() != last) {
        last = events.load();
        lastChange = MonotonicMs();
      }
    }
    const long long total = lastChange - start;
    peak = std::max(peak, ResidentKiB(console.pid));
    const long got = events.load() - eventsBefore;
    std::printf("round %d: %ld of %ld sessions started on the page in %lld ms; %ld events in %lld "
                "ms (%.0f events/s); web console %ld KiB resident\n",
                round, started.load() - startedBefore, opened, arrived, got, total,
                total > 0 ? got * 1000.0 / static_cast<double>(total) : 0.0,
                ResidentKiB(console.pid));
  }
  std::printf("web console peak: %ld KiB resident; after: %ld KiB\n", peak,
              ResidentKiB(console.pid));
  // What the browser that never read finds once it reads: what was sent before its queue ran
  // over, then a resync (or the end, when the console closed the stream it could not write).
  SetSocketWaits(stuckFd, 2);
  std::string stream;
  char data[65536];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::recv(stuckFd, data, sizeof data, 0);
    if (n == 0) closed = true;
    if (n <= 0) break;
    stream.append(data, static_cast<size_t>(n));
  }
  size_t resyncs = 0;
  for (size_t at = 0; (at = stream.find("event: resync", at)) != std::string::npos; ++at) ++resyncs;
  std::printf("the stream never read: %zu bytes waiting, %zu resync events, %s\n", stream.size(),
              resyncs, closed ? "then closed by the console" : "still open");
  stop = true;
  ::close(stuckFd);
  web.Post("/api/logout", {{"Cookie", reading.cookie}, {"X-CSRF-Token", reading.csrf}}, "",
           "application/json");
  reader.join();
  ::kill(console.pid, SIGTERM);
  FinishChild(&console, nullptr, 30000);
  StopEngineProcess(bench.engine);
  return 0;
}
