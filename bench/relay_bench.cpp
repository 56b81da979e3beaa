// Loopback relay benchmark. One backend (an echo server, a sink server and a duplex server, in a
// child process of their own so that their threads do not count) is reached several ways:
//   direct           the client talks to the backend itself;
//   rinetd           through rinetd, a small event-driven port forwarder (when it is installed);
//   engine relay     through a CTCPService whose sessions (one thread each, two R4Sockets, a
//                    loop of Receive and Send) relay to the backend;
//   two-ended relay  through a CTCPService whose sessions are CTwoEndTCPSessions that connect
//                    their server end with ConnectToServer and relay with RelayFromEnd and
//                    RelayRestFromEnd, as a TCP mapping does;
//   engine service   to a CTCPService whose sessions echo or sink themselves.
// For each: connections per second (connect, one byte there and back, close; the median of
// --connection-rounds rounds, 3 by default, of every path in turn, the order turned by one path
// each round), MB/s (10^6 bytes) into the sink over one stream and over eight, and MB/s each
// way over one stream that carries data both ways at once. Then many concurrent streams (300 of
// 4 MiB by default) into the sink, direct, through rinetd and through the two-ended relay, with
// the relaying process's resident memory (and the engine's heap) before, during and after.
// Last, the engine relay holds several hundred idle sessions, twice, and the process's threads,
// descriptors and memory are shown.
//
// Sink protocol: the client sends the count of bytes to follow (8 bytes, little-endian), then
// the bytes; the server answers one byte once it has them all. Duplex protocol: the client sends
// the count, then both sides send that many bytes while they receive as many; each closes once
// it has sent and received them all.
//
// With --only-mapping 1 it measures the TCP mapping instead (bench/run-mapping): connections per
// second and MB/s over one stream and over eight, direct, through rinetd, through socat, through
// a CTCPMappingService and through two of them joined by the secure channel (one enciphering
// outwards, the other requiring it inwards), whose MB/s is measured over one stream; beside them
// a bare splice relay (two blocking splice calls per piece, a thread per direction), the
// kernel's own share of any relay on this machine at that moment. --rounds N repeats the paths
// N times and takes the ratios from each figure's median.
//
// With --only-connections N it runs N rounds of the connection test alone, through rinetd and
// the two-ended relay, the two in turn with the first of each round alternating, and prints each
// round's figures and ratio and their medians.
//
// Usage: relay-bench [--seconds S] [--mib-one N] [--mib-each N] [--mib-duplex N] [--many N]
//                    [--mib-many N] [--hold N] [--rounds N] [--rinetd PATH] [--socat PATH]
//                    [--only-mapping 1] [--mib-cipher N]
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/loopback.h"
#include "bench_sockets.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "bench_home.h"
#include "engine/registry_helpers.h"
#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/session.h"
#include "framework/tcp_service.h"
#include "framework/two_end_tcp_session.h"
#include "platform/registry.h"
#include "platform/socket_messages.h"
#include "platform/socket_startup.h"
#include "platform/win_thread_for_tests.h"
#include "framework/session_login.h"
#include "proxies/mapping/tcp_mapping_service.h"
#include "support/loopback_relay_session.h"

namespace {

using namespace bench_sockets;
using Clock = std::chrono::steady_clock;

constexpr int kRelayBuffer = 64 * 1024;   // what a relay session moves at a time
constexpr int kBacklog = 1024;            // connections the backend's listeners hold
constexpr int kEchoThreads = 4;           // the backend echo server's event loops
int g_rateClients = 16;                   // concurrent clients of the connection test

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `count` bytes of a repeated piece; false when the connection fails first.
bool SendCount(int fd, uint64_t count) {
  std::vector<char> piece(kPiece, 'd');
  for (uint64_t left = count; left > 0;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    if (!SendAll(fd, piece.data(), now)) return false;
    left -= now;
  }
  return true;
}

// Receives and drops `count` bytes; false when the connection ends first.
bool DrainCount(int fd, uint64_t count) {
  std::vector<char> buffer(kPiece);
  while (count > 0) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min<uint64_t>(count, buffer.size()), 0);
    if (got <= 0) return false;
    count -= static_cast<uint64_t>(got);
  }
  return true;
}

void ServeDuplex(int fd) {
  uint64_t count = 0;
  if (ReceiveAll(fd, &count, sizeof count)) {
    std::thread sender([fd, count] { SendCount(fd, count); });
    DrainCount(fd, count);
    sender.join();
  }
  ::close(fd);
}

[[noreturn]] void RunBackend(int echoFd, int sinkFd, int duplexFd) {
  std::thread(AcceptInto, sinkFd, ServeSink).detach();
  std::thread(AcceptInto, duplexFd, ServeDuplex).detach();
  // New connections are a figure here: the echo server starts no thread per connection, which
  // would otherwise bound every way through it alike.
  ServeEchoEvents(echoFd, kEchoThreads);
  _exit(0);
}

struct BackendPorts {
  unsigned echo = 0;
  unsigned sink = 0;
  unsigned duplex = 0;
};

// Forks the backend; called first thing, before the process has threads.
pid_t StartBackend(BackendPorts& ports) {
  const int echoFd = ListenOnLoopback(ports.echo, kBacklog);
  const int sinkFd = ListenOnLoopback(ports.sink, kBacklog);
  const int duplexFd = ListenOnLoopback(ports.duplex, kBacklog);
  const pid_t pid = ::fork();
  if (pid == 0) RunBackend(echoFd, sinkFd, duplexFd);
  ::close(echoFd);
  ::close(sinkFd);
  ::close(duplexFd);
  return pid;
}

// --- rinetd --------------------------------------------------------------------------------------

