// The TCP service over loopback: one session thread per connection with the service's settings,
// what a failed accept lets go, the connections one client address may hold, the descriptors
// kept in reserve under a flood, hundreds of concurrent sessions leaving threads and descriptors
// where they were, and accept failures for want of descriptors pausing instead of spinning.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/datagram_echo.h"

#include "framework/tcp_service.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/registry_helpers.h"
#include "framework/service_test_support.h"
#include "framework/session.h"
#include "framework/two_end_tcp_session.h"
#include "framework/two_end_udp_service.h"
#include "framework/two_end_udp_session.h"
#include "platform/descriptor_reserve.h"
#include "platform/socket_messages.h"
#include "platform/win_thread_for_tests.h"
#include "support/descriptor_limit.h"
#include "support/test_home.h"

namespace {

size_t CountEntries(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}
size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// Threads other than those parked for a next run. The parked ones are counted first: one that
// parks in between is then taken as busy, never the other way round.
size_t BusyThreadCount() {
  const size_t parked = ParkedThreadCountForTests();
  return ThreadCount() - parked;
}
// Less the eventfd and epoll instance that each parked worker keeps for its next session.
size_t DescriptorCount() {
  const size_t parked = ParkedThreadCountForTests();
  return CountEntries("/proc/self/fd") - 2 * parked;
}

// What a session was given by its service, noted when it starts.
struct GivenSettings {
  DWORD logOptions;
  bool logFileIsTheServices;
  BOOL timeOut;
  DWORD timeoutSeconds;
  DWORD nonProxyAction;
  std::string nonProxyHost;
  DWORD nonProxyPort;
  bool rightIsTheServices;
  std::string outgoing;
  DWORD interfaceMethod;
};

std::atomic<int> g_liveSessions{0};
std::atomic<int> g_deletedSessions{0};

// A session that echoes what its client sends, in a thread of its own, and ends when the
// client closes.
class CEchoSession : public CSession {
 public:
  CEchoSession(SOCKET handle, CService* pService) : m_handle(handle), m_pService(pService) {}
  ~CEchoSession() override { ++g_deletedSessions; }

  static std::vector<GivenSettings> Given() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_given;
  }
  static void ClearGiven() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_given.clear();
  }

  void Start() override {
    CSession::Start();
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_given.push_back({m_LogOptions, m_LogFile == m_pService->GetLogFile(), m_TimeOutSessions,
                         m_TimeoutSeconds, m_NonProxyRequestAction, m_NonProxyRequestHost,
                         m_NonProxyRequestPort, m_SessionRight == &m_pService->AccessRight,
                         m_OutgoingInterface.InterfaceName, m_InterfaceMethod});
    }
    if (!CreateThread()) {
      closesocket(m_handle);
      delete this;
    }
  }

  BOOL InitInstance() override {
    ++g_liveSessions;
    m_socket.Attach(m_handle);
    m_socket.SetAsyncEvents(FD_READ | FD_CLOSE);
    m_socket.EnableAsync();
    return TRUE;
  }
  void OnThreadMessage(const MSG& msg) override {
    try {
      if (msg.message == WM_SOCKET_READ) Echo();
      if (msg.message == WM_SOCKET_CLOSE) {
        Echo();
        m_socket.Close(FALSE);
        PostQuitMessage(0);
      }
    } catch (R4SocketException* e) {
      TakeSocketException(e);
      m_socket.Close(TRUE);
      PostQuitMessage(1);
    }
  }
  int ExitInstance() override {
    if (m_socket.SocketHandle != INVALID_SOCKET) m_socket.Close(TRUE);
    --g_liveSessions;
    return 0;
  }

 private:
  void Echo() {
    char buffer[4096];
    for (int got; (got = m_socket.Receive(buffer, sizeof buffer)) > 0;) m_socket.Send(buffer, got);
  }

  static inline std::mutex s_mutex;
  static inline std::vector<GivenSettings> s_given;
  SOCKET m_handle;
  CService* m_pService;
  R4Socket m_socket;
};

// What CreateSession does, for the failure cases.
enum class Creation { Echo, None, ThrowSocket, ThrowStd, ThrowOther, FailSetting, TwoEnded };

// The upstream settings a two-ended session was given.
struct UpstreamSeen {
  DWORD method = 0;
  std::string server;
  DWORD port = 0;
  std::string userId;
  BOOL bypass = FALSE;
};

