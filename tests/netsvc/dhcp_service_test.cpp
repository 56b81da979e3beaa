// The DHCP service's message handling on the fake engine, without sockets: what each message
// type gets, the option order of a reply, the NAKs, the relay rules and the access right.
#include <gtest/gtest.h>

#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "engine/sys_info.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_service.h"
#include "netsvc/netsvc_classes.h"
#include "support/test_home.h"
#include "tests/netsvc/dhcp_test_support.h"

namespace {

constexpr char kLocal[] = "10.0.0.254";

class DHCPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNetsvcClasses();
    FakeEngine().Accounts().DeleteAll();
    FakeEngine().Accounts().CreateBuiltIns();
    service_.AccessRight.AddRecipient(new CRecipient());
    auto* pScope = new CDHCPScope;
    pScope->BoundInterface = kLocal;
    pScope->InclusionRange = CIPRange(Address(10, 0, 0, 10), Address(10, 0, 0, 20));
    pScope->LeaseDuration = 7200;
    const BYTE domain[] = {'l', 'a', 'n'};
    pScope->Options.AddOption(new CDHCPOption(15, 3, domain));
    const BYTE mask[4] = {1, 2, 3, 4};
    pScope->Options.AddOption(new CDHCPOption(1, 4, mask));  // never sent: 1 is the server's
    service_.Database.AddScope(pScope);
  }
  bool Send(const ClientMessage& message, const std::string& sender = "0.0.0.0") {
    const std::vector<BYTE> bytes = message.Bytes();
    reply_ = DHCPReply();
    return service_.HandleMessage(bytes.data(), bytes.size(), kLocal, sender, reply_) != FALSE;
  }
  std::vector<BYTE> Codes() {
    std::vector<BYTE> codes;
    for (const auto& [code, value] : ReplyOptions(reply_.Bytes, reply_.Length)) codes.push_back(code);
    return codes;
  }
  DWORD YIAddr() const { return ReadNetworkDWORD(reply_.Bytes + dhcp_layout::kYIAddr); }

  TestHome home_;
  FakeLeasesScope leases_;
  CDHCPService service_;
  DHCPReply reply_;
};

TEST_F(DHCPServiceTest, DiscoverRequestReleaseFromTheCapturedClient) {
  const std::vector<BYTE> discover = CapturedUdhcpcDiscover();
  // Another network's requested address: offered the scope's first free one.
  ASSERT_TRUE(service_.HandleMessage(discover.data(), discover.size(), kLocal, "0.0.0.0", reply_));
  EXPECT_FALSE(reply_.AwaitsSave);  // an offer goes out at once
  EXPECT_EQ(reply_.Address, "255.255.255.255");
  EXPECT_EQ(reply_.Port, 68u);
  EXPECT_EQ(reply_.Bytes[0], 2);
  EXPECT_EQ(reply_.Length, dhcp_layout::kMinReplySize);
  EXPECT_EQ(YIAddr(), Address(10, 0, 0, 10));
  EXPECT_EQ(ReadNetworkDWORD(reply_.Bytes + dhcp_layout::kSIAddr), Address(10, 0, 0, 254));
  EXPECT_EQ(std::memcmp(reply_.Bytes + 4, discover.data() + 4, 4), 0);  // xid kept
  // 53, 54, 51, 1 first; then the asked-for 6 (automatic) and 15 (the scope's) as configured.
  EXPECT_EQ(Codes(), (std::vector<BYTE>{53, 54, 51, 1, 15, 6}));
  const auto options = ReplyOptions(reply_.Bytes, reply_.Length);
  EXPECT_EQ(options[3].second, (std::vector<BYTE>{255, 255, 255, 0}));
  EXPECT_EQ(ReadNetworkDWORD(options[2].second.data()), 7200u);

  // The same client's REQUEST for the offer: the captured bytes with type 3 and option 50
  // naming 10.0.0.10.
  std::vector<BYTE> request = discover;
  ASSERT_EQ(request[240], DHCPOPT_DHCPMESSAGETYPE);
  ASSERT_EQ(request[243], DHCPOPT_REQUESTEDIPADDRESS);
  request[242] = MSGTYPE_DHCP_REQUEST;
  WriteNetworkDWORD(&request[245], Address(10, 0, 0, 10));
  ASSERT_TRUE(service_.HandleMessage(request.data(), request.size(), kLocal, "0.0.0.0", reply_));
  EXPECT_EQ(ReplyOptions(reply_.Bytes, reply_.Length)[0].second, std::vector<BYTE>{MSGTYPE_DHCP_ACK});
  EXPECT_TRUE(reply_.AwaitsSave);  // an acknowledgement only once its lease is committed
  EXPECT_EQ(YIAddr(), Address(10, 0, 0, 10));
  CDHCPLease* pBound = FakeEngine().Leases().FindLeaseByAddress("10.0.0.10");
  ASSERT_NE(pBound, nullptr);
  EXPECT_EQ(pBound->ClientStatus, LEASESTATUS_BOUND);
  EXPECT_EQ(RegGetInt("DHCP\\Leases\\10.0.0.10", "ClientStatus", 0), 2u);

  // Another machine with the same host name asking for that address: not its lease, a NAK.
  ClientMessage other;
  other.Type = MSGTYPE_DHCP_REQUEST;
  other.HostName = "pc-one";
  other.Requested = Address(10, 0, 0, 10);
  ASSERT_TRUE(Send(other));
  EXPECT_EQ(ReplyOptions(reply_.Bytes, reply_.Length)[0].second, std::vector<BYTE>{MSGTYPE_DHCP_NACK});
  EXPECT_EQ(FakeEngine().Leases().FindLeaseByAddress("10.0.0.10"), pBound);

  std::vector<BYTE> release = request;
  release[242] = MSGTYPE_DHCP_RELEASE;
  EXPECT_FALSE(service_.HandleMessage(release.data(), release.size(), kLocal, "10.0.0.10", reply_));
  EXPECT_EQ(pBound->ClientStatus, LEASESTATUS_RELEASED);
  EXPECT_EQ(RegGetInt("DHCP\\Leases\\10.0.0.10", "ClientStatus", 0), 3u);
}

