// The redirector's control session end to end with the test peer: the greeting, the login by
// password and by challenge digest, the logon-name login behind its setting, framing.
#include "redirector/redirector_test_support.h"

namespace {

using namespace redirector_test;
using wrp_peer::Message;
using wrp_peer::Peer;

TEST_F(RedirectorTest, GreetingIsVersionOneZeroWithIdTwo) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Message m;
  ASSERT_TRUE(peer.Receive(m));
  EXPECT_EQ(wrp_peer::kVersion, m.type);
  EXPECT_EQ(0, m.flags);
  EXPECT_EQ(2u, m.Id());
  EXPECT_EQ((wrp_peer::Bytes{1, 0}), m.payload);
}

TEST_F(RedirectorTest, OtherVersionGetsErrorTwoAndTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Peer::Login login;
  login.minor = 1;
  std::vector<Message> seen;
  EXPECT_FALSE(peer.LogIn(login, &seen));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(wrp_peer::kError, seen.back().type);
  EXPECT_EQ((wrp_peer::Bytes{0, 0, 0, 2, 1}), seen.back().payload);
  EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
}

TEST_F(RedirectorTest, WrongDigestGetsErrorAndAFreshChallenge) {
  ASSERT_NO_FATAL_FAILURE(Launch(2));
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Peer::Login login;
  login.user = "anna";
  login.password = "s3cret";
  login.wrongDigestFirst = true;
  std::vector<Message> seen;
  ASSERT_TRUE(peer.LogIn(login, &seen));
  ASSERT_EQ(2u, peer.Challenges().size());
  EXPECT_NE(peer.Challenges()[0], peer.Challenges()[1]);
  for (const std::string& challenge : peer.Challenges()) {
    EXPECT_EQ(10u, challenge.size());
    EXPECT_EQ(std::string::npos, challenge.find_first_not_of("0123456789")) << challenge;
  }
  bool loginFailed = false;
  for (const Message& m : seen)
    loginFailed |= m.type == wrp_peer::kError && m.payload == wrp_peer::Bytes{0, 0, 0, 3, 0};
  EXPECT_TRUE(loginFailed);
  // The machine is now logged in by digest.
  CLockGuard<CMachineMap> machines(Engine().Machines());
  CMachine* pMachine = Engine().Machines().Lookup("127.0.0.1");
  ASSERT_NE(nullptr, pMachine);
  EXPECT_EQ("anna", pMachine->m_UserName);
  EXPECT_EQ(2u, pMachine->m_LoginState);
}

TEST_F(RedirectorTest, PasswordLoginAndAWrongPasswordRetried) {
  ASSERT_NO_FATAL_FAILURE(Launch(1));
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Peer::Login login;
  login.methods = {1};
  login.user = "anna";
  login.password = "wrong";
  std::vector<Message> seen;
  // The wrong password is answered with ERROR 3 and a new AUTHENTICATE by method 1.
  Message m;
  ASSERT_TRUE(peer.Receive(m));
  ASSERT_TRUE(peer.Reply(m, {1, 0, 1, 1}));
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kClientInfo, m));
  ASSERT_TRUE(peer.Reply(m, wrp_peer::Out().Str("PC").Str("nobody").Str("ftp.exe").bytes));
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kAuthenticate, m));
  EXPECT_EQ((wrp_peer::Bytes{1, 1}), m.payload);
  ASSERT_TRUE(peer.Reply(m, wrp_peer::Out().U8(1).U8(0).Str("anna").Str("wrong").bytes));
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kError, m));
  EXPECT_EQ((wrp_peer::Bytes{0, 0, 0, 3, 0}), m.payload);
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kAuthenticate, m));
  ASSERT_TRUE(peer.Reply(m, wrp_peer::Out().U8(1).U8(0).Str("anna").Str("s3cret").bytes));
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kLoggedIn, m));
  peer.Close();
  EXPECT_TRUE(WaitForLog("127.0.0.1\tanna\t"));  // the session's end lines name its user
}

