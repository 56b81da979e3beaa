/*
 * Builds a CSysInfo interface list from a described machine, with a recording probe in place of
 * the network, and checks it. It then covers matching local addresses, choosing a local address
 * towards a host, the reachability rules with a real loopback connection, hosts-file parsing, the
 * OS version and its archived form, and the engine on this machine. The fixture fills a
 * CMachineNetwork and passes it with its FakeProbe to BuildInterfaceList, and its helpers read the
 * resulting m_Interfaces map. Settings are written to the registry before each build, because the
 * build reads the probe host and configured interfaces from there.
 */
#include "engine/sys_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "platform/connect_probe.h"
#include "platform/network_interfaces.h"
#include "support/loopback.h"
#include "support/test_home.h"

namespace {

// Packs four octets into one host-order DWORD with the first octet highest, so Ip(192, 168, 1, 2)
// is 0xC0A80102.
constexpr DWORD Ip(DWORD a, DWORD b, DWORD c, DWORD d) { return a << 24 | b << 16 | c << 8 | d; }

std::string Dotted(DWORD a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
         std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Default flags for an ordinary LAN adapter that is up and has a broadcast address.
constexpr DWORD kUp = ADAPTER_UP | ADAPTER_BROADCAST;

// Every adapter here has a /24 mask, so two addresses share a network only when their first three
// octets match.
NetworkAdapter Adapter(const char* name, DWORD address, DWORD flags = kUp) {
  NetworkAdapter adapter;
  adapter.Name = name;
  adapter.Address = address;
  adapter.Mask = 0xFFFFFF00;
  adapter.Flags = flags;
  return adapter;
}

const NetworkAdapter kLoopbackDevice = Adapter("lo", Ip(127, 0, 0, 1), ADAPTER_UP | ADAPTER_LOOPBACK);

// Records every resolution and reachability test; nothing leaves the process.
class FakeProbe : public CInterfaceProbe {
 public:
  // One reachability call, kept in call order so that a test can check which local addresses were
  // tried, towards which host, and with what timeout and port.
  struct Reach {
    std::string local;
    DWORD host;
    DWORD seconds;
    WORD port;
  };

  // Names not in the map get all ones, which CSysInfo takes as a failed lookup: an unknown probe
  // host leads to no reachability calls.
  DWORD ResolveHost(const std::string& host) override {
    resolved.push_back(host);
    auto found = addresses.find(host);
    return found == addresses.end() ? 0xFFFFFFFF : found->second;
  }
  // Success depends only on the local address, whatever host or port is asked for.
  BOOL CanReachFromInterface(const std::string& local, DWORD host, DWORD seconds,
                             WORD port) override {
    reaches.push_back({local, host, seconds, port});
    return reachable.count(local) != 0;
  }

  std::map<std::string, DWORD> addresses;    // what ResolveHost answers
  std::map<std::string, bool> reachable;     // local addresses whose test succeeds
  // Every name passed to ResolveHost, in order; it is never cleared, so it accumulates over
  // several builds.
  std::vector<std::string> resolved;
  std::vector<Reach> reaches;
};

class SysInfoTest : public ::testing::Test {
 protected:
  // Set before each test so that values written with RegSet* land where BuildInterfaceList and
  // ChooseLocalAddress read them.
  SysInfoTest() { SetRegistryRoot("Pelmor Software", "Korvane"); }

  // Each call replaces the whole list, but the probe's recordings carry over. The result is TRUE
  // only when the build counts at least three interfaces (see MultiInterfaceNeedsThreeInterfaces).
  BOOL Build(const std::vector<NetworkAdapter>& adapters,
             const std::vector<DWORD>& hostNameAddresses = {},
             const std::string& computerName = "GATEWAY") {
    CMachineNetwork machine;
    machine.Adapters = adapters;
    machine.HostNameAddresses = hostNameAddresses;
    machine.ComputerName = computerName;
    return info_.BuildInterfaceList(machine, probe_);
  }

  // Null when no entry has that name, so a test that expects a missing entry must check for null
  // before dereferencing.
  CInterface* Entry(const std::string& name) {
    CObject* pObject = nullptr;
    return info_.m_Interfaces.Lookup(name, pObject) ? static_cast<CInterface*>(pObject)
                                                    : nullptr;
  }

  // Names come out in the map's iteration order, which the expectations below show is sorted text
  // order: addresses first, then names such as "Backup" and "Provider".
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& [name, pObject] : info_.m_Interfaces) names.push_back(name);
    return names;
  }

