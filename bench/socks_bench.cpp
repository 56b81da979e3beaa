// SOCKS benchmark on loopback. One backend (an echo server on four threads with epoll, and a
// sink server with a thread per connection, in a child process of their own) is reached directly and through three SOCKS 5 proxies: the engine's
// CSOCKSService (on the tests' small engine), dante (danted) and microsocks, each run by the
// benchmark in the foreground on a free port when its program is there. For each way:
//   new connections per second: N clients (16 by default), each in a loop of connect, the
//     SOCKS 5 greeting and CONNECT (one message at a time, waiting for each reply), one byte
//     there and back, close;
//   MB/s of one stream of M MiB (10 by default) into the sink, the SOCKS exchange included,
//     the median of R rounds (10 by default).
// Then the engine's figures beside the better peer's connections per second and dante's MB/s.
//
// Usage: socks-bench [--seconds S] [--clients N] [--mib M] [--rounds R] [--danted PATH]
//                    [--microsocks PATH]
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/loopback.h"
#include "bench_sockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "platform/registry.h"
#include "platform/socket_startup.h"
#include "proxies/socks/socks_service.h"
#include "support/fake_engine.h"
#include "bench_home.h"

namespace {

using namespace bench_sockets;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- The backend ---------------------------------------------------------------------------------

struct BackendPorts {
  unsigned echo = 0;
  unsigned sink = 0;
};

// Forks the backend; called first thing, before the process has threads.
pid_t StartBackend(BackendPorts& ports) {
  const int echoFd = ListenOnLoopback(ports.echo, 1024);
  const int sinkFd = ListenOnLoopback(ports.sink, 1024);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::thread(AcceptInto, sinkFd, ServeSink).detach();
    // New connections are the figure here: the echo server starts no thread per connection.
    ServeEchoEvents(echoFd, 4);
    ::_exit(0);
  }
  ::close(echoFd);
  ::close(sinkFd);
  return pid;
}

// --- The SOCKS 5 client --------------------------------------------------------------------------

