// The DHCP wire classes and configuration rules on buffers and on the fake engine: the message
// reader against a captured udhcpc DISCOVER and messages that lie about their lengths, the reply
// writer's order and overload, option precedence, the registry and stream forms, and the
// allocation rules of scopes and the database.
#include <gtest/gtest.h>

#include <memory>

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "netsvc/dhcp/dhcp_database.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_packet_writer.h"
#include "netsvc/netsvc_classes.h"
#include "support/test_home.h"
#include "tests/netsvc/dhcp_test_support.h"

namespace {

// ---- the message reader ----

TEST(DHCPMessage, ReadsTheCapturedUdhcpcDiscover) {
  // The capture sends option 50 for an address on another network; the reader still reports it,
  // since refusing it is left to the service.
  const std::vector<BYTE> bytes = CapturedUdhcpcDiscover();
  CDHCPMessage message;
  ASSERT_TRUE(message.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(message.Op, 1);
  EXPECT_EQ(message.MessageType, MSGTYPE_DHCP_DISCOVER);
  // The MAC text is the chaddr bytes as upper-case hex with no separators, as many bytes as hlen
  // says.
  EXPECT_EQ(message.MACAddressText(), "525400123456");
  EXPECT_EQ(message.HostName, "pc-one");
  EXPECT_TRUE(message.HasRequestedAddress);
  // Address() packs the first octet into the top byte, so values compare with the reader's fields
  // without any byte swapping.
  EXPECT_EQ(message.RequestedAddress, Address(10, 99, 0, 77));
  EXPECT_FALSE(message.HasServerId);
  EXPECT_EQ(message.ParameterRequestList, (std::vector<BYTE>{1, 3, 6, 12, 15, 28, 42}));
  EXPECT_EQ(message.GIAddr, 0u);
}

// Each case below must make Parse return false rather than read past the buffer it was given.
TEST(DHCPMessage, DropsMessagesThatLieAboutTheirLength) {
  const std::vector<BYTE> good = ClientMessage{}.Bytes();
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
  };
  std::vector<Case> cases;
  // ClientMessage builds a 240-byte fixed part that ends with the magic cookie, so 239 bytes cut
  // off the cookie's last byte.
  cases.push_back({"shorter than the fixed part", std::vector<BYTE>(good.begin(), good.begin() + 239)});
  std::vector<BYTE> past = std::vector<BYTE>(good.begin(), good.begin() + 240);
  // Option 12 claims ten bytes of value, but only two follow before the buffer ends.
  past.insert(past.end(), {DHCPOPT_HOSTNAME, 10, 'a', 'b'});
  cases.push_back({"a value that runs past the end", past});
  std::vector<BYTE> noLength = std::vector<BYTE>(good.begin(), good.begin() + 240);
  // The final byte is an option code whose length byte is missing.
  noLength.push_back(DHCPOPT_HOSTNAME);
  cases.push_back({"a code without its length", noLength});
  for (const Case& c : cases) {
    CDHCPMessage message;
    EXPECT_FALSE(message.Parse(c.bytes.data(), c.bytes.size())) << c.what;
  }
  // Without an end byte, the options simply stop with the message.
  std::vector<BYTE> noEnd(good.begin(), good.end() - 1);
  // Dropping the last byte removes the DHCPOPT_END that Bytes() appends, and parsing still
  // succeeds.
  CDHCPMessage message;
  EXPECT_TRUE(message.Parse(noEnd.data(), noEnd.size()));
  EXPECT_EQ(message.MessageType, MSGTYPE_DHCP_DISCOVER);
}

TEST(DHCPMessage, MACTextStopsAtChaddrAndHostNameAtItsNul) {
  ClientMessage client;
  // Seven bytes go on the wire as option 12's value; the reader keeps only what comes before the
  // NUL.
  client.HostName = std::string("pc\0junk", 7);
  std::vector<BYTE> bytes = client.Bytes();
  // With hlen set to 255, the MAC text is capped at the 16-byte chaddr field, giving 16 × 2 = 32
  // hex characters.
  bytes[dhcp_layout::kHLen] = 255;
  CDHCPMessage message;
  ASSERT_TRUE(message.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(message.MACAddressText().size(), 32u);
  EXPECT_EQ(message.HostName, "pc");
}

// ---- the reply writer ----

TEST(DHCPPacketWriter, FirstCodeWinsAndOverflowGoesIntoFileThenSName) {
  BYTE reply[dhcp_layout::kReplySize] = {};
  CDHCPPacketWriter writer(reply);
  // ClearOptions runs first here and in the next test, before any option is added.
  writer.ClearOptions();
  const BYTE type = MSGTYPE_DHCP_OFFER;
  writer.AddOption(DHCPOPT_DHCPMESSAGETYPE, 1, &type);
  const BYTE other = MSGTYPE_DHCP_ACK;
  writer.AddOption(DHCPOPT_DHCPMESSAGETYPE, 1, &other);  // ignored
  BYTE big[250];
  std::memset(big, 'x', sizeof big);
  // The options field already holds 3 bytes for option 53; this option takes 2 + 250 = 252 more,
  // so 255 of its 307 bytes are used.
  writer.AddOption(43, 250, big);  // fits in the options field (3 + 252 of 307)
  // Only 52 bytes are left in the options field, and the overload option and the end byte must
  // also fit there, so 102 bytes go to file instead.
  writer.AddOption(17, 100, big);  // no room left there: into file
  // File then holds 102 bytes plus its own end byte, which leaves 25, too few for 62; sname takes
  // the 62 bytes plus an end byte.
  writer.AddOption(18, 60, big);   // file has 25 left: into sname
  // Writing 102 bytes fits in none of the three areas, so the option is dropped and the call has
  // no effect.
  writer.AddOption(40, 100, big);  // fits nowhere: left out
  // ReplyOptions reads only the main options field; the file and sname contents are checked byte
  // by byte below.
  const auto options = ReplyOptions(reply, sizeof reply);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].first, DHCPOPT_DHCPMESSAGETYPE);
  EXPECT_EQ(options[0].second, std::vector<BYTE>{MSGTYPE_DHCP_OFFER});
  EXPECT_EQ(options[1].first, 43);
  EXPECT_EQ(options[2].first, DHCPOPT_OPTIONOVERLOAD);
  // Under DHCP's overload rule, value 3 means both file and sname carry options.
  EXPECT_EQ(options[2].second, std::vector<BYTE>{3});
  EXPECT_EQ(reply[dhcp_layout::kFile], 17);
  EXPECT_EQ(reply[dhcp_layout::kFile + 1], 100);
  EXPECT_EQ(reply[dhcp_layout::kFile + 102], DHCPOPT_END);
  EXPECT_EQ(reply[dhcp_layout::kSName], 18);
  EXPECT_EQ(reply[dhcp_layout::kSName + 62], DHCPOPT_END);
  // 240 fixed bytes, then 3 for option 53, 252 for option 43, 3 for the overload option and 1 end
  // byte, which totals 499. File and sname sit inside the fixed part and add nothing.
  EXPECT_EQ(writer.GetReplyLength(), 240u + 3 + 252 + 3 + 1);
}