  std::vector<std::string> External() {
    std::vector<std::string> names;
    for (const auto& [name, pObject] : info_.m_Interfaces) {
      if (static_cast<CInterface*>(pObject)->External) names.push_back(name);
    }
    return names;
  }

  // The mask defaults to 7; the localhost cases below show that a mask without bit 1 refuses the
  // loopback answer.
  BOOL Choose(const std::string& host, std::string& out, DWORD mask = 7) {
    return info_.ChooseLocalAddress(host, 0, out, mask, probe_);
  }

  TestHome home_;
  CSysInfo info_;
  FakeProbe probe_;
};

using Texts = std::vector<std::string>;

// --- Building the list -------------------------------------------------------------------

TEST_F(SysInfoTest, PrivateAndPublicAddressMarksOnlyThePublicOneExternalWithoutProbing) {
  // A probe host is set but not needed. Because a private address is present, the public address
  // is marked external directly, and nothing is resolved or tested.
  RegSetString("Settings", CSysInfo::kProbeHostValue, "probe.example");
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2)), Adapter("eth1", Ip(203, 0, 113, 9))});

  EXPECT_EQ(Texts({"127.0.0.1", "192.168.1.2", "203.0.113.9"}), Names());
  EXPECT_EQ(Texts({"203.0.113.9"}), External());
  EXPECT_EQ(INTERFACE_TYPE_LOOPBACK, Entry("127.0.0.1")->InterfaceType);
  EXPECT_EQ(INTERFACE_TYPE_ADDRESS, Entry("192.168.1.2")->InterfaceType);
  EXPECT_TRUE(Entry("192.168.1.2")->BoundAdapter);
  EXPECT_TRUE(Entry("203.0.113.9")->BoundAdapter);
  // The loopback entry comes from an adapter but is not bound to one, unlike the ordinary
  // addresses.
  EXPECT_FALSE(Entry("127.0.0.1")->BoundAdapter);
  EXPECT_TRUE(probe_.resolved.empty());
  EXPECT_TRUE(probe_.reaches.empty());
}

TEST_F(SysInfoTest, OnlyPublicAddressesAreEachProbedOnPort20000WhenAProbeHostIsSet) {
  RegSetString("Settings", CSysInfo::kProbeHostValue, "probe.example");
  probe_.addresses["probe.example"] = Ip(198, 51, 100, 80);
  probe_.reachable["203.0.113.9"] = true;
  Build({kLoopbackDevice, Adapter("eth0", Ip(198, 18, 0, 5)), Adapter("eth1", Ip(203, 0, 113, 9))});

  EXPECT_EQ(Texts({"203.0.113.9"}), External());
  // The probe host is resolved once for the whole build, not once for each tested interface.
  EXPECT_EQ(Texts({"probe.example"}), probe_.resolved);  // resolved once
  ASSERT_EQ(2u, probe_.reaches.size());
  for (const FakeProbe::Reach& reach : probe_.reaches) {
    EXPECT_EQ(Ip(198, 51, 100, 80), reach.host);
    // The timeout of one second and port 20000 are the same for every interface tested.
    EXPECT_EQ(1u, reach.seconds);
    EXPECT_EQ(20000, reach.port);
  }
  EXPECT_EQ("198.18.0.5", probe_.reaches[0].local);
  EXPECT_EQ("203.0.113.9", probe_.reaches[1].local);
}

// The probe sends traffic off the machine: by default no probe host is set and nothing is
// sent, and an unresolvable one sends nothing either. Public interfaces then stay unmarked.
TEST_F(SysInfoTest, OnlyPublicAddressesWithoutAUsableProbeHostProbeNothing) {
  const std::vector<NetworkAdapter> adapters = {kLoopbackDevice, Adapter("eth0", Ip(203, 0, 113, 9))};
  Build(adapters);
  EXPECT_TRUE(probe_.resolved.empty());
  EXPECT_TRUE(probe_.reaches.empty());
  EXPECT_TRUE(External().empty());

  // A name that fails to resolve is still looked up, but then no address is tested.
  RegSetString("Settings", CSysInfo::kProbeHostValue, "unknown.example");
  Build(adapters);
  EXPECT_EQ(Texts({"unknown.example"}), probe_.resolved);
  EXPECT_TRUE(probe_.reaches.empty());
  EXPECT_TRUE(External().empty());
}

