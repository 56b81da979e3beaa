// The DNS service over loopback on the fake engine, whose lookups the test host table answers:
// where each answer comes from, the error RCODEs and their log lines, datagrams that get
// nothing (one too long for a request without a log line), a slow lookup that holds up
// nothing else, a lookup whose session ends first, a lease's name shared with another machine,
// the Access right, and the service's settings.
// The system's socket headers come before the engine's, which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "access/recipient.h"
#include "framework/archive.h"
#include "framework/service_test_support.h"
#include "netsvc/dns/dns_cache.h"
#include "netsvc/dns/dns_message.h"
#include "netsvc/dns/dns_service.h"
#include "netsvc/dns/dns_session.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dhcp/dhcp_service.h"
#include "netsvc/netsvc_classes.h"
#include "platform/host_table_for_tests.h"
#include "support/test_home.h"
#include "tests/netsvc/dhcp_test_support.h"

namespace {

std::atomic<int> g_servicesDeleted{0};

class CCountedDNSService : public CDNSService {
 public:
  ~CCountedDNSService() override { ++g_servicesDeleted; }
};

// A query as a resolver sends it: ID, RD, one question.
std::string Query(WORD id, const std::string& name, WORD type = 1, WORD qclass = 1,
                  BYTE opcode = 0) {
  std::string out;
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
  out += static_cast<char>(opcode << 3 | 0x01);
  out += '\0';
  out += std::string("\0\x01\0\0\0\0\0\0", 8);
  std::string wire;
  CDNSMessage::EncodeName(name, wire);
  out += wire;
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xFF);
  out += static_cast<char>(qclass >> 8);
  out += static_cast<char>(qclass & 0xFF);
  return out;
}

// What a reply says, as far as the tests look.
struct Reply {
  bool came = false;
  WORD id = 0;
  int rcode = -1;
  int flags = 0;  // the two flag bytes
  std::vector<DWORD> addresses;
  std::string raw;
};

class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Client() { ::close(fd_); }
  void Send(UINT port, const std::string& data) const {
    sockaddr_in address = LoopbackAddress(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }
  Reply Receive(int timeoutMs = kWaitMs) const {
    Reply reply;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return reply;
    char buffer[2048];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 12) return reply;
    reply.came = true;
    reply.raw.assign(buffer, static_cast<size_t>(got));
    CDNSMessage message(reinterpret_cast<BYTE*>(buffer), static_cast<int>(got));
    reply.id = message.Id();
    reply.rcode = message.Rcode();
    reply.flags = message.Data()[2] << 8 | message.Data()[3];
    CDNSQuestion question;
    if (!message.ParseQuestion(question)) return reply;
    // The A records' data: every record's last four bytes when RDLENGTH is 4.
    int pos = question.End;
    for (int i = 0; i < message.AnswerCount() && pos < got; ++i) {
      while (pos < got && buffer[pos] != 0) pos += 1 + static_cast<BYTE>(buffer[pos]);
      pos += 1;
      const BYTE* fixed = reinterpret_cast<BYTE*>(buffer) + pos;
      const int rdlength = fixed[8] << 8 | fixed[9];
      if ((fixed[0] << 8 | fixed[1]) == 1 && rdlength == 4) {
        reply.addresses.push_back(static_cast<DWORD>(fixed[10]) << 24 | fixed[11] << 16 |
                                  fixed[12] << 8 | fixed[13]);
      }
      pos += 10 + rdlength;
    }
    return reply;
  }
  Reply Ask(UINT port, const std::string& query) const {
    Send(port, query);
    return Receive();
  }

 private:
  int fd_ = -1;
};

constexpr DWORD kOfficeAddress = 0x0A010203;  // 10.1.2.3
constexpr DWORD kPrinterAddress = 0xC0A80032; // 192.168.0.50
constexpr char kPrinterLease[] = "192.168.0.50";
constexpr DWORD kCachedAddress = 0x0A090909;
constexpr DWORD kLoopback = 0x7F000001;

class DNSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceTest();
    RegisterNetsvcClasses();
    Engine().Accounts().DeleteAll();
    Engine().Accounts().CreateBuiltIns();
    SetHostTableForTests({{"www.office.lan", kOfficeAddress}});
    FakeEngine().Leases().AddLease(
        new CDHCPLease(kPrinterLease, 1, "PRINTER", "", 3600, LEASESTATUS_BOUND));
    // Whatever earlier tests cached goes (every entry has expired two hours on).
    FakeEngine().DNSCache().PurgeAt(GetTickCount() + 2 * CDNSCacheEntry::kLifetimeMs);
    FakeEngine().DNSCache().Add("cached.lan", kCachedAddress);
    service_ = new CCountedDNSService;
    service_->SpecificBinding = "127.0.0.1";
    service_->PortNumber = 0;
    service_->AllowAutodial = FALSE;
  }
  void Launch(CRecipient* pRecipient = new CRecipient()) {
    if (pRecipient != nullptr) service_->AccessRight.AddRecipient(pRecipient);
    service_->OpenLogFile();
    service_->Launch();
    ASSERT_EQ(kServiceStarted, service_->RunState);
    port_ = service_->PortNumber;
  }
  void TearDown() override {
    const int deleted = g_servicesDeleted;
    service_->Destroy();
    EXPECT_TRUE(WaitUntil([&] { return g_servicesDeleted == deleted + 1; }, kWaitMs));
    ClearHostTableForTests();
    FakeEngine().Leases().DeleteLease(kPrinterLease);
    Engine().Accounts().DeleteAll();
  }
  bool LogHas(const std::string& text) {
    return WaitUntil(
        [&] {
          const std::vector<std::string> lines = LogBodies(*service_);
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
          });
        },
        kWaitMs);
  }

  TestHome home_;
  CCountedDNSService* service_ = nullptr;
  UINT port_ = 0;
};

TEST_F(DNSServiceTest, AnswersFromEachSourceWithTTL0AndTheRequestsIdAndRD) {
  Launch();
  struct Case {
    const char* name;
    DWORD address;
  };
  const Case cases[] = {
      {"cached.lan", kCachedAddress},  // the cache
      {"KorVane", kLoopback},          // the engine's own name: the address the query came to
      {"printer", kPrinterAddress},    // a lease's computer name, any case
      {"www.office.lan", kOfficeAddress},  // the resolver
  };
  Client client;
  WORD id = 0x100;
  for (const Case& c : cases) {
    const Reply reply = client.Ask(port_, Query(++id, c.name));
    ASSERT_TRUE(reply.came) << c.name;
    EXPECT_EQ(reply.id, id) << c.name;
    EXPECT_EQ(reply.rcode, 0) << c.name;
    EXPECT_EQ(reply.flags & 0x8580, 0x8580) << c.name << ": QR, AA, RD and RA";
    EXPECT_EQ(reply.addresses, std::vector<DWORD>{c.address}) << c.name;
    // TTL: the four bytes after TYPE and CLASS of the only record.
    EXPECT_EQ(reply.raw.substr(reply.raw.size() - 10, 4), std::string(4, '\0')) << c.name;
  }
  // The resolver's answer went into the cache: it answers now without the table.
  DWORD cached = 0;
  EXPECT_TRUE(FakeEngine().DNSCache().AddressOf("www.office.lan", cached));
  ClearHostTableForTests();
  SetHostTableForTests({});
  EXPECT_EQ(client.Ask(port_, Query(7, "www.office.lan")).addresses,
            std::vector<DWORD>{kOfficeAddress});
}