TEST_F(RedirectorTest, NoMethodThatCanReachTheLevelEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Launch(2));
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Peer::Login login;
  login.methods = {1};
  std::vector<Message> seen;
  EXPECT_FALSE(peer.LogIn(login, &seen));
  for (const Message& m : seen) EXPECT_NE(wrp_peer::kError, m.type);
  EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
}

// The reported logon name logs the machine in only when the service says so.
TEST_F(RedirectorTest, LogonNameLogsInOnlyWithTheSetting) {
  for (BOOL accept : {FALSE, TRUE}) {
    SCOPED_TRACE(accept);
    service_.AcceptLogonName = accept;
    if (!registered_) {
      ASSERT_NO_FATAL_FAILURE(Launch(1));
    }
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_));
    Peer::Login login;
    login.methods = {};
    login.logon = "anna";
    EXPECT_EQ(accept == TRUE, peer.LogIn(login));
    if (!accept) {
      EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
    }
    peer.Close();
    // The session's end writes its traffic line; its machine record is not touched here, since
    // the session's end may free it at any moment.
    const size_t ended = accept ? 2 : 1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          size_t lines = 0;
          for (const std::string& line : LogBodies(service_))
            if (line.find("\tTraffic\t") != std::string::npos) ++lines;
          return lines >= ended;
        },
        kWaitMs));
    ConsoleEngine().RemoveMachine("127.0.0.1");
  }
}

TEST_F(RedirectorTest, RequestBeforeLoginEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  uint8_t id[2];
  ASSERT_TRUE(peer.Request(wrp_peer::kCloseSocket, 0, wrp_peer::Out().U32(1).bytes, id));
  EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
}

// A length field that no message can have ends the session at once, without a stall.
TEST_F(RedirectorTest, ImpossibleLengthsEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (const wrp_peer::Bytes& bytes :
       {wrp_peer::Bytes{0, 0, 0, 1, 0, 0, 0, 0}, wrp_peer::Bytes{0x02, 0x01, 0, 1},
        wrp_peer::Bytes{0, 7}}) {
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_TRUE(peer.SendRaw(bytes));
    EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
  }
  EXPECT_TRUE(WaitForLog("Invalid message length 0 from the client - terminating"));
  EXPECT_TRUE(WaitForLog("Invalid message length 513 from the client - terminating"));
}

// Messages that share a read, or are split across reads with a length split in two, are all
// taken in order.
TEST_F(RedirectorTest, MessagesInPiecesAndTogether) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Message version;
  ASSERT_TRUE(peer.Receive(version));
  const uint8_t cid[2] = {3, 0};
  wrp_peer::Bytes both = Peer::Frame(wrp_peer::kVersion, 1, version.id, {1, 0, 0});
  const wrp_peer::Bytes info =
      Peer::Frame(wrp_peer::kClientInfo, 1, cid, wrp_peer::Out().Str("PC").Str("x").Str("y").bytes);
  // The version reply whole and the first byte of the client information; then the rest.
  both.push_back(info[0]);
  ASSERT_TRUE(peer.SendRaw(both));
  Message m;
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kClientInfo, m));
  ASSERT_TRUE(peer.SendRaw(wrp_peer::Bytes(info.begin() + 1, info.begin() + 5)));
  usleep(50000);
  ASSERT_TRUE(peer.SendRaw(wrp_peer::Bytes(info.begin() + 5, info.end())));
  ASSERT_TRUE(peer.ReceiveType(wrp_peer::kLoggedIn, m));
  // Two requests in one send: both answered (no such socket), in order.
  const uint8_t a[2] = {0, 1}, b[2] = {0, 2};
  wrp_peer::Bytes two = Peer::Frame(wrp_peer::kCloseSocket, 0, a, wrp_peer::Out().U32(7).bytes);
  const wrp_peer::Bytes second =
      Peer::Frame(wrp_peer::kCloseSocket, 0, b, wrp_peer::Out().U32(8).bytes);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(peer.SendRaw(two));
  for (uint8_t expected : {1, 2}) {
    ASSERT_TRUE(peer.ReceiveType(wrp_peer::kCloseSocket, m));
    EXPECT_EQ(expected, m.id[1]);
    EXPECT_EQ((wrp_peer::Bytes{0, 0, 0x27, 0x36}), m.payload);  // 10038
  }
}

}  // namespace