// Runs rinetd in the foreground with a rule for each backend port; 0 when it cannot be run.
pid_t StartRinetd(const std::string& program, const std::string& folder, const BackendPorts& to,
                  BackendPorts& ports) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return 0;
  ports.echo = PortForPeer();
  ports.sink = PortForPeer();
  ports.duplex = PortForPeer();
  const std::string config = folder + "/rinetd.conf";
  std::ofstream(config) << "127.0.0.1 " << ports.echo << " 127.0.0.1 " << to.echo << "\n"
                        << "127.0.0.1 " << ports.sink << " 127.0.0.1 " << to.sink << "\n"
                        << "127.0.0.1 " << ports.duplex << " 127.0.0.1 " << to.duplex << "\n"
                        << "logfile /dev/null\n";
  const pid_t pid = SpawnProgram({program, "-f", "-c", config});
  if (pid < 0) return 0;
  if (!WaitForPort(ports.echo) || !WaitForPort(ports.sink) || !WaitForPort(ports.duplex)) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
  }
  return pid;
}

// Runs one socat per backend port (echo and sink), each forking a child per connection; 0 when
// socat cannot be run. Both pids go into pids.
bool StartSocat(const std::string& program, const BackendPorts& to, BackendPorts& ports,
                std::vector<pid_t>& pids) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return false;
  ports.echo = PortForPeer();
  ports.sink = PortForPeer();
  for (auto [listen, target] : {std::pair{ports.echo, to.echo}, std::pair{ports.sink, to.sink}}) {
    const pid_t pid = SpawnProgram(
        {program, "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,fork,reuseaddr,backlog=1024",
         "TCP:127.0.0.1:" + std::to_string(target)});
    if (pid > 0) pids.push_back(pid);
    if (pid <= 0 || !WaitForPort(listen)) return false;
  }
  return true;
}

// --- A bare splice relay ------------------------------------------------------------------------

