// The TCP mapping end to end over loopback: 10 MB through the mapping into a sink that answers
// with what it got (so both directions and the ends of sending are seen), the refusal without
// rule or default, a target that is the mapping itself, the secure channel's login on the
// incoming side against the tests' own secure-channel peer, and the stored passwords.
#include "proxies/line_proxy_test_support.h"

#include <mutex>

#include "access/user.h"
#include "engine/password_scramble.h"
#include "framework/archive.h"
#include "net/secure_peer.h"
#include "proxies/mapping/tcp_mapping_service.h"
#include "support/digest_sink.h"
#include "support/registry_values.h"

namespace {

using namespace www_test;
using namespace line_proxy_test;

class TCPMappingTest : public LineProxyTest<CTCPMappingService> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("Mail Mapping");
  }
  void DefaultTo(unsigned port) {
    service_.Mappings.AllowDefault = TRUE;
    service_.Mappings.Default = CHostPort("127.0.0.1", port);
  }
};

TEST_F(TCPMappingTest, TenMegabytesReachTheSinkUnchangedAndItsAnswerComesBack) {
  DigestSink sink;
  DefaultTo(sink.port());
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string data = StreamOf(10u << 20);
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  // The sink answers only after the client's end of sending reached it, then closes first.
  EXPECT_EQ(DigestOf(data), Exchange(client.fd(), data));
  EXPECT_TRUE(WaitForLog("Requested:\tTCPMapping: Connected to 127.0.0.1:" +
                         std::to_string(sink.port())));
  // Both ways counted: 10485760 bytes from the client to the server.
  EXPECT_TRUE(WaitForLog("10485760\t10485760"));
}

TEST_F(TCPMappingTest, WithoutRuleOrDefaultTheConnectionIsClosedAfterTheFailedAuthorisation) {
  DigestSink sink;
  service_.Mappings.AllowDefault = FALSE;
  CMapping* pRule = new CMapping();
  pRule->Target = CHostPort("127.0.0.1", sink.port());
  pRule->SpecifyLocation = TRUE;
  pRule->IncludedLocations = {"10.*"};  // not this client
  service_.Mappings.AddMapping(pRule);
  ASSERT_NO_FATAL_FAILURE(Launch());
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_EQ("", client.Seen());
  EXPECT_TRUE(WaitForLog("Failed authorisation:\tNo mapping or default not allowed - terminating"));
  EXPECT_EQ(0, sink.connections());
}

TEST_F(TCPMappingTest, ATargetThatIsTheMappingItselfIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  DefaultTo(port_);
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_TRUE(WaitForLog("Mapping to 127.0.0.1:" + std::to_string(port_) +
                         " refused - it is the mapping's own endpoint"));
}

// A connection to 0.0.0.0 reaches this machine's loopback: a target in 0.0.0.0/8 is refused,
// and the service on loopback is never reached through it.
TEST_F(TCPMappingTest, ATargetInTheZeroNetworkIsRefused) {
  DigestSink sink;
  service_.Mappings.AllowDefault = TRUE;
  service_.Mappings.Default = CHostPort("0.0.0.0", sink.port());
  ASSERT_NO_FATAL_FAILURE(Launch());
  RawClient client(port_);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_TRUE(WaitForLog("Mapping to 0.0.0.0:" + std::to_string(sink.port()) +
                         " refused - it leads back into the engine"));
  EXPECT_EQ(0, sink.connections());
}

// The incoming side's login, with the tests' own secure-channel client.
struct LoginCase {
  const char* name;
  BOOL specifyUser;
  const char* user;
  const char* password;
  uint8_t verdict;  // 4 accepted, else the refusal code
};

const LoginCase kLoginCases[] = {
    {"the one user of the mapping", TRUE, "link", "link-pw", 4},
    {"another user where one is named", TRUE, "carol", "carol-pw", 105},
    {"any user account with its own password", FALSE, "carol", "carol-pw", 4},
    {"a user account with a wrong password", FALSE, "carol", "link-pw", 108},
    {"no such account", FALSE, "nobody", "x", 107},
};

