// The secure channel against a separate implementation of its wire form (secure_peer.h): the
// refusals of both ends with the bytes on the wire, the digests and the cipher against published
// vectors, 1 MiB each way through a recording relay, fresh challenges, and a login that first
// passes an upstream proxy.
// The peer's system socket headers come before the engine's socket layer, which then leaves the
// flags that both name to them.
#include "net/secure_peer.h"

#include "net/secure_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/group.h"
#include "access/user.h"
#include "access/group_member_database.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/upstream_exchange.h"
#include "platform/network_interfaces.h"
#include "platform/process_user.h"
#include "support/test_home.h"

namespace {

using secure_peer::Connection;
using secure_peer::Listener;
using secure_peer::Login;

// The account that SetUp adds to the engine. Rows and logins use it as the well-behaved user
// unless a row changes the name.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Secret-1";
// Size of each direction's payload in the relay test. The wire lengths there are checked against
// it exactly.
constexpr size_t kMiB = 1024 * 1024;
// Send buffer given to the relay's sockets and to the server in the mebibyte test. Large sends
// then cannot leave in one piece, so writes come out partial and the cipher stream is split across
// many sends.
constexpr int kTinySendBuffer = 2048;

// The hex text is lowered so it can be compared with the lower-case vectors whatever case
// BytesToHex writes.
std::string Hex(const MD5Digest& digest) {
  std::string text;
  BytesToHex(text, digest.data(), digest.size());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Uses the steady clock, so the measured delay does not move when the wall clock is changed.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Text lines that are easy to find on a wire: "<tag> CLEAR-TEXT 0000001\n" and so on.
std::string ClearPattern(char tag, size_t size) {
  // Each line is 21 characters: tag, space, "CLEAR-TEXT", space, seven digits, newline. For size
  // 100000 the loop stops after 4762 lines (100002 characters), and resize cuts the last two.
  std::string text;
  for (unsigned n = 0; text.size() < size; ++n) text += FormatString("%c CLEAR-TEXT %07u\n", tag, n);
  text.resize(size);
  return text;
}

// --- The engine's server end ---------------------------------------------------------------------

struct ServerSettings {
  // The client type the service expects. It is passed as the first argument of
  // EnableSecureChannel.
  BYTE type = kSecureClientConsole;
  BOOL portMustMatch = FALSE;
  // When TRUE, the login must name user, and its response is checked against password instead of a
  // looked-up account.
  BOOL fixedUser = FALSE;
  std::string user;
  std::string password;
  // When set, this channel's ServerHandshake runs instead of the socket's own.
  R4SecureChannel* channel = nullptr;  // the installed one unless given
};

struct ServerOutcome {
  // -1 also means no connection was served, because Outcome() returns a default-built outcome when
  // the list is empty.
  int code = -1;  // 0: accepted
  std::string text;
  BYTE clientType = 0;
  BOOL cipherOn = FALSE;
  // These are copied from the socket after the handshake whether it succeeded or threw, so refused
  // rows can check them too.
  std::string challenge, loginUser, peerComputer, peerUser;
};

// On a thread of its own: a listener on 127.0.0.1 and, for each of count connections, the
// server handshake with the settings and, when it is accepted, work on the socket; then the
// socket is closed. Outcomes() waits for the thread.
class EngineServer {
 public:
  using Work = std::function<void(R4Socket&)>;

  // The constructor blocks on the future until the listener is bound to an OS-chosen port. port()
  // is therefore valid as soon as construction ends. The lambda uses listening by reference only
  // up to set_value, which happens before port.get() lets the constructor return.
  explicit EngineServer(ServerSettings settings, int count = 1, Work work = {}) {
    std::promise<UINT> listening;
    std::future<UINT> port = listening.get_future();
    thread_ = std::thread([this, settings, count, work, &listening] {
      R4Socket listener;
      listener.Create(SOCKET_STREAM);
      listener.Bind(0, "127.0.0.1");
      listener.Listen(64);
      listening.set_value(listener.GetLocalPort());
      for (int n = 0; n < count; ++n) {
        pollfd p{listener.SocketHandle, POLLIN, 0};
        // If no client comes within 5 s, the thread stops early and Outcomes() holds fewer entries
        // than count.
        if (poll(&p, 1, 5000) != 1) break;
        // Connections are served one after another on this single thread. A slow handshake delays
        // the next accept of this server only.
        outcomes_.push_back(Serve(listener.Accept(), settings, work));
      }
    });
    port_ = port.get();
  }
  // Joining here keeps the thread, which captures this, from outliving the object.
  ~EngineServer() { Outcomes(); }

  UINT port() const { return port_; }
  // Joins first, so it blocks until every expected connection has been served or the accept wait
  // timed out. Outcomes is read only after the thread has stopped writing it.
  const std::vector<ServerOutcome>& Outcomes() {
    if (thread_.joinable()) thread_.join();
    return outcomes_;
  }
  ServerOutcome Outcome() {
    const std::vector<ServerOutcome>& all = Outcomes();
    return all.empty() ? ServerOutcome{} : all.front();
  }

 private:
  // The exception is thrown and caught as a pointer, and TakeSocketException turns it into code
  // and text. If the handshake throws, outcome.code stays -1 until replaced and work is skipped;
  // work runs only after acceptance.
  static ServerOutcome Serve(SOCKET handle, const ServerSettings& settings, const Work& work) {
    ServerOutcome outcome;
    R4Socket socket;
    try {
      socket.Attach(handle);
      socket.EnableSecureChannel(settings.type, settings.portMustMatch, settings.fixedUser,
                                 settings.user, settings.password);
      if (settings.channel != nullptr)
        settings.channel->ServerHandshake(socket);
      else
        socket.ServerHandshake();
      // Set only when the handshake returned, so a zero code means accepted.
      outcome.code = 0;
      if (work) work(socket);
    } catch (R4SocketException* e) {
      const SocketError error = TakeSocketException(e);
      outcome.code = error.ErrorCode;
      outcome.text = error.ErrorText;
    }
    outcome.clientType = socket.ClientType;
    outcome.cipherOn = socket.CipherOn;
    outcome.challenge = socket.LoginChallenge;
    outcome.loginUser = socket.LoginUser;
    outcome.peerComputer = socket.PeerComputerName;
    outcome.peerUser = socket.PeerUserName;
    return outcome;
  }

  std::thread thread_;
  std::vector<ServerOutcome> outcomes_;
  UINT port_ = 0;
};

// --- A relay that records what passes ------------------------------------------------------------

// Accepts one client, opens the way onward (open reads whatever the client must say first, such
// as a proxy request, and gives the target port), then passes bytes both ways until both have
// ended, recording each direction after the opening. Its sockets have a tiny send buffer.
class RecordingRelay {
 public:
  using Open = std::function<uint16_t(Connection&)>;

  // listener_ is declared before thread_, so it is already listening when Run starts, and port()
  // works right after construction. The record strings are declared earlier still.
  explicit RecordingRelay(Open open) : thread_([this, open] { Run(open); }) {}
  ~RecordingRelay() { Join(); }
  uint16_t port() const { return listener_.port(); }
  // Returns once both directions are shut or the relay gave up. Tests read toServer and toClient
  // only after this.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string toServer, toClient;

 private:
  // One direction of the relay. pending holds bytes read from from but not yet written to to.
  // ended means the read side is finished. shut means the end has been passed on with a
  // half-close.
  struct Direction {
    int from, to;
    std::string* record;
    std::string pending;
    bool ended = false, shut = false;
  };

  void Run(const Open& open) {
    Connection client = listener_.Accept();
    if (!client.ok()) return;
    // Whatever open reads, such as a proxy request, is consumed before recording begins, so the
    // recordings hold only what follows the opening.
    const uint16_t target = open(client);
    Connection server = Connection::Connect(target, kTinySendBuffer);
    if (!server.ok()) return;
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &kTinySendBuffer, sizeof kTinySendBuffer);
    // Non-blocking sockets let one thread serve both directions: recv and send return EAGAIN
    // instead of stalling the other direction.
    for (int fd : {client.fd(), server.fd()}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Direction up{client.fd(), server.fd(), &toServer, {}};
    Direction down{server.fd(), client.fd(), &toClient, {}};
    while (!(up.shut && down.shut)) {
      pollfd fds[2] = {{client.fd(), 0, 0}, {server.fd(), 0, 0}};
      for (Direction* d : {&up, &down}) {
        // POLLIN is requested only while a direction can still read, and POLLOUT only while it has
        // bytes to write. Otherwise poll would return at once on an always-writable socket and the
        // loop would spin.
        pollfd& reader = d->from == client.fd() ? fds[0] : fds[1];
        pollfd& writer = d->to == client.fd() ? fds[0] : fds[1];
        if (!d->ended) reader.events |= POLLIN;
        if (!d->pending.empty()) writer.events |= POLLOUT;
      }
      // Ten seconds with no event ends the relay early. Join then returns and the length checks
      // show what did not arrive.
      if (poll(fds, 2, 10000) <= 0) return;  // stuck: the test sees what is missing
      // Both directions are tried after every poll. On the non-blocking sockets a call with
      // nothing to do just returns EAGAIN.
      for (Direction* d : {&up, &down}) Pass(*d);
    }
  }

  static void Pass(Direction& d) {
    char buffer[16384];
    if (!d.ended) {
      const ssize_t n = recv(d.from, buffer, sizeof buffer, 0);
      if (n > 0) {
        d.record->append(buffer, static_cast<size_t>(n));
        d.pending.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        d.ended = true;
      }
    }
    if (!d.pending.empty()) {
      // MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE
      // in the test process.
      const ssize_t n = send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
      if (n > 0) d.pending.erase(0, static_cast<size_t>(n));
      // On a final send error the queued bytes are dropped, so the direction can still reach its
      // half-close and the loop can end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) d.pending.clear();
    }
    // The source's end is passed on only after everything queued has gone out. The half-close lets
    // the far side read to the end while the other direction keeps running.
    if (d.ended && d.pending.empty() && !d.shut) {
      shutdown(d.to, SHUT_WR);
      d.shut = true;
    }
  }

  Listener listener_;
  std::thread thread_;
};

class SecureChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    // The server's default look-up uses the engine's accounts. The group is there so that a group
    // name can be tried as a user.
    ASSERT_TRUE(Engine().Accounts().Add(new CUser(kUser, "Alice", kPassword, "")));
    ASSERT_TRUE(Engine().Accounts().Add(new CGroup("staff", "")));
  }
  void TearDown() override {
    // Both entries are removed so the next test's SetUp can add them again.
    Engine().Accounts().Remove(kUser);
    Engine().Accounts().Remove("staff");
  }

