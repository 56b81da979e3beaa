// Two engines, each the real korvane-engine in a home of its own, joined by an enciphered TCP
// mapping: engine A's mapping logs in to engine B's mapping over the secure channel and B's
// mapping, which requires that login, forwards to a sink. A plain client of A reaches the sink
// through the link; a capture on the loopback (tcpdump, when it may run) shows the link carries
// no clear text while the sink's side does; a mapping of A that logs in as another user is
// refused by B with code 105.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/digest_sink.h"
#include "support/loopback.h"

#include "engine/password_scramble.h"
#include "engine/registry_helpers.h"
#include "platform/registry.h"
#include "support/network_services_seed.h"
#include "support/test_home.h"

namespace {

const std::string kEngine = KORVANE_BUILD_DIR "/korvane-engine";
const std::string kScm = KORVANE_BUILD_DIR "/korvane-scm";
const std::string kProduct = "Software\\Pelmor Software\\Korvane";
constexpr char kMarker[] = "CLEAR-TEXT-MARKER:";

// One mapping service as the test writes it into a home's store.
struct MappingSeed {
  std::string name;
  unsigned port;
  unsigned targetPort;  // on 127.0.0.1
  bool encryptIn = false;
  bool encryptOut = false;
  std::string user;      // UsernameIn (with SpecifyUserForIncomingConnection) or UsernameOut
  std::string password;  // in clear here; stored scrambled
};

std::string Scrambled(std::string text) {
  ScramblePassword(text);
  return text;
}

void WriteMapping(const MappingSeed& seed) {
  const std::string key = kProduct + "\\Services\\" + seed.name;
  const char* k = key.c_str();
  RegKeySetString(HKEY_LOCAL_MACHINE, k, "ServiceType", "CTCPMappingService");
  RegKeySetString(HKEY_LOCAL_MACHINE, k, "Name", seed.name.c_str());
  RegKeySetInt(HKEY_LOCAL_MACHINE, k, "PortNumber", seed.port);
  RegKeySetInt(HKEY_LOCAL_MACHINE, k, "BindingOption", 1);
  RegKeySetString(HKEY_LOCAL_MACHINE, k, "SpecificBinding", "127.0.0.1");
  RegKeySetInt(HKEY_LOCAL_MACHINE, k, "LogOptions", 0x2FF);
  const std::string mappings = key + "\\Mappings";
  RegKeySetInt(HKEY_LOCAL_MACHINE, mappings.c_str(), "AllowDefault", 1);
  RegKeySetString(HKEY_LOCAL_MACHINE, mappings.c_str(), "Host", "127.0.0.1");
  RegKeySetInt(HKEY_LOCAL_MACHINE, mappings.c_str(), "Port", seed.targetPort);
  if (seed.encryptIn) {
    RegKeySetInt(HKEY_LOCAL_MACHINE, k, "EncryptConnectionsIn", 1);
    RegKeySetInt(HKEY_LOCAL_MACHINE, k, "SpecifyUserForIncomingConnection", 1);
    RegKeySetString(HKEY_LOCAL_MACHINE, k, "UsernameIn", seed.user.c_str());
    RegKeySetString(HKEY_LOCAL_MACHINE, k, "PasswordIn", Scrambled(seed.password).c_str());
  }
  if (seed.encryptOut) {
    RegKeySetInt(HKEY_LOCAL_MACHINE, k, "EncryptConnectionsOut", 1);
    RegKeySetString(HKEY_LOCAL_MACHINE, k, "UsernameOut", seed.user.c_str());
    RegKeySetString(HKEY_LOCAL_MACHINE, k, "PasswordOut", Scrambled(seed.password).c_str());
  }
}

// The built-in services that would answer on the machine's networks off; the console on a
// port of its own on the loopback; everyone admitted by the default Access right.
void WriteQuietEngine(unsigned consolePort) {
  SeedNetworkServicesDisabled();
  const std::string dns = kProduct + "\\Services\\DNS Service";
  RegKeySetString(HKEY_LOCAL_MACHINE, dns.c_str(), "ServiceType", "CDNSService");
  RegKeySetString(HKEY_LOCAL_MACHINE, dns.c_str(), "Name", "DNS Service");
  RegKeySetInt(HKEY_LOCAL_MACHINE, dns.c_str(), "BindingOption", 1);
  RegKeySetString(HKEY_LOCAL_MACHINE, dns.c_str(), "SpecificBinding", "127.0.0.1");
  RegKeySetInt(HKEY_LOCAL_MACHINE, dns.c_str(), "PortNumber", FreeLoopbackPort());
  RegKeySetInt(HKEY_LOCAL_MACHINE, dns.c_str(), "Enabled", 0);
  const std::string console = kProduct + "\\Services\\Remote Control Service";
  RegKeySetString(HKEY_LOCAL_MACHINE, console.c_str(), "ServiceType", "CRemoteControlService");
  RegKeySetString(HKEY_LOCAL_MACHINE, console.c_str(), "Name", "Remote Control Service");
  RegKeySetInt(HKEY_LOCAL_MACHINE, console.c_str(), "PortNumber", consolePort);
  const std::string recipient = kProduct + "\\DefaultRights\\Access\\Recipient0";
  RegKeySetInt(HKEY_LOCAL_MACHINE, (kProduct + "\\DefaultRights\\Access").c_str(), "RightType", 0);
  RegKeySetString(HKEY_LOCAL_MACHINE, recipient.c_str(), "UserName", "Everyone");
  RegKeySetInt(HKEY_LOCAL_MACHINE, recipient.c_str(), "SpecifyLocation", 0);
}

// The text of every file of the home's log folder whose name begins with the service's name.
std::string ServiceLogs(const std::string& home, const std::string& service) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/Logs", ec)) {
    if (entry.path().filename().string().rfind(service + ".", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  return text;
}

bool Reachable(unsigned port) {
  const int fd = ConnectToLoopback(port, 1);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds) {
  const long long deadline = MonotonicMs() + milliseconds;
  while (!condition()) {
    if (MonotonicMs() >= deadline) return false;
    ::usleep(20000);
  }
  return true;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A tcpdump on the loopback writing what passes one port to a file, for as long as it lives.
class Capture {
 public:
  Capture(const std::string& file, unsigned port) : file_(file) {
    if (::access("/usr/bin/tcpdump", X_OK) != 0 && ::access("/usr/sbin/tcpdump", X_OK) != 0)
      return;
    const std::string program =
        ::access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump";
    child_ = StartChild({program, "-i", "lo", "-U", "-s", "0", "-w", file, "tcp port " +
                         std::to_string(port)});
    // The file gets its header once the capture runs; without one tcpdump may not capture.
    // (A file that is not there yet has no size: file_size then answers -1 with an error.)
    running_ = child_.pid > 0 && WaitFor([&] {
      const auto size = std::filesystem::file_size(file_, ec_);
      return !ec_ && size >= 24;
    }, 5000);
  }
  ~Capture() { Stop(); }
  bool running() const { return running_; }
  // Ends the capture; the text tcpdump wrote, when it failed.
  std::string Stop() {
    if (child_.pid <= 0) return "";
    ::kill(child_.pid, SIGINT);
    std::string output;
    FinishChild(&child_, &output, 5000);
    child_.pid = -1;
    return output;
  }
  std::string Bytes() const { return FileText(file_); }

 private:
  std::string file_;
  ChildProcess child_;
  bool running_ = false;
  mutable std::error_code ec_;
};

class MappingLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    homeA_ = home_.File("engine-a");
    homeB_ = home_.File("engine-b");
    std::filesystem::create_directories(homeA_);
    std::filesystem::create_directories(homeB_);
  }
  void TearDown() override {
    // Both stop at once: each engine's orderly stop takes a few seconds.
    for (ChildProcess* engine : {&engineA_, &engineB_})
      if (engine->pid > 0) ::kill(engine->pid, SIGTERM);
    for (ChildProcess* engine : {&engineA_, &engineB_})
      if (engine->pid > 0) FinishChild(engine, nullptr, 20000);
    if (HasFailure()) {
      ADD_FAILURE() << "A's logs:\n" << ServiceLogs(homeA_, "Link Out")
                    << ServiceLogs(homeA_, "Wrong Out") << "B's log:\n"
                    << ServiceLogs(homeB_, "Link In");
    }
  }
  // Writes into the store of that home, then gives the test its own store back.
  void InStore(const std::string& home, const std::function<void()>& write) {
    RegistryCloseStore();
    RegistryOpenStore(home + "/registry.db");
    write();
    RegistryCloseStore();
    RegistryOpenStore(home_.File("registry.db"));
  }
  ChildProcess StartEngine(const std::string& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("KORVANE_HOME=", 0) != 0) environment.push_back(*entry);
    }
    environment.push_back("KORVANE_HOME=" + home);
    return StartChild({kScm, "run", "KorvaneEngine", "--image", kEngine}, &environment);
  }

  TestHome home_;
  std::string homeA_;
  std::string homeB_;
  ChildProcess engineA_;
  ChildProcess engineB_;
};