// A two-ended session that notes the upstream settings it was given and lets its connection go.
class CUpstreamSession : public CTwoEndTCPSession {
 public:
  explicit CUpstreamSession(SOCKET accepted) : CTwoEndTCPSession(accepted) {}
  void Start() override {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_seen = {m_ConnectMethod, m_ProxyServer, m_ProxyPort, m_SOCKS4Password, m_BypassProxyOnLocal};
    }
    closesocket(m_ClientSocketHandle);
    delete this;
  }
  static UpstreamSeen Last() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_seen;
  }

 private:
  static inline std::mutex s_mutex;
  static inline UpstreamSeen s_seen;
};

// A session that fails while its service hands it its settings.
class CFailingSession : public CEchoSession {
 public:
  using CEchoSession::CEchoSession;
  void SetInterfaceFromService(CService*) override { throw new R4SocketException(WSAENOBUFS); }
};

class CEchoService : public CTCPService {
 public:
  CSession* CreateSession(SOCKET handle) override {
    ++created;
    switch (creation) {
      case Creation::Echo: return new CEchoSession(handle, this);
      case Creation::None: return nullptr;
      case Creation::ThrowSocket: throw new R4SocketException(WSAECONNRESET);
      case Creation::ThrowStd: throw std::runtime_error("no session");
      case Creation::ThrowOther: throw 42;
      case Creation::FailSetting: return new CFailingSession(handle, this);
      case Creation::TwoEnded: return new CUpstreamSession(handle);
    }
    return nullptr;
  }
  std::atomic<Creation> creation{Creation::Echo};
  std::atomic<int> created{0};
};

// Sends the text and reads back as many bytes; what came back.
std::string RoundTrip(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return "(send failed)";
  std::string back;
  char buffer[256];
  while (back.size() < text.size()) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    back.append(buffer, static_cast<size_t>(got));
  }
  return back;
}

// Whether the server ended the connection (recv gives 0) within the socket's receive wait.
bool EndedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

class TCPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    CEchoSession::ClearGiven();
    service_.SetName("Echo");
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.OpenLogFile();
  }
  void TearDown() override {
    service_.Stop();
    EXPECT_TRUE(WaitUntil([] { return g_liveSessions == 0; }, kWaitMs));
  }

  TestHome home_;
  CEchoService service_;
};

TEST_F(TCPServiceTest, EachConnectionGetsASessionThreadWithTheServicesSettings) {
  service_.SessionTimeout = 42;
  service_.NonProxyRequestAction = 1;
  service_.NonProxyRequestHost = "intranet";
  service_.NonProxyRequestPort = 8080;
  service_.LogOptions = 0x2FF;
  service_.InterfaceMethod = kInterfaceRotate;
  service_.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.2"));
  service_.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.3"));
  service_.Launch();
  ASSERT_EQ(kServiceStarted, service_.RunState);

  const int first = ConnectToLoopback(service_.PortNumber, 5);
  const int second = ConnectToLoopback(service_.PortNumber, 5);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ("one", RoundTrip(first, "one"));
  EXPECT_EQ("two", RoundTrip(second, "two"));
  EXPECT_TRUE(WaitUntil([] { return g_liveSessions == 2; }, kWaitMs));
  ::close(first);
  ::close(second);

  const std::vector<GivenSettings> given = CEchoSession::Given();
  ASSERT_EQ(2u, given.size());
  for (const GivenSettings& g : given) {
    EXPECT_EQ(0x2FFu, g.logOptions);
    EXPECT_TRUE(g.logFileIsTheServices);
    EXPECT_TRUE(g.timeOut);
    EXPECT_EQ(42u, g.timeoutSeconds);
    EXPECT_EQ(1u, g.nonProxyAction);
    EXPECT_EQ("intranet", g.nonProxyHost);
    EXPECT_EQ(8080u, g.nonProxyPort);
    EXPECT_TRUE(g.rightIsTheServices);
    EXPECT_EQ(kInterfaceRotate, g.interfaceMethod);
  }
  EXPECT_EQ("127.0.0.2", given[0].outgoing);
  EXPECT_EQ("127.0.0.3", given[1].outgoing);
}

