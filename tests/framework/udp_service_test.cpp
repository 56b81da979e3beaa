// The two-ended UDP service over loopback: its thread, its sessions by client address and port,
// what makes no session (a flood past the service's limits among it), the 8192-byte datagram,
// server-end datagrams, and sessions that end in another thread or with the service.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/datagram_echo.h"

#include "framework/two_end_udp_service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/kv_data_object.h"
#include "engine/registry_helpers.h"
#include "access/kv_value_expect.h"
#include "framework/service_test_support.h"
#include "framework/two_end_udp_session.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_messages.h"
#include "platform/tick_for_tests.h"
#include "support/test_home.h"

namespace {

std::atomic<int> g_servicesDeleted{0};
std::atomic<int> g_sessionsDeleted{0};

class CRecordingUDPService;

// One datagram as a session was handed it.
struct Delivery {
  const void* session;
  UINT clientPort;
  std::string data;  // "server:" and the datagram for one from the server end
};

class CRecordingUDPSession : public CTwoEndUDPSession {
 public:
  CRecordingUDPSession(CRecordingUDPService* pService, SOCKET serviceSocket);
  ~CRecordingUDPSession() override;
  BOOL InitializeRelay() override;
  void OnClientData(BYTE* buffer, DWORD length) override;
  void OnServerData() override;

 private:
  CRecordingUDPService* m_pService;
};

class CRecordingUDPService : public CTwoEndUDPService {
 public:
  ~CRecordingUDPService() override { ++g_servicesDeleted; }
  CTwoEndUDPSession* CreateSession(CTwoEndUDPService*, SOCKET serviceSocket) override {
    return new CRecordingUDPSession(this, serviceSocket);
  }
  void Record(const Delivery& delivery) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.push_back(delivery);
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
  }
  std::set<std::string> ClientKeys() {
    CLockGuard<CLockableMap> guard(ClientSessions);
    std::set<std::string> keys;
    for (const auto& [key, pObject] : ClientSessions) keys.insert(key);
    return keys;
  }

  std::atomic<bool> refuseRelay{false};
  std::atomic<int> relayChecks{0};

 private:
  std::mutex m_mutex;
  std::vector<Delivery> m_deliveries;
};

CRecordingUDPSession::CRecordingUDPSession(CRecordingUDPService* pService, SOCKET serviceSocket)
    : CTwoEndUDPSession(pService, serviceSocket), m_pService(pService) {}

CRecordingUDPSession::~CRecordingUDPSession() { ++g_sessionsDeleted; }

BOOL CRecordingUDPSession::InitializeRelay() {
  ++m_pService->relayChecks;
  return !m_pService->refuseRelay;
}

void CRecordingUDPSession::OnClientData(BYTE* buffer, DWORD length) {
  const std::string data(reinterpret_cast<char*>(buffer), length);
  if (data == "throw") throw new R4SocketException(WSAECONNRESET);
  m_pService->Record({this, m_ClientPort, data});
}

void CRecordingUDPSession::OnServerData() {
  std::string from;
  UINT port = 0;
  const int got = ServerSocket.ReceiveFrom(RelayBuffer, static_cast<int>(RelayBufferSize), from, port);
  m_pService->Record({this, m_ClientPort,
                      "server:" + std::string(reinterpret_cast<char*>(RelayBuffer), static_cast<size_t>(got))});
}

// A UDP socket of the test on 127.0.0.1.
using Client = Datagrams;

std::string Key(UINT port) { return "127.0.0.1:" + std::to_string(port); }

class UDPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    service_ = NewService("UDP relay");
    service_->Launch();
    ASSERT_EQ(kServiceStarted, service_->RunState);
    port_ = service_->PortNumber;
  }
  void TearDown() override { DestroyService(); }

  // Listening on 127.0.0.1; the sessions' server ends on 127.0.0.1 too.
  static CRecordingUDPService* NewService(const std::string& name) {
    auto* service = new CRecordingUDPService;
    service->SetName(name);
    service->BindingOption = kBindSpecific;
    service->SpecificBinding = "127.0.0.1";
    service->InterfaceMethod = kInterfaceConfigured;
    service->ConfiguredInterface = CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.1");
    service->OpenLogFile();
    return service;
  }

  void DestroyService() {
    if (service_ == nullptr) return;
    const int deleted = g_servicesDeleted;
    service_->Destroy();
    service_ = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return g_servicesDeleted == deleted + 1; }, kWaitMs));
  }

  bool WaitForDeliveries(size_t count) {
    return WaitUntil([&] { return service_->Deliveries().size() >= count; }, kWaitMs);
  }

  // The session that the client's first datagram makes; nullptr when none came.
  CTwoEndUDPSession* SessionFor(const Client& client, const std::string& datagram) {
    const size_t before = service_->Deliveries().size();
    client.SendTo(port_, datagram);
    if (!WaitForDeliveries(before + 1)) return nullptr;
    return service_->FindClientSession("127.0.0.1", client.port());
  }

  TestHome home_;
  CRecordingUDPService* service_ = nullptr;
  UINT port_ = 0;
};

TEST_F(UDPServiceTest, SessionsAreKeyedByClientAddressAndPort) {
  Client a;
  Client b;
  a.SendTo(port_, "a1");
  a.SendTo(port_, "a2");
  b.SendTo(port_, "b1");
  ASSERT_TRUE(WaitForDeliveries(3));

  const std::vector<Delivery> got = service_->Deliveries();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("a1", got[0].data);
  EXPECT_EQ("a2", got[1].data);
  EXPECT_EQ("b1", got[2].data);
  EXPECT_EQ(got[0].session, got[1].session);  // the same client end, the same session
  EXPECT_NE(got[0].session, got[2].session);  // the same address with another port
  EXPECT_EQ(a.port(), got[0].clientPort);
  EXPECT_EQ(b.port(), got[2].clientPort);
  EXPECT_EQ(2u, service_->GetSessionCount());
  EXPECT_EQ(std::set<std::string>({Key(a.port()), Key(b.port())}), service_->ClientKeys());
  EXPECT_EQ(2, service_->relayChecks);

  // In Sessions each is kept under its server socket's handle.
  CTwoEndUDPSession* session = service_->FindClientSession("127.0.0.1", a.port());
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(static_cast<DWORD>(session->ServerSocket.SocketHandle.load()), session->SessionKey);
  EXPECT_EQ(session, service_->FindSession(session->SessionKey));
  EXPECT_EQ(8192u, session->RelayBufferSize);
  EXPECT_EQ(service_->Datagram, session->RelayBuffer);
}

TEST_F(UDPServiceTest, ARefusedRelayKeepsTheSessionAndLaterDatagramsReachItUnchecked) {
  service_->refuseRelay = true;
  Client a;
  a.SendTo(port_, "first");
  ASSERT_TRUE(WaitUntil([&] { return service_->relayChecks == 1; }, kWaitMs));
  a.SendTo(port_, "second");
  ASSERT_TRUE(WaitForDeliveries(1));
  const std::vector<Delivery> got = service_->Deliveries();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("second", got[0].data);
  EXPECT_EQ(1, service_->relayChecks);
  EXPECT_EQ(1u, service_->GetSessionCount());
}