TEST_F(SysInfoTest, ConfiguredInterfacesAreListedEvenWhenNotOnTheMachine) {
  // Configured interfaces are the value names under Settings\Interfaces; the values themselves are
  // empty.
  RegSetString("Settings\\Interfaces", "10.9.9.9", "");
  RegSetString("Settings\\Interfaces", "127.0.0.1", "");  // cannot replace the loopback entry
  RegSetString("Settings\\Interfaces", std::string(600, 'x').c_str(), "");  // too long: passed over
  RegSetString("Settings\\Interfaces", "192.168.1.2", "");
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))});

  EXPECT_EQ(Texts({"10.9.9.9", "127.0.0.1", "192.168.1.2"}), Names());
  // An address that no adapter carries still gets the ordinary address type, but it is not bound.
  EXPECT_EQ(INTERFACE_TYPE_ADDRESS, Entry("10.9.9.9")->InterfaceType);
  EXPECT_FALSE(Entry("10.9.9.9")->BoundAdapter);
  EXPECT_TRUE(Entry("192.168.1.2")->BoundAdapter);
  EXPECT_EQ(INTERFACE_TYPE_LOOPBACK, Entry("127.0.0.1")->InterfaceType);
}

TEST_F(SysInfoTest, AdaptersThatAreDownOrLoopbackAreNotListedAndLinksAreNotBound) {
  // The second loopback adapter and eth1, whose flags lack ADAPTER_UP, are left out; the
  // point-to-point ppp0 is listed.
  Build({kLoopbackDevice, Adapter("lo", Ip(127, 0, 0, 8), ADAPTER_UP | ADAPTER_LOOPBACK),
         Adapter("eth1", Ip(10, 1, 1, 1), ADAPTER_BROADCAST),
         Adapter("ppp0", Ip(10, 64, 0, 2), ADAPTER_UP | ADAPTER_POINTTOPOINT)});

  EXPECT_EQ(Texts({"10.64.0.2", "127.0.0.1"}), Names());
  // A point-to-point link is listed but not bound to its adapter, unlike broadcast adapters.
  EXPECT_FALSE(Entry("10.64.0.2")->BoundAdapter);
}

// Debian gives the host name 127.0.1.1 in its hosts file. The address is the machine's own,
// but it is the loopback network: never an external interface, never probed, never counted
// as an interface of its own, and never chosen towards another network.
TEST_F(SysInfoTest, HostNameAddressOnTheLoopbackNetworkIsNeverExternal) {
  RegSetString("Settings", CSysInfo::kProbeHostValue, "probe.example");
  probe_.addresses["probe.example"] = Ip(198, 51, 100, 80);
  probe_.reachable["127.0.1.1"] = true;

  // No private address besides the loopback: public ones would be probed.
  EXPECT_FALSE(Build({kLoopbackDevice}, {Ip(127, 0, 1, 1)}));
  EXPECT_EQ(Texts({"127.0.0.1", "127.0.1.1"}), Names());
  EXPECT_TRUE(probe_.reaches.empty());
  EXPECT_TRUE(External().empty());

  // With a private address, every public one would be marked.
  EXPECT_FALSE(Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))}, {Ip(127, 0, 1, 1)}));
  EXPECT_TRUE(External().empty());
  EXPECT_FALSE(Entry("127.0.1.1")->BoundAdapter);
  // Although never external, the host-name address still counts as one of the machine's own.
  EXPECT_TRUE(info_.IsLocalAddress("127.0.1.1"));

  probe_.addresses["203.0.113.50"] = Ip(203, 0, 113, 50);
  std::string out;
  EXPECT_FALSE(Choose("203.0.113.50", out, INTERFACE_TYPE_ADDRESS));
  EXPECT_TRUE(probe_.reaches.empty());
}