// A connection to 127.0.0.1:target, through the SOCKS 5 proxy at proxyPort (0: directly);
// -1 when the proxy does not grant it.
int OpenTo(unsigned proxyPort, unsigned target) {
  if (proxyPort == 0) return ConnectLoopback(target);
  const int fd = ConnectLoopback(proxyPort);
  if (fd < 0) return -1;
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char choice[2] = {};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                   static_cast<unsigned char>(target >> 8),
                                   static_cast<unsigned char>(target)};
  unsigned char reply[10] = {};
  if (!SendAll(fd, greeting, sizeof greeting) || !ReceiveAll(fd, choice, sizeof choice) ||
      choice[1] != 0 || !SendAll(fd, request, sizeof request) ||
      !ReceiveAll(fd, reply, sizeof reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One stream of `bytes` into the sink; 0 when it failed.
double StreamMegabytesPerSecond(unsigned proxyPort, unsigned sinkPort, uint64_t bytes) {
  const Clock::time_point start = Clock::now();
  const int fd = OpenTo(proxyPort, sinkPort);
  if (fd < 0) return 0;
  const bool ok = SendToSink(fd, bytes);
  const double elapsed = SecondsSince(start);
  ::close(fd);
  return ok ? static_cast<double>(bytes) / 1e6 / elapsed : 0;
}

double MedianStream(unsigned proxyPort, unsigned sinkPort, uint64_t bytes, int rounds) {
  std::vector<double> figures;
  for (int i = 0; i < rounds; ++i) figures.push_back(StreamMegabytesPerSecond(proxyPort, sinkPort, bytes));
  std::sort(figures.begin(), figures.end());
  return figures.empty() ? 0 : figures[figures.size() / 2];
}

// --- The peers -----------------------------------------------------------------------------------

// Runs the program in the foreground and waits for its port; 0 when it cannot be run.
pid_t StartPeer(const std::vector<std::string>& argv, unsigned port) {
  if (argv[0].empty() || ::access(argv[0].c_str(), X_OK) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = SpawnProgram(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return 0;
  if (!WaitForPort(port)) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
  }
  return pid;
}

pid_t StartDante(const std::string& program, const std::string& folder, unsigned port) {
  const std::string config = folder + "/danted.conf";
  std::ofstream(config) << "logoutput: /dev/null\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\n"
                        << "socksmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return StartPeer({program, "-f", config, "-p", folder + "/danted.pid"}, port);
}

void StopPeer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string LoadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string text;
  std::getline(load, text);
  return text;
}

struct Way {
  const char* name;
  unsigned port;  // 0: directly
  double connections = 0;
  double megabytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 16;
  uint64_t mib = 10;
  int rounds = 10;
  std::string danted = "/usr/sbin/danted";
  std::string microsocks = "/usr/bin/microsocks";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--danted") danted = argv[i + 1];
    else if (flag == "--microsocks") microsocks = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  BackendPorts backend;
  const pid_t backendPid = StartBackend(backend);
  WSAStartupPlatform();
  std::string home;
  if (!OpenBenchHome("korvane-socks-bench", home)) return 1;

  CSOCKSService engine;
  engine.BindingOption = kBindSpecific;
  engine.SpecificBinding = "127.0.0.1";
  engine.PortNumber = 0;
  engine.TimeOutSessions = FALSE;
  engine.LoggingEnabled = FALSE;
  engine.ReferHTTPRequests = FALSE;
  engine.AccessRight.AddRecipient(new CRecipient());
  engine.Launch();
  if (engine.RunState != kServiceStarted) {
    std::fprintf(stderr, "the SOCKS service did not start\n");
    return 1;
  }
  const unsigned dantePort = PortForPeer();
  const pid_t dantePid = StartDante(danted, home, dantePort);
  const unsigned microsocksPort = PortForPeer();
  const pid_t microsocksPid =
      StartPeer({microsocks, "-i", "127.0.0.1", "-p", std::to_string(microsocksPort)}, microsocksPort);

  std::printf("loopback, %u cores, load average %s\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::printf("%.0f s of new connections with %d clients; one stream of %llu MiB, median of %d\n\n",
              seconds, clients, static_cast<unsigned long long>(mib), rounds);
  std::vector<Way> ways = {{"direct", 0}, {"engine SOCKS", engine.PortNumber}};
  if (dantePid > 0) ways.push_back({"dante", dantePort});
  else std::printf("(dante not run: %s missing or failed to start)\n", danted.c_str());
  if (microsocksPid > 0) ways.push_back({"microsocks", microsocksPort});
  else std::printf("(microsocks not run: %s missing or failed to start)\n", microsocks.c_str());

  std::printf("%-14s %14s %12s\n", "way", "new conn/s", "MB/s");
  for (Way& way : ways) {
    const unsigned proxy = way.port;
    way.connections =
        ConnectionRate([&] { return OpenTo(proxy, backend.echo); }, clients, seconds);
    way.megabytes = MedianStream(way.port, backend.sink, mib * 1024 * 1024, rounds);
    std::printf("%-14s %14.0f %12.0f\n", way.name, way.connections, way.megabytes);
  }
  const Way& ours = ways[1];
  double bestPeer = 0;
  const char* bestName = nullptr;
  double danteMB = 0;
  for (size_t i = 2; i < ways.size(); ++i) {
    if (ways[i].connections > bestPeer) {
      bestPeer = ways[i].connections;
      bestName = ways[i].name;
    }
    if (std::string(ways[i].name) == "dante") danteMB = ways[i].megabytes;
  }
  std::printf("\n");
  if (bestName != nullptr)
    std::printf("new conn/s: engine %.2fx %s (goal 1.5x)\n", ours.connections / bestPeer, bestName);
  if (danteMB > 0)
    std::printf("MB/s: engine %.2fx dante (goal 1.0x); engine %.2f and dante %.2f of direct\n",
                ours.megabytes / danteMB, ours.megabytes / ways[0].megabytes,
                danteMB / ways[0].megabytes);
  std::printf("load average at the end %s\n", LoadAverage().c_str());

  StopPeer(microsocksPid);
  StopPeer(dantePid);
  engine.Stop();
  ::kill(backendPid, SIGTERM);
  ::waitpid(backendPid, nullptr, 0);
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  ::_exit(0);
}