// Whatever goes wrong in the callback, the connection is let go (the client sees it end), a
// session that was made but not started is deleted, and the listener goes on accepting.
TEST_F(TCPServiceTest, AFailedAcceptLetsTheConnectionGoAndLogsTheFailure) {
  struct Case {
    Creation creation;
    const char* line;  // nullptr: none
    int deleted;
  } cases[] = {
      {Creation::None, nullptr, 0},
      {Creation::ThrowSocket, "Error:\tCaught CException in CTCPServiceSocketCallback()", 0},
      {Creation::ThrowStd, "Error:\tCaught CException in CTCPServiceSocketCallback()", 0},
      {Creation::ThrowOther, "Error:\tCaught unknown exception in CTCPServiceSocketCallback()", 0},
      {Creation::FailSetting, "Error:\tCaught CException in CTCPServiceSocketCallback()", 1},
  };
  service_.Launch();
  const size_t descriptors = DescriptorCount();
  size_t lines = 2;  // the start's
  for (const Case& c : cases) {
    service_.creation = c.creation;
    const int deletedBefore = g_deletedSessions;
    const int fd = ConnectToLoopback(service_.PortNumber, 5);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(EndedByServer(fd)) << static_cast<int>(c.creation);
    ::close(fd);
    EXPECT_EQ(c.deleted, g_deletedSessions - deletedBefore);
    if (c.line != nullptr) {
      ++lines;
      const std::vector<std::string> bodies = WaitForLogBodies(service_, lines);
      ASSERT_EQ(lines, bodies.size());
      EXPECT_EQ(c.line, bodies.back());
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors; }, kWaitMs))
      << DescriptorCount() << " descriptors, " << descriptors << " before";

  service_.creation = Creation::Echo;
  const int fd = ConnectToLoopback(service_.PortNumber, 5);
  EXPECT_EQ("still accepting", RoundTrip(fd, "still accepting"));
  ::close(fd);
}

TEST_F(TCPServiceTest, ATwoEndedSessionGetsTheServicesUpstreamSettings) {
  service_.ConnectMethod = kConnectSOCKS4;
  service_.ProxyServer = "socks.example";
  service_.ProxyPort = 1080;
  service_.SOCKS4Password = "gateway";
  service_.BypassProxyOnLocal = TRUE;
  service_.creation = Creation::TwoEnded;
  service_.Launch();
  const int fd = ConnectToLoopback(service_.PortNumber, 5);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(EndedByServer(fd));
  ::close(fd);
  const UpstreamSeen seen = CUpstreamSession::Last();
  EXPECT_EQ(kConnectSOCKS4, seen.method);
  EXPECT_EQ("socks.example", seen.server);
  EXPECT_EQ(1080u, seen.port);
  EXPECT_EQ("gateway", seen.userId);
  EXPECT_TRUE(seen.bypass);
}

// One client address holds at most MaxSessionsPerClient connections: the next ones are accepted
// and closed at once, with one log line however many follow within the minute, while another
// address is served. A connection that ends gives its place back, and 0 lifts the limit.
TEST_F(TCPServiceTest, OneAddressHoldsAtMostItsLimitWhileAnotherAddressIsServed) {
  constexpr DWORD kLoopback1 = 0x7F000001;
  service_.MaxSessionsPerClient = 3;
  service_.Launch();
  ASSERT_EQ(kServiceStarted, service_.RunState);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectToLoopback(service_.PortNumber, 5));
    ASSERT_EQ("held", RoundTrip(held.back(), "held"));
  }
  for (int i = 0; i < 3; ++i) {
    const int over = ConnectToLoopback(service_.PortNumber, 5);
    ASSERT_GE(over, 0);
    EXPECT_TRUE(EndedByServer(over)) << "connection " << i + 4;
    ::close(over);
  }
  EXPECT_EQ(3, service_.created);
  EXPECT_EQ(3u, service_.Clients.CountOf(kLoopback1));
  const int other = ConnectToLoopback(service_.PortNumber, 5, "127.0.0.2");
  EXPECT_EQ("another address", RoundTrip(other, "another address"));
  ::close(other);

  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return service_.Clients.CountOf(kLoopback1) == 2; }, kWaitMs));
  held.push_back(ConnectToLoopback(service_.PortNumber, 5));
  EXPECT_EQ("its place back", RoundTrip(held.back(), "its place back"));

  service_.MaxSessionsPerClient = 0;
  held.push_back(ConnectToLoopback(service_.PortNumber, 5));
  EXPECT_EQ("no limit", RoundTrip(held.back(), "no limit"));
  for (int fd : held) ::close(fd);

  service_.Stop();
  ASSERT_TRUE(WaitForServiceLog(service_, "Service stopped"));
  size_t refusals = 0;
  for (const std::string& line : LogBodies(service_))
    refusals += line == "Error:\tConnection from 127.0.0.1 refused - 3 connections from that "
                        "address already";
  EXPECT_EQ(1u, refusals);
}