TEST(DHCPPacketWriter, ShortRepliesAreStillThreeHundredBytes) {
  BYTE reply[dhcp_layout::kReplySize] = {};
  CDHCPPacketWriter writer(reply);
  writer.ClearOptions();
  const BYTE type = MSGTYPE_DHCP_NACK;
  writer.AddOption(DHCPOPT_DHCPMESSAGETYPE, 1, &type);
  EXPECT_EQ(writer.GetReplyLength(), dhcp_layout::kMinReplySize);
  // SetAddress and GetAddressText convert between dotted text and the network-order field named by
  // the constant.
  writer.SetAddress("10.1.2.3", CDHCPPacketWriter::kYIAddr);
  EXPECT_EQ(writer.GetAddressText(CDHCPPacketWriter::kYIAddr), "10.1.2.3");
}

// ---- configuration ----

class DHCPDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNetsvcClasses();
    database_.Name = "DHCP Service";
  }
  // Returns the scope so a test can change its mask or range after the database holds it.
  CDHCPScope* AddScope(DWORD first, DWORD last, const std::string& local = "10.0.0.254") {
    auto* pScope = new CDHCPScope;
    pScope->BoundInterface = local;
    pScope->InclusionRange = CIPRange(first, last);
    pScope->LeaseDuration = 3600;
    database_.AddScope(pScope);
    return pScope;
  }
  DHCPClient Client(const std::string& name, const std::string& mac,
                    const std::string& requested = "") {
    DHCPClient client;
    client.LocalAddress = "10.0.0.254";
    client.ComputerName = name;
    client.MACAddress = mac;
    client.RequestedAddress = requested;
    client.SenderAddress = "0.0.0.0";
    return client;
  }
  TestHome home_;
  FakeLeasesScope leases_;
  CDHCPDatabase database_;
};

