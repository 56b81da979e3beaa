// Two-ended TCP sessions end to end over loopback, with the relay's bytes both spliced through a
// kernel pipe and copied through its buffer: a relay session connecting to a backend and moving
// several MiB each way intact and counted, the backend's last bytes reaching the client before
// its close, an end of sending (a half-close) of either end passed to the other while the other
// direction goes on, the server end bound to the outgoing interface, a session ended from another thread
// while its relay is blocked on a client that does not read, the consoles told of each session
// as it joins its machine, a session whose thread cannot be created letting its connection go,
// and both session classes made by name.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/loopback.h"
#include "framework/tcp_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "access/group_member_database.h"
#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "framework/two_end_tcp_session.h"
#include "support/descriptor_limit.h"
#include "support/loopback_relay_session.h"
#include "support/test_history.h"
#include "support/test_home.h"

namespace {

std::atomic<int> g_relaysAlive{0};
std::atomic<int> g_relaysDeleted{0};
std::atomic<UINT> g_backendPort{0};
// The send flags of the last relay's server end once it connected.
std::atomic<DWORD> g_serverSendFlags{~0u};

// A relay between its client and the backend at 127.0.0.1:g_backendPort, both ways.
class CRelaySession : public CLoopbackRelaySession {
 public:
  explicit CRelaySession(SOCKET accepted) : CLoopbackRelaySession(accepted, g_backendPort) {
    ++g_relaysAlive;
  }
  ~CRelaySession() override {
    --g_relaysAlive;
    ++g_relaysDeleted;
  }

 protected:
  void OnServerEndConnected() override { g_serverSendFlags = m_ServerSocket.SendFlags; }
};

class CRelayService : public CTCPService {
 public:
  CSession* CreateSession(SOCKET handle) override {
    auto* session = new CRelaySession(handle);
    // As a session that another session has already attached to its machine.
    session->m_SessionId = presetId;
    last = session;
    return session;
  }
  std::atomic<CRelaySession*> last{nullptr};
  std::atomic<DWORD> presetId{0};
};

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// FNV-1a over the bytes.
uint64_t Checksum(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::SendAll(fd, bytes.data(), bytes.size());
}

// Reads until the peer ends (or `limit` bytes have come, when limit is not 0); true when the end
// was an orderly one (or the limit was reached).
bool ReceiveAll(int fd, std::vector<uint8_t>& into, size_t limit = 0) {
  uint8_t buffer[65536];
  for (;;) {
    size_t want = sizeof buffer;
    if (limit != 0) {
      if (into.size() >= limit) return true;
      want = std::min(want, limit - into.size());
    }
    const ssize_t got = ::recv(fd, buffer, want, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    into.insert(into.end(), buffer, buffer + got);
  }
}

// How the relay moves its bytes: through a kernel pipe, which it does only while SIGPIPE is
// ignored (as the engine runs), or copied through its buffer.
enum class RelayPath { kSpliced, kCopied };

class TCPRelayTest : public ::testing::TestWithParam<RelayPath> {
 protected:
  void SetUp() override {
    struct sigaction disposition{};
    disposition.sa_handler = GetParam() == RelayPath::kSpliced ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &disposition, &savedSigpipe_);
    PrepareServiceTest();
    // The built-in accounts, Guest among them, whom the service's right admits.
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    backendListener_ = ListenOnLoopback(backendPort_, 4);
    ASSERT_GE(backendListener_, 0);
    g_backendPort = backendPort_;
    service_.SetName("Relay");
    service_.BindingOption = kBindSpecific;
    service_.SpecificBinding = "127.0.0.1";
    service_.ConnectMethod = kConnectDirect;
    service_.AccessRight.AddRecipient(new CRecipient());
    service_.OpenLogFile();
    g_serverSendFlags = ~0u;
  }
  void Launch() {
    service_.Launch();
    ASSERT_EQ(kServiceStarted, service_.RunState);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : LogBodies(service_)) ADD_FAILURE() << "log: " << line;
    service_.Stop();
    EXPECT_TRUE(WaitUntil([] { return g_relaysAlive == 0; }, kWaitMs));
    if (backendListener_ >= 0) ::close(backendListener_);
    Engine().Accounts().DeleteAll();
    ::sigaction(SIGPIPE, &savedSigpipe_, nullptr);
  }

