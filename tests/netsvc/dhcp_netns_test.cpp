// The engine's DHCP server end to end: the real engine program runs in a network namespace
// that the test makes, real clients (busybox udhcpc, ISC dhclient) ask it for addresses from a
// second namespace over a veth pair (or through ISC dhcrelay in a third one), and the leases
// are read back from the engine's registry store; a datagram too long for a message is dropped
// without a log line. The namespaces are removed afterwards;
// without root the test is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/registry_helpers.h"
#include "support/child_process.h"
#include "support/network_services_seed.h"
#include "support/test_home.h"
#include "tests/netsvc/netns_support.h"

namespace {

const std::string kEngine = KORVANE_BUILD_DIR "/korvane-engine";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";
constexpr char kProductKey[] = "Software\\Pelmor Software\\Korvane";

bool IsProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// "key=value" words of one line into a map.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

class DHCPNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << "DHCP end-to-end test skipped: " << namespaces_.WhyNot();
    for (const char* program : {"/usr/sbin/udhcpc", "/usr/sbin/dhclient"}) {
      if (!IsProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    }
    // ZNP off; the DHCP service on, in automatic mode, on every interface of its namespace.
    SeedNetworkServicesDisabled();
    const std::string dhcp = std::string(kProductKey) + "\\Services\\DHCP Service";
    RegKeySetInt(HKEY_LOCAL_MACHINE, dhcp.c_str(), "Enabled", 1);
    RegKeySetInt(HKEY_LOCAL_MACHINE, dhcp.c_str(), "LogOptions", 219 | 512);
    // The address is put on the device (inside the client side), so that udhcpc can send its
    // release from it.
    WriteScript("udhcpc.sh",
                "[ \"$1\" = bound ] || exit 0\nip addr add $ip/24 dev $interface\n"
                "echo \"ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease\" >> " +
                    home_.File("udhcpc.out"));
    WriteScript("dhclient.sh",
                "case \"$reason\" in BOUND|RENEW|REBOOT) echo \"ip=$new_ip_address "
                "subnet=$new_subnet_mask router=$new_routers dns=$new_domain_name_servers "
                "lease=$new_dhcp_lease_time\" >> " + home_.File("dhclient.out") + ";; esac");
  }
  void TearDown() override { StopEngine(); }

  void WriteScript(const std::string& name, const std::string& body) {
    std::ofstream(home_.File(name)) << "#!/bin/sh\n" << body << "\nexit 0\n";
    ::chmod(home_.File(name).c_str(), 0755);
  }
  void StartEngine() {
    engine_ = StartChild({"/usr/sbin/ip", "netns", "exec", namespaces_.Server, "/usr/bin/env",
                          "KORVANE_HOME=" + home_.path(), kScm, "run", "KorvaneEngineDHCPTest",
                          "--image", kEngine});
    ASSERT_GT(engine_.pid, 0);
  }
  void StopEngine() {
    if (engine_.pid <= 0) return;
    ::kill(engine_.pid, SIGTERM);
    std::string output;
    FinishChild(&engine_, &output, 20000);
    engine_.pid = -1;
  }
  // One udhcpc run on the device; the fields of the lease its script saw (empty when none).
  // With release, udhcpc stays until bound and is then told to release the lease (SIGUSR2).
  std::map<std::string, std::string> Udhcpc(const std::string& device, const std::string& extra,
                                            bool release = false) {
    const std::string out = home_.File("udhcpc.out");
    ::unlink(out.c_str());
    // Patient: every offer of a new address waits up to 2 s for a ping, one message at a time.
    const std::string run = "udhcpc -f -n -t 8 -T 4 -i " + device + " -s " +
                            home_.File("udhcpc.sh") + " " + extra;
    const std::string command =
        release ? run + " & p=$!; for i in $(seq 100); do [ -s " + out +
                      " ] && break; sleep 0.2; done; kill -USR2 $p; sleep 0.5; kill $p; wait $p"
                : run + " -q";
    std::string output;
    namespaces_.InClient(command, &output, 60000);
    last_ = output;
    const std::string line = ReadWholeFile(out);
    EXPECT_FALSE(line.empty()) << output;
    return Fields(line);
  }
  // The DHCP service's log, for failure messages.
  std::string ServiceLog() {
    std::string log;
    RunChild({"/bin/sh", "-c", "cat \"" + home_.path() + "\"/*/DHCP*.log"}, &log, 5000);
    return log;
  }
  DWORD LeaseValue(const std::string& address, const char* name) {
    const std::string key = std::string(kProductKey) + "\\DHCP\\Leases\\" + address;
    return RegKeyGetInt(HKEY_LOCAL_MACHINE, key.c_str(), name, 99);
  }