TEST_F(TCPServiceTest, TwoHundredConcurrentClientsLeaveThreadsAndDescriptorsAtBaseline) {
  constexpr int kClients = 200;
  service_.Launch();
  ASSERT_EQ(kServiceStarted, service_.RunState);
  const size_t threads = BusyThreadCount();
  const size_t descriptors = DescriptorCount();

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectToLoopback(service_.PortNumber, 5);
    ASSERT_GE(fd, 0) << "client " << i;
    clients.push_back(fd);
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string text = "client " + std::to_string(i);
    ASSERT_EQ(text, RoundTrip(clients[i], text));
  }
  EXPECT_TRUE(WaitUntil([] { return g_liveSessions == kClients; }, kWaitMs)) << g_liveSessions;
  EXPECT_GE(BusyThreadCount(), threads + kClients);
  for (int fd : clients) ::close(fd);

  EXPECT_TRUE(WaitUntil([] { return g_liveSessions == 0; }, kWaitMs)) << g_liveSessions;
  EXPECT_TRUE(WaitUntil([&] { return BusyThreadCount() == threads; }, 10000))
      << BusyThreadCount() << " busy threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == descriptors; }, 10000))
      << DescriptorCount() << " descriptors, " << descriptors << " before";
  EXPECT_EQ(kClients, service_.created);
}

// A UDP service whose every new client gets a session holding a socket of its own, as a UDP
// mapping's does; it notes a datagram "marker".
class CFloodedUDPService : public CTwoEndUDPService {
 public:
  class CSession : public CTwoEndUDPSession {
   public:
    using CTwoEndUDPSession::CTwoEndUDPSession;
    BOOL InitializeRelay() override { return TRUE; }
    void OnClientData(BYTE* buffer, DWORD length) override {
      if (std::string(reinterpret_cast<char*>(buffer), length) == "marker")
        static_cast<CFloodedUDPService*>(OwningService)->markers++;
    }
  };
  CTwoEndUDPSession* CreateSession(CTwoEndUDPService*, SOCKET serviceSocket) override {
    return new CSession(this, serviceSocket);
  }
  std::atomic<int> markers{0};
};

// An echo service that may take the descriptors kept in reserve, as the console's may.
class CConsoleLikeService : public CEchoService {
 public:
  BOOL MayUseDescriptorReserve() override { return TRUE; }
};