TEST_F(DHCPServiceTest, RequestsThatCannotBeGrantedGetANakAndOtherServersNothing) {
  ClientMessage discover;
  discover.HostName = "pc";
  ASSERT_TRUE(Send(discover));
  ClientMessage request = discover;
  request.Type = MSGTYPE_DHCP_REQUEST;
  request.Requested = Address(10, 0, 0, 15);  // not the one offered
  ASSERT_TRUE(Send(request));
  EXPECT_EQ(Codes(), std::vector<BYTE>{53});
  EXPECT_EQ(ReplyOptions(reply_.Bytes, reply_.Length)[0].second, std::vector<BYTE>{MSGTYPE_DHCP_NACK});
  ASSERT_NE(FakeEngine().Leases().FindLease("pc", discover.MACText()), nullptr);  // kept

  request.Requested = Address(10, 0, 0, 10);
  request.ServerId = Address(10, 0, 0, 99);  // the client chose another server
  EXPECT_FALSE(Send(request));
  EXPECT_EQ(FakeEngine().Leases().FindLease("pc", discover.MACText()), nullptr);

  ClientMessage inform = discover;
  inform.Type = MSGTYPE_DHCP_INFORM;
  EXPECT_FALSE(Send(inform));
}

// What the engine's adapters are for a test: its own address 10.0.0.254/24 only.
class AttachedNetworkScope {
 public:
  AttachedNetworkScope() { Build({{"eth0", Address(10, 0, 0, 254), 0xFFFFFF00, ADAPTER_UP}}); }
  ~AttachedNetworkScope() { Build({}); }

 private:
  struct NoProbe : CInterfaceProbe {
    DWORD ResolveHost(const std::string&) override { return 0xFFFFFFFF; }
    BOOL CanReachFromInterface(const std::string&, DWORD, DWORD, WORD) override { return FALSE; }
  };
  static void Build(const std::vector<NetworkAdapter>& adapters) {
    CMachineNetwork machine;
    machine.Adapters = adapters;
    NoProbe probe;
    FakeEngine().m_SysInfo.BuildInterfaceList(machine, probe);
  }
};