  // The login a well-behaved client sends on connection for the challenge.
  static Login GoodLogin(const std::string& challenge, const Connection& connection) {
    Login login;
    // The client's own local port. With portMustMatch set, the server compares it with the port it
    // sees.
    login.port = connection.LocalPort();
    login.user = kUser;
    // The response is made by the peer's code, so the engine server is checked against a separate
    // implementation.
    login.response = secure_peer::Response(challenge, kPassword);
    return login;
  }

  TestHome home_;
};

// --- Digests, responses, cipher and records ------------------------------------------------------

TEST(SecureChannelDigest, MD5GivesTheRFC1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
  };
  // Each vector goes through both ComputeMD5 forms, the one that takes text and the one that takes
  // a pointer and a length.
  for (const auto& [text, digest] : vectors) {
    EXPECT_EQ(Hex(ComputeMD5(text)), digest) << text;
    EXPECT_EQ(Hex(ComputeMD5(text, std::strlen(text))), digest) << text;
  }
}

// The response: each digest byte in lower-case hex without a leading zero, so 0x00 is "0" and
// 0x0A is "a"; both implementations agree.
TEST(SecureChannelDigest, ResponseWritesEachByteWithoutALeadingZero) {
  // In the first row, the digest bytes e4 00 ea become "e4" "0" "ea", and 0a 10 becomes "a10".
  // Responses can therefore be shorter than 32 characters, and neither side may assume a fixed
  // length.
  struct Row {
    const char* challenge;
    const char* password;
    const char* response;
  } rows[] = {
      // MD5 e400eaa28aad0a10222163a4397c9778: bytes 0x00 and 0x0a
      {"4127730165", "pw55", "e40eaa28aada10222163a4397c9778"},
      {"1234567890", "secret", "e9fe4b3a8d6d56065fe089fb545a34c4"},
      {"", "", "d41d8cd98f0b24e980998ecf8427e"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SecureResponse(row.challenge, row.password), row.response) << row.password;
    EXPECT_EQ(secure_peer::Response(row.challenge, row.password), row.response) << row.password;
  }
}