TEST_F(DHCPDatabaseTest, ReservationThenScopeThenGlobalOptionsAndNoCodeAbove61) {
  CDHCPScope* pScope = AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 9));
  const BYTE global[4] = {1, 1, 1, 1}, scoped[4] = {2, 2, 2, 2}, reserved[4] = {3, 3, 3, 3};
  database_.GlobalOptions.AddOption(new CDHCPOption(3, 4, global));
  database_.GlobalOptions.AddOption(new CDHCPOption(6, 4, global));
  // Code 62 is above 61, so BuildOptions leaves it out even though it is configured globally.
  database_.GlobalOptions.AddOption(new CDHCPOption(62, 4, global));
  pScope->Options.AddOption(new CDHCPOption(3, 4, scoped));
  auto* pReservation = new CDHCPReservation;
  pReservation->IPAddress = "10.0.0.5";
  pReservation->MatchData = "0000c0ffee01";
  pReservation->MatchOn = kMatchOnMACAddress;
  pReservation->ScopeID = pScope->ScopeID;
  pReservation->Options.AddOption(new CDHCPOption(6, 4, reserved));
  database_.AddReservation(pReservation);
  // The match ignores case: MatchData is stored in lower case and the query is upper case.
  EXPECT_TRUE(pReservation->Matches("", "0000C0FFEE01"));

  CDHCPOptionsContainer set(true);
  database_.BuildOptions(set, CDHCPLease("10.0.0.5", pScope->ScopeID, "", "", 60, 2));
  EXPECT_EQ(set.GetOption(3)->OptionData[0], 2);  // the scope's
  EXPECT_EQ(set.GetOption(6)->OptionData[0], 3);  // the reservation's
  EXPECT_EQ(set.GetOption(62), nullptr);
  // The same set is reused, and option 6 now comes from the global options, so BuildOptions does
  // not keep the reservation's value from the earlier call.
  database_.BuildOptions(set, CDHCPLease("10.0.0.6", pScope->ScopeID, "", "", 60, 2));
  EXPECT_EQ(set.GetOption(6)->OptionData[0], 1);  // the global one
  // The reservation made a reserved lease that never expires.
  const CDHCPLease* pLease = FakeEngine().Leases().FindLeaseByAddress("10.0.0.5");
  ASSERT_NE(pLease, nullptr);
  EXPECT_EQ(pLease->ClientStatus, LEASESTATUS_RESERVED);
  EXPECT_EQ(pLease->LeaseDuration, kLeaseNeverExpires);
}

TEST_F(DHCPDatabaseTest, ModesSwitchTheAutomaticRules) {
  struct Case {
    DWORD mode, options;
    BOOL scopes, router, dns;
  } cases[] = {{0, 0, TRUE, TRUE, TRUE}, {1, 5, TRUE, FALSE, TRUE}, {2, 7, FALSE, FALSE, FALSE}};
  for (const Case& c : cases) {
    database_.OperatingMode = c.mode;
    database_.AutoOptions = c.options;
    EXPECT_EQ(database_.AutoCreatesScopes(), c.scopes) << c.mode;
    EXPECT_EQ(database_.AutoRouterOption(), c.router) << c.mode;
    EXPECT_EQ(database_.AutoDNSOption(), c.dns) << c.mode;
  }
}

TEST_F(DHCPDatabaseTest, RegistryAndStreamFormsCarryScopesWithTheirExclusions) {
  CDHCPScope* pScope = AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 50));
  // A range whose end is 0 covers only its start address, so .7 is excluded and .8 is not.
  pScope->AddExclusion(CIPRange(Address(10, 0, 0, 7), 0));
  pScope->AddExclusion(CIPRange(Address(10, 0, 0, 20), Address(10, 0, 0, 29)));
  const BYTE router[4] = {10, 0, 0, 254};
  pScope->Options.AddOption(new CDHCPOption(3, 4, router));
  database_.SaveToRegistry("Services\\DHCP Service\\Database");
  // Scope keys are the scope ID padded to ten digits, and exclusions are subkeys counted from 0.
  EXPECT_EQ(RegGetSubKeyNames("Services\\DHCP Service\\Database\\Scopes\\0000000001\\Exclusions"),
            (std::vector<std::string>{"0", "1"}));

  CDHCPDatabase loaded;
  loaded.LoadFromRegistry("Services\\DHCP Service\\Database");
  CDHCPScope* pLoaded = loaded.FindScope(pScope->ScopeID);
  ASSERT_NE(pLoaded, nullptr);
  EXPECT_TRUE(pLoaded->IsExcluded(Address(10, 0, 0, 7)));
  EXPECT_TRUE(pLoaded->IsExcluded(Address(10, 0, 0, 25)));
  EXPECT_FALSE(pLoaded->IsExcluded(Address(10, 0, 0, 8)));
  EXPECT_EQ(pLoaded->Options.GetOption(3)->OptionData[3], 254);
  // NextScopeID continues one past the loaded scope's ID, so a new scope cannot reuse an ID that
  // is already stored.
  EXPECT_EQ(loaded.NextScopeID(), pScope->ScopeID + 1);

  // Through a stream into a database that has another scope: that one is dropped.
  std::vector<BYTE> bytes;
  {
    CArchive out = CArchive::ForStoring(bytes);
    database_.Serialize(out);
  }
  CDHCPDatabase received;
  auto* pStale = new CDHCPScope;
  pStale->ScopeID = 9;
  received.AddScope(pStale);
  CArchive in = CArchive::ForLoading(bytes);
  // Loading from the stream replaces the whole scope list, so the scope with ID 9 that was there
  // before is gone.
  received.Serialize(in);
  EXPECT_EQ(received.FindScope(9), nullptr);
  ASSERT_NE(received.FindScope(pScope->ScopeID), nullptr);
  EXPECT_TRUE(received.FindScope(pScope->ScopeID)->IsExcluded(Address(10, 0, 0, 22)));
}

