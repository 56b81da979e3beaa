// Services under threads that race them: UDP sessions ended from another thread while their
// clients keep sending, and a TCP service stopped and started again while clients connect.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/service_test_support.h"
#include "framework/session.h"
#include "framework/tcp_service.h"
#include "framework/two_end_udp_service.h"
#include "framework/two_end_udp_session.h"
#include "support/test_home.h"
#include "support/fake_engine.h"

namespace {

constexpr auto kRunFor = std::chrono::milliseconds(600);

std::atomic<int> g_udpCreated{0};
std::atomic<int> g_udpDeleted{0};
std::atomic<int> g_udpDatagrams{0};

class CCountingSession : public CTwoEndUDPSession {
 public:
  CCountingSession(CTwoEndUDPService* pService, SOCKET socket) : CTwoEndUDPSession(pService, socket) {
    ++g_udpCreated;
  }
  ~CCountingSession() override { ++g_udpDeleted; }
  BOOL InitializeRelay() override { return TRUE; }
  void OnClientData(BYTE*, DWORD) override {
    ++g_udpDatagrams;
    ResetDeadline();
  }
};

class CCountingUDPService : public CTwoEndUDPService {
 public:
  CTwoEndUDPSession* CreateSession(CTwoEndUDPService* pService, SOCKET socket) override {
    return new CCountingSession(pService, socket);
  }
};

// The engine thread's time-outs end sessions while the service thread hands them datagrams:
// every session made is deleted once, by the service thread, and the service ends cleanly.
TEST(ServiceConcurrencyTest, UDPSessionsEndedElsewhereWhileDatagramsFlow) {
  CFakeEngineScope fakeEngine;  // this binary also holds the engine object
  TestHome home;
  PrepareServiceTest();
  auto* service = new CCountingUDPService;
  service->BindingOption = kBindSpecific;
  service->SpecificBinding = "127.0.0.1";
  service->SessionTimeout = 0;
  service->InterfaceMethod = kInterfaceConfigured;
  service->ConfiguredInterface = CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.1");
  service->Launch();
  ASSERT_EQ(kServiceStarted, service->RunState);
  const sockaddr_in target = LoopbackAddress(service->PortNumber);

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = LoopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    fds.push_back(fd);
    clients.emplace_back([fd, &target, &stop] {
      while (!stop) {
        ::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The engine's timer pass, as the engine thread makes it: every session is idle at once.
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < until) {
    FakeEngine().m_Machines.CheckAllSessions();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  for (int fd : fds) ::close(fd);

  EXPECT_GT(g_udpDatagrams, 0);
  EXPECT_GT(g_udpDeleted, 0);
  service->Destroy();  // ends the rest in the service thread
  EXPECT_TRUE(WaitUntil([&] { return g_udpCreated == g_udpDeleted; }, kWaitMs))
      << g_udpCreated << " made, " << g_udpDeleted << " deleted";
}

std::atomic<int> g_tcpLive{0};

// A session that takes its connection and lets it go at once, in its own thread.
class CBriefSession : public CSession {
 public:
  explicit CBriefSession(SOCKET handle) : m_handle(handle) {}
  void Start() override {
    ++g_tcpLive;
    if (!CreateThread()) {
      --g_tcpLive;
      closesocket(m_handle);
      delete this;
    }
  }
  BOOL InitInstance() override {
    m_socket.Attach(m_handle);
    m_socket.Close(TRUE);
    return FALSE;
  }
  int ExitInstance() override {
    --g_tcpLive;
    return 0;
  }

 private:
  SOCKET m_handle;
  R4Socket m_socket;
};

class CBriefService : public CTCPService {
 public:
  CSession* CreateSession(SOCKET handle) override { return new CBriefSession(handle); }
};

// Stopping waits for a running accept callback, and a restart takes the same port again.
TEST(ServiceConcurrencyTest, TCPServiceRestartedWhileClientsConnect) {
  CFakeEngineScope fakeEngine;  // this binary also holds the engine object
  TestHome home;
  PrepareServiceTest();
  CBriefService service;
  service.BindingOption = kBindSpecific;
  service.SpecificBinding = "127.0.0.1";
  service.Launch();
  ASSERT_EQ(kServiceStarted, service.RunState);
  const sockaddr_in target = LoopbackAddress(service.PortNumber);

  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) ++connected;
        ::close(fd);
      }
    });
  }
  int restarts = 0;
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < until) {
    service.Restart();
    ++restarts;
    EXPECT_EQ(kServiceStarted, service.RunState);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  service.Stop();
  EXPECT_GT(restarts, 0);
  EXPECT_GT(connected, 0);
  EXPECT_TRUE(WaitUntil([] { return g_tcpLive == 0; }, kWaitMs));
}

}  // namespace