// A flood of datagrams from new source ports makes no session beyond the service's limits: past
// MaxSessionsPerClient from one address and past MaxSessions in all, a new client's datagram is
// dropped, while the clients that have sessions, and another address while the service has
// room, are still served. The drops get one log line a minute, which counts those it left out.
TEST_F(UDPServiceTest, AFloodFromNewPortsMakesNoSessionsBeyondTheLimits) {
  service_->MaxSessionsPerClient = 4;
  service_->MaxSessions = 6;
  const auto count = [&](const std::string& data) {
    const std::vector<Delivery> got = service_->Deliveries();
    return std::count_if(got.begin(), got.end(), [&](const Delivery& d) { return d.data == data; });
  };
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<Client>());
    flood.back()->SendTo(port_, "flood");
  }
  Client other("127.0.0.2");
  ASSERT_TRUE(other.bound());
  other.SendTo(port_, "other");  // handled after the flood
  ASSERT_TRUE(WaitUntil([&] { return count("other") == 1; }, kWaitMs));
  EXPECT_EQ(4, count("flood"));
  EXPECT_EQ(5u, service_->GetSessionCount());
  EXPECT_EQ(4u, service_->Clients.CountOf(0x7F000001));
  flood[0]->SendTo(port_, "a session's client");
  ASSERT_TRUE(WaitUntil([&] { return count("a session's client") == 1; }, kWaitMs));

  // A minute after the line of the first drop, the next drop's line tells of those between.
  SetTickCountOffsetForTests(CRefusalLog::kIntervalMs + 1000);
  Client third("127.0.0.3");
  Client fourth("127.0.0.3");
  third.SendTo(port_, "third");    // the service's sixth session
  fourth.SendTo(port_, "fourth");  // one too many for the service
  other.SendTo(port_, "other again");
  const bool handled = WaitUntil([&] { return count("other again") == 1; }, kWaitMs);
  SetTickCountOffsetForTests(0);
  ASSERT_TRUE(handled);
  EXPECT_EQ(1, count("third"));
  EXPECT_EQ(0, count("fourth"));
  EXPECT_EQ(6u, service_->GetSessionCount());

  const std::string perClient = "Error:\tDatagram from 127.0.0.1:" +
                                std::to_string(flood[4]->port()) +
                                " dropped - 4 sessions from that address already";
  const std::string perService = "Error:\tDatagram from 127.0.0.3:" +
                                 std::to_string(fourth.port()) +
                                 " dropped - 6 sessions on the service already (15 more refused "
                                 "since the last such line)";
  ASSERT_TRUE(WaitForServiceLog(*service_, perService));
  std::vector<std::string> drops;
  for (const std::string& line : LogBodies(*service_))
    if (line.find("dropped") != std::string::npos) drops.push_back(line);
  EXPECT_EQ(std::vector<std::string>({perClient, perService}), drops);
}

TEST_F(UDPServiceTest, NothingWaitingOrAnEmptyDatagramFromAStrangerMakesNoSession) {
  // A notification with nothing waiting, and an empty datagram from an unknown client.
  ASSERT_TRUE(::PostThreadMessage(service_->m_nThreadID, WM_SOCKET_READ,
                                  static_cast<WPARAM>(service_->Listener.SocketHandle.load()), 0));
  Client stranger;
  stranger.SendTo(port_, "");
  Client known;
  known.SendTo(port_, "hello");  // handled after the two above
  ASSERT_TRUE(WaitForDeliveries(1));
  EXPECT_EQ(1u, service_->GetSessionCount());
  EXPECT_EQ(std::set<std::string>({Key(known.port())}), service_->ClientKeys());
  EXPECT_EQ(1, service_->relayChecks);

  // An empty datagram from a client that has a session is that session's.
  known.SendTo(port_, "");
  ASSERT_TRUE(WaitForDeliveries(2));
  EXPECT_EQ("", service_->Deliveries()[1].data);
  EXPECT_EQ(1u, service_->GetSessionCount());
}

TEST_F(UDPServiceTest, ADatagramOf8192BytesArrivesWholeALongerOneIsDroppedWithoutALine) {
  Client a;
  const std::string full(8192, 'x');
  a.SendTo(port_, full);
  a.SendTo(port_, std::string(8193, 'y'));
  a.SendTo(port_, "after");
  ASSERT_TRUE(WaitForDeliveries(2));
  const std::vector<Delivery> got = service_->Deliveries();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(full, got[0].data);
  EXPECT_EQ("after", got[1].data);
  // The same on the session's server end.
  auto* session = service_->FindClientSession("127.0.0.1", a.port());
  ASSERT_NE(nullptr, session);
  Client server;
  server.SendTo(session->ServerSocket.GetLocalPort(), std::string(8193, 'z'));
  server.SendTo(session->ServerSocket.GetLocalPort(), "answer");
  ASSERT_TRUE(WaitForDeliveries(3));
  EXPECT_EQ("server:answer", service_->Deliveries()[2].data);

  // A socket exception out of a handler is logged with its text, after whatever the long
  // datagrams could have written.
  a.SendTo(port_, "throw");
  const std::string socketLine = "Error:\tCaught socket exception in CUDPService::Run() " +
                                 R4SocketException(WSAECONNRESET).ErrorText + " - ignoring";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = LogBodies(*service_);
        return std::count(lines.begin(), lines.end(), socketLine) == 1;
      },
      kWaitMs))
      << socketLine;
  for (const std::string& line : LogBodies(*service_))
    EXPECT_TRUE(line == socketLine || line.find("Caught") == std::string::npos) << line;
  a.SendTo(port_, "still");
  ASSERT_TRUE(WaitForDeliveries(4)) << "the service goes on";
}