  // One client's session, through to its deletion: the backend takes the server end's
  // connection when one comes within backendWaitMs and closes it; the client closes once it
  // has read the end, which ends the session.
  void RunOneSessionToItsEnd(int backendWaitMs) {
    std::jthread backend([&] {
      const int fd = AcceptWithin(backendListener_, backendWaitMs);
      if (fd >= 0) ::close(fd);
    });
    const int deletedBefore = g_relaysDeleted;
    const int client = ConnectToLoopback(service_.PortNumber);
    ASSERT_GE(client, 0);
    std::vector<uint8_t> ignored;
    EXPECT_TRUE(ReceiveAll(client, ignored));
    ::close(client);
    EXPECT_TRUE(WaitUntil([&] { return g_relaysDeleted > deletedBefore; }, kWaitMs));
  }

  struct sigaction savedSigpipe_{};

  TestHome home_;
  CRelayService service_;
  int backendListener_ = -1;
  unsigned backendPort_ = 0;
};

constexpr size_t kVolume = 4 * 1024 * 1024;

TEST_P(TCPRelayTest, RelaysMegabytesBothWaysAndTheBackendsLastBytesBeforeItsClose) {
  Launch();
  const std::vector<uint8_t> up = RandomBytes(kVolume, 1);
  const std::vector<uint8_t> down = RandomBytes(kVolume + 12345, 2);

  // The backend takes everything the client sent while sending its own, then closes.
  std::vector<uint8_t> backendGot;
  bool backendSent = false;
  bool backendReceived = false;
  std::jthread backend([&] {
    const int fd = AcceptWithin(backendListener_, kWaitMs);
    if (fd < 0) return;
    SetSocketWaits(fd, 10);
    std::jthread writer([&] { backendSent = SendAll(fd, down); });
    backendReceived = ReceiveAll(fd, backendGot, up.size());
    writer.join();
    ::close(fd);
  });

  const int client = ConnectToLoopback(service_.PortNumber);
  ASSERT_GE(client, 0);
  SetSocketWaits(client, 10);
  bool clientSent = false;
  std::jthread writer([&] { clientSent = SendAll(client, up); });
  std::vector<uint8_t> clientGot;
  const bool orderlyEnd = ReceiveAll(client, clientGot);
  writer.join();
  backend.join();
  ::close(client);

  EXPECT_TRUE(clientSent);
  EXPECT_TRUE(backendSent);
  EXPECT_TRUE(backendReceived);
  EXPECT_TRUE(orderlyEnd);
  ASSERT_EQ(up.size(), backendGot.size());
  EXPECT_EQ(Checksum(up), Checksum(backendGot));
  // Every byte the backend wrote before its close reached the client before the client's end.
  ASSERT_EQ(down.size(), clientGot.size());
  EXPECT_EQ(Checksum(down), Checksum(clientGot));
  EXPECT_TRUE(WaitUntil([] { return g_relaysAlive == 0; }, kWaitMs));
  EXPECT_EQ(0u, g_serverSendFlags.load());  // no outgoing interface: unbound, plain sends

  // Every byte was counted, each way and at each end.
  const std::string counts = "\tTraffic\t " + std::to_string(down.size()) + "\t" +
                             std::to_string(up.size()) + "\t" + std::to_string(up.size()) + "\t" +
                             std::to_string(down.size()) + "\t";
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : LogBodies(service_))
          if (line.find(counts) != std::string::npos) return true;
        return false;
      },
      kWaitMs))
      << "no traffic line with" << counts;
}