TEST_F(DNSServiceTest, ErrorsGetTheirRCODEAndTheLoggedOnesTheirLine) {
  Launch();
  struct Case {
    const char* why;
    std::string query;
    int rcode;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {"MX", Query(1, "mail.office.lan", 15), 1,
       "Received unsupported DNS Query - TYPE_MX for mail.office.lan"},
      {"AAAA", Query(2, "www.office.lan", 28), 1, nullptr},
      {"class CH", Query(3, "www.office.lan", 1, 3), 1, nullptr},
      {"inverse query", Query(4, "www.office.lan", 1, 1, 1), 4,
       "Received unsupported DNS OPCODE - OPCODE_IQUERY"},
      {"opcode 3", Query(5, "www.office.lan", 1, 1, 3), 4, nullptr},
      {"a dotted address", Query(6, "10.0.0.1"), 3, nullptr},
      {"a name nobody knows", Query(7, "nowhere.office.lan"), 3, nullptr},
      {"a dotted lease-like name", Query(8, "printer.office.lan"), 3, nullptr},
      {"a name with a control byte", Query(9, "bad\x01name", 12), 1,
       "Received unsupported DNS Query - TYPE_PTR for bad\\x01name"},
  };
  Client client;
  for (const Case& c : cases) {
    const Reply reply = client.Ask(port_, c.query);
    ASSERT_TRUE(reply.came) << c.why;
    EXPECT_EQ(reply.rcode, c.rcode) << c.why;
    EXPECT_EQ(reply.flags & 0x8480, 0x8480) << c.why << ": QR, AA and RA";
    EXPECT_TRUE(reply.addresses.empty()) << c.why;
    EXPECT_EQ(reply.raw.substr(4), c.query.substr(4))
        << c.why << ": the question comes back as it was";
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogHas(c.logged)) << c.why;
    }
  }
}

TEST_F(DNSServiceTest, DatagramsNotWorthAReplyGetNothingAndMakeNoSession) {
  Launch();
  Client client;
  std::string reply_bit = Query(3, "www.office.lan");
  reply_bit[2] = static_cast<char>(reply_bit[2] | 0x80);
  const std::string cases[] = {
      std::string("\x12\x34\x01\x00\x00", 5),                       // shorter than a header
      std::string("\x12\x34\x01\x00\x00\x05\x00\x00\x00\x00\x00\x00", 12),  // 5 questions, no bytes
      reply_bit,                                                     // a reply
      Query(5, "www.office.lan") + std::string(1529 - 32, 'x'),     // longer than a request
  };
  ASSERT_EQ(cases[3].size(), 1529u);
  for (const std::string& datagram : cases) client.Send(port_, datagram);
  EXPECT_FALSE(client.Receive(300).came);
  EXPECT_EQ(service_->GetSessionCount(), 0u);
  EXPECT_EQ(client.Ask(port_, Query(4, "cached.lan")).addresses, std::vector<DWORD>{kCachedAddress})
      << "the service goes on";
  // The answered request's line comes after anything the others could have written.
  ASSERT_TRUE(LogHas("DNS: Address lookup for cached.lan"));
  for (const std::string& line : LogBodies(*service_))
    EXPECT_EQ(line.find("Caught"), std::string::npos) << line;
}

// Queries that wait together on the socket, more than one notification takes, with datagrams
// among them that get nothing: each query gets the answer a lone one gets, its own ID in it.
TEST_F(DNSServiceTest, QueriesWaitingTogetherGetEachTheAnswerALoneOneGets) {
  Launch();
  Client client;
  const Reply alone = client.Ask(port_, Query(0, "cached.lan"));
  ASSERT_EQ(alone.addresses, std::vector<DWORD>{kCachedAddress});
  const std::string junk[] = {std::string(), std::string("\x12\x34\x01", 3),
                              Query(9, "cached.lan") + std::string(1500, 'x')};
  constexpr WORD kQueries = 100;
  for (WORD id = 1; id <= kQueries; ++id) {
    client.Send(port_, Query(id, "cached.lan"));
    if (id % 10 == 0) client.Send(port_, junk[id / 10 % 3]);
  }
  std::vector<bool> answered(kQueries + 1, false);
  for (WORD i = 0; i < kQueries; ++i) {
    const Reply reply = client.Receive();
    ASSERT_TRUE(reply.came) << i << " answers of " << kQueries;
    ASSERT_GE(reply.id, 1);
    ASSERT_LE(reply.id, kQueries);
    EXPECT_FALSE(answered[reply.id]) << "ID " << reply.id << " answered twice";
    answered[reply.id] = true;
    std::string expected = alone.raw;
    expected[0] = static_cast<char>(reply.id >> 8);
    expected[1] = static_cast<char>(reply.id & 0xFF);
    EXPECT_EQ(reply.raw, expected) << "ID " << reply.id;
  }
  EXPECT_FALSE(client.Receive(300).came) << "the junk got nothing";
  EXPECT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 0; }, kWaitMs));
}