TEST_F(SysInfoTest, MultiInterfaceNeedsThreeInterfaces) {
  struct Case {
    std::vector<NetworkAdapter> adapters;
    std::vector<DWORD> hostNameAddresses;
    BOOL multi;
  } cases[] = {
      {{kLoopbackDevice}, {}, FALSE},
      {{kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))}, {}, FALSE},
      {{kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))}, {Ip(127, 0, 1, 1)}, FALSE},
      {{kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))}, {Ip(192, 168, 1, 2)}, FALSE},
      {{kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2)), Adapter("eth1", Ip(203, 0, 113, 9))},
       {Ip(127, 0, 1, 1)}, TRUE},
  };
  for (const Case& c : cases) {
    // On failure the number of listed entries is printed, which shows which addresses were
    // counted.
    EXPECT_EQ(c.multi, Build(c.adapters, c.hostNameAddresses)) << Names().size() << " entries";
  }
}

TEST_F(SysInfoTest, DialUpEntriesAreListedAndTheAddressesOfActiveLinksAreNot) {
  CMachineNetwork machine;
  machine.Adapters = {kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2)),
                      Adapter("ppp0", Ip(10, 64, 0, 2))};
  machine.ComputerName = "GATEWAY";
  machine.DialupAddresses = {"10.64.0.2"};
  machine.PhonebookEntries = {"Provider", "Backup"};
  // The link's address does not count towards the three interfaces.
  EXPECT_FALSE(info_.BuildInterfaceList(machine, probe_));
  // Phonebook entries are listed under their own names. ppp0's address is missing because it
  // appears in DialupAddresses as an active link.
  EXPECT_EQ(Texts({"127.0.0.1", "192.168.1.2", "Backup", "Provider"}), Names());
  EXPECT_EQ(INTERFACE_TYPE_DIALUP, Entry("Provider")->InterfaceType);
  EXPECT_FALSE(Entry("Provider")->External);
  // Without a dialer that knows the entry, it has no address and is not available.
  EXPECT_FALSE(Entry("Provider")->IsAvailable());
  // The active link's address is not local either, because it was never listed.
  EXPECT_FALSE(info_.IsLocalAddress("10.64.0.2"));
}

TEST_F(SysInfoTest, ComputerNameIsKeptToSixteenCharacters) {
  // The name is cut to its first 16 characters: "a-very-long-machine-name" becomes
  // "a-very-long-mach".
  Build({kLoopbackDevice}, {}, "a-very-long-machine-name");
  EXPECT_EQ("a-very-long-mach", info_.m_strComputerName);
}

TEST_F(SysInfoTest, RebuildingReplacesTheList) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))});
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 7, 7))});
  EXPECT_EQ(Texts({"127.0.0.1", "192.168.7.7"}), Names());
}

// --- Local addresses ---------------------------------------------------------------------

TEST_F(SysInfoTest, IsLocalAddressKnowsTheComputerNameAndEveryInterfaceButDialUpEntries) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2)), Adapter("eth1", Ip(203, 0, 113, 9))});
  // A dial-up entry is added by hand and given an address, so that the cases below show
  // IsLocalAddress skips it even though it has an address.
  auto* dialUp = new CInterface(INTERFACE_TYPE_DIALUP, "Provider");
  dialUp->InterfaceIP = "198.51.100.7";
  info_.m_Interfaces.SetAt("Provider", dialUp);

  struct Case {
    const char* text;
    BOOL local;
  } cases[] = {
      {"gateway", TRUE},      {"GATEWAY", TRUE},      {"127.0.0.1", TRUE},
      {"192.168.1.2", TRUE},  {"203.0.113.9", TRUE},  {"198.51.100.7", FALSE},
      {"192.168.1.3", FALSE}, {"Provider", FALSE},    {"", FALSE},
      {"127.1", FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.local, info_.IsLocalAddress(c.text)) << c.text;
}

// --- Choosing a local address ------------------------------------------------------------

TEST_F(SysInfoTest, LocalhostIsAnsweredForMaskBitOne) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))});
  struct Case {
    const char* host;
    DWORD mask;
    BOOL found;
  } cases[] = {
      {"127.0.0.1", 1, TRUE}, {"localhost", 7, TRUE}, {"LocalHost", 1, TRUE},
      {"127.0.0.1", 6, FALSE}, {"localhost", 4, FALSE},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.found, Choose(c.host, out, c.mask)) << c.host << " mask " << c.mask;
    if (c.found) {
      EXPECT_EQ("127.0.0.1", out);
    }
  }
  EXPECT_TRUE(probe_.resolved.empty());
}

