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

#include "support/loopback.h"
#include "net/secure_peer.h"
#include "support/child_process.h"
#include "support/registry_values.h"
#include "support/engine_process.h"
#include "support/private_network.h"
#include "support/test_home.h"

namespace {

const std::string kConsoleImage = KORVANE_BUILD_DIR "/korvane-console";

uint16_t FreePort() {
  secure_peer::Listener listener;
  return listener.port();
}

// An idle client connection from 127.0.1.<host> that has sent the start of a request.
int OpenIdleClient(unsigned host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | host);
  sockaddr_in to = LoopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string start = "GET http://127.0.0.1/ HTTP/1.0\r\n";
  SendAll(fd, start.data(), start.size());
  return fd;
}

size_t SessionsListed(const nlohmann::json& activity) {
  size_t count = 0;
  for (const nlohmann::json& machine : activity["machines"]) count += machine["sessions"].size();
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 1000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  CPrivateNetwork network;
  if (!network.Entered()) {
    std::fprintf(stderr, "%s\n", network.WhyNot().c_str());
    return 1;
  }
  TestHome home;
  const uint16_t consolePort = FreePort();
  const uint16_t wwwPort = FreePort();
  // The console service on its port, the WWW proxy on another (as tests/support's console
  // settings, without the test framework).
  const std::string product = "SOFTWARE\\Pelmor Software\\Korvane";
  const std::string service = product + "\\Services\\Remote Control Service";
  RegSetTextValue(service, "ServiceType", "CRemoteControlService");
  RegSetTextValue(service, "Name", "Remote Control Service");
  RegSetDwordValue(service, "PortNumber", consolePort);
  RegSetDwordValue(product + "\\Setup", "InstallProxies", 1);
  RegSetDwordValue(product + "\\Setup", "InstallWWW", 1);
  RegSetDwordValue(product + "\\Setup", "WWWProxyPort", wwwPort);
  bool ready = false;
  ChildProcess engine = StartEngineProcess(&ready);
  if (!ready) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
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