  TestHome home_;
  CTestNamespaces namespaces_;
  ChildProcess engine_;
  std::string last_;  // what the last udhcpc printed
};

TEST_F(DHCPNamespaceTest, ClientsGetLeasesThatSurviveARestart) {
  // 10.77.0.2 answers pings from the client side: the server must pass it over.
  std::string output;
  ASSERT_EQ(namespaces_.InClient("ip addr add 10.77.0.2/24 dev kvc0", &output), 0) << output;
  StartEngine();

  // udhcpc, which then releases its lease: address, mask, lease time, router and DNS server.
  auto first = Udhcpc("kvc0", "-x hostname:pc-one", true);
  EXPECT_EQ(first["ip"], "10.77.0.3");
  EXPECT_EQ(first["subnet"], "255.255.255.0");
  EXPECT_EQ(first["router"], "10.77.0.1");
  EXPECT_EQ(first["dns"], "10.77.0.1");
  EXPECT_EQ(first["lease"], "5184000");
  EXPECT_TRUE(WaitUntil([&] { return LeaseValue("10.77.0.3", "ClientStatus") == 3; }, 5000))
      << "the release did not free the lease: " << last_ << ServiceLog();

  // Another machine with the same host name gets an address of its own, and keeps it.
  auto second = Udhcpc("kvm1", "-x hostname:pc-one");
  EXPECT_EQ(second["ip"], "10.77.0.4");
  EXPECT_EQ(LeaseValue("10.77.0.4", "ClientStatus"), 2u);

  // dhclient gets the same configuration.
  const std::string dhclientOut = home_.File("dhclient.out");
  EXPECT_EQ(namespaces_.InClient("timeout 50 dhclient -1 -sf " + home_.File("dhclient.sh") +
                                     " -lf " + home_.File("dhclient.leases") + " -pf " +
                                     home_.File("dhclient.pid") + " kvm2; kill $(cat " +
                                     home_.File("dhclient.pid") + ")",
                                 &output, 60000),
            0)
      << output;
  auto third = Fields(ReadWholeFile(dhclientOut));
  EXPECT_EQ(third["ip"], "10.77.0.5");
  EXPECT_EQ(third["subnet"], "255.255.255.0");
  EXPECT_EQ(third["router"], "10.77.0.1");
  EXPECT_EQ(third["dns"], "10.77.0.1");
  EXPECT_EQ(third["lease"], "5184000");

  // After a restart the bound leases are still held: the second machine gets its address
  // back, and a new machine is not given either of the bound ones.
  StopEngine();
  StartEngine();
  auto again = Udhcpc("kvm1", "-x hostname:pc-one -r 10.77.0.4");
  EXPECT_EQ(again["ip"], "10.77.0.4");
  ASSERT_EQ(namespaces_.InClient("ip link set kvm2 address 52:54:00:77:00:09", &output), 0);
  auto fresh = Udhcpc("kvm2", "-x hostname:pc-new");
  EXPECT_NE(fresh["ip"], "10.77.0.4");
  EXPECT_NE(fresh["ip"], "10.77.0.5");
  EXPECT_FALSE(fresh["ip"].empty());
}