TEST_F(SysInfoTest, HostOnALanNetworkGetsThatLanAddressWithoutAProbe) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(10, 0, 0, 1)), Adapter("eth1", Ip(192, 168, 1, 2)),
         Adapter("eth2", Ip(203, 0, 113, 9))});
  probe_.addresses["192.168.1.77"] = Ip(192, 168, 1, 77);
  std::string out;
  ASSERT_TRUE(Choose("192.168.1.77", out));
  EXPECT_EQ("192.168.1.2", out);
  EXPECT_TRUE(probe_.reaches.empty());
}

TEST_F(SysInfoTest, PublicHostWithOnePublicInterfaceGetsItWithoutAProbe) {
  // The host is public and exactly one listed interface is public, so that interface is taken
  // without a reachability test.
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2)), Adapter("eth1", Ip(203, 0, 113, 9))});
  probe_.addresses["www.example"] = Ip(198, 51, 100, 80);
  std::string out;
  ASSERT_TRUE(Choose("www.example", out));
  EXPECT_EQ("203.0.113.9", out);
  EXPECT_TRUE(probe_.reaches.empty());
}

TEST_F(SysInfoTest, SeveralCandidatesAreTestedInListOrderUntilOneReaches) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(172, 16, 0, 1)), Adapter("eth1", Ip(192, 168, 1, 2)),
         Adapter("eth2", Ip(203, 0, 113, 9))});
  probe_.addresses["10.5.5.5"] = Ip(10, 5, 5, 5);
  probe_.reachable["192.168.1.2"] = true;

  std::string out;
  ASSERT_TRUE(Choose("10.5.5.5", out, INTERFACE_TYPE_ADDRESS));
  EXPECT_EQ("192.168.1.2", out);
  ASSERT_EQ(2u, probe_.reaches.size());
  EXPECT_EQ("172.16.0.1", probe_.reaches[0].local);
  EXPECT_EQ("192.168.1.2", probe_.reaches[1].local);
  EXPECT_EQ(Ip(10, 5, 5, 5), probe_.reaches[1].host);
  EXPECT_EQ(20000, probe_.reaches[1].port);
  EXPECT_EQ(1u, probe_.reaches[1].seconds);

  probe_.reachable.clear();
  // When no candidate reaches the host the choice fails, even though candidates were tested.
  EXPECT_FALSE(Choose("10.5.5.5", out, INTERFACE_TYPE_ADDRESS));
}

TEST_F(SysInfoTest, OnlyInterfacesOfTheMaskAreChosen) {
  Build({kLoopbackDevice, Adapter("eth0", Ip(192, 168, 1, 2))});
  probe_.addresses["127.0.0.9"] = Ip(127, 0, 0, 9);
  probe_.addresses["192.168.1.9"] = Ip(192, 168, 1, 9);

  std::string out;
  EXPECT_TRUE(Choose("127.0.0.9", out, INTERFACE_TYPE_LOOPBACK));
  EXPECT_EQ("127.0.0.1", out);
  EXPECT_FALSE(Choose("127.0.0.9", out, INTERFACE_TYPE_ADDRESS | INTERFACE_TYPE_DIALUP));
  EXPECT_FALSE(Choose("192.168.1.9", out, INTERFACE_TYPE_LOOPBACK));
  EXPECT_TRUE(Choose("192.168.1.9", out, INTERFACE_TYPE_ADDRESS));
  EXPECT_EQ("192.168.1.2", out);
}