// RC4 with a 16-byte key (RFC 6229, key 0x0102...10): the first 16 key bytes of each direction,
// and the peer's cipher gives the same.
TEST(SecureChannelCipher, KeyStreamIsRC4FromTheIdentityPermutation) {
  // Key bytes 1 to 16. Send and receive ciphers get the same key, so their streams must be equal
  // while each keeps its own state.
  MD5Digest key;
  for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<BYTE>(k + 1);
  const BYTE expected[] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                           0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
  R4Socket socket;
  CSecureChannel::InitSendCipher(socket, key);
  CSecureChannel::InitReceiveCipher(socket, key);
  secure_peer::Rc4 peer;
  peer.Key(key);
  // Each of the three streams advances once per expected byte, so the loop checks the first
  // sixteen output bytes of all three in step.
  for (BYTE b : expected) {
    EXPECT_EQ(CSecureChannel::NextSendKeyByte(socket), b);
    EXPECT_EQ(CSecureChannel::NextReceiveKeyByte(socket), b);
    EXPECT_EQ(peer.Next(), b);
  }
}

TEST(SecureChannelRecords, RecordsAreTheWireForm) {
  // The verdict record is 5 bytes: a length byte of 4 that counts the bytes after it, and a last
  // byte that carries the code. So 108 appears as 0x6c.
  EXPECT_EQ(BuildSecureVerdict(kSecureAccepted), std::string("\x04\x01\x0d\x00\x04", 5));
  EXPECT_EQ(BuildSecureVerdict(108), std::string("\x04\x01\x0d\x00\x6c", 5));
  // The challenge text is sent with its terminating NUL, so the length byte is 4 fixed bytes plus
  // 3 characters plus 1, which is 8.
  EXPECT_EQ(BuildSecureChallenge("123"), std::string("\x08\x01\x0d\x00\x01" "123\0", 9));

  SecureLogin login;
  login.clientType = kSecureClientConsoleVariant;
  login.port = 0x0001C350;  // 115536: all four bytes count
  login.userName = "bob";
  login.response = "ab";
  login.computerName = "pc";
  login.processUserName = "u";
  const std::string record = BuildSecureLogin(login);
  // The port is written low byte first: 0x0001C350 appears as 50 c3 01 00. The length byte 0x14
  // (20) is 8 fixed bytes plus 12 bytes of NUL-ended strings.
  EXPECT_EQ(record, std::string("\x14\x01\x0d\x03\x50\xc3\x01\x00\x02" "bob\0ab\0pc\0u\0", 21));
  Login peer;
  peer.type = 3;
  peer.port = 0x0001C350;
  peer.user = "bob";
  peer.response = "ab";
  peer.computer = "pc";
  peer.processUser = "u";
  // The peer builds the identical record from its own fields, so both encoders agree byte for
  // byte.
  EXPECT_EQ(record, peer.Record());

  SecureLogin parsed;
  // The parsers take the body without the length byte.
  const std::string body = record.substr(1);
  ASSERT_TRUE(ParseSecureLoginHeader(body, parsed));
  ASSERT_TRUE(ParseSecureLoginStrings(body, parsed));
  EXPECT_EQ(parsed.clientType, 3);
  EXPECT_EQ(parsed.port, 0x0001C350u);
  EXPECT_EQ(parsed.userName + "|" + parsed.response + "|" + parsed.computerName + "|" +
                parsed.processUserName,
            "bob|ab|pc|u");
  // Cut anywhere before its last terminator, the body no longer holds all its strings; before
  // the fixed fields end it is not even a login.
  for (size_t size = 0; size < body.size(); ++size) {
    SecureLogin cut;
    const std::string part = body.substr(0, size);
    // The header parses exactly when the 8 fixed bytes are present. The strings never parse from a
    // strict prefix, because the last terminator is at the very end.
    EXPECT_EQ(ParseSecureLoginHeader(part, cut), size >= 8) << size;
    EXPECT_FALSE(ParseSecureLoginStrings(part, cut)) << size;
  }
}

// Long machine names are cut so that the record fits its length byte; a user name that cannot
// fit beside the response is refused.
TEST(SecureChannelRecords, LoginIsFittedToOneRecord) {
  SecureLogin login;
  login.userName = std::string(100, 'u');
  login.response = std::string(32, 'r');
  login.computerName = std::string(200, 'c');
  login.processUserName = std::string(200, 'p');
  // Fitting trace: 8 fixed bytes + 101 (user and NUL) + 33 (response and NUL) + 112 (computer name
  // 111 and NUL) + 1 (empty process user's NUL) = 255, the most a length byte can count. With the
  // length byte itself that makes 256. The 111 is 243 − 132, where 243 is 255 less 8 fixed bytes
  // and 4 terminators, and 132 is user plus response.
  ASSERT_TRUE(FitSecureLogin(login));
  EXPECT_EQ(login.computerName.size(), 243u - 132u);
  // The computer name is kept before the process user name, which is dropped entirely here.
  EXPECT_TRUE(login.processUserName.empty());
  EXPECT_EQ(BuildSecureLogin(login).size(), 256u);

  login.userName = std::string(212, 'u');
  // 212 + 32 = 244 is more than the 243 left for strings, so no cut to the machine names can make
  // room.
  EXPECT_FALSE(FitSecureLogin(login));
  login.userName = std::string("al\0ce", 5);
  // A NUL inside the user name would end that string early on the wire, so it is refused.
  EXPECT_FALSE(FitSecureLogin(login));
}

// --- Refusals of the server, seen by a raw client ------------------------------------------------

struct ServerRow {
  const char* name;
  ServerSettings settings;
  // What the client sends for the challenge; null sends nothing at all.
  std::function<std::string(Login&)> send;
  // Codes 100 to 102 are faults of framing or version and get no verdict. Codes 105 to 110 are
  // answered with a verdict whose byte equals the code.
  int code;  // 0: accepted
  const char* text;
  int verdict;  // the byte of the verdict on the wire; -1: none
  // The ClientType the server socket reports after the handshake. The variant rows show it taking
  // the login's type even when the version is then refused.
  BYTE clientTypeAfter = kSecureClientConsole;
};

std::string AsIs(Login& l) { return l.Record(); }
// The body cut to size bytes, with a length byte that says so.
std::function<std::string(Login&)> CutTo(size_t size) {
  // The length byte is rebuilt for the cut body, so the fault lies in the fields and strings, not
  // in the framing.
  return [size](Login& l) { return secure_peer::Record(l.Body().substr(0, size)); };
}
template <typename F>
std::function<std::string(Login&)> With(F change) {
  return [change](Login& l) {
    change(l);
    return l.Record();
  };
}