// Moves one direction until `from` ends, then ends `to`'s sending; a failure ends both ways.
void BareSpliceOneWay(int from, int to) {
  int ends[2];
  bool ok = ::pipe2(ends, O_CLOEXEC) == 0;
  if (ok) {
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
      const ssize_t in = ::splice(from, nullptr, ends[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (in <= 0) break;
      for (ssize_t left = in; left > 0;) {
        const ssize_t out =
            ::splice(ends[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
        if (out <= 0) {
          ok = false;
          break;
        }
        left -= out;
      }
      if (!ok) break;
    }
    ::close(ends[0]);
    ::close(ends[1]);
  }
  if (ok) {
    ::shutdown(to, SHUT_WR);
  } else {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
}

// The kernel's own share of a relay, the yardstick beside the mapping: each connection to its
// echo or sink port gets a thread per direction that moves the bytes with two blocking splice
// calls through a 1 MiB pipe, and nothing else (no notifications, no counts, no session). Its
// threads live in this process, like the engine's.
class BareSpliceRelay {
 public:
  explicit BareSpliceRelay(const BackendPorts& to) {
    for (auto [port, target] : {std::pair{&ports.echo, to.echo}, std::pair{&ports.sink, to.sink}}) {
      const int listener = ListenOnLoopback(*port, kBacklog);
      m_listeners.push_back(listener);
      m_acceptors.emplace_back([this, listener, target = target] { Accept(listener, target); });
    }
  }
  ~BareSpliceRelay() {
    for (int listener : m_listeners) ::shutdown(listener, SHUT_RDWR);
    for (std::thread& acceptor : m_acceptors) acceptor.join();
    for (int listener : m_listeners) ::close(listener);
    while (m_live.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  BackendPorts ports;

 private:
  void Accept(int listener, unsigned target) {
    for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++m_live;
      std::thread([this, client, target] {
        const int server = ConnectToLoopback(target, 0);
        if (server >= 0) {
          std::thread back([client, server] { BareSpliceOneWay(server, client); });
          BareSpliceOneWay(client, server);
          back.join();
          ::close(server);
        }
        ::close(client);
        --m_live;
      }).detach();
    }
  }

  std::vector<int> m_listeners;
  std::vector<std::thread> m_acceptors;
  std::atomic<int> m_live{0};
};

// --- The engine's side ---------------------------------------------------------------------------

std::atomic<int> g_liveSessions{0};

// What the bench's sessions share: a thread of their own that attaches the accepted connection
// and its peer sockets with FD_READ | FD_CLOSE, hands each notification to OnSocket, and closes
// everything when it ends.
class CBenchSession : public CSession {
 public:
  explicit CBenchSession(SOCKET handle) : m_handle(handle) {}

  void Start() override {
    CSession::Start();
    if (!CreateThread()) {
      closesocket(m_handle);
      delete this;
    }
  }
  BOOL InitInstance() override {
    ++g_liveSessions;
    try {
      m_client.Attach(m_handle);
      Open();
      for (R4Socket* socket : Sockets()) {
        socket->SetAsyncEvents(FD_READ | FD_CLOSE);
        socket->EnableAsync();
      }
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      End();
    }
    return TRUE;
  }
  void OnThreadMessage(const MSG& msg) override {
    if (msg.message != WM_SOCKET_READ && msg.message != WM_SOCKET_CLOSE) return;
    try {
      OnSocket(static_cast<SOCKET>(msg.wParam));
      if (msg.message == WM_SOCKET_CLOSE) End();
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      End();
    }
  }
  int ExitInstance() override {
    CloseAll();
    --g_liveSessions;
    return 0;
  }

 protected:
  // Makes the sockets besides the client end; nothing here.
  virtual void Open() {}
  virtual std::vector<R4Socket*> Sockets() { return {&m_client}; }
  // Data or the end waits on the socket with that handle.
  virtual void OnSocket(SOCKET handle) = 0;

  R4Socket m_client;
  BYTE m_buffer[kRelayBuffer];

 private:
  void CloseAll() {
    for (R4Socket* socket : Sockets()) {
      try {
        socket->Close(TRUE);
      } catch (R4SocketException* e) {
        TakeSocketException(e);
      }
    }
  }
  void End() {
    if (m_ended) return;
    m_ended = true;
    CloseAll();
    PostQuitMessage(0);
  }

  SOCKET m_handle;
  bool m_ended = false;
};

// A session that relays between its client and the backend port.
class CRelaySession : public CBenchSession {
 public:
  CRelaySession(SOCKET handle, unsigned target) : CBenchSession(handle), m_target(target) {}

 protected:
  void Open() override {
    m_server.Create(SOCKET_STREAM);
    m_server.Connect("127.0.0.1", m_target);
  }
  std::vector<R4Socket*> Sockets() override { return {&m_client, &m_server}; }
  void OnSocket(SOCKET handle) override {
    const bool fromClient = handle == m_client.SocketHandle;
    if (!fromClient && handle != m_server.SocketHandle) return;
    R4Socket& from = fromClient ? m_client : m_server;
    R4Socket& to = fromClient ? m_server : m_client;
    for (int got; (got = from.Receive(m_buffer, kRelayBuffer)) > 0;) to.Send(m_buffer, got);
  }

 private:
  unsigned m_target;
  R4Socket m_server;
};

// A session that is the endpoint itself: it echoes, or sinks as the backend does.
class CEndpointSession : public CBenchSession {
 public:
  CEndpointSession(SOCKET handle, bool sink) : CBenchSession(handle), m_sink(sink) {}

 protected:
  void OnSocket(SOCKET) override {
    for (int got; (got = m_client.Receive(m_buffer, kRelayBuffer)) > 0;) Take(got);
  }

 private:
  void Take(int got) {
    if (!m_sink) {
      m_client.Send(m_buffer, got);
      return;
    }
    int at = 0;
    while (m_headerBytes < sizeof m_left && at < got) {
      reinterpret_cast<BYTE*>(&m_left)[m_headerBytes++] = m_buffer[at++];
    }
    if (m_headerBytes < sizeof m_left || m_left == 0) return;
    m_left -= std::min(m_left, static_cast<uint64_t>(got - at));
    if (m_left == 0) m_client.Send("k", 1);
  }

  bool m_sink;
  size_t m_headerBytes = 0;
  uint64_t m_left = 0;
};

class CBenchService : public CTCPService {
 public:
  enum Kind { Relay, Echo, Sink };
  CBenchService(const std::string& name, Kind kind, unsigned target) : m_kind(kind), m_target(target) {
    SetName(name);
    BindingOption = kBindSpecific;
    SpecificBinding = "127.0.0.1";
    TimeOutSessions = FALSE;
    LoggingEnabled = FALSE;
    MaxSessionsPerClient = 0;  // every client of the benchmark is on 127.0.0.1
  }
  CSession* CreateSession(SOCKET handle) override {
    if (m_kind == Relay) return new CRelaySession(handle, m_target);
    return new CEndpointSession(handle, m_kind == Sink);
  }

 private:
  Kind m_kind;
  unsigned m_target;
};

std::atomic<int> g_liveTwoEnded{0};

// A two-ended session as a TCP mapping makes it, counted while it lives.
class CTwoEndRelaySession : public CLoopbackRelaySession {
 public:
  CTwoEndRelaySession(SOCKET accepted, unsigned target) : CLoopbackRelaySession(accepted, target) {
    ++g_liveTwoEnded;
  }
  ~CTwoEndRelaySession() override { --g_liveTwoEnded; }
};

// A direct mapping-like service to one backend port, admitting everyone.
class CTwoEndRelayService : public CTCPService {
 public:
  CTwoEndRelayService(const std::string& name, unsigned target) : m_target(target) {
    SetName(name);
    BindingOption = kBindSpecific;
    SpecificBinding = "127.0.0.1";
    ConnectMethod = kConnectDirect;
    TimeOutSessions = FALSE;
    LoggingEnabled = FALSE;
    MaxSessionsPerClient = 0;  // every client of the benchmark is on 127.0.0.1
    AccessRight.AddRecipient(new CRecipient());
  }
  CSession* CreateSession(SOCKET handle) override {
    return new CTwoEndRelaySession(handle, m_target);
  }

 private:
  unsigned m_target;
};

// A TCP mapping of the engine to one port on 127.0.0.1, admitting everyone; optionally one end
// of a link over the secure channel.
class CBenchMapping : public CTCPMappingService {
 public:
  enum Link { Plain, EncipherOut, RequireIn };
  CBenchMapping(const std::string& name, unsigned target, Link link = Plain) {
    SetName(name);
    BindingOption = kBindSpecific;
    SpecificBinding = "127.0.0.1";
    TimeOutSessions = FALSE;
    LoggingEnabled = FALSE;
    MaxSessionsPerClient = 0;  // every client of the benchmark is on 127.0.0.1
    AccessRight.AddRecipient(new CRecipient());
    Mappings.AllowDefault = TRUE;
    Mappings.Default = CHostPort("127.0.0.1", target);
    EncryptConnectionsOut = link == EncipherOut;
    EncryptConnectionsIn = link == RequireIn;
    SpecifyUserForIncomingConnection = link == RequireIn;
    UsernameIn = UsernameOut = "link";
    PasswordIn = PasswordOut = "bench-pw";
  }
};

// --- Measurements --------------------------------------------------------------------------------

double ConnectionsPerSecond(unsigned echoPort, double seconds) {
  return ConnectionRate([echoPort] { return ConnectLoopback(echoPort); }, g_rateClients, seconds);
}

double MegabytesPerSecond(unsigned sinkPort, int streams, uint64_t bytesEach) {
  std::atomic<int> failed{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&] {
      const int fd = ConnectLoopback(sinkPort);
      if (fd < 0) {
        ++failed;
        return;
      }
      if (!SendToSink(fd, bytesEach)) ++failed;
      ::close(fd);
    });
  }
  for (std::thread& sender : senders) sender.join();
  const double elapsed = SecondsSince(start);
  if (failed > 0) return 0;
  return static_cast<double>(bytesEach) * streams / 1e6 / elapsed;
}

// One stream that carries bytesEach bytes each way at once: MB/s in each direction.
double DuplexMegabytesPerSecond(unsigned duplexPort, uint64_t bytesEach) {
  const Clock::time_point start = Clock::now();
  const int fd = ConnectLoopback(duplexPort);
  if (fd < 0 || !SendAll(fd, &bytesEach, sizeof bytesEach)) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = SendCount(fd, bytesEach); });
  const bool received = DrainCount(fd, bytesEach);
  sender.join();
  const double elapsed = SecondsSince(start);
  ::close(fd);
  if (!sent || !received) return 0;
  return static_cast<double>(bytesEach) / 1e6 / elapsed;
}

// Resident memory in KiB of a process ("self" or a pid).
long ResidentKiB(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Bytes the allocator has handed out and not had back.
size_t HeapInUse() { return mallinfo2().uordblks; }

struct ManyResult {
  double megabytesPerSecond = 0;
  double seconds = 0;
  int failed = 0;
  long peakResidentKiB = -1;  // of the watched process while the streams ran
  size_t peakHeap = 0;        // of this process
};

// `count` streams into the sink at once, bytesEach each, driven from one thread with poll so
// that the clients add no threads of their own. `watched` is the process whose memory is
// sampled meanwhile ("self" for the engine's relay).
ManyResult ManyStreams(unsigned sinkPort, int count, uint64_t bytesEach, const std::string& watched) {
  struct Stream {
    int fd;
    uint64_t left;
    bool answered;
  };
  ManyResult result;
  std::atomic<bool> running{true};
  std::atomic<long> peakRss{-1};
  std::atomic<size_t> peakHeap{0};
  std::thread sampler([&] {
    while (running) {
      peakRss = std::max(peakRss.load(), ResidentKiB(watched));
      if (watched == "self") peakHeap = std::max(peakHeap.load(), HeapInUse());
      ::usleep(20000);
    }
  });
  const Clock::time_point start = Clock::now();
  std::vector<Stream> streams;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectLoopback(sinkPort);
    if (fd < 0 || !SendAll(fd, &bytesEach, sizeof bytesEach)) {
      ++result.failed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    streams.push_back({fd, bytesEach, false});
  }
  std::vector<char> piece(kPiece, 'm');
  std::vector<pollfd> waits;
  std::vector<size_t> which;
  for (;;) {
    waits.clear();
    which.clear();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].answered) continue;
      waits.push_back({streams[i].fd, static_cast<short>(streams[i].left > 0 ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (waits.empty()) break;
    if (::poll(waits.data(), waits.size(), 30000) <= 0) break;  // stuck: the rest count as failed
    for (size_t k = 0; k < waits.size(); ++k) {
      if (waits[k].revents == 0) continue;
      Stream& st = streams[which[k]];
      if (st.left > 0) {
        const ssize_t n = ::send(st.fd, piece.data(), std::min<uint64_t>(st.left, piece.size()),
                                 MSG_NOSIGNAL);
        if (n > 0) st.left -= static_cast<uint64_t>(n);
        else if (n < 0 && errno != EAGAIN) st.answered = true, ++result.failed;
      } else {
        char answer = 0;
        const ssize_t n = ::recv(st.fd, &answer, 1, 0);
        if (n == 1 && answer == 'k') st.answered = true;
        else if (n == 0 || (n < 0 && errno != EAGAIN)) st.answered = true, ++result.failed;
      }
    }
  }
  result.seconds = SecondsSince(start);
  for (Stream& st : streams) {
    if (!st.answered) ++result.failed;
    ::close(st.fd);
  }
  running = false;
  sampler.join();
  result.peakResidentKiB = peakRss;
  result.peakHeap = peakHeap;
  result.megabytesPerSecond =
      static_cast<double>(bytesEach) * static_cast<double>(streams.size()) / 1e6 / result.seconds;
  return result;
}

size_t CountEntries(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}


bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const Clock::time_point start = Clock::now();
  while (!condition()) {
    if (SecondsSince(start) > seconds) return false;
    ::usleep(2000);
  }
  return true;
}

// What the process holds, less the parked session workers (each a thread with an epoll
// instance and an eventfd kept for its next session; they end after 30 s without one).
struct Holdings {
  size_t threads, descriptors, parked;
  size_t heap;
  static Holdings Now() {
    const size_t parked = ParkedThreadCountForTests();
    return {CountEntries("/proc/self/task") - parked, CountEntries("/proc/self/fd") - 2 * parked,
            parked, HeapInUse()};
  }
};

// Holds `count` sessions of the engine relay, then lets them go, and shows what the process
// held before, meanwhile and after (less the parked workers, which stay for the next sessions).
void HoldSessions(unsigned relayEchoPort, int count) {
  WaitFor([&] { return g_liveSessions == 0; }, 10);
  const Holdings before = Holdings::Now();
  const long rss0 = ResidentKiB();
  const Clock::time_point start = Clock::now();
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectLoopback(relayEchoPort);
    char byte = 'h';
    if (fd < 0 || !SendAll(fd, &byte, 1) || !ReceiveAll(fd, &byte, 1)) {
      std::fprintf(stderr, "  hold: client %d failed\n", i);
      if (fd >= 0) ::close(fd);
      continue;
    }
    clients.push_back(fd);
  }
  const double opened = SecondsSince(start);
  WaitFor([&] { return g_liveSessions == static_cast<int>(clients.size()); }, 10);
  const Holdings held = Holdings::Now();
  const long rss1 = ResidentKiB();
  for (int fd : clients) ::close(fd);
  Holdings after{};
  const bool back = WaitFor(
      [&] {
        after = Holdings::Now();
        return g_liveSessions == 0 && after.threads == before.threads &&
               after.descriptors == before.descriptors;
      },
      10);
  const long rss2 = ResidentKiB();
  std::printf("\nengine relay holding %zu sessions (opened in %.2f s, each with a round trip):\n",
              clients.size(), opened);
  std::printf("  (less parked workers) before -> held -> after\n");
  std::printf("  threads      %6zu -> %6zu -> %6zu\n", before.threads, held.threads, after.threads);
  std::printf("  descriptors  %6zu -> %6zu -> %6zu\n", before.descriptors, held.descriptors,
              after.descriptors);
  std::printf("  parked       %6zu -> %6zu -> %6zu\n", before.parked, held.parked, after.parked);
  std::printf("  resident MiB %6.1f -> %6.1f -> %6.1f\n", rss0 / 1024.0, rss1 / 1024.0, rss2 / 1024.0);
  std::printf("  heap in use  %6.1f -> %6.1f -> %6.1f MiB\n", before.heap / 1048576.0,
              held.heap / 1048576.0, after.heap / 1048576.0);
  std::printf("  %s\n", back ? "threads and descriptors back at their baseline"
                             : "threads or descriptors NOT back at their baseline within 10 s");
}

// Many idle clients under a descriptor limit: `idle` connections to the echo service that send
// nothing, held by a child process (whose descriptors do not count here), with the process's
// soft descriptor limit at `limit`; a normal request meanwhile; then a burst of `burst`
// connections (16 clients, a round trip each) while the idle ones still wait; then the idle
// clients go, and the threads, descriptors and heap are compared with their start.
void IdleClients(unsigned echoPort, int idle, int burst, rlim_t limit) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(limit, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  WaitFor([] { return g_liveSessions == 0; }, 10);
  const Holdings start = Holdings::Now();

  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    // The child: its own limit raised for the idle connections, which it opens and holds.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) {
      const int fd = ConnectLoopback(echoPort);
      if (fd >= 0) held.push_back(fd);
    }
    const int opened = static_cast<int>(held.size());
    [[maybe_unused]] ssize_t n = ::write(fromChild[1], &opened, sizeof opened);
    char command;
    n = ::read(toChild[0], &command, 1);
    for (int fd : held) ::close(fd);
    ::_exit(0);
  }
  int opened = 0;
  const bool childReady = ::read(fromChild[0], &opened, sizeof opened) == sizeof opened;
  WaitFor([&] { return g_liveSessions >= opened; }, 30);
  const Holdings held = Holdings::Now();
  const int sessionsHeld = g_liveSessions;

  // A normal request while they wait.
  const Clock::time_point requestStart = Clock::now();
  bool served = false;
  {
    const int fd = ConnectLoopback(echoPort);
    char byte = 'n';
    served = fd >= 0 && SendAll(fd, &byte, 1) && ReceiveAll(fd, &byte, 1);
    if (fd >= 0) CloseAbortive(fd);
  }
  const double requestMs = SecondsSince(requestStart) * 1000;

  // The burst.
  std::atomic<int> next{0}, done{0}, failed{0};
  const Clock::time_point burstStart = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < burst) {
        const int fd = ConnectLoopback(echoPort);
        char byte = 'b';
        if (fd >= 0 && SendAll(fd, &byte, 1) && ReceiveAll(fd, &byte, 1))
          ++done;
        else
          ++failed;
        if (fd >= 0) CloseAbortive(fd);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const double burstSeconds = SecondsSince(burstStart);
  const Holdings peak = Holdings::Now();

  [[maybe_unused]] ssize_t n = ::write(toChild[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  const bool back = WaitFor(
      [&] {
        const Holdings now = Holdings::Now();
        return g_liveSessions == 0 && now.threads == start.threads &&
               now.descriptors == start.descriptors;
      },
      20);
  const Holdings end = Holdings::Now();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::printf("\n%d idle clients (%d connected%s) under a descriptor limit of %llu:\n", idle,
              opened, childReady ? "" : ", the client process failed",
              static_cast<unsigned long long>(lowered.rlim_cur));
  std::printf("  sessions held %d; a normal request meanwhile %s in %.1f ms\n", sessionsHeld,
              served ? "served" : "NOT served", requestMs);
  std::printf("  burst of %d connections: %d served, %d failed, %.2f s (%.0f/s)\n", burst,
              done.load(), failed.load(), burstSeconds, done / burstSeconds);
  std::printf("  (less parked workers)  start -> idle held -> after burst -> end\n");
  std::printf("  threads       %7zu -> %7zu -> %7zu -> %7zu\n", start.threads, held.threads,
              peak.threads, end.threads);
  std::printf("  descriptors   %7zu -> %7zu -> %7zu -> %7zu\n", start.descriptors,
              held.descriptors, peak.descriptors, end.descriptors);
  std::printf("  heap MiB      %7.1f -> %7.1f -> %7.1f -> %7.1f\n", start.heap / 1048576.0,
              held.heap / 1048576.0, peak.heap / 1048576.0, end.heap / 1048576.0);
  std::printf("  parked workers %6zu -> %7zu -> %7zu -> %7zu\n", start.parked, held.parked,
              peak.parked, end.parked);
  std::printf("  %s\n", back ? "threads and descriptors back at their start"
                             : "threads or descriptors NOT back at their start within 20 s");
}

struct Path {
  const char* name;
  BackendPorts ports;  // duplex 0: the path has no duplex endpoint
};

struct PathFigures {
  double connections = 0;
  double one = 0;
  double eight = 0;
  double duplex = 0;
};

// The path's figures; its connections per second are `connections` when that is given (0 or
// more), else measured here.
PathFigures MeasurePath(const Path& path, double seconds, uint64_t oneBytes, uint64_t eachBytes,
                        uint64_t duplexBytes, double connections = -1) {
  PathFigures f;
  f.connections = connections >= 0 ? connections : ConnectionsPerSecond(path.ports.echo, seconds);
  f.one = MegabytesPerSecond(path.ports.sink, 1, oneBytes);
  f.eight = MegabytesPerSecond(path.ports.sink, 8, eachBytes);
  if (path.ports.duplex != 0) f.duplex = DuplexMegabytesPerSecond(path.ports.duplex, duplexBytes);
  std::printf("%-16s %12.0f %14.0f %15.0f", path.name, f.connections, f.one, f.eight);
  if (path.ports.duplex != 0)
    std::printf(" %15.0f\n", f.duplex);
  else
    std::printf(" %15s\n", "-");
  std::fflush(stdout);
  return f;
}

// The median of the values (the upper middle one of an even count); 0 when there are none.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The connection test through each port (0: a path left out), in rounds whose order turns by
// one path each round, so that a change in the machine's speed falls on all of them: each
// port's figures, one a round, in the order of the rounds.
std::vector<std::vector<double>> ConnectionRounds(const std::vector<unsigned>& echoPorts,
                                                  int rounds, double seconds) {
  std::vector<std::vector<double>> figures(echoPorts.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < echoPorts.size(); ++turn) {
      const size_t path = (turn + round) % echoPorts.size();
      if (echoPorts[path] != 0)
        figures[path].push_back(ConnectionsPerSecond(echoPorts[path], seconds));
    }
  }
  return figures;
}

// Each figure's median over the rounds; zeros when the path was not measured.
PathFigures MedianFigures(const std::vector<PathFigures>& rounds) {
  if (rounds.empty()) return {};
  const auto median = [&rounds](double PathFigures::*figure) {
    std::vector<double> values;
    for (const PathFigures& round : rounds) values.push_back(round.*figure);
    return Median(std::move(values));
  };
  return {median(&PathFigures::connections), median(&PathFigures::one),
          median(&PathFigures::eight), median(&PathFigures::duplex)};
}

void PrintRatios(const char* name, const PathFigures& f, const PathFigures& base) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-16s %12.2f %14.2f %15.2f %15.2f\n", name, ratio(f.connections, base.connections),
              ratio(f.one, base.one), ratio(f.eight, base.eight), ratio(f.duplex, base.duplex));
}