namespace {

using namespace redirector_test;

// One pass of the engine's timer over the client machine's sessions.
void TimerPass() {
  CLockGuard<CMachineMap> machines(Engine().Machines());
  CMachine* pMachine = Engine().Machines().Lookup("127.0.0.1");
  if (pMachine != nullptr) pMachine->CheckSessions();
}

// With a socket open the quiet control session stays, and every fifth pass sends KEEPALIVE;
// once the socket is closed the idle time-out applies again.
TEST_F(RedirectorTest, KeepAliveComesAndSocketsKeepTheSession) {
  service_.SessionTimeout = 1;
  ASSERT_NO_FATAL_FAILURE(Launch());
  wrp_peer::Peer peer;
  ASSERT_TRUE(LoggedInPeer(peer));
  uint16_t lspPort = 0;
  const int unused = wrp_peer::BoundSocket(SOCK_STREAM, &lspPort);
  const wrp_peer::SocketReply bound = peer.Bind(1, lspPort);
  ASSERT_EQ(0u, bound.error);
  usleep(1500 * 1000);  // past the time-out
  for (int i = 0; i < 10; ++i) TimerPass();
  wrp_peer::Message m;
  ASSERT_TRUE(peer.Receive(m, kWaitMs, true));
  EXPECT_EQ(wrp_peer::kKeepAlive, m.type);
  EXPECT_EQ(0u, m.Id());
  EXPECT_EQ(0u,
            peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(bound.handle).bytes));
  usleep(1500 * 1000);
  TimerPass();
  EXPECT_TRUE(peer.ClosedWithin(kWaitMs));
  ::close(unused);
}

// A message has the time-out from its first byte to be whole: one that trickles in a byte at a
// time ends the session as an idle one does, while whole messages keep a session past it.
TEST_F(RedirectorTest, AMessageTrickledInPastTheTimeOutEndsTheSession) {
  constexpr long long kTimeOutMs = 2000;
  service_.SessionTimeout = kTimeOutMs / 1000;
  ASSERT_NO_FATAL_FAILURE(Launch());
  {
    SCOPED_TRACE("a version reply of 512 bytes, a byte at a time");
    wrp_peer::Peer peer;
    ASSERT_TRUE(peer.Connect(port_));
    wrp_peer::Message version;
    ASSERT_TRUE(peer.Receive(version));
    ASSERT_TRUE(peer.SendRaw({0x02, 0x00, 0, 1, version.id[0], version.id[1], 0, 0}));
    const long long start = wrp_peer::NowMs();
    bool closed = false;
    while (!closed && wrp_peer::NowMs() - start < 3 * kTimeOutMs) {
      TimerPass();
      closed = peer.ClosedWithin(300);
      if (!closed) peer.SendRaw({'a'});
    }
    EXPECT_TRUE(closed) << "still open after " << wrp_peer::NowMs() - start << " ms";
    EXPECT_TRUE(WaitForLog("Terminated exit code 2"));
  }
  {
    SCOPED_TRACE("whole requests past the time-out");
    wrp_peer::Peer peer;
    ASSERT_TRUE(LoggedInPeer(peer));
    const long long start = wrp_peer::NowMs();
    while (wrp_peer::NowMs() - start < 2 * kTimeOutMs) {
      ASSERT_EQ(10038u, peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(7).bytes));
      TimerPass();
      usleep(300 * 1000);
    }
  }
}

}  // namespace