ServerSettings Console() { return ServerSettings{}; }
ServerSettings MappingFor(const char* user, const char* password) {
  // The fields follow ServerSettings in order: mapping-link type, no port check, a fixed user, and
  // that user's password.
  return ServerSettings{kSecureClientMappingLink, FALSE, TRUE, user, password};
}
ServerSettings PortChecked() {
  ServerSettings s;
  s.portMustMatch = TRUE;
  return s;
}

TEST_F(SecureChannelTest, ServerRefusesEachFaultWithItsCodeTextAndVerdict) {
  // Worked cuts: "\x28" claims 40 bytes that never come. CutTo(7) stops inside the 8 fixed bytes.
  // CutTo(10) leaves two bytes of the user name with no NUL. 8 + 6 + 10 keeps the user name with
  // its NUL plus ten response characters.
  const ServerRow rows[] = {
      {"accepted", Console(), AsIs, 0, "", 4},
      {"nothing sent", Console(), nullptr, 100, "No response from client to challenge", -1},
      {"length byte only", Console(), [](Login&) { return std::string("\x28"); }, 101,
       "Bad Protocol", -1},
      {"shorter than its length byte", Console(),
       [](Login& l) { return l.Record().substr(0, 12); }, 101, "Bad Protocol", -1},
      {"shorter than the fixed fields", Console(), CutTo(7), 101, "Bad Protocol", -1},
      {"user name not ended", Console(), CutTo(10), 101, "Bad Protocol", -1},
      {"response not ended", Console(), CutTo(8 + 6 + 10), 101, "Bad Protocol", -1},
      {"process user name not ended", Console(),
       [](Login& l) {
         // Dropping only the last byte removes the process user name's terminator, and with it the
         // only fault.
         const std::string body = l.Body();
         return secure_peer::Record(body.substr(0, body.size() - 1));
       },
       101, "Bad Protocol", -1},
      {"not a login", Console(), With([](Login& l) { l.command = 3; }), 101, "Wrong command", -1},
      {"console of version 12", Console(), With([](Login& l) { l.version = 12; }), 102,
       "Wrong protocol version", -1},
      {"console of protocol 2", Console(), With([](Login& l) { l.protocol = 2; }), 102,
       "Wrong protocol version", -1},
      {"variant of protocol 2", Console(),
       With([](Login& l) {
         l.type = 3;
         l.protocol = 2;
       }),
       102, "Wrong protocol version", -1, kSecureClientConsoleVariant},
      {"variant of any version", Console(),
       With([](Login& l) {
         l.type = 3;
         l.version = 99;
       }),
       0, "", 4, kSecureClientConsoleVariant},
      {"mapping link at a console service", Console(), With([](Login& l) { l.type = 1; }), 109,
       "Wrong client type", 109},
      {"console at a mapping service", MappingFor(kUser, kPassword), AsIs, 109,
       "Wrong client type", 109, kSecureClientMappingLink},
      {"mapping link of any version", MappingFor("bob", "pw-bob"),
       With([](Login& l) {
         l.type = 1;
         l.protocol = 7;
         l.version = 12;  // below 13: user name and response only
         l.user = "bob";
         l.computer = "ignored";
       }),
       0, "", 4, kSecureClientMappingLink},
      {"port differs", PortChecked(), With([](Login& l) { ++l.port; }), 110,
       "Port mismatch disallowed - direct connection required", 110},
      {"port matches", PortChecked(), AsIs, 0, "", 4},
      {"fixed user in other case", MappingFor("Alice", kPassword),
       With([](Login& l) { l.type = 1; }), 105, "Wrong username", 105, kSecureClientMappingLink},
      {"empty user name", Console(), With([](Login& l) { l.user = ""; }), 106,
       "No username given", 106},
      {"no such user", Console(), With([](Login& l) { l.user = "mallory"; }), 107,
       "No such user", 107},
      {"a group is no user", Console(), With([](Login& l) { l.user = "staff"; }), 107,
       "No such user", 107},
      {"wrong password", Console(), With([](Login& l) { l.response[0] ^= 1; }), 108,
       "User alice failed password", 108},
      {"response in upper case", Console(),
       With([](Login& l) {
         // The response is compared with lower-case hex as it stands, so the same digits in upper
         // case fail.
         for (char& c : l.response) c = static_cast<char>(std::toupper(c));
       }),
       108, "User alice failed password", 108},
      // The order of the checks: type, version, port, command, strings, user, response.
      {"type before command", Console(),
       With([](Login& l) {
         // A bad type and a bad command together give the type's error, so the type is looked at
         // first.
         l.type = 1;
         l.command = 9;
       }),
       109, "Wrong client type", 109},
      {"version before port", PortChecked(),
       With([](Login& l) {
         // A version of 1 with a wrong port gives the version error, and no verdict.
         l.version = 1;
         ++l.port;
       }),
       102, "Wrong protocol version", -1},
      {"port before command", PortChecked(),
       With([](Login& l) {
         ++l.port;
         l.command = 9;
       }),
       110, "Port mismatch disallowed - direct connection required", 110},
      {"command before strings", Console(),
       [](Login& l) {
         // The bad command wins over strings cut after two characters of the user name.
         l.command = 9;
         return secure_peer::Record(l.Body().substr(0, 10));
       },
       101, "Wrong command", -1},
      {"strings before user", Console(),
       [](Login& l) {
         // The strings are cut inside the user name, so "Bad Protocol" comes before any user
         // look-up.
         l.user = "mallory";
         return secure_peer::Record(l.Body().substr(0, 12));
       },
       101, "Bad Protocol", -1},
      {"fixed user before response", MappingFor("carol", "pw"),
       With([](Login& l) {
         // A wrong user with a bad response gives "Wrong username", so the response is never
         // checked.
         l.type = 1;
         l.response = "0";
       }),
       105, "Wrong username", 105, kSecureClientMappingLink},
  };
  for (const ServerRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row keeps the outcomes of different rows apart.
    EngineServer server(row.settings);
    Connection client = Connection::Connect(static_cast<uint16_t>(server.port()));
    ASSERT_TRUE(client.ok());
    std::string body;
    ASSERT_TRUE(client.ReadRecord(body));
    ASSERT_GE(body.size(), 5u);
    // The first record is the challenge. For BuildSecureChallenge("123") the body is 4 fixed bytes
    // then "123\0", and substr(4, 8 − 5) gives "123".
    const std::string challenge = body.substr(4, body.size() - 5);
    Login login = GoodLogin(challenge, client);
    // A service with its one fixed account is answered with that account's password.
    if (row.settings.fixedUser)
      login.response = secure_peer::Response(challenge, row.settings.password);
    if (row.send) {
      ASSERT_TRUE(client.Write(row.send(login)));
    }
    // The half-close lets a server that still waits for the login see the end at once; the
    // "nothing sent" row relies on this. ReadToEnd then returns once the server closes.
    shutdown(client.fd(), SHUT_WR);
    const std::string answer = client.ReadToEnd();
    const ServerOutcome outcome = server.Outcome();

    EXPECT_EQ(outcome.code, row.code);
    EXPECT_EQ(outcome.text, row.text);
    // The answer must be exactly one verdict record or nothing at all, with no bytes after it.
    EXPECT_EQ(answer, row.verdict < 0 ? "" : BuildSecureVerdict(static_cast<BYTE>(row.verdict)));
    EXPECT_EQ(outcome.clientType, row.clientTypeAfter);
    // The cipher is switched on only for an accepted login.
    EXPECT_EQ(outcome.cipherOn, row.code == 0 ? TRUE : FALSE);
  }
}

