// Winsock redirector benchmark. A backend on 127.0.0.2 (an echo server and a sink server, in a
// child process of their own) is reached two ways:
//   direct     the client talks to the backend itself;
//   redirected the client talks to the test peer's forward mode, which turns each connection
//              into a redirected one: a CONNECT on its control connection to the engine's
//              CWRPService, then a link connection, relayed by a CTCPLinkSession to the backend.
// For each: new connections per second (connect, one byte there and back, close; --clients at
// once) and MB/s (10^6 bytes) of 1 GiB into the sink over one stream. The forward mode has
// --peers control connections (as that many programs on a client machine would), each carrying
// one CONNECT at a time.
//
// Sink protocol: the client sends the count of bytes to follow (8 bytes, little-endian), then the
// bytes; the server answers one byte once it has them all.
//
// Usage: redirector-bench [--seconds S] [--mib N] [--clients N] [--peers N]
// The system's socket headers (through the peer and the loopback helpers) come first.
#include "redirector/wrp_peer.h"
#include "support/loopback.h"
#include "bench_sockets.h"

#include <netinet/tcp.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "access/access_classes.h"
#include "platform/registry.h"
#include "platform/socket_startup.h"
#include "proxies/proxies_classes.h"
#include "proxies/redirector/wrp_service.h"
#include "support/fake_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_sockets::AcceptInto;
using bench_sockets::ServeEcho;
using bench_sockets::ServeSink;
constexpr uint32_t kBackendAddress = 0x7F000002;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int ConnectTo(uint32_t address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!wrp_peer::ConnectTo(fd, address, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- The backend ---------------------------------------------------------------------------------

int ListenOnBackend(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = wrp_peer::Address(kBackendAddress, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1024) != 0)
    return -1;
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

// Forks the backend; called first thing, before the process has threads.
pid_t StartBackend(uint16_t* echoPort, uint16_t* sinkPort) {
  const int echoFd = ListenOnBackend(echoPort);
  const int sinkFd = ListenOnBackend(sinkPort);
  if (echoFd < 0 || sinkFd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::thread(AcceptInto, sinkFd, ServeSink).detach();
    AcceptInto(echoFd, ServeEcho);
    _exit(0);
  }
  ::close(echoFd);
  ::close(sinkFd);
  return pid;
}

// --- The measurements ----------------------------------------------------------------------------

// 1 GiB into the sink over the connection that open() makes.
template <typename Open>
double MegabytesPerSecondOver(Open open, uint64_t bytes) {
  const Clock::time_point start = Clock::now();
  const int fd = open();
  if (fd < 0) return 0;
  const bool ok = bench_sockets::SendToSink(fd, bytes);
  ::close(fd);
  return ok ? static_cast<double>(bytes) / 1e6 / SecondsSince(start) : 0;
}

double MegabytesPerSecond(uint32_t address, uint16_t port, uint64_t bytes) {
  return MegabytesPerSecondOver([&] { return ConnectTo(address, port); }, bytes);
}

double LoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t mib = 1024;
  int clients = 8;
  int peerCount = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--peers") peerCount = std::max(1, std::atoi(argv[i + 1]));
  }
  uint16_t echoPort = 0, sinkPort = 0;
  const pid_t backend = StartBackend(&echoPort, &sinkPort);
  if (backend < 0) {
    std::fprintf(stderr, "no backend on 127.0.0.2\n");
    return 1;
  }
  WSAStartupPlatform();
  std::string home = std::filesystem::temp_directory_path().string() + "/korvane-bench-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return 1;
  setenv("KORVANE_HOME", home.c_str(), 1);
  if (::chdir(home.c_str()) != 0) return 1;
  RegistryOpenStore(home + "/registry.db");
  SetRegistryRoot("Pelmor Software", "Korvane");
  InstallFakeEngineUnlessEngine();
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  RegisterProxiesClasses();
  Engine().Accounts().CreateBuiltIns();
  FakeEngine().m_LogManager.Start();

  CWRPService service;
  service.BindingOption = kBindSpecific;
  service.SpecificBinding = "127.0.0.1";
  service.PortNumber = 0;
  service.AccessRight.AddRecipient(new CRecipient());
  service.Launch();
  if (service.RunState != kServiceStarted) {
    std::fprintf(stderr, "the redirector service did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<wrp_peer::Peer>> peers;
  std::vector<wrp_peer::Peer*> controls;
  for (int i = 0; i < peerCount; ++i) {
    peers.push_back(std::make_unique<wrp_peer::Peer>());
    if (!peers.back()->Connect(static_cast<uint16_t>(service.PortNumber)) ||
        !peers.back()->LogIn(wrp_peer::Peer::Login())) {
      std::fprintf(stderr, "a peer could not log in\n");
      return 1;
    }
    controls.push_back(peers.back().get());
  }
  int result = 0;
  {
    wrp_peer::Forwarder toEcho(controls, kBackendAddress, echoPort);
    wrp_peer::Forwarder toSink(controls, kBackendAddress, sinkPort);
    std::printf("%d clients in the connection test, %d control connections\n", clients,
                peerCount);
    const uint64_t bytes = mib * 1024 * 1024;
    std::printf("load average %.1f at the start\n", LoadAverage());
    std::printf("%-12s %14s %14s\n", "path", "connections/s", "MB/s 1 stream");
    const double directConnections = bench_sockets::ConnectionRate(
        [&] { return ConnectTo(kBackendAddress, echoPort); }, clients, seconds);
    const double directMB = MegabytesPerSecond(kBackendAddress, sinkPort, bytes);
    std::printf("%-12s %14.0f %14.0f\n", "direct", directConnections, directMB);
    std::fflush(stdout);
    const double viaConnections = bench_sockets::ConnectionRate(
        [&] { return ConnectTo(0x7F000001, toEcho.port()); }, clients, seconds);
    const double viaMB = MegabytesPerSecond(0x7F000001, toSink.port(), bytes);
    std::printf("%-12s %14.0f %14.0f\n", "redirected", viaConnections, viaMB);
    std::printf("%-12s %14.2f %14.2f\n", "ratio", viaConnections / directConnections,
                viaMB / directMB);
    // The engine's part alone: the bench is the client-side redirector itself and writes into
    // the link connection, as a program with the provider in it would.
    const double linkMB = MegabytesPerSecondOver(
        [&] { return controls[0]->OpenConnection(kBackendAddress, sinkPort).fd; }, bytes);
    std::printf("%-12s %14s %14.0f (%.2f of direct)\n", "link only", "-", linkMB,
                linkMB / directMB);
    std::printf("load average %.1f at the end; forward-mode failures %d (first error %u)\n",
                LoadAverage(), toEcho.failures() + toSink.failures(),
                toEcho.failures() != 0 ? toEcho.firstError() : toSink.firstError());
    if (viaMB == 0 || viaConnections == 0) result = 1;
  }
  for (auto& peer : peers) peer->Close();
  service.Stop();
  ::kill(backend, SIGTERM);
  ::waitpid(backend, nullptr, 0);
  std::fflush(stdout);
  _exit(result);  // link threads of the forward mode may still be winding down
}