// ---- allocation ----

TEST_F(DHCPDatabaseTest, FreeAddressWalkPrefersNeverUsedThenOldestReleased) {
  CDHCPScope* pScope = AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 3));
  FakeEngine().Leases().AddLease(new CDHCPLease("10.0.0.1", pScope->ScopeID, "a", "A1", 3600, LEASESTATUS_BOUND));
  std::string address;
  ASSERT_TRUE(pScope->FindFreeAddress(Address(10, 0, 0, 254), address, TRUE));
  EXPECT_EQ(address, "10.0.0.2");

  auto* pHourAgo = new CDHCPLease("10.0.0.2", pScope->ScopeID, "b", "B1", 1, LEASESTATUS_RELEASED);
  pHourAgo->TimeStamp -= 3600;
  FakeEngine().Leases().AddLease(pHourAgo);
  auto* pMinuteAgo = new CDHCPLease("10.0.0.3", pScope->ScopeID, "c", "C1", 1, LEASESTATUS_RELEASED);
  pMinuteAgo->TimeStamp -= 60;
  FakeEngine().Leases().AddLease(pMinuteAgo);
  // No address is left unused, so the walk takes the released lease with the oldest TimeStamp: .2,
  // an hour old, beats .3, a minute old.
  ASSERT_TRUE(pScope->FindFreeAddress(Address(10, 0, 0, 254), address, TRUE));
  EXPECT_EQ(address, "10.0.0.2");
  EXPECT_EQ(FakeEngine().Leases().FindLeaseByAddress("10.0.0.2"), nullptr);  // its old lease is gone
}

TEST_F(DHCPDatabaseTest, WalkSkipsZeroAndBroadcastBytesAndAddressesThatAnswerPing) {
  CDHCPScope* pScope = AddScope(Address(10, 0, 0, 255), Address(10, 0, 1, 3));
  FakeEngine().m_PingAnswers.insert(Address(10, 0, 1, 1));
  pScope->NetMask = 0xFFFF0000;
  std::string address;
  ASSERT_TRUE(pScope->FindFreeAddress(Address(10, 0, 0, 254), address, TRUE));
  EXPECT_EQ(address, "10.0.1.2");
  // A range that ends at 255.255.255.255 ends its walk there.
  CDHCPScope* pTop = AddScope(Address(255, 255, 255, 250), 0xFFFFFFFF);
  pTop->NetMask = 0;
  EXPECT_FALSE(pTop->FindFreeAddress(Address(10, 0, 0, 254), address, TRUE));
}

TEST_F(DHCPDatabaseTest, RequestedAddressIsGrantedOnlyWhenFreeSilentAndUnreserved) {
  AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 99));
  FakeEngine().m_PingAnswers.insert(Address(10, 0, 0, 40));
  // The first scope a database adds gets ID 1, so this lease belongs to the scope above.
  FakeEngine().Leases().AddLease(new CDHCPLease("10.0.0.41", 1, "other", "0B", 3600, LEASESTATUS_BOUND));
  struct Case {
    const char* requested;
    const char* offered;
  } cases[] = {{"10.0.0.30", "10.0.0.30"},  // free and silent
               {"10.0.0.40", "10.0.0.1"},   // answers a ping
               {"10.0.0.41", "10.0.0.1"}};  // another client's bound lease
  BYTE mac = 1;
  for (const Case& c : cases) {
    // Each case uses a fresh MAC, so no earlier lease of the same client changes the outcome.
    const std::string macText = "0A" + std::to_string(mac++);
    CDHCPLease* pOffer = database_.GetOffer(Client("", macText, c.requested));
    ASSERT_NE(pOffer, nullptr) << c.requested;
    EXPECT_EQ(pOffer->IPAddress, c.offered) << c.requested;
    EXPECT_EQ(pOffer->ClientStatus, LEASESTATUS_OFFERED);
    FakeEngine().Leases().DeleteLease(pOffer->IPAddress);
  }
}