// What the server keeps of an accepted login.
TEST_F(SecureChannelTest, AcceptedLoginKeepsThePeerNames) {
  EngineServer server(Console());
  Connection client = Connection::Connect(static_cast<uint16_t>(server.port()));
  secure_peer::Session session;
  // The peer's ClientLogin sends type 2 and fills session with the challenge and verdict it saw.
  ASSERT_TRUE(secure_peer::ClientLogin(client, kUser, kPassword, 2, session));
  EXPECT_EQ(session.verdict, 4);
  const ServerOutcome outcome = server.Outcome();
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.challenge, session.challenge);
  EXPECT_EQ(outcome.loginUser, kUser);
  // These are the machine and process names carried in the peer's login, kept on the server
  // socket.
  EXPECT_EQ(outcome.peerComputer, "peer-host");
  EXPECT_EQ(outcome.peerUser, "peer-user");
}

// A login that names no fixed user is checked against the channel's own password look-up, not
// the account database; a channel without a look-up knows no user.
TEST_F(SecureChannelTest, ServerLoginIsCheckedAgainstTheChannelsLookUp) {
  // Each EngineServer joins before the next row begins, so the vector is read here only after
  // every server thread has ended.
  std::vector<std::string> asked;  // by the server's thread, read once it has ended
  // The look-up fills in the password only for the one user it knows. Returning false makes the
  // server refuse with 107.
  CSecureChannel lookingUp([&asked](const std::string& user, std::string& password) {
    asked.push_back(user);
    if (user != "bob") return false;
    password = "Bob-1";
    return true;
  });
  CSecureChannel withoutLookUp;
  const struct {
    const char* why;
    R4SecureChannel* channel;
    const char* user;
    const char* password;
    int code;
  } kRows[] = {
      {"a user the look-up knows", &lookingUp, "bob", "Bob-1", 0},
      {"an account the look-up does not know", &lookingUp, kUser, kPassword, 107},
      {"no look-up", &withoutLookUp, kUser, kPassword, 107},
  };
  for (const auto& row : kRows) {
    ServerSettings settings = Console();
    settings.channel = row.channel;
    EngineServer server(settings);
    Connection client = Connection::Connect(static_cast<uint16_t>(server.port()));
    secure_peer::Session session;
    // ClientLogin also returns true for refused rows, because a verdict arrived. Acceptance is
    // judged by the server's code.
    ASSERT_TRUE(secure_peer::ClientLogin(client, row.user, row.password, 2, session)) << row.why;
    EXPECT_EQ(server.Outcome().code, row.code) << row.why;
  }
  // The account in the engine's database is asked of the look-up and refused. The channel without
  // a look-up adds nothing to the list.
  EXPECT_EQ(asked, (std::vector<std::string>{"bob", kUser}));
}

// --- Refusals of the client, against a raw server ------------------------------------------------

struct ClientRow {
  const char* name;
  BYTE type;
  std::function<void(Connection&)> serve;
  int code;  // 0: accepted
  const char* text;
};

// A challenge, then the login is read and the verdict bytes sent.
std::function<void(Connection&)> ThenVerdict(std::string verdict, std::string challenge =
                                                                      secure_peer::Challenge("77")) {
  // The login record read back is discarded. An empty verdict writes nothing, so the client
  // reaches the end of the stream while it waits.
  return [verdict, challenge](Connection& c) {
    std::string body;
    c.Write(challenge);
    c.ReadRecord(body);
    c.Write(verdict);
  };
}

TEST_F(SecureChannelTest, ClientRefusesEachFaultWithItsCodeAndText) {
  // Only 107 is given a text in the registry, so its refusal reports that text, while 108 falls
  // back to "Socket Error 108".
  RegSetString("ErrorStrings\\SocketErrors", "107", "The engine knows no such user");
  const std::string good = secure_peer::Challenge("77");
  // A challenge length of 3 is below the 4 fixed bytes. A length of 6 covers "77" with no NUL.
  // Version 12 is refused for the console type 2 but accepted for types 3 and 1.
  const ClientRow rows[] = {
      {"accepted", 2, ThenVerdict(secure_peer::Verdict(4)), 0, ""},
      {"no challenge", 2, [](Connection&) {}, 100, "No response from server"},
      {"challenge shorter than its length byte", 2,
       [](Connection& c) { c.Write(std::string("\x10\x01\x0d\x00", 4)); }, 101, "Protocol error"},
      {"challenge without its fields", 2,
       [](Connection& c) { c.Write(std::string("\x03\x01\x0d\x00", 4)); }, 101, "Protocol error"},
      {"challenge text not ended", 2,
       [](Connection& c) { c.Write(std::string("\x06\x01\x0d\x00\x01" "77", 7)); }, 101,
       "Protocol error"},
      {"not a challenge", 2, ThenVerdict(secure_peer::Verdict(4), secure_peer::Challenge("77", 13, 2)),
       101, "Wrong response"},
      {"console and version 12", 2,
       ThenVerdict(secure_peer::Verdict(4), secure_peer::Challenge("77", 12)), 102,
       "Wrong protocol version"},
      {"variant takes version 12", 3,
       ThenVerdict(secure_peer::Verdict(4), secure_peer::Challenge("77", 12)), 0, ""},
      {"mapping link takes version 12", 1,
       ThenVerdict(secure_peer::Verdict(4), secure_peer::Challenge("77", 12)), 0, ""},
      {"no verdict", 2, ThenVerdict(""), 100, "No response from server"},
      {"verdict shorter than its length byte", 2, ThenVerdict(std::string("\x04\x01\x0d", 3)), 101,
       "Bad Protocol"},
      {"verdict without its fields", 2, ThenVerdict(std::string("\x02\x01\x0d", 3)), 101,
       "Bad Protocol"},
      {"verdict of version 12", 2, ThenVerdict(secure_peer::Verdict(4, 12)), 102,
       "Wrong protocol version"},
      {"refused: failed password", 2, ThenVerdict(secure_peer::Verdict(108)), 108,
       "Socket Error 108"},
      {"refused: the owner's text", 2, ThenVerdict(secure_peer::Verdict(107)), 107,
       "The engine knows no such user"},
  };
  for (const ClientRow& row : rows) {
    SCOPED_TRACE(row.name);
    Listener listener;
    std::thread server([&] {
      Connection c = listener.Accept();
      row.serve(c);
    });
    R4Socket client;
    client.Create(SOCKET_STREAM);
    // The client handshake runs inside Connect, so every refusal is thrown from there.
    client.EnableSecureChannel(row.type, FALSE, FALSE, kUser, kPassword);
    int code = 0;
    std::string text;
    try {
      client.Connect("127.0.0.1", listener.port());
    } catch (R4SocketException* e) {
      const SocketError error = TakeSocketException(e);
      code = error.ErrorCode;
      text = error.ErrorText;
    }
    // Connected is read before Close(TRUE) ends the connection.
    const BOOL connected = client.Connected;
    client.Close(TRUE);  // a server still waiting for the login sees the end at once
    server.join();
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(client.CipherOn, row.code == 0 ? TRUE : FALSE);
    EXPECT_EQ(connected, row.code == 0 ? TRUE : FALSE);
  }
}