// The many-streams run on one path; `watched` is the relaying process ("self", a pid, or empty
// for the direct path, which has none).
void ManyStreamsOn(const char* name, unsigned sinkPort, int count, uint64_t bytesEach,
                   const std::string& watched) {
  const std::string process = watched.empty() ? "self" : watched;
  if (watched == "self")
    WaitFor([] { return g_liveTwoEnded == 0; }, 10);
  const long rss0 = ResidentKiB(process);
  const size_t heap0 = HeapInUse();
  const ManyResult r = ManyStreams(sinkPort, count, bytesEach, process);
  if (watched == "self")
    WaitFor([] { return g_liveTwoEnded == 0; }, 10);
  const long rss2 = ResidentKiB(process);
  const size_t heap2 = HeapInUse();
  std::printf("%-16s %10.0f %9.2f %7d", name, r.megabytesPerSecond, r.seconds, r.failed);
  if (watched.empty()) {
    std::printf("\n");
  } else {
    std::printf("   RSS MiB %6.1f -> %6.1f -> %6.1f", rss0 / 1024.0, r.peakResidentKiB / 1024.0,
                rss2 / 1024.0);
    if (watched == "self")
      std::printf("   heap MiB %6.1f -> %6.1f -> %6.1f", heap0 / 1048576.0, r.peakHeap / 1048576.0,
                  heap2 / 1048576.0);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The mapping's run (--only-mapping): every path measured in this one run, then the ratios the
// goals name (MB/s to direct, connections to rinetd).
int MappingBench(const BackendPorts& backend, const std::string& home, const std::string& rinetd,
                 const std::string& socat, double seconds, uint64_t mibOne, uint64_t mibEach,
                 uint64_t mibCipher, int rounds) {
  const BackendPorts noDuplex{backend.echo, backend.sink, 0};
  R4Socket::SetSecureChannel(&EngineSecureChannel());  // as the engine installs it
  CBenchMapping mapEcho("Mapping echo", backend.echo);
  CBenchMapping mapSink("Mapping sink", backend.sink);
  CBenchMapping linkInEcho("Link in echo", backend.echo, CBenchMapping::RequireIn);
  CBenchMapping linkInSink("Link in sink", backend.sink, CBenchMapping::RequireIn);
  std::vector<CTCPService*> services = {&mapEcho, &mapSink, &linkInEcho, &linkInSink};
  for (CTCPService* service : services) service->Launch();
  CBenchMapping linkOutEcho("Link out echo", linkInEcho.PortNumber, CBenchMapping::EncipherOut);
  CBenchMapping linkOutSink("Link out sink", linkInSink.PortNumber, CBenchMapping::EncipherOut);
  services.push_back(&linkOutEcho);
  services.push_back(&linkOutSink);
  linkOutEcho.Launch();
  linkOutSink.Launch();
  for (CTCPService* service : services) {
    if (service->RunState != kServiceStarted) {
      std::fprintf(stderr, "service %s did not start\n", service->Name.c_str());
      return 1;
    }
  }
  BackendPorts rinetdPorts;
  const pid_t rinetdPid = StartRinetd(rinetd, home, backend, rinetdPorts);
  rinetdPorts.duplex = 0;
  BackendPorts socatPorts;
  std::vector<pid_t> socatPids;
  const bool haveSocat = StartSocat(socat, backend, socatPorts, socatPids);

  std::printf("TCP mapping: loopback, %u cores, load average %s\n",
              std::thread::hardware_concurrency(), [] {
                std::ifstream load("/proc/loadavg");
                std::string text;
                std::getline(load, text);
                return text;
              }().c_str());
  std::printf("%.0f s of connections with %d clients, %llu MiB over 1 stream, %llu MiB on each of "
              "8 streams; enciphered: %llu MiB over 1 stream, %llu MiB on each of 8\n\n",
              seconds, g_rateClients, static_cast<unsigned long long>(mibOne),
              static_cast<unsigned long long>(mibEach), static_cast<unsigned long long>(mibCipher),
              static_cast<unsigned long long>(mibCipher / 8));
  // Each round measures every path once, in the same order; the ratios are taken from the
  // medians of the rounds, since a figure of this machine moves more between two runs of one
  // path than between the paths of one round.
  std::vector<PathFigures> directs, rinetds, socats, bares, mappings, ciphers;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("%sround %d of %d\n", round > 1 ? "\n" : "", round, rounds);
    std::printf("%-16s %12s %14s %15s %15s\n", "path", "connections/s", "MB/s 1 stream",
                "MB/s 8 streams", "");
    directs.push_back(MeasurePath({"direct", noDuplex}, seconds, mibOne << 20, mibEach << 20, 0));
    if (rinetdPid > 0)
      rinetds.push_back(
          MeasurePath({"rinetd", rinetdPorts}, seconds, mibOne << 20, mibEach << 20, 0));
    else
      std::printf("(rinetd not found at %s: its row is left out)\n", rinetd.c_str());
    if (haveSocat)
      socats.push_back(MeasurePath({"socat", socatPorts}, seconds, mibOne << 20, mibEach << 20, 0));
    else
      std::printf("(socat not found at %s: its row is left out)\n", socat.c_str());
    {
      BareSpliceRelay bareRelay(backend);
      bares.push_back(
          MeasurePath({"bare splice", bareRelay.ports}, seconds, mibOne << 20, mibEach << 20, 0));
    }
    mappings.push_back(MeasurePath({"TCP mapping", {mapEcho.PortNumber, mapSink.PortNumber, 0}},
                                   seconds, mibOne << 20, mibEach << 20, 0));
    ciphers.push_back(
        MeasurePath({"enciphered link", {linkOutEcho.PortNumber, linkOutSink.PortNumber, 0}},
                    seconds, mibCipher << 20, (mibCipher << 20) / 8, 0));
  }
  const PathFigures direct = MedianFigures(directs);
  const PathFigures viaRinetd = MedianFigures(rinetds);
  const PathFigures viaSocat = MedianFigures(socats);
  const PathFigures bare = MedianFigures(bares);
  const PathFigures mapping = MedianFigures(mappings);
  const PathFigures cipher = MedianFigures(ciphers);
  if (rounds > 1) {
    std::printf("\nmedians of the %d rounds\n", rounds);
    std::printf("%-16s %12s %14s %15s\n", "path", "connections/s", "MB/s 1 stream",
                "MB/s 8 streams");
    for (auto [name, f] : {std::pair{"direct", &direct}, std::pair{"rinetd", &viaRinetd},
                           std::pair{"socat", &viaSocat}, std::pair{"bare splice", &bare},
                           std::pair{"TCP mapping", &mapping}, std::pair{"enciphered link", &cipher}})
      std::printf("%-16s %12.0f %14.0f %15.0f\n", name, f->connections, f->one, f->eight);
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nTCP mapping: MB/s %.2f (1 stream) and %.2f (8 streams) of direct (goal 0.6); "
              "connections %.2fx rinetd (goal 1.2), %.2fx socat\n",
              ratio(mapping.one, direct.one), ratio(mapping.eight, direct.eight),
              ratio(mapping.connections, viaRinetd.connections),
              ratio(mapping.connections, viaSocat.connections));
  std::printf("bare splice relay: MB/s %.2f (1 stream) and %.2f (8 streams) of direct; the "
              "mapping %.2f and %.2f of it\n",
              ratio(bare.one, direct.one), ratio(bare.eight, direct.eight),
              ratio(mapping.one, bare.one), ratio(mapping.eight, bare.eight));
  std::printf("enciphered link (two mappings, one process): MB/s %.2f (1 stream) of direct, "
              "%.2f of the plain mapping\n",
              ratio(cipher.one, direct.one), ratio(cipher.one, mapping.one));
  std::printf("load average after: %s\n", [] {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    return text;
  }().c_str());

  for (CTCPService* service : services) service->Stop();
  std::vector<pid_t> helpers = socatPids;
  if (rinetdPid > 0) helpers.push_back(rinetdPid);
  for (pid_t pid : helpers) ::kill(pid, SIGTERM);
  for (pid_t pid : helpers) ::waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  uint64_t mibOne = 1024;
  uint64_t mibEach = 256;
  uint64_t mibDuplex = 1024;
  int many = 300;
  uint64_t mibMany = 4;
  int hold = 500;
  int rounds = 2;
  int idle = 6000;
  bool onlyIdle = false;
  int connectionRounds = 3;    // rounds of the connection test (--connection-rounds N)
  bool onlyConnections = false;  // --only-connections N: N rounds of that test alone
  int burst = 20000;
  unsigned long long idleLimit = 20000;
  std::string rinetd = "/usr/sbin/rinetd";
  std::string socat = "/usr/bin/socat";
  bool onlyMapping = false;
  uint64_t mibCipher = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--mib-one") mibOne = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--mib-each") mibEach = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--mib-duplex") mibDuplex = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--many") many = std::atoi(argv[i + 1]);
    else if (flag == "--mib-many") mibMany = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--hold") hold = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--rinetd") rinetd = argv[i + 1];
    else if (flag == "--clients") g_rateClients = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--idle") idle = std::atoi(argv[i + 1]);
    else if (flag == "--burst") burst = std::atoi(argv[i + 1]);
    else if (flag == "--idle-limit") idleLimit = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--only-idle") onlyIdle = std::atoi(argv[i + 1]) != 0;
    else if (flag == "--only-connections") {
      connectionRounds = std::max(1, std::atoi(argv[i + 1]));
      onlyConnections = true;
    } else if (flag == "--connection-rounds")
      connectionRounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--only-mapping") onlyMapping = std::atoi(argv[i + 1]) != 0;
    else if (flag == "--socat") socat = argv[i + 1];
    else if (flag == "--mib-cipher") mibCipher = std::strtoull(argv[i + 1], nullptr, 10);
  }

  BackendPorts backendPorts;
  const pid_t backend = StartBackend(backendPorts);
  WSAStartupPlatform();

  std::string home;
  if (!OpenBenchHome("korvane-bench", home)) return 1;
  if (onlyMapping) {
    const int status =
        MappingBench(backendPorts, home, rinetd, socat, seconds, mibOne, mibOne / 8, mibCipher,
                     std::max(1, rounds));
    ::kill(backend, SIGTERM);
    ::waitpid(backend, nullptr, 0);
    RegistryCloseStore();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return status;
  }

  CBenchService relayEcho("Relay echo", CBenchService::Relay, backendPorts.echo);
  CBenchService relaySink("Relay sink", CBenchService::Relay, backendPorts.sink);
  CBenchService relayDuplex("Relay duplex", CBenchService::Relay, backendPorts.duplex);
  CBenchService serviceEcho("Echo", CBenchService::Echo, 0);
  CBenchService serviceSink("Sink", CBenchService::Sink, 0);
  CTwoEndRelayService twoEndEcho("Two-ended echo", backendPorts.echo);
  CTwoEndRelayService twoEndSink("Two-ended sink", backendPorts.sink);
  CTwoEndRelayService twoEndDuplex("Two-ended duplex", backendPorts.duplex);
  const std::vector<CTCPService*> services = {&relayEcho,  &relaySink,  &relayDuplex,
                                              &serviceEcho, &serviceSink, &twoEndEcho,
                                              &twoEndSink,  &twoEndDuplex};
  for (CTCPService* service : services) {
    service->Launch();
    if (service->RunState != kServiceStarted) {
      std::fprintf(stderr, "service %s did not start\n", service->Name.c_str());
      return 1;
    }
  }
  BackendPorts rinetdPorts;
  const pid_t rinetdPid = onlyIdle ? 0 : StartRinetd(rinetd, home, backendPorts, rinetdPorts);

  std::printf("loopback, %u cores, load average %s\n", std::thread::hardware_concurrency(),
              [] {
                std::ifstream load("/proc/loadavg");
                std::string text;
                std::getline(load, text);
                return text;
              }().c_str());
  // Everything but the idle clients' test.
  auto measureAll = [&] {
    std::printf("%.0f s of connections with %d clients (median of %d rounds), %llu MiB over 1 "
                "stream, %llu MiB on each of 8 streams, %llu MiB each way over 1 stream\n\n",
                seconds, g_rateClients, connectionRounds, static_cast<unsigned long long>(mibOne),
                static_cast<unsigned long long>(mibEach), static_cast<unsigned long long>(mibDuplex));
    // The connection test of every path first, in interleaved rounds; a path's figure is the
    // median of its rounds.
    const std::vector<std::vector<double>> perRound = ConnectionRounds(
        {backendPorts.echo, rinetdPid > 0 ? rinetdPorts.echo : 0, relayEcho.PortNumber,
         twoEndEcho.PortNumber, serviceEcho.PortNumber},
        connectionRounds, seconds);
    const auto connections = [&](size_t path) { return Median(perRound[path]); };
    std::printf("%-16s %12s %14s %15s %15s\n", "path", "connections/s", "MB/s 1 stream",
                "MB/s 8 streams", "MB/s each way");
    const PathFigures direct = MeasurePath({"direct", backendPorts}, seconds, mibOne << 20,
                                           mibEach << 20, mibDuplex << 20, connections(0));
    PathFigures viaRinetd;
    if (rinetdPid > 0)
      viaRinetd = MeasurePath({"rinetd", rinetdPorts}, seconds, mibOne << 20, mibEach << 20,
                              mibDuplex << 20, connections(1));
    else
      std::printf("(rinetd not found at %s: its rows are left out)\n", rinetd.c_str());
    const PathFigures relay =
        MeasurePath({"engine relay", {relayEcho.PortNumber, relaySink.PortNumber, relayDuplex.PortNumber}},
                    seconds, mibOne << 20, mibEach << 20, mibDuplex << 20, connections(2));
    const PathFigures twoEnded = MeasurePath(
        {"two-ended relay", {twoEndEcho.PortNumber, twoEndSink.PortNumber, twoEndDuplex.PortNumber}},
        seconds, mibOne << 20, mibEach << 20, mibDuplex << 20, connections(3));
    MeasurePath({"engine service", {serviceEcho.PortNumber, serviceSink.PortNumber, 0}}, seconds,
                mibOne << 20, mibEach << 20, mibDuplex << 20, connections(4));

    std::printf("\nratios to direct\n");
    if (rinetdPid > 0) PrintRatios("rinetd", viaRinetd, direct);
    PrintRatios("engine relay", relay, direct);
    PrintRatios("two-ended relay", twoEnded, direct);
    if (rinetdPid > 0) {
      std::printf("ratios to rinetd\n");
      PrintRatios("two-ended relay", twoEnded, viaRinetd);
    }

    std::printf("\n%d concurrent streams of %llu MiB into the sink (memory: before -> peak -> after)\n",
                many, static_cast<unsigned long long>(mibMany));
    std::printf("%-16s %10s %9s %7s\n", "path", "MB/s", "seconds", "failed");
    ManyStreamsOn("direct", backendPorts.sink, many, mibMany << 20, "");
    if (rinetdPid > 0)
      ManyStreamsOn("rinetd", rinetdPorts.sink, many, mibMany << 20, std::to_string(rinetdPid));
    // Twice: the second round shows whether the first left memory behind.
    for (int round = 0; round < 2; ++round)
      ManyStreamsOn("two-ended relay", twoEndSink.PortNumber, many, mibMany << 20, "self");

    // Twice: what the first round leaves behind (allocator arenas, cached thread stacks) is
    // reused by the second rather than added to.
    for (int round = 0; round < rounds; ++round) HoldSessions(relayEcho.PortNumber, hold);
  };
  // Only the connection test, rinetd and the two-ended relay in interleaved rounds (the first
  // of each round alternating between them, so that neither is always measured after the other).
  auto measureConnections = [&] {
    std::printf("%.0f s of connections with %d clients, %d rounds\n\n", seconds, g_rateClients,
                connectionRounds);
    const std::vector<std::vector<double>> perRound =
        ConnectionRounds({rinetdPid > 0 ? rinetdPorts.echo : 0, twoEndEcho.PortNumber},
                         connectionRounds, seconds);
    const std::vector<double>& twoEnded = perRound[1];
    std::vector<double> viaRinetd = perRound[0];
    viaRinetd.resize(twoEnded.size(), 0);  // zeros without rinetd
    std::printf("%-6s %16s %16s %8s\n", "round", "rinetd", "two-ended relay", "ratio");
    std::vector<double> ratios;
    for (size_t round = 0; round < twoEnded.size(); ++round) {
      ratios.push_back(viaRinetd[round] > 0 ? twoEnded[round] / viaRinetd[round] : 0);
      std::printf("%-6zu %16.0f %16.0f %8.2f\n", round + 1, viaRinetd[round], twoEnded[round],
                  ratios.back());
    }
    std::printf("%-6s %16.0f %16.0f %8.2f\n", "median", Median(viaRinetd), Median(twoEnded),
                Median(ratios));
  };
  if (onlyConnections)
    measureConnections();
  else if (!onlyIdle)
    measureAll();

  if (idle > 0) IdleClients(serviceEcho.PortNumber, idle, burst, idleLimit);

  for (CTCPService* service : services) service->Stop();
  if (rinetdPid > 0) {
    ::kill(rinetdPid, SIGTERM);
    ::waitpid(rinetdPid, nullptr, 0);
  }
  ::kill(backend, SIGTERM);
  ::waitpid(backend, nullptr, 0);
  RegistryCloseStore();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