// A datagram longer than any DHCP message, sent to the service's port, is dropped without a log
// line, and the next client still gets its lease.
TEST_F(DHCPNamespaceTest, AnOversizeDatagramWritesNoLineAndTheServiceGoesOn) {
  const std::string dhcp = std::string(kProductKey) + "\\Services\\DHCP Service";
  RegKeySetInt(HKEY_LOCAL_MACHINE, dhcp.c_str(), "PingBeforeOffer", 0);
  StartEngine();
  // A first lease shows that the service listens, and gives the client side its address.
  ASSERT_FALSE(Udhcpc("kvm1", "-x hostname:pc-one")["ip"].empty()) << last_ << ServiceLog();
  std::string output;
  ASSERT_EQ(namespaces_.InClient("python3 -c \"import socket; socket.socket(socket.AF_INET, "
                                 "socket.SOCK_DGRAM).sendto(b'x' * 1100, ('10.77.0.1', 67))\"",
                                 &output),
            0)
      << output;
  EXPECT_FALSE(Udhcpc("kvm2", "-x hostname:pc-two")["ip"].empty()) << last_ << ServiceLog();
  EXPECT_EQ(ServiceLog().find("Caught"), std::string::npos) << ServiceLog();
}

// A client on a network that the engine does not serve gets its lease through ISC dhcrelay,
// which forwards from its server-facing address with giaddr 10.88.0.1 and one hop; the offer
// and the acknowledgement go back to the relay, from the scope for the relay's network.
TEST_F(DHCPNamespaceTest, AClientBehindARelayAgentGetsALeaseOfTheRelaysNetwork) {
  const std::string relay = "/usr/sbin/dhcrelay";
  if (!IsProgram(relay)) GTEST_SKIP() << relay << " is not installed (scripts/install-deps)";
  ASSERT_TRUE(namespaces_.AddRelay()) << namespaces_.WhyNot();
  const std::string scope =
      std::string(kProductKey) + "\\Services\\DHCP Service\\Database\\Scopes\\0000000001";
  RegKeySetInt(HKEY_LOCAL_MACHINE, scope.c_str(), "ScopeID", 1);
  RegKeySetInt(HKEY_LOCAL_MACHINE, scope.c_str(), "NetMask", 0xFFFFFF00);
  RegKeySetString(HKEY_LOCAL_MACHINE, scope.c_str(), "BoundInterface", "192.168.77.1");
  RegKeySetInt(HKEY_LOCAL_MACHINE, scope.c_str(), "LeaseDuration", 3600);
  const std::string range = scope + "\\InclusionRange";
  RegKeySetInt(HKEY_LOCAL_MACHINE, range.c_str(), "StartAddress", 0x0A58000A);  // 10.88.0.10
  RegKeySetInt(HKEY_LOCAL_MACHINE, range.c_str(), "EndAddress", 0x0A580014);    // 10.88.0.20
  StartEngine();
  ChildProcess agent = StartChild({"/usr/sbin/ip", "netns", "exec", namespaces_.Relay, relay,
                                   "-d", "-4", "--no-pid", "-iu", "kvr0", "-id", "kvr1",
                                   "192.168.77.1"});
  ASSERT_GT(agent.pid, 0);

  auto lease = Udhcpc("kvc1", "-x hostname:far-pc");
  std::string agentOutput;
  ::kill(agent.pid, SIGTERM);
  FinishChild(&agent, &agentOutput, 10000);
  EXPECT_EQ(lease["ip"], "10.88.0.10") << last_ << agentOutput << ServiceLog();
  EXPECT_EQ(lease["subnet"], "255.255.255.0");
  EXPECT_EQ(lease["router"], "10.88.0.1");  // the relay's address on the client's network
  EXPECT_EQ(lease["dns"], "192.168.77.1");
  EXPECT_EQ(lease["lease"], "3600");
  EXPECT_EQ(LeaseValue("10.88.0.10", "ClientStatus"), 2u);
  EXPECT_EQ(ServiceLog().find("not trusted"), std::string::npos) << ServiceLog();
}

}  // namespace