TEST_F(DNSServiceTest, SlowLookupHoldsUpNoOtherAnswer) {
  Launch();
  SetHostTableDelayForTests(1500);
  Client slow;
  Client fast;
  slow.Send(port_, Query(1, "www.office.lan"));
  ASSERT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 1; }, kWaitMs));
  const long long start = MonotonicMs();
  const Reply cached = fast.Ask(port_, Query(2, "cached.lan"));
  EXPECT_TRUE(cached.came);
  EXPECT_LT(MonotonicMs() - start, 1000) << "answered while the lookup still ran";
  const Reply late = slow.Receive();
  ASSERT_TRUE(late.came);
  EXPECT_EQ(late.addresses, std::vector<DWORD>{kOfficeAddress});
  EXPECT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 0; }, kWaitMs));
}

TEST_F(DNSServiceTest, SessionEndedElsewhereCancelsItsLookupAndGetsNoLateReply) {
  Launch();
  SetHostTableDelayForTests(800);
  Client client;
  client.Send(port_, Query(1, "www.office.lan"));
  ASSERT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 1; }, kWaitMs));
  CDNSSession* pSession = nullptr;
  {
    CLockGuard<CRecursiveMutex> guard(service_->SessionsMutex);
    pSession = static_cast<CDNSSession*>(service_->Sessions.begin()->second);
  }
  EXPECT_NE(pSession->LookupHandle.load(), 0u);
  // The idle time-out, as the engine thread would end it, while the lookup still runs: the
  // service thread carries the end out.
  pSession->Terminate(kSessionEndIdle);
  EXPECT_TRUE(WaitUntil([&] { return service_->GetSessionCount() == 0; }, kWaitMs));
  EXPECT_FALSE(client.Receive(1500).came) << "the cancelled lookup's completion is dropped";
  DWORD address = 0;
  EXPECT_FALSE(FakeEngine().DNSCache().AddressOf("www.office.lan", address))
      << "nothing of the cancelled lookup is kept";
}