// The engine's two ends together: the server's text and the client's for one refusal.
TEST_F(SecureChannelTest, BothEndsReportTheRefusal) {
  // The server's texts are its own. Only the client's text for 109 comes from the registry, and
  // the others fall back to "Socket Error".
  RegSetString("ErrorStrings\\SocketErrors", "109", "Not a console");
  struct Row {
    const char* name;
    BYTE clientType;
    const char* user;
    const char* password;
    int code;
    const char* serverText;
    const char* clientText;
  } rows[] = {
      {"accepted", 2, kUser, kPassword, 0, "", ""},
      {"wrong password", 2, kUser, "nope", 108, "User alice failed password", "Socket Error 108"},
      {"no such user", 2, "mallory", kPassword, 107, "No such user", "Socket Error 107"},
      {"mapping link at a console service", 1, kUser, kPassword, 109, "Wrong client type",
       "Not a console"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The echo is deciphered by the server's receive stream and enciphered again by its send
    // stream. "ping" comes back only if all four streams line up.
    EngineServer server(Console(), 1, [](R4Socket& s) {
      char word[5] = {};
      s.ReceiveWithTimeout(word, 4, 5000);
      s.Send(word, 4);  // back as it came, enciphered again
    });
    R4Socket client;
    client.Create(SOCKET_STREAM);
    client.EnableSecureChannel(row.clientType, FALSE, FALSE, row.user, row.password);
    int code = 0;
    std::string text, echo(4, '\0');
    try {
      client.Connect("127.0.0.1", server.port());
      client.Send("ping", 4);
      echo.resize(client.ReceiveWithTimeout(echo.data(), 4, 5000));
    } catch (R4SocketException* e) {
      const SocketError error = TakeSocketException(e);
      code = error.ErrorCode;
      text = error.ErrorText;
    }
    const ServerOutcome outcome = server.Outcome();
    EXPECT_EQ(outcome.code, row.code);
    EXPECT_EQ(outcome.text, row.serverText);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.clientText);
    if (row.code == 0) {
      EXPECT_EQ(echo, "ping");
      // Both ends saw the same challenge.
      EXPECT_EQ(client.LoginChallenge, outcome.challenge);
    }
  }
}

// The engine's client against the peer's server: the login it sends, and data both ways.
TEST_F(SecureChannelTest, ClientLogsInAndExchangesDataWithTheIndependentServer) {
  // 100000 bytes each way, written as readable lines so a mismatch can be located.
  const std::string toServer = ClearPattern('c', 100000), toClient = ClearPattern('s', 100000);
  Listener listener;
  Login received;
  std::string gotByServer;
  secure_peer::Session session;
  std::thread server([&] {
    Connection c = listener.Accept();
    // The peer's server issues the fixed challenge "4242", and received captures the login it
    // parsed. If the login fails, the thread stops and the checks below show it.
    if (!secure_peer::ServerLogin(c, "4242", kUser, kPassword, session, &received)) return;
    gotByServer = c.Read(toServer.size());
    // Deciphered in place with the peer session's receive stream.
    session.receive.Apply(gotByServer);
    std::string reply = toClient;
    session.send.Apply(reply);
    c.Write(reply);
  });
  R4Socket client;
  client.Create(SOCKET_STREAM);
  client.EnableSecureChannel(kSecureClientConsole, FALSE, FALSE, kUser, kPassword);
  client.Connect("127.0.0.1", listener.port());
  // The fixed seed splits the data the same way on every run. The pieces of 1 to 20000 bytes make
  // the send keystream carry its position across Send calls.
  std::mt19937 random(7);
  for (size_t done = 0; done < toServer.size();) {
    const int piece = std::min<int>(static_cast<int>(toServer.size() - done),
                                    std::uniform_int_distribution<int>(1, 20000)(random));
    client.Send(toServer.data() + done, piece);
    done += piece;
  }
  std::string got(toClient.size(), '\0');
  // The string is cut to the count actually received before it is compared.
  got.resize(client.ReceiveWithTimeout(got.data(), static_cast<int>(got.size()), 5000));
  server.join();

  EXPECT_EQ(session.verdict, 4);
  EXPECT_EQ(received.type, kSecureClientConsole);
  // The login carries the port the client sees as its own. With portMustMatch, the server compares
  // this with the port it sees.
  EXPECT_EQ(received.port, client.GetLocalPort());
  EXPECT_EQ(received.user, kUser);
  EXPECT_EQ(received.response, secure_peer::Response("4242", kPassword));
  EXPECT_EQ(received.computer, GetComputerName());
  EXPECT_EQ(received.processUser, GetProcessUserName());
  EXPECT_EQ(client.LoginChallenge, "4242");
  EXPECT_TRUE(gotByServer == toServer);
  EXPECT_TRUE(got == toClient);
}