// A client socket made now, connected later: a test that runs short of descriptors makes its
// own before.
struct LaterClient {
  LaterClient() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { SetSocketWaits(fd, 5); }
  ~LaterClient() { ::close(fd); }
  bool Connect(unsigned port) const {
    sockaddr_in address = LoopbackAddress(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  int fd;
};

// A flood of new UDP clients, with the service's own limits lifted, takes the descriptors up to
// those kept in reserve and no further; then a quiet service and the console-like one still get
// their new connections, while a busy ordinary service is refused one.
TEST_F(TCPServiceTest, AFloodLeavesTheDescriptorsInReserveToQuietServicesAndTheConsole) {
  auto* flooded = new CFloodedUDPService;
  flooded->SetName("Flooded");
  flooded->BindingOption = kBindSpecific;
  flooded->SpecificBinding = "127.0.0.1";
  flooded->MaxSessions = flooded->MaxSessionsPerClient = 0;
  flooded->OpenLogFile();
  flooded->Launch();
  ASSERT_EQ(kServiceStarted, flooded->RunState);
  CEchoService busy;  // the fixture's service_ is the quiet one
  CConsoleLikeService console;
  const std::vector<CEchoService*> busyAndConsole = {&busy, &console};
  for (CEchoService* pService : busyAndConsole) {
    pService->SetName(pService == &busy ? "Busy" : "Console");
    pService->BindingOption = kBindSpecific;
    pService->SpecificBinding = "127.0.0.1";
    pService->OpenLogFile();
  }
  for (CEchoService* pService : {&service_, &busy, static_cast<CEchoService*>(&console)}) {
    pService->Launch();
    ASSERT_EQ(kServiceStarted, pService->RunState);
  }
  std::vector<int> held;  // kQuietSessions connections to each of busy and console
  for (CEchoService* pService : busyAndConsole) {
    for (DWORD i = 0; i < CService::kQuietSessions; ++i) {
      held.push_back(ConnectToLoopback(pService->PortNumber, 5));
      ASSERT_EQ("held", RoundTrip(held.back(), "held"));
    }
  }
  Datagrams marker;
  marker.SendTo(flooded->PortNumber, "first");
  ASSERT_TRUE(WaitUntil([&] { return flooded->GetSessionCount() == 1; }, kWaitMs));
  std::vector<std::unique_ptr<Datagrams>> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(std::make_unique<Datagrams>());
  LaterClient toQuiet, toBusy, toConsole;

  // About 40 descriptors free below the reserve, and what holes there are below them.
  DescriptorLimitScope limit;
  const rlim_t edge = static_cast<rlim_t>(HighestDescriptor()) + 41;
  rlim_t soft = edge + 32;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(limit.Set(soft));
    const rlim_t reserveFrom = soft - DescriptorReserveSize();
    if (reserveFrom >= edge) break;
    soft += edge - reserveFrom;
  }
  // In rounds that the service's receive buffer holds, until some are dropped.
  constexpr size_t kRound = 50;
  size_t sent = 0;
  int rounds = 0;
  while (sent < flood.size()) {
    const size_t before = flooded->GetSessionCount();
    for (size_t end = sent + kRound; sent < end; ++sent)
      flood[sent]->SendTo(flooded->PortNumber, "flood");
    marker.SendTo(flooded->PortNumber, "marker");  // handled after the round
    ++rounds;
    ASSERT_TRUE(WaitUntil([&] { return flooded->markers == rounds; }, kWaitMs));
    if (flooded->GetSessionCount() < before + kRound) break;
  }
  const size_t sessions = flooded->GetSessionCount();
  EXPECT_LT(sessions, sent + 1);  // some were dropped

  ASSERT_TRUE(toBusy.Connect(busy.PortNumber));
  EXPECT_TRUE(EndedByServer(toBusy.fd));
  ASSERT_TRUE(toQuiet.Connect(service_.PortNumber));
  EXPECT_EQ("a quiet service", RoundTrip(toQuiet.fd, "a quiet service"));
  ASSERT_TRUE(toConsole.Connect(console.PortNumber));
  EXPECT_EQ("the console", RoundTrip(toConsole.fd, "the console"));
  EXPECT_EQ(sessions, flooded->GetSessionCount());

  EXPECT_TRUE(WaitForServiceLog(busy, "Error:\tConnection from 127.0.0.1 refused - too few "
                                      "descriptors left"));
  EXPECT_TRUE(WaitForServiceLog(*flooded, "dropped - too few descriptors left"));
  for (int fd : held) ::close(fd);
  busy.Stop();
  console.Stop();
  flooded->Destroy();
}

// In a child process, whose descriptor limit the test lowers: connections wait while no
// descriptor is left, the listener pauses between attempts instead of spinning, and accepts
// again once descriptors are free.
TEST(TCPServiceChild, DISABLED_AcceptFailuresPauseWhileNoDescriptorIsLeft) {
  TestHome home;
  PrepareServiceTest();
  CEchoService service;
  service.creation = Creation::None;
  service.SetName("Starved");
  service.BindingOption = kBindSpecific;
  service.SpecificBinding = "127.0.0.1";
  service.OpenLogFile();
  service.Launch();
  ASSERT_EQ(kServiceStarted, service.RunState);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  std::vector<int> spare;
  for (int fd; (fd = ::dup(client)) >= 0;) spare.push_back(fd);
  ASSERT_EQ(EMFILE, errno);

  sockaddr_in address = LoopbackAddress(service.PortNumber);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ::usleep(1000 * 1000);
  EXPECT_EQ(0, service.created);
  for (int fd : spare) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return service.created == 1; }, 2000));
  EXPECT_TRUE(EndedByServer(client));

  // One failure per pause of 200 ms, not one per turn of the notification thread.
  size_t failures = 0;
  for (const std::string& line : LogBodies(service))
    failures += line == "Error:\tCaught CException in CTCPServiceSocketCallback()";
  EXPECT_GE(failures, 3u);
  EXPECT_LE(failures, 10u);
  service.Stop();
}

// The sanitizers' type checks find out whether memory is readable through a pipe, which a
// process without a free descriptor cannot make: they would report every object as bad, and
// their reports cannot be suppressed in a build that stops at the first one. The child runs in
// builds without them.
TEST(TCPServiceBackoffTest, AcceptFailuresForWantOfDescriptorsPauseInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  ChildProcess child = StartChild(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests",
       "--gtest_filter=TCPServiceChild.DISABLED_AcceptFailuresPauseWhileNoDescriptorIsLeft"});
  ASSERT_GT(child.pid, 0);
  std::string output;
  EXPECT_EQ(0, FinishChild(&child, &output, 30000)) << output;
}

}  // namespace