TEST_F(DHCPServiceTest, RelayedByHopAndAGiaddrOnNoAttachedNetwork) {
  AttachedNetworkScope attached;
  // Through a relay on a network of its own, with a scope for it.
  auto* pRelayed = new CDHCPScope;
  pRelayed->BoundInterface = kLocal;
  pRelayed->InclusionRange = CIPRange(Address(192, 168, 5, 10), Address(192, 168, 5, 20));
  service_.Database.AddScope(pRelayed);
  struct Case {
    const char* why;
    DWORD giaddr;
    BYTE hops;
    const char* sender;
    const char* replyTo;  // nullptr: no reply
    DWORD offered;
  } cases[] = {
      // A relay sends from its server-facing address, not from giaddr.
      {"a relay", Address(192, 168, 5, 1), 1, "10.0.0.2", "192.168.5.1", Address(192, 168, 5, 10)},
      {"a relay sending from giaddr", Address(192, 168, 5, 1), 2, "192.168.5.1", "192.168.5.1",
       Address(192, 168, 5, 11)},
      // The same giaddr from a client that counted no hop: a direct message.
      {"no hop", Address(192, 168, 5, 1), 0, "0.0.0.0", "255.255.255.255", Address(10, 0, 0, 10)},
      // A giaddr on the engine's own network: the client is heard directly.
      {"an attached giaddr", Address(10, 0, 0, 77), 1, "10.0.0.77", "255.255.255.255",
       Address(10, 0, 0, 11)},
      {"a public giaddr", Address(203, 0, 113, 1), 1, "10.0.0.2", nullptr, 0},
  };
  BYTE mac = 1;
  for (const Case& c : cases) {
    ClientMessage discover;
    discover.MACLast = mac++;
    discover.GIAddr = c.giaddr;
    discover.Hops = c.hops;
    ASSERT_EQ(Send(discover, c.sender), c.replyTo != nullptr) << c.why;
    if (c.replyTo == nullptr) continue;
    EXPECT_EQ(reply_.Address, c.replyTo) << c.why;
    EXPECT_EQ(reply_.Port, std::string(c.replyTo) == "255.255.255.255" ? 68u : 67u) << c.why;
    EXPECT_EQ(YIAddr(), c.offered) << c.why;
  }
}

TEST_F(DHCPServiceTest, PublicInterfacesAndTheAccessRightRefuse) {
  ClientMessage discover;
  const std::vector<BYTE> bytes = discover.Bytes();
  EXPECT_FALSE(service_.HandleMessage(bytes.data(), bytes.size(), "203.0.113.5", "0.0.0.0", reply_));
  service_.AllowAllocatePublicIPs = TRUE;
  service_.Database.OperatingMode = 2;  // no automatic scope for that network
  EXPECT_FALSE(service_.HandleMessage(bytes.data(), bytes.size(), "203.0.113.5", "0.0.0.0", reply_));

  // Without the guest account nobody is admitted; a REQUEST gets a NAK.
  FakeEngine().Accounts().DeleteAll();
  EXPECT_FALSE(Send(discover));
  ClientMessage request = discover;
  request.Type = MSGTYPE_DHCP_REQUEST;
  ASSERT_TRUE(Send(request));
  EXPECT_EQ(ReplyOptions(reply_.Bytes, reply_.Length)[0].second, std::vector<BYTE>{MSGTYPE_DHCP_NACK});
}

TEST_F(DHCPServiceTest, PingBeforeOfferZeroOffersWithoutAnEcho) {
  // The registry value: absent is 1, and 0 survives a save and a load.
  const char kKey[] = "Services\\DHCP Service";
  CDHCPService fresh;
  fresh.LoadSettings(kKey);
  EXPECT_TRUE(fresh.Database.PingBeforeOffer);
  fresh.Database.PingBeforeOffer = FALSE;
  fresh.SaveSettings(kKey);
  EXPECT_EQ(RegGetInt(kKey, "PingBeforeOffer", 1), 0u);
  CDHCPService loaded;
  loaded.LoadSettings(kKey);
  EXPECT_FALSE(loaded.Database.PingBeforeOffer);

  // 10.0.0.10 and the requested 10.0.0.12 answer an echo: skipped with the probe (the walk
  // offers 10.0.0.11), offered without it, and then no echo is sent at all.
  FakeEngine().m_PingAnswers = {Address(10, 0, 0, 10), Address(10, 0, 0, 12)};
  struct Case {
    BOOL probe;
    DWORD requested;
    DWORD offered;
    bool pinged;
  } cases[] = {{TRUE, 0, Address(10, 0, 0, 11), true},
               {TRUE, Address(10, 0, 0, 12), Address(10, 0, 0, 11), true},
               {FALSE, 0, Address(10, 0, 0, 10), false},
               {FALSE, Address(10, 0, 0, 12), Address(10, 0, 0, 12), false}};
  BYTE mac = 1;
  for (const Case& c : cases) {
    FakeEngine().m_Leases.DeleteAllLeases();
    FakeEngine().m_PingCount = 0;
    service_.Database.PingBeforeOffer = c.probe;
    ClientMessage discover;
    discover.MACLast = mac++;
    discover.Requested = c.requested;
    ASSERT_TRUE(Send(discover)) << c.probe << " " << c.requested;
    EXPECT_EQ(YIAddr(), c.offered) << c.probe << " " << c.requested;
    EXPECT_EQ(FakeEngine().m_PingCount > 0, c.pinged) << c.probe << " " << c.requested;
  }
}

}  // namespace