// An end that stops sending (a half-close) is passed to the other end as the end of its data,
// and the other direction goes on until it ends too: a client that shuts its sending down after
// its request still gets the backend's answer, and a backend that ends its greeting still gets
// what the client sends afterwards.
TEST_P(TCPRelayTest, AnEndOfSendingIsPassedOnAndTheOtherDirectionGoesOn) {
  Launch();
  const std::vector<uint8_t> first = RandomBytes(200000, 4);
  const std::vector<uint8_t> second = RandomBytes(300000, 5);
  for (const bool clientEndsFirst : {true, false}) {
    SCOPED_TRACE(clientEndsFirst ? "the client ends its sending first" : "the backend does");
    // Whoever ends first sends `first` and shuts its sending down; the other reads up to the
    // end, then sends `second` and closes.
    const auto endFirst = [&](int fd, std::vector<uint8_t>& got) {
      const bool sent = SendAll(fd, first) && ::shutdown(fd, SHUT_WR) == 0;
      const bool received = ReceiveAll(fd, got);
      return sent && received;
    };
    const auto answerAfterTheEnd = [&](int fd, std::vector<uint8_t>& got) {
      const bool received = ReceiveAll(fd, got);
      return received && SendAll(fd, second);
    };
    std::vector<uint8_t> backendGot;
    bool backendOk = false;
    std::jthread backend([&] {
      const int fd = AcceptWithin(backendListener_, kWaitMs);
      if (fd < 0) return;
      SetSocketWaits(fd, 5);
      backendOk = clientEndsFirst ? answerAfterTheEnd(fd, backendGot) : endFirst(fd, backendGot);
      ::close(fd);
    });
    const int deletedBefore = g_relaysDeleted;
    const int client = ConnectToLoopback(service_.PortNumber);
    ASSERT_GE(client, 0);
    std::vector<uint8_t> clientGot;
    const bool clientOk =
        clientEndsFirst ? endFirst(client, clientGot) : answerAfterTheEnd(client, clientGot);
    if (!clientEndsFirst) {
      // The backend's end of reading comes once the client is done.
      ::shutdown(client, SHUT_WR);
      std::vector<uint8_t> rest;
      ReceiveAll(client, rest);
    }
    backend.join();
    ::close(client);

    EXPECT_TRUE(clientOk);
    EXPECT_TRUE(backendOk);
    const std::vector<uint8_t>& gotFirst = clientEndsFirst ? backendGot : clientGot;
    const std::vector<uint8_t>& gotSecond = clientEndsFirst ? clientGot : backendGot;
    EXPECT_EQ(first.size(), gotFirst.size());
    EXPECT_EQ(Checksum(first), Checksum(gotFirst));
    EXPECT_EQ(second.size(), gotSecond.size());
    EXPECT_EQ(Checksum(second), Checksum(gotSecond));
    // Both ends have ended: so has the session.
    EXPECT_TRUE(WaitUntil([&] { return g_relaysDeleted > deletedBefore; }, kWaitMs));
  }
}

// A reset is not an end of sending: nobody is left to read what the other end would still send.
// A client that resets its connection ends the session at once, and the backend reads the end
// of its connection, though it has not closed its own side; a client's orderly end would have
// left the session waiting for the backend (the test above).
TEST_P(TCPRelayTest, AClientsResetEndsTheSessionWithoutWaitingForTheBackend) {
  Launch();
  std::atomic<bool> backendSawTheEnd{false};
  std::atomic<bool> releaseBackend{false};
  std::jthread backend([&] {
    const int fd = AcceptWithin(backendListener_, kWaitMs);
    if (fd < 0) return;
    SetSocketWaits(fd, 5);
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) == 1 && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1)
      backendSawTheEnd = ::recv(fd, &byte, 1, 0) <= 0;
    // Keeps its side open until the test is done.
    WaitUntil([&] { return releaseBackend.load(); }, kWaitMs);
    ::close(fd);
  });
  const int deletedBefore = g_relaysDeleted;
  const int client = ConnectToLoopback(service_.PortNumber);
  ASSERT_GE(client, 0);
  SetSocketWaits(client, 5);
  char byte = 'r';
  ASSERT_EQ(1, ::send(client, &byte, 1, MSG_NOSIGNAL));
  ASSERT_EQ(1, ::recv(client, &byte, 1, 0));
  const linger now{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(client);  // a reset
  EXPECT_TRUE(WaitUntil([&] { return g_relaysDeleted > deletedBefore; }, 2000))
      << "the session still waits for the backend after its client's reset";
  EXPECT_TRUE(WaitUntil([&] { return backendSawTheEnd.load(); }, 2000));
  releaseBackend = true;
}