TEST_F(TCPMappingTest, TheSecureLoginAdmitsTheNamedUserOrAnyAccountAndEnciphersTheRelay) {
  DigestSink sink;
  DefaultTo(sink.port());
  ASSERT_TRUE(Engine().Accounts().Add(new CUser("carol", "", "carol-pw", "")));
  service_.EncryptConnectionsIn = TRUE;
  service_.UsernameIn = "link";
  service_.PasswordIn = "link-pw";
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const LoginCase& c : kLoginCases) {
    SCOPED_TRACE(c.name);
    service_.SpecifyUserForIncomingConnection = c.specifyUser;
    const int before = sink.connections();
    secure_peer::Connection connection = secure_peer::Connection::Connect(port_);
    ASSERT_TRUE(connection.ok());
    secure_peer::Session session;
    ASSERT_TRUE(secure_peer::ClientLogin(connection, c.user, c.password, 1, session));
    EXPECT_EQ(c.verdict, session.verdict);
    if (session.verdict != 4) {
      EXPECT_EQ("", connection.ReadToEnd());  // the refused link is closed
      EXPECT_EQ(before, sink.connections());
      continue;
    }
    const std::string clear = "HELO engine-a\r\n";
    std::string enciphered = clear;
    session.send.Apply(enciphered);
    ASSERT_TRUE(connection.Write(enciphered));
    ::shutdown(connection.fd(), SHUT_WR);
    std::string answer = connection.ReadToEnd();
    session.receive.Apply(answer);
    EXPECT_EQ(DigestOf(clear), answer);
  }
}

TEST_F(TCPMappingTest, PasswordsAreNeverStoredOrSentInClear) {
  service_.PasswordIn = "in-secret";
  service_.PasswordOut = "out-secret";
  service_.UsernameOut = "engine-a";
  service_.Mappings.AddMapping(new CMapping());
  const std::string key = "Services\\Mail Mapping";
  service_.SaveSettings(key);
  const std::string stored = RegTextValue("SOFTWARE\\Pelmor Software\\Korvane\\" + key, "PasswordIn");
  std::string expected = "in-secret";
  ScramblePassword(expected);
  EXPECT_EQ(expected, stored);
  CTCPMappingService loaded;
  loaded.LoadSettings(key);
  EXPECT_EQ("in-secret", loaded.PasswordIn);
  EXPECT_EQ("out-secret", loaded.PasswordOut);
  EXPECT_EQ("engine-a", loaded.UsernameOut);
  EXPECT_EQ(1u, loaded.Mappings.GetCount());

  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    service_.Serialize(ar);
  }
  const std::string stream(bytes.begin(), bytes.end());
  EXPECT_EQ(std::string::npos, stream.find("in-secret"));
  EXPECT_EQ(std::string::npos, stream.find("out-secret"));
  CTCPMappingService copy;
  CArchive ar = CArchive::ForLoading(bytes);
  copy.Serialize(ar);
  EXPECT_EQ("in-secret", copy.PasswordIn);
  EXPECT_EQ("out-secret", copy.PasswordOut);
  EXPECT_EQ(1u, copy.Mappings.GetCount());
}

}  // namespace

namespace {

// Two mappings of one engine joined by the secure channel, as the benchmark runs them.
TEST_F(TCPMappingTest, AMappingThatEnciphersOutwardsReachesOneThatRequiresItInwards) {
  DigestSink sink;
  DefaultTo(sink.port());
  service_.EncryptConnectionsIn = TRUE;
  service_.SpecifyUserForIncomingConnection = TRUE;
  service_.UsernameIn = "link";
  service_.PasswordIn = "link-pw";
  ASSERT_NO_FATAL_FAILURE(Launch());
  CTCPMappingService outward;
  outward.SetName("Outward");
  outward.BindingOption = kBindSpecific;
  outward.SpecificBinding = "127.0.0.1";
  outward.AccessRight.AddRecipient(new CRecipient());
  outward.Mappings.AllowDefault = TRUE;
  outward.Mappings.Default = CHostPort("127.0.0.1", port_);
  outward.EncryptConnectionsOut = TRUE;
  outward.UsernameOut = "link";
  outward.PasswordOut = "link-pw";
  outward.OpenLogFile();
  outward.Launch();
  ASSERT_EQ(kServiceStarted, outward.RunState);
  const std::string data = StreamOf(1u << 20);
  RawClient client(outward.PortNumber);
  ASSERT_TRUE(client.ok());
  const std::string answer = Exchange(client.fd(), data);
  if (answer != DigestOf(data))
    for (const std::string& line : LogBodies(outward)) ADD_FAILURE() << "outward: " << line;
  EXPECT_EQ(DigestOf(data), answer);
  outward.Stop();
}

}  // namespace