// --- Delay of a failed login ---------------------------------------------------------------------

// A failed login is answered only after the delay, a wrong client type at once, and the delay
// holds up only its own session: another login meanwhile is served promptly.
TEST_F(SecureChannelTest, FailedLoginIsAnsweredLateWithoutHoldingOthers) {
  // Timing starts after the connection is made, so only the challenge, login and verdict are
  // measured.
  auto timedLogin = [](UINT port, const char* password, BYTE type) {
    Connection c = Connection::Connect(static_cast<uint16_t>(port));
    secure_peer::Session session;
    const auto start = std::chrono::steady_clock::now();
    secure_peer::ClientLogin(c, kUser, password, type, session);
    return std::make_pair(static_cast<int>(session.verdict), MillisecondsSince(start));
  };
  // Three servers, each on its own thread and port.
  EngineServer failing(Console()), other(Console()), wrongType(Console());
  auto failed = std::async(std::launch::async, [&] { return timedLogin(failing.port(), "x", 2); });
  // The pause lets the failing login start its delay before the other two begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto good = timedLogin(other.port(), kPassword, 2);
  const auto refusedAtOnce = timedLogin(wrongType.port(), kPassword, 1);
  const auto slow = failed.get();

  EXPECT_EQ(slow.first, 108);
  // The 20 ms allowance covers timer granularity. The clock starts only after the connection is
  // made.
  EXPECT_GE(slow.second, static_cast<int64_t>(kSecureFailedLoginDelayMs) - 20);
  // Neither of the others waited out a delay of its own.
  EXPECT_EQ(good.first, 4);
  EXPECT_LT(good.second, static_cast<int64_t>(kSecureFailedLoginDelayMs));
  EXPECT_EQ(refusedAtOnce.first, 109);
  EXPECT_LT(refusedAtOnce.second, static_cast<int64_t>(kSecureFailedLoginDelayMs));
}

// --- 1 MiB each way through a recording relay ----------------------------------------------------

// Fraction of positions where the wire shows the clear text's byte.
double SameByteShare(const std::string& wire, const std::string& clear) {
  // Counts over the shorter length but divides by the clear length. About one byte in 256 would
  // match by chance, which is well under the 0.01 allowed.
  size_t same = 0;
  for (size_t k = 0; k < clear.size() && k < wire.size(); ++k) same += wire[k] == clear[k];
  return static_cast<double>(same) / static_cast<double>(clear.size());
}