// With an outgoing interface the server end leaves from its address, on the attached network.
TEST_P(TCPRelayTest, TheServerEndIsBoundToTheOutgoingInterface) {
  service_.InterfaceMethod = kInterfaceRotate;
  service_.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.1"));
  Launch();
  std::string backendSawPeer;
  std::jthread backend([&] {
    const int fd = AcceptWithin(backendListener_, kWaitMs);
    if (fd < 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    backendSawPeer = text;
    const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    SendAll(fd, hello);
    ::close(fd);
  });
  const int client = ConnectToLoopback(service_.PortNumber);
  ASSERT_GE(client, 0);
  SetSocketWaits(client, 5);
  std::vector<uint8_t> got;
  EXPECT_TRUE(ReceiveAll(client, got));
  ::close(client);
  backend.join();
  EXPECT_EQ("hello", std::string(got.begin(), got.end()));
  EXPECT_EQ("127.0.0.1", backendSawPeer);
  EXPECT_EQ(static_cast<DWORD>(MSG_DONTROUTE), g_serverSendFlags.load());
}

TEST_P(TCPRelayTest, AnEndFromAnotherThreadStopsARelayBlockedOnAClientThatDoesNotRead) {
  Launch();
  // The backend sends until its connection goes; the client reads nothing.
  std::atomic<size_t> backendSent{0};
  std::atomic<bool> backendStopped{false};
  std::jthread backend([&] {
    const int fd = AcceptWithin(backendListener_, kWaitMs);
    if (fd < 0) return;
    SetSocketWaits(fd, 10);
    const std::vector<uint8_t> piece = RandomBytes(65536, 3);
    for (;;) {
      const ssize_t sent = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      backendSent += static_cast<size_t>(sent);
    }
    backendStopped = true;
    ::close(fd);
  });

  const int deletedBefore = g_relaysDeleted;
  const int client = ConnectToLoopback(service_.PortNumber);
  ASSERT_GE(client, 0);
  SetSocketWaits(client, 10);

  // The relay is blocked once the backend's sends stop moving.
  ASSERT_TRUE(WaitUntil([&] { return service_.last.load() != nullptr; }, kWaitMs));
  size_t seen = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const size_t now = backendSent;
        const bool still = now != 0 && now == seen;
        seen = now;
        if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return still;
      },
      kWaitMs));
  EXPECT_FALSE(backendStopped);

  const auto endAsked = std::chrono::steady_clock::now();
  service_.last.load()->Terminate(kSessionEndNormal);
  EXPECT_TRUE(WaitUntil([&] { return g_relaysDeleted > deletedBefore; }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - endAsked, std::chrono::seconds(2));
  EXPECT_TRUE(WaitUntil([&] { return backendStopped.load(); }, 2000));

  // The client then sees an orderly end after whatever was on its way.
  std::vector<uint8_t> rest;
  EXPECT_TRUE(ReceiveAll(client, rest));
  ::close(client);
  backend.join();
}

// Notification codes of a session's start and end.
constexpr WORD kSessionStarted = 74;
constexpr WORD kSessionEnded = 76;

// The consoles hear of a session once it has joined its machine, before anything else happens
// to it: an admitted one before its traffic and its end, a refused one before its end.
TEST_P(TCPRelayTest, TheConsolesHearOfASessionAsItJoinsItsMachine) {
  struct Case {
    const char* name;
    LONG requiredLevel;
  };
  const Case cases[] = {{"admitted", 0}, {"refused", 2}};
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CLockGuard<CRight> guard(service_.AccessRight);
      for (CObject* pObject : service_.AccessRight.Recipients)
        static_cast<CRecipient*>(pObject)->MinimumSecurityLevel = c.requiredLevel;
    }
    CRecordingConsole console;
    RunOneSessionToItsEnd(c.requiredLevel == 0 ? kWaitMs : 0);

    const std::vector<CRecordingConsole::Message> started = console.With(kSessionStarted);
    ASSERT_EQ(1u, started.size());
    EXPECT_EQ("127.0.0.1", std::get<1>(started[0]));
    const std::string id = std::get<2>(started[0]);
    EXPECT_NE("0", id);
    // The end names the same session, and comes after the start.
    const std::vector<CRecordingConsole::Message> all = console.All();
    const auto start = std::find(all.begin(), all.end(), started[0]);
    const auto end = std::find_if(all.begin(), all.end(), [&](const auto& m) {
      return std::get<0>(m) == kSessionEnded && std::get<2>(m) == id;
    });
    ASSERT_NE(all.end(), end);
    EXPECT_LT(start, end);
  }
}