TEST_F(UDPServiceTest, ADatagramOnASessionsServerEndGoesToThatSession) {
  Client a;
  CTwoEndUDPSession* session = SessionFor(a, "request");
  ASSERT_NE(nullptr, session);
  EXPECT_EQ("127.0.0.1", session->ServerSocket.GetLocalAddress());
  Client server;
  server.SendTo(session->ServerSocket.GetLocalPort(), "answer");
  ASSERT_TRUE(WaitForDeliveries(2));
  const Delivery answer = service_->Deliveries()[1];
  EXPECT_EQ("server:answer", answer.data);
  EXPECT_EQ(session, answer.session);
}

// The consoles hear of a session once it has joined its machine, and of its end.
TEST_F(UDPServiceTest, TheConsolesHearOfEachNewClientsSessionAndOfItsEnd) {
  CRecordingConsole console;
  Client a;
  CTwoEndUDPSession* session = SessionFor(a, "one");
  ASSERT_NE(nullptr, session);
  a.SendTo(port_, "two");  // the same session: no second start
  ASSERT_TRUE(WaitForDeliveries(2));
  const std::string id = std::to_string(session->m_SessionId);
  const std::vector<CRecordingConsole::Message> started = console.With(74);
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(CRecordingConsole::Message(74, "127.0.0.1", id, ""), started[0]);
  session->Terminate(kSessionEndIdle);
  ASSERT_TRUE(WaitUntil([&] { return console.With(76).size() == 1; }, kWaitMs));
  const std::vector<CRecordingConsole::Message> ended = console.With(76);
  EXPECT_EQ(id, std::get<2>(ended[0]));
}

// The engine thread ends UDP sessions by time-out: the service thread carries the end out, takes
// the session out of the maps and deletes it; the client's next datagram makes a new one.
TEST_F(UDPServiceTest, ASessionEndedInAnotherThreadLeavesTheMapsAndIsDeletedByTheService) {
  Client a;
  CTwoEndUDPSession* session = SessionFor(a, "one");
  ASSERT_NE(nullptr, session);
  EXPECT_NE(0u, session->m_SessionId);  // attached to its client machine
  const int deleted = g_sessionsDeleted;
  session->Terminate(kSessionEndIdle);
  EXPECT_TRUE(WaitUntil([&] { return g_sessionsDeleted == deleted + 1; }, kWaitMs));
  EXPECT_EQ(0u, service_->GetSessionCount());
  EXPECT_TRUE(service_->ClientKeys().empty());

  a.SendTo(port_, "two");
  ASSERT_TRUE(WaitForDeliveries(2));
  EXPECT_EQ(2, service_->relayChecks);
  EXPECT_EQ(1u, service_->GetSessionCount());
}

TEST_F(UDPServiceTest, DestroyingTheServiceEndsItsSessionsAndDeletesIt) {
  Client a;
  Client b;
  a.SendTo(port_, "a");
  b.SendTo(port_, "b");
  ASSERT_TRUE(WaitForDeliveries(2));
  const int sessionsBefore = g_sessionsDeleted;
  const int before = g_servicesDeleted;
  service_->Destroy();
  service_ = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return g_servicesDeleted == before + 1; }, kWaitMs));
  EXPECT_EQ(sessionsBefore + 2, g_sessionsDeleted);
}

TEST(UDPServiceDisabledTest, ADisabledServiceRunsItsThreadButOpensNoSocket) {
  TestHome home;
  PrepareServiceTest();
  CRecordingUDPService* service = new CRecordingUDPService;
  service->Enabled = FALSE;
  service->BindingOption = kBindSpecific;
  service->SpecificBinding = "127.0.0.1";
  service->Launch();
  EXPECT_TRUE(service->IsRunning());
  EXPECT_EQ(kServiceStopped, service->RunState);
  EXPECT_EQ(INVALID_SOCKET, service->Listener.SocketHandle.load());
  const int before = g_servicesDeleted;
  service->Destroy();
  EXPECT_TRUE(WaitUntil([&] { return g_servicesDeleted == before + 1; }, kWaitMs));

  // A service whose thread never ran is deleted by Destroy itself.
  (new CRecordingUDPService)->Destroy();
  EXPECT_EQ(before + 2, g_servicesDeleted);
}

