// The dial-up state monitor end to end: the real engine runs in a network namespace that the
// test makes, with dial-up networking on and a link dialled by hand; a listener in a second
// namespace receives the state broadcasts byte for byte and asks for a hang-up, which is obeyed,
// or refused when remote hang-up is off. Nothing leaves the two namespaces; without root the
// test is skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dialup_script.h"
#include "support/engine_process.h"
#include "support/network_services_seed.h"
#include "support/registry_values.h"
#include "support/test_home.h"
#include "tests/netsvc/netns_support.h"

namespace {

const std::string kDialer = "SOFTWARE\\Pelmor Software\\Korvane\\Dialer";

// Waits for two datagrams on UDP 369 of the client side's device; after the first it sends a
// hang-up request for the entry to where the first came from. Prints each datagram in hex
// with its source. With the argument "outside" it first sends the same request (id 0bad) from
// an address outside the monitor's network, and prints what that sender got back, if anything.
constexpr char kListener[] = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# The client side's macvlan devices hear each broadcast too: one device only.
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'kvc0')
s.bind(('', 369))
s.settimeout(15)
data, source = s.recvfrom(2048)
print('FIRST', data.hex(), source[0], flush=True)
name = b'Provider\0'
def request(id):
    return (8 + len(name)).to_bytes(2, 'big') + b'\x00\x00' + id + b'\x00\x01' + name
outside = None
if sys.argv[1:] == ['outside']:
    outside = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    outside.bind(('10.88.0.2', 0))
    outside.sendto(request(b'\x0b\xad'), source)
s.sendto(request(b'\x12\x34'), source)
data, source = s.recvfrom(2048)
print('SECOND', data.hex(), source[0], flush=True)
if outside:
    # Requests are handled in the order they came: an answer would be here by now.
    outside.settimeout(0.5)
    try:
        print('OUTSIDE', outside.recvfrom(2048)[0].hex(), flush=True)
    except socket.timeout:
        print('OUTSIDE none', flush=True)
)";

class DialerMonitorNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << "skipped: " << namespaces_.WhyNot();
    std::string output;
    ASSERT_EQ(namespaces_.InClient("ip addr add 10.77.0.2/24 dev kvc0", &output), 0) << output;
    SeedNetworkServicesDisabled();
    InstallDialupForTests();
    ScriptEntryForTests("Provider", {{"DialedByHand", 1}, {"Address", "10.90.0.2"}});
    std::ofstream(home_.File("listener.py")) << kListener;
  }
  void TearDown() override {
    if (engine_.pid > 0) {
      ::kill(engine_.pid, SIGTERM);
      FinishChild(&engine_, nullptr, 20000);
    }
  }
  // Runs the listener in the client side and the engine in the server side; the listener's
  // lines.
  std::vector<std::string> Listen(const std::string& mode = "") {
    std::vector<std::string> command = {"/usr/sbin/ip", "netns", "exec", namespaces_.Client,
                                        "/usr/bin/python3", home_.File("listener.py")};
    if (!mode.empty()) command.push_back(mode);
    ChildProcess listener = StartChild(command);
    EXPECT_GT(listener.pid, 0);
    ::usleep(300000);  // the listener binds before the first broadcast
    engine_ = StartChild({"/usr/sbin/ip", "netns", "exec", namespaces_.Server, "/usr/bin/env",
                          "KORVANE_HOME=" + home_.path(), kScmImage, "run",
                          "KorvaneEngineDialerTest", "--image", kEngineImage});
    EXPECT_GT(engine_.pid, 0);
    std::string output;
    FinishChild(&listener, &output, 30000);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TestHome home_;
  CTestNamespaces namespaces_;
  ChildProcess engine_;
};

TEST_F(DialerMonitorNamespaceTest, BroadcastsTheLinkAndObeysAHangUpRequest) {
  const std::vector<std::string> lines = Listen();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Connected, no error, "Provider", remote hang-up allowed; from the engine's address on the
  // client side's network.
  EXPECT_EQ(lines[0],
            "FIRST 001d00000000000000002000000000005072" "6f766964657200" "00000001 10.77.0.1");
  // Hung up: the link is announced as gone.
  EXPECT_EQ(lines[1], "SECOND 0019000000000000000020010000000050726f766964657200 10.77.0.1");
  EXPECT_EQ(RegDwordValue(kPhonebookKeyForTests + "\\Provider", "DialedByHand"), 0u);
}

// The refusal shows which requests were heard: the one from the client side's network is
// refused; the one from an address outside that network, which the engine could route an
// answer to, is not answered at all.
TEST_F(DialerMonitorNamespaceTest, RefusesAHangUpWhenRemoteHangUpIsOffAndIgnoresOutsiders) {
  RegSetDwordValue(kDialer, "EnableRemoteDisconnect", 0);
  std::string output;
  ASSERT_EQ(namespaces_.InClient("ip addr add 10.88.0.2/24 dev kvc0", &output), 0) << output;
  ASSERT_EQ(RunChild({"/usr/sbin/ip", "-n", namespaces_.Server, "route", "add", "10.88.0.0/24",
                      "dev", "kvs0"},
                     &output, 10000),
            0)
      << output;
  const std::vector<std::string> lines = Listen("outside");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "FIRST 001d00000000000000002000000000005072" "6f766964657200" "00000000 10.77.0.1");
  EXPECT_EQ(lines[1], "SECOND 00080001123400ff 10.77.0.1");
  EXPECT_EQ(lines[2], "OUTSIDE none");
  EXPECT_EQ(RegDwordValue(kPhonebookKeyForTests + "\\Provider", "DialedByHand"), 1u);
}

}  // namespace