// A host that does not resolve has no local address towards it, even where a single public
// interface would otherwise be taken without a test.
TEST_F(SysInfoTest, UnresolvableHostHasNoLocalAddress) {
  // The only public interface would be taken untested for a resolvable host. Because this name
  // fails to resolve, the choice fails and leaves out as it was.
  Build({kLoopbackDevice, Adapter("eth0", Ip(203, 0, 113, 9))});
  std::string out = "unchanged";
  EXPECT_FALSE(Choose("no-such-host.example", out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(probe_.reaches.empty());
}

// --- Reachability ------------------------------------------------------------------------

TEST(CanReachFromInterfaceTest, RulesThatNeedNoConnection) {
  // These answers come from the rules alone, with no connection. The local address itself and any
  // host on the same classful network (class C for 192.168.1.x, class A for 10.x) are reachable. A
  // private address towards a public host, or the reverse, is not, and a local text that is not an
  // address cannot be bound.
  struct Case {
    const char* local;
    DWORD host;
    BOOL reach;
  } cases[] = {
      {"192.168.1.2", Ip(192, 168, 1, 2), TRUE},    // the local address itself
      {"192.168.1.2", Ip(192, 168, 1, 200), TRUE},  // same class C network
      {"10.1.2.3", Ip(10, 200, 0, 1), TRUE},        // same class A network
      {"192.168.1.2", Ip(203, 0, 113, 9), FALSE},   // private towards public
      {"203.0.113.9", Ip(10, 0, 0, 1), FALSE},      // public towards private
      {"no address", Ip(127, 0, 0, 1), FALSE},      // cannot be bound
  };
  for (const Case& c : cases) {
    // The one-second timeout and port 20000 match what the list building passes.
    EXPECT_EQ(c.reach, CanReachFromInterface(c.local, c.host, 1, 20000)) << c.local;
  }
}

TEST(ConnectProbeTest, LoopbackConnectionsConnectOrAreRefused) {
  LoopbackListener listener;
  const DWORD loopback = Ip(127, 0, 0, 1);
  // The listener's port stays known after Close, so the second attempt goes to the same port and
  // is refused rather than accepted.
  EXPECT_EQ(ConnectProbeResult::Connected, ProbeConnectFrom(loopback, loopback, listener.port(), 1));
  listener.Close();
  EXPECT_EQ(ConnectProbeResult::Refused, ProbeConnectFrom(loopback, loopback, listener.port(), 1));
}

// A private adapter address of this machine towards 127.0.0.1: different networks, both
// private, so the answer comes from a real connection attempt, which stays on the machine.
TEST(CanReachFromInterfaceTest, ConnectionAttemptFromAPrivateAdapterAddress) {
  std::string local;
  // Takes the first adapter that is up, not loopback and private. If there is none, the test
  // skips.
  for (const NetworkAdapter& adapter : GetNetworkAdapters()) {
    const DWORD a = adapter.Address;
    const bool isPrivate = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
    if ((adapter.Flags & ADAPTER_UP) && !(adapter.Flags & ADAPTER_LOOPBACK) && isPrivate) {
      local = Dotted(a);
      break;
    }
  }
  if (local.empty()) GTEST_SKIP() << "no private adapter address on this machine";

  LoopbackListener listener;
  EXPECT_TRUE(CanReachFromInterface(local, Ip(127, 0, 0, 1), 1, listener.port()));
  listener.Close();
  // A refused connection still counts as reaching, because it shows the path from the local
  // address to the host works.
  EXPECT_TRUE(CanReachFromInterface(local, Ip(127, 0, 0, 1), 1, listener.port()));  // refused
}

// --- The machine's own account -----------------------------------------------------------

TEST(NetworkInterfacesTest, AdapterListHasTheLoopbackDevice) {
  bool found = false;
  for (const NetworkAdapter& adapter : GetNetworkAdapters()) {
    if (adapter.Address == Ip(127, 0, 0, 1)) {
      found = true;
      EXPECT_TRUE(adapter.Flags & ADAPTER_LOOPBACK);
      // The loopback adapter carries a /8 mask, unlike the /24 used for test adapters above.
      EXPECT_EQ(0xFF000000u, adapter.Mask);
    }
  }
  EXPECT_TRUE(found);
}

TEST(NetworkInterfacesTest, HostsFileGivesTheHostNamesIPv4Addresses) {
  const std::string hosts =
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1\tgateway.example.lan gateway\n"
      "# 10.0.0.1 gateway\n"
      "::1 localhost gateway\n"
      "192.168.1.2 other GATEWAY # the LAN side\n"
      "192.168.1.2 gateway\n"
      "bogus gateway\n";
  EXPECT_EQ(std::vector<DWORD>({Ip(127, 0, 1, 1), Ip(192, 168, 1, 2)}),
            ParseHostsFileAddresses(hosts, "gateway"));
  // An empty name matches no line.
  EXPECT_TRUE(ParseHostsFileAddresses(hosts, "").empty());
  EXPECT_TRUE(ParseHostsFileAddresses(hosts, "elsewhere").empty());
}

TEST(NetworkInterfacesTest, ComputerNameIsTheHostNameWithoutItsDomain) {
  const std::string host = GetHostName();
  // When the host name has no dot, find gives npos and substr keeps the whole name.
  EXPECT_EQ(host.substr(0, host.find('.')), GetComputerName());
}

// --- OS version and the console form -----------------------------------------------------

TEST(SysInfoVersionTest, OSVersionFromTheVersionRecord) {
  CSysInfo info;
  // On this platform the version is always reported as NT 4.0.
  info.GetOSVersion();
  EXPECT_TRUE(info.m_bIsNT);
  EXPECT_EQ(4u, info.m_dwOSMajorVersion);
  EXPECT_EQ(0u, info.m_dwOSMinorVersion);

  struct Case {
    OSVERSIONINFO record;
    BOOL nt;
    DWORD major, minor;
  } cases[] = {
      {{3, 51, 1057, VER_PLATFORM_WIN32_NT}, TRUE, 3, 51},
      {{4, 10, 0x040A08AE, VER_PLATFORM_WIN32_WINDOWS}, FALSE, 4, 10},  // from the build
      {{9, 9, 0x04000395, VER_PLATFORM_WIN32_WINDOWS}, FALSE, 4, 0},
  };
  for (const Case& c : cases) {
    info.SetOSVersion(c.record);
    EXPECT_EQ(c.nt, info.m_bIsNT);
    EXPECT_EQ(c.major, info.m_dwOSMajorVersion);
    EXPECT_EQ(c.minor, info.m_dwOSMinorVersion);
  }
}

TEST(SysInfoVersionTest, ConsoleFormIsByteExactAndReadsBack) {
  TestHome home;
  CSysInfo info;
  info.SetOSVersion({4, 0, 0, VER_PLATFORM_WIN32_NT});
  // Changing the computer name must not change a single byte of the form.
  info.m_strComputerName = "GATEWAY";  // not part of the form
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    info.Serialize(ar);
  }
  std::vector<BYTE> expected = {4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // major, minor, NT
                                0, 0,                                // two empty texts
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string product = "\x0bKorvane 3.0\x07" "3.0.0.1";
  expected.insert(expected.end(), product.begin(), product.end());
  EXPECT_EQ(expected, bytes);

  CSysInfo loaded;
  CArchive in = CArchive::ForLoading(bytes);
  loaded.Serialize(in);
  // Loading consumes exactly the bytes that storing wrote, so the two directions stay in step.
  EXPECT_EQ(0u, in.GetBytesLeft());
  EXPECT_TRUE(loaded.m_bIsNT);
  EXPECT_EQ(4u, loaded.m_dwOSMajorVersion);
  EXPECT_EQ("Korvane 3.0", loaded.m_strProductText);
  EXPECT_EQ("3.0.0.1", loaded.m_strProductVersion);
}

// --- The engine on this machine ----------------------------------------------------------

// The real build reads this machine and, with the default settings, sends nothing anywhere.
TEST(EngineInterfacesTest, BuildsFromThisMachine) {
  TestHome home;
  SetRegistryRoot("Pelmor Software", "Korvane");
  CKorvaneEngine engine;
  // This reads the real adapters; with no probe host in the settings, no reachability test leaves
  // the machine.
  engine.BuildInterfaceList();

  EXPECT_TRUE(engine.IsLocalAddress("127.0.0.1"));
  for (const NetworkAdapter& adapter : GetNetworkAdapters()) {
    if (!(adapter.Flags & ADAPTER_UP) || (adapter.Flags & ADAPTER_LOOPBACK)) continue;
    EXPECT_TRUE(engine.IsLocalAddress(Dotted(adapter.Address))) << Dotted(adapter.Address);
  }
  // Cut to 16 characters as the build does. The empty check avoids asking whether the empty text
  // is local, which is always FALSE.
  const std::string computerName = GetComputerName().substr(0, 16);
  EXPECT_EQ(computerName, engine.m_SysInfo.m_strComputerName);
  if (!computerName.empty()) {
    EXPECT_TRUE(engine.IsLocalAddress(computerName));
  }

  std::string out;
  // The localhost answer needs nothing from this machine's adapters, so it holds everywhere.
  EXPECT_TRUE(engine.ChooseLocalAddress("localhost", 0, out, 7));
  EXPECT_EQ("127.0.0.1", out);
}

}  // namespace