// A two-ended UDP session made in the test's own thread, which then owns its server socket.
class TwoEndUDPSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { PrepareServiceTest(); }

  TestHome home_;
};

// Whose address the session calls its own: nothing until the protocol connects the server end;
// then the outgoing interface's address when the service sends from chosen interfaces, else the
// server end's local address, or, for a socket that reports none of its own, the address the
// engine would use towards the server (none towards a name it cannot place).
TEST_F(TwoEndUDPSessionTest, OwnAddressFollowsTheServerEndOnceItIsConnected) {
  enum Connect { kNotConnected, kConnected, kMarkedConnectedOnly };
  struct Case {
    const char* name;
    DWORD interfaceMethod;
    Connect connect;
    const char* serverHost;
    const char* asked;
    BOOL own;
    const char* remembered;  // ServerLocalAddress afterwards
  };
  const Case cases[] = {
      {"unconnected", kInterfaceAny, kNotConnected, "127.0.0.1", "127.0.0.1", FALSE, ""},
      {"unconnected, interface", kInterfaceConfigured, kNotConnected, "127.0.0.1", "127.0.0.1",
       FALSE, ""},
      {"connected, local address", kInterfaceAny, kConnected, "127.0.0.1", "127.0.0.1", TRUE,
       "127.0.0.1"},
      {"connected, other address", kInterfaceAny, kConnected, "127.0.0.1", "127.0.0.2", FALSE,
       "127.0.0.1"},
      {"interface's address", kInterfaceConfigured, kConnected, "127.0.0.1", "127.0.0.1", TRUE, ""},
      {"not the interface's", kInterfaceConfigured, kConnected, "127.0.0.1", "127.0.0.2", FALSE,
       ""},
      {"no address of its own, chosen", kInterfaceAny, kMarkedConnectedOnly, "127.0.0.1",
       "127.0.0.1", TRUE, "127.0.0.1"},
      {"no address of its own, none chosen", kInterfaceAny, kMarkedConnectedOnly, "server.example",
       "0.0.0.0", FALSE, ""},
  };
  Client peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTwoEndUDPSession session;
    session.m_InterfaceMethod = c.interfaceMethod;
    session.m_OutgoingInterface = CInterface(INTERFACE_TYPE_ADDRESS, "127.0.0.1");
    session.ServerHost = c.serverHost;
    session.OpenServerSocket();
    if (c.connect == kConnected) session.ServerSocket.Connect("127.0.0.1", peer.port());
    // A datagram socket that is bound to every interface and has no peer reports 0.0.0.0, as a
    // connected one may where the system does not pick its local address at connect time.
    if (c.connect == kMarkedConnectedOnly) session.ServerSocket.Connected = TRUE;
    EXPECT_EQ(c.own, session.IsOwnAddress(c.asked));
    EXPECT_EQ(c.remembered, session.ServerLocalAddress);
  }
}

TEST_F(TwoEndUDPSessionTest, ServerEndVariablesAndTheRestFromTheBase) {
  CTwoEndUDPSession session;
  session.m_ClientAddress = "10.1.2.3";
  session.ServerHost = "time.example";
  session.ServerPort = 123;
  struct Row {
    DWORD serverIP;
    DWORD index;
    DWORD type;
    std::string text;
    DWORD number;
  };
  const Row rows[] = {
      {0, 2, 2, "time.example", 0},   {0, 3, 1, "", 123},
      {0, 34, 2, "0.0.0.0", 0},       {0xC0A80105, 34, 2, "192.168.1.5", 0},
      {0, 0, 2, "10.1.2.3", 0},       {0, 99, 0, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    session.ServerIP = row.serverIP;
    CKVDataObject value;
    session.GetVariable(row.index, value);
    ExpectTypedValue(value, row.type, row.text, static_cast<LONG>(row.number));
  }
}

}  // namespace