TEST_F(SecureChannelTest, MebibyteEachWayThroughARelayArrivesIntactAndNeverInClear) {
  const std::string fromServer = ClearPattern('S', kMiB), fromClient = ClearPattern('C', kMiB);
  std::string gotByServer;
  // The server interleaves sends with reads, so neither side fills its small buffers while the
  // other waits.
  EngineServer server(Console(), 1, [&](R4Socket& s) {
    setsockopt(s.SocketHandle, SOL_SOCKET, SO_SNDBUF, &kTinySendBuffer, sizeof kTinySendBuffer);
    std::mt19937 random(11);
    std::vector<char> buffer(20000);
    size_t sent = 0;
    while (sent < fromServer.size() || gotByServer.size() < fromClient.size()) {
      if (sent < fromServer.size()) {
        const int piece = std::min<int>(static_cast<int>(fromServer.size() - sent),
                                        std::uniform_int_distribution<int>(1, 20000)(random));
        s.Send(fromServer.data() + sent, piece);
        sent += piece;
      }
      const int want = std::min<int>(static_cast<int>(fromClient.size() - gotByServer.size()),
                                     std::uniform_int_distribution<int>(1, 20000)(random));
      // Once all client data has arrived, the loop only keeps sending.
      if (want == 0) continue;
      // Plain Receive is used while there is still data to send. After that, each read waits up to
      // 5 s, and a zero from it ends the loop.
      const int got = sent < fromServer.size() ? s.Receive(buffer.data(), want)
                                               : s.ReceiveWithTimeout(buffer.data(), want, 5000);
      if (got == 0 && sent == fromServer.size()) break;  // the client stopped short
      gotByServer.append(buffer.data(), static_cast<size_t>(got));
    }
  });
  // The relay's opening reads nothing and goes straight to the server's port.
  RecordingRelay relay([&](Connection&) { return static_cast<uint16_t>(server.port()); });

  Connection client = Connection::Connect(relay.port(), kTinySendBuffer);
  secure_peer::Session session;
  ASSERT_TRUE(secure_peer::ClientLogin(client, kUser, kPassword, 2, session));
  ASSERT_EQ(session.verdict, 4);
  // Rebuilt from the challenge and the client's local port, to be compared with the start of what
  // the relay recorded toward the server.
  const std::string loginRecord = GoodLogin(session.challenge, client).Record();
  // Non-blocking only after the login, so the loop below can interleave sending and receiving.
  fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  std::mt19937 random(5);
  std::string pending, got;
  size_t enciphered = 0;
  while (got.size() < fromServer.size() || enciphered < fromClient.size() || !pending.empty()) {
    // Each piece is enciphered once, just before it is queued, so the keystream advances in send
    // order. pending keeps the enciphered rest after a partial send.
    if (pending.empty() && enciphered < fromClient.size()) {
      const size_t piece = std::min<size_t>(fromClient.size() - enciphered,
                                            std::uniform_int_distribution<size_t>(1, 20000)(random));
      pending = fromClient.substr(enciphered, piece);
      session.send.Apply(pending);
      enciphered += piece;
    }
    pollfd p{client.fd(), static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    // A ten-second stall fails with how far each direction got.
    ASSERT_GT(poll(&p, 1, 10000), 0) << "stalled at " << got.size() << " and " << enciphered;
    if (p.revents & POLLOUT) {
      const ssize_t n = send(client.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char buffer[16384];
      const ssize_t n = recv(client.fd(), buffer,
                             std::uniform_int_distribution<size_t>(1, sizeof buffer)(random), 0);
      // Zero before all data has arrived means the server side ended early.
      ASSERT_GT(n, 0) << "the server ended after " << got.size() << " bytes";
      std::string piece(buffer, static_cast<size_t>(n));
      session.receive.Apply(piece);
      got += piece;
    }
  }
  // The half-close ends the server's reads. ReadToEnd then drains until the server's close has
  // passed through the relay.
  shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(server.Outcome().code, 0);
  client.ReadToEnd();
  relay.Join();

  EXPECT_TRUE(got == fromServer);
  EXPECT_TRUE(gotByServer == fromClient);
  // On the wire: the handshake, then exactly as many enciphered bytes as were sent.
  const std::string challengeRecord = secure_peer::Challenge(session.challenge);
  // Down the wire go the challenge, the 5-byte verdict and exactly 1 MiB. The cipher adds no
  // framing or length.
  ASSERT_EQ(relay.toClient.size(), challengeRecord.size() + 5 + kMiB);
  // Up the wire go the login record and exactly 1 MiB.
  ASSERT_EQ(relay.toServer.size(), loginRecord.size() + kMiB);
  EXPECT_EQ(relay.toClient.substr(0, challengeRecord.size() + 5),
            challengeRecord + BuildSecureVerdict(kSecureAccepted));
  EXPECT_EQ(relay.toServer.substr(0, loginRecord.size()), loginRecord);
  const std::string downData = relay.toClient.substr(challengeRecord.size() + 5);
  const std::string upData = relay.toServer.substr(loginRecord.size());
  // The marker in every clear line must not appear anywhere in the enciphered data.
  EXPECT_EQ(downData.find("CLEAR-TEXT"), std::string::npos);
  EXPECT_EQ(upData.find("CLEAR-TEXT"), std::string::npos);
  EXPECT_LT(SameByteShare(downData, fromServer), 0.01);
  EXPECT_LT(SameByteShare(upData, fromClient), 0.01);
}

// --- Challenges ----------------------------------------------------------------------------------

TEST_F(SecureChannelTest, ThousandLoginsGiveThousandDifferentChallenges) {
  constexpr int kLogins = 1000;
  // One server thread serves all 1000 logins in turn.
  EngineServer server(Console(), kLogins);
  std::set<std::string> seen;
  // Ten digits with no leading zero.
  const std::regex form("[1-9][0-9]{9}");
  for (int n = 0; n < kLogins; ++n) {
    Connection client = Connection::Connect(static_cast<uint16_t>(server.port()));
    secure_peer::Session session;
    ASSERT_TRUE(secure_peer::ClientLogin(client, kUser, kPassword, 2, session)) << n;
    ASSERT_EQ(session.verdict, 4) << n;
    ASSERT_TRUE(std::regex_match(session.challenge, form)) << session.challenge;
    seen.insert(session.challenge);
  }
  // Every challenge was distinct.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLogins));
  ASSERT_EQ(server.Outcomes().size(), static_cast<size_t>(kLogins));
  // Each challenge the server kept matches exactly one that a client saw.
  for (const ServerOutcome& outcome : server.Outcomes()) EXPECT_EQ(seen.count(outcome.challenge), 1u);
}

// --- Through an upstream proxy -------------------------------------------------------------------

// The SOCKS 4 request or the HTTP CONNECT header, answered with success; the port it names.
uint16_t AnswerSOCKS4(Connection& c) {
  // The request is read one byte at a time after its 8-byte head, up to the NUL or 64 bytes. No
  // byte after the request is taken from the socket, because the relay forwards only what it reads
  // later.
  std::string request = c.Read(8);
  if (request.size() < 8) return 0;
  while (request.size() < 64 && request.back() != '\0') request += c.Read(1);
  // An 8-byte SOCKS 4 reply whose second byte, 0x5a, is the request-granted code.
  c.Write(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
  // The port is bytes 2 and 3 of the request, high byte first. A short request returns 0, and the
  // relay's connection to port 0 then fails.
  return static_cast<uint16_t>((static_cast<BYTE>(request[2]) << 8) | static_cast<BYTE>(request[3]));
}
uint16_t AnswerHTTPConnect(Connection& c) {
  std::string header;
  while (header.size() < 4096 && header.find("\r\n\r\n") == std::string::npos) header += c.Read(1);
  c.Write("HTTP/1.0 200 Connection established\r\n\r\n");
  const size_t colon = header.find(':');
  return static_cast<uint16_t>(std::stoi(header.substr(colon + 1)));
}

// The exchange with the proxy goes first in clear; the login and the data follow it, through
// the proxy to the target.
TEST_F(SecureChannelTest, HandshakeRunsAfterTheUpstreamExchange) {
  struct Row {
    const char* name;
    RecordingRelay::Open answer;
    std::function<void(R4Socket&, UINT)> exchange;
  } rows[] = {
      {"SOCKS 4", AnswerSOCKS4,
       [](R4Socket& s, UINT port) { SOCKS4Connect(s, "127.0.0.1", port, "kv"); }},
      {"HTTP CONNECT", AnswerHTTPConnect,
       [](R4Socket& s, UINT port) { HTTPConnectTunnel(s, "127.0.0.1", port); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A mapping-link service with a fixed account. Its work answers "pong" only to "ping".
    EngineServer server(MappingFor(kUser, kPassword), 1, [](R4Socket& s) {
      char word[5] = {};
      s.ReceiveWithTimeout(word, 4, 5000);
      if (std::string(word) == "ping") s.Send("pong", 4);
    });
    // The relay plays the proxy through its opening function and records only what follows the
    // proxy exchange.
    RecordingRelay proxy(row.answer);
    R4Socket client;
    client.Create(SOCKET_STREAM);
    client.EnableSecureChannel(kSecureClientMappingLink, FALSE, FALSE, kUser, kPassword);
    std::string reply(4, '\0');
    try {
      // The order matters. The client connects to the proxy, the exchange opens the tunnel in
      // clear, and only then does ClientHandshake run, so the login travels through the tunnel to
      // the target.
      client.ConnectToUpstream("127.0.0.1", proxy.port());
      row.exchange(client, server.port());
      client.ClientHandshake();
      client.Send("ping", 4);
      reply.resize(client.ReceiveWithTimeout(reply.data(), 4, 5000));
    } catch (R4SocketException* e) {
      const SocketError error = TakeSocketException(e);
      ADD_FAILURE() << error.ErrorCode << " " << error.ErrorText;
    }
    EXPECT_EQ(server.Outcome().code, 0);
    EXPECT_EQ(reply, "pong");
    // Closing ends the relay's client side, so Join can return.
    client.Close(TRUE);
    proxy.Join();
    // What went on through the proxy opens with the challenge, and "ping" went enciphered.
    EXPECT_EQ(proxy.toClient.substr(0, 5), std::string("\x0f\x01\x0d\x00\x01", 5));
    // "ping" never appears in clear on its way to the server.
    EXPECT_EQ(proxy.toServer.find("ping"), std::string::npos);
  }
}

}  // namespace