TEST_F(DHCPDatabaseTest, TwoMachinesWithOneNameGetTwoAddresses) {
  AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 9));
  CDHCPLease* pFirst = database_.GetOffer(Client("laptop", "AA0000000001"));
  ASSERT_NE(pFirst, nullptr);
  const std::string first = pFirst->IPAddress;
  CDHCPLease* pSecond = database_.GetOffer(Client("laptop", "AA0000000002"));
  ASSERT_NE(pSecond, nullptr);
  EXPECT_NE(pSecond->IPAddress, first);
  // The second machine's offer leaves the first lease in place, which shows leases are told apart
  // by MAC and not only by name.
  ASSERT_NE(FakeEngine().Leases().FindLeaseByAddress(first), nullptr);
  // Each asks again for its own address and gets it back.
  EXPECT_EQ(database_.GetOffer(Client("laptop", "AA0000000001", first))->IPAddress, first);
}

TEST_F(DHCPDatabaseTest, AutomaticScopeCoversTheInterfaceNetworkOnce) {
  // Only with several interfaces does GetOffer build a scope for an interface that has none.
  FakeEngine().m_bMultiInterface = TRUE;
  DHCPClient client = Client("pc", "0C0000000001");
  client.LocalAddress = "192.168.7.1";
  CDHCPLease* pOffer = database_.GetOffer(client);
  ASSERT_NE(pOffer, nullptr);
  // The scope covers .1 to .254 of the interface's /24 and excludes the interface address, so the
  // first offer is .2.
  EXPECT_EQ(pOffer->IPAddress, "192.168.7.2");
  CDHCPScope* pScope = database_.FindScope(pOffer->ScopeID);
  ASSERT_NE(pScope, nullptr);
  EXPECT_EQ(pScope->NetMask, 0xFFFFFF00u);
  EXPECT_EQ(pScope->LeaseDuration, CDHCPScope::kDefaultLeaseDuration);
  EXPECT_EQ(pScope->InclusionRange.StartAddress, Address(192, 168, 7, 1));
  EXPECT_EQ(pScope->InclusionRange.EndAddress, Address(192, 168, 7, 254));
  EXPECT_TRUE(pScope->IsExcluded(Address(192, 168, 7, 1)));
  // The last octet 1 matches the interface address 192.168.7.1.
  EXPECT_EQ(pScope->Options.GetOption(3)->OptionData[3], 1);  // router: the engine
  EXPECT_EQ(pScope->Options.GetOption(6)->OptionData[3], 1);  // DNS server: the engine
  // The automatic scope is written to the registry as soon as it is made.
  EXPECT_EQ(RegGetInt("Services\\DHCP Service\\Database\\Scopes\\0000000001", "ScopeID", 0), 1u);

  // A full scope makes no second one.
  pScope->InclusionRange = CIPRange(Address(192, 168, 7, 2), 0);
  DHCPClient other = Client("pc2", "0C0000000002");
  other.LocalAddress = "192.168.7.1";
  EXPECT_EQ(database_.GetOffer(other), nullptr);
  EXPECT_EQ(database_.Scopes.GetCount(), 1u);
}

TEST_F(DHCPDatabaseTest, DeletingAScopeDeletesItsReservationsAndLeases) {
  CDHCPScope* pScope = AddScope(Address(10, 0, 0, 1), Address(10, 0, 0, 9));
  auto* pReservation = new CDHCPReservation;
  pReservation->IPAddress = "10.0.0.9";
  pReservation->MatchData = "printer";
  pReservation->ScopeID = pScope->ScopeID;
  database_.AddReservation(pReservation);
  // This offer creates a lease in the scope, which DeleteScope must also remove.
  ASSERT_NE(database_.GetOffer(Client("pc", "0D01")), nullptr);
  database_.DeleteScope(pScope->ScopeID);
  EXPECT_EQ(database_.FindReservation("10.0.0.9"), nullptr);
  EXPECT_EQ(FakeEngine().Leases().FindLeaseByAddress("10.0.0.9"), nullptr);
  EXPECT_EQ(FakeEngine().Leases().FindLease("pc", "0D01"), nullptr);
}

}  // namespace