// Two machines with the same default host name: A binds, B takes the name, and whichever
// order the renewals and B's decline come in, A's name still finds A's bound lease.
TEST_F(DNSServiceTest, ALeaseKeepsItsNameWhenAnotherMachineOfThatNameDeclines) {
  constexpr char kLocal[] = "10.0.0.254";
  FakeLeasesScope leases;
  CDHCPService dhcp;
  dhcp.AccessRight.AddRecipient(new CRecipient());
  auto* pScope = new CDHCPScope;
  pScope->BoundInterface = kLocal;
  pScope->InclusionRange = CIPRange(Address(10, 0, 0, 10), Address(10, 0, 0, 20));
  dhcp.Database.AddScope(pScope);
  ClientMessage a;
  a.MACLast = 0xE7;
  a.HostName = "kvcase9310";
  ClientMessage b;
  b.MACLast = 0x42;
  b.HostName = "KVCASE9310";
  const DWORD aAddress = Address(10, 0, 0, 10);
  const DWORD bAddress = Address(10, 0, 0, 11);
  // One message of a client: its type and address (option 50 for a REQUEST that follows an
  // offer and for a DECLINE, ciaddr for a renewal).
  auto send = [&](ClientMessage message, BYTE type, DWORD address, bool renewal = false) {
    message.Type = type;
    (renewal ? message.CIAddr : message.Requested) = address;
    const std::vector<BYTE> bytes = message.Bytes();
    DHCPReply reply;
    dhcp.HandleMessage(bytes.data(), bytes.size(), kLocal, "0.0.0.0", reply);
    return ReadNetworkDWORD(reply.Bytes + dhcp_layout::kYIAddr);
  };
  struct Case {
    const char* why;
    bool aRenewsFirst;
  } cases[] = {{"A renews, B declines, A renews", true}, {"B declines, A renews", false}};
  Launch();
  Client client;
  WORD id = 0x200;
  for (const Case& c : cases) {
    FakeEngine().m_Leases.DeleteAllLeases();
    ASSERT_EQ(send(a, MSGTYPE_DHCP_DISCOVER, 0), aAddress) << c.why;
    ASSERT_EQ(send(a, MSGTYPE_DHCP_REQUEST, aAddress), aAddress) << c.why;
    ASSERT_EQ(send(b, MSGTYPE_DHCP_DISCOVER, 0), bAddress) << c.why;
    ASSERT_EQ(send(b, MSGTYPE_DHCP_REQUEST, bAddress), bAddress) << c.why;
    if (c.aRenewsFirst) {
      // The name finds the lease acknowledged last.
      ASSERT_EQ(send(a, MSGTYPE_DHCP_REQUEST, aAddress, true), aAddress) << c.why;
      EXPECT_EQ(client.Ask(port_, Query(++id, "kvcase9310")).addresses,
                std::vector<DWORD>{aAddress})
          << c.why << ", after A's renewal";
    }
    send(b, MSGTYPE_DHCP_DECLINE, bAddress);
    ASSERT_EQ(FakeEngine().Leases().FindLeaseByAddress("10.0.0.11"), nullptr) << c.why;
    EXPECT_EQ(client.Ask(port_, Query(++id, "kvcase9310")).addresses, std::vector<DWORD>{aAddress})
        << c.why << ", before A's renewal";
    ASSERT_EQ(send(a, MSGTYPE_DHCP_REQUEST, aAddress, true), aAddress) << c.why;
    EXPECT_EQ(client.Ask(port_, Query(++id, "kvcase9310")).addresses, std::vector<DWORD>{aAddress})
        << c.why;
    CDHCPLease* pLease = FakeEngine().Leases().FindLeaseByAddress("10.0.0.10");
    ASSERT_NE(pLease, nullptr);
    EXPECT_EQ(pLease->ClientStatus, LEASESTATUS_BOUND);
  }
}

TEST_F(DNSServiceTest, ClientTheAccessRightRefusesGetsNoReply) {
  service_->AccessRight.IncludeDefaultRights = 0;
  Launch(nullptr);
  Client client;
  client.Send(port_, Query(1, "cached.lan"));
  EXPECT_FALSE(client.Receive(500).came);
  EXPECT_TRUE(LogHas("Failed authorisation"));
}

TEST(DNSServiceSettings, DefaultsAndAllowAutodialInTheRegistry) {
  TestHome home;
  PrepareServiceTest();
  CDNSService defaults;
  EXPECT_EQ(defaults.Name, "DNS Service");
  EXPECT_EQ(defaults.PortNumber, 53u);
  EXPECT_EQ(defaults.BindingOption, static_cast<DWORD>(kBindSpecific));
  EXPECT_EQ(defaults.ServiceTypeId, 9u);
  EXPECT_TRUE(defaults.IsSystemService());
  EXPECT_TRUE(defaults.AllowAutodial);
  EXPECT_FALSE(defaults.CanBindToInterface(CInterface(INTERFACE_TYPE_LOOPBACK, "127.0.0.1")));
  EXPECT_FALSE(defaults.CanBindToInterface(CInterface(INTERFACE_TYPE_DIALUP, "ISP")));
  EXPECT_TRUE(defaults.CanBindToInterface(CInterface(INTERFACE_TYPE_ADDRESS, "10.0.0.1")));

  CDNSService saved;
  saved.AllowAutodial = FALSE;
  saved.SaveSettings("Services\\DNS Service");
  EXPECT_EQ(RegGetInt("Services\\DNS Service", "AllowAutodial", 7), 0u);
  CDNSService loaded;
  loaded.LoadSettings("Services\\DNS Service");
  EXPECT_FALSE(loaded.AllowAutodial);
  RegDeleteTree("Services\\DNS Service");
  loaded.LoadSettings("Services\\DNS Service");
  EXPECT_TRUE(loaded.AllowAutodial) << "1 when missing";
}

}  // namespace