// A session that was attached to its machine before its thread started (a redirector's link)
// is not announced again.
TEST_P(TCPRelayTest, ASessionThatStartsWithAnIdIsNotAnnouncedAgain) {
  service_.presetId = 4242;
  Launch();
  CRecordingConsole console;
  // Whether its right admits a session that has no machine's user does not matter here.
  RunOneSessionToItsEnd(2000);
  EXPECT_TRUE(console.With(kSessionStarted).empty());
}

// The session's end leaves one record in the history table with what the session moved.
TEST_P(TCPRelayTest, ASessionThatEndsLeavesItsHistoryRecord) {
  CTestHistory history(home_.File("history"));
  ASSERT_TRUE(history.opened()) << history.why();
  Launch();
  std::jthread backend([&] {
    const int fd = AcceptWithin(backendListener_, kWaitMs);
    if (fd < 0) return;
    const std::vector<uint8_t> hello = RandomBytes(1234, 7);
    SendAll(fd, hello);
    ::close(fd);
  });
  const int client = ConnectToLoopback(service_.PortNumber);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(SendAll(client, RandomBytes(56, 8)));
  std::vector<uint8_t> got;
  EXPECT_TRUE(ReceiveAll(client, got));
  ::close(client);
  backend.join();
  ASSERT_TRUE(WaitUntil([&] { return history.Records().size() == 1; }, kWaitMs));
  const DBaseValues record = history.Records()[0];
  EXPECT_FALSE(record[kHistID].empty());
  EXPECT_EQ(record[kHistIPNumber], "127.0.0.1");
  EXPECT_EQ(record[kHistKVUserName], "Guest");
  EXPECT_EQ(record[kHistBytesIn], "1234");
  EXPECT_EQ(record[kHistBytesOut], "56");
}

INSTANTIATE_TEST_SUITE_P(BothRelayPaths, TCPRelayTest,
                         ::testing::Values(RelayPath::kSpliced, RelayPath::kCopied),
                         [](const ::testing::TestParamInfo<RelayPath>& info) {
                           return info.param == RelayPath::kSpliced ? "Spliced" : "Copied";
                         });

// With no descriptor left for the thread's message queue the session cannot get a thread: it
// lets the accepted connection go and deletes itself within Start.
TEST(TCPSessionStartTest, ASessionWithoutAThreadClosesItsConnectionAndDeletesItself) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need descriptors of their own, which this test takes away.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  R4Socket listener;
  listener.Create(SOCKET_STREAM);
  listener.Bind(0, "127.0.0.1");
  listener.Listen(1);
  const int client = ConnectToLoopback(listener.GetLocalPort());
  ASSERT_GE(client, 0);
  SetSocketWaits(client, 5);
  const SOCKET accepted = listener.Accept();
  ASSERT_NE(INVALID_SOCKET, accepted);
  auto* session = new CRelaySession(accepted);
  const int deletedBefore = g_relaysDeleted;

  rlimit before{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 1);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  session->Start();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &before));

  EXPECT_EQ(deletedBefore + 1, g_relaysDeleted.load());
  char byte;
  EXPECT_EQ(0, ::recv(client, &byte, 1, 0));  // the connection ended, not timed out
  ::close(client);
  listener.Close(TRUE);
}

TEST(TCPSessionClassesTest, BothSessionClassesAreMadeByName) {
  RegisterFrameworkClasses();
  for (const char* name : {"CTCPSession", "CTwoEndTCPSession"}) {
    const CRuntimeClass* pClass = CRuntimeClass::FromName(name);
    ASSERT_NE(nullptr, pClass) << name;
    EXPECT_EQ(1u, static_cast<unsigned>(pClass->m_wSchema)) << name;
    CObject* pObject = pClass->CreateObject();
    ASSERT_NE(nullptr, pObject) << name;
    EXPECT_EQ(std::string(name), pObject->GetRuntimeClass()->m_lpszClassName);
    delete pObject;
  }
}

}  // namespace