TEST_F(MappingLinkTest, APlainClientOfAReachesBsTargetThroughAnEncipheredLink) {
  DigestSink sink;
  const unsigned consoleA = FreeLoopbackPort(), consoleB = FreeLoopbackPort();
  const unsigned linkOut = FreeLoopbackPort(), wrongOut = FreeLoopbackPort();
  const unsigned linkIn = FreeLoopbackPort();
  InStore(homeB_, [&] {
    WriteQuietEngine(consoleB);
    WriteMapping({"Link In", linkIn, sink.port(), true, false, "link", "link-pw"});
  });
  InStore(homeA_, [&] {
    WriteQuietEngine(consoleA);
    WriteMapping({"Link Out", linkOut, linkIn, false, true, "link", "link-pw"});
    WriteMapping({"Wrong Out", wrongOut, linkIn, false, true, "intruder", "link-pw"});
  });
  engineB_ = StartEngine(homeB_);
  engineA_ = StartEngine(homeA_);
  ASSERT_GT(engineA_.pid, 0);
  ASSERT_GT(engineB_.pid, 0);
  ASSERT_TRUE(WaitFor([&] { return Reachable(linkIn) && Reachable(consoleB); }, 20000));
  ASSERT_TRUE(WaitFor([&] { return Reachable(consoleA); }, 20000));
  // The probes of linkIn above were refused (no login): the sink saw none of them.
  EXPECT_EQ(0, sink.connections());

  Capture link(home_.File("link.pcap"), linkIn);
  Capture clear(home_.File("clear.pcap"), sink.port());
  std::string data;
  for (int k = 0; data.size() < (256u << 10); ++k) data += kMarker + std::to_string(k) + "\r\n";
  const int fd = ConnectToLoopback(linkOut, 10);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DigestOf(data), Exchange(fd, data));
  ::close(fd);
  EXPECT_EQ(1, sink.connections());

  const std::string linkFailure = link.Stop();
  const std::string clearFailure = clear.Stop();
  if (!link.running() || !clear.running()) {
    std::cout << "[ SKIPPED  ] the capture: tcpdump may not run here (" << linkFailure
              << clearFailure << ")\n";
  } else {
    // The capture works: the sink's side, which is plain, shows the text...
    EXPECT_NE(std::string::npos, clear.Bytes().find(kMarker));
    // ...and the link between the engines, which carried all of it, shows none (a loaded
    // machine's capture may drop packets, but a marker stands every few dozen bytes).
    const std::string captured = link.Bytes();
    EXPECT_GT(captured.size(), 64u << 10);
    EXPECT_EQ(std::string::npos, captured.find(kMarker));
    EXPECT_EQ(std::string::npos, captured.find("CLEAR-TEXT"));
  }

  // A mapping of A that logs in as another user: B refuses with 105 and nothing reaches the sink.
  const int refused = ConnectToLoopback(wrongOut, 10);
  ASSERT_GE(refused, 0);
  EXPECT_EQ("", Exchange(refused, "HELO\r\n"));
  ::close(refused);
  EXPECT_TRUE(WaitFor([&] { return ServiceLogs(homeB_, "Link In").find("Wrong username") !=
                                   std::string::npos; }, 5000));
  EXPECT_TRUE(WaitFor([&] { return ServiceLogs(homeA_, "Wrong Out").find(
                                   "Caught socket exception in CTCPMappingSession::Initialize()") !=
                                   std::string::npos; }, 5000));
  EXPECT_EQ(1, sink.connections());
}

}  // namespace
