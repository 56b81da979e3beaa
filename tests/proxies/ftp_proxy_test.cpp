// The FTP proxy end to end over loopback: curl and lftp through the proxy against pyftpdlib and
// vsftpd (5 MB each way with checksums, listings, passive and active data connections, a server
// that names a wrong address in its passive replies), pipelined commands, and the refusals: PORT to
// another address or a low port, EPSV, a data connection from the wrong peer, a login whose
// server is the proxy itself.
#include "proxies/line_proxy_test_support.h"
#include "proxies/ftp_origin.h"

#include <fstream>

#include "proxies/ftp/ftp_service.h"

namespace {

using namespace www_test;
using namespace line_proxy_test;

// Drives the FTP proxy service end to end over loopback, with curl, lftp and raw sockets as
// clients and a pyftpdlib or vsftpd origin started inside each test. Clients reach an origin by
// logging in to the proxy with a user of the form user@host:port, which the proxy turns into its
// own connection to that server. Each test calls Launch itself, after any setup that must come
// first, such as logging everything or starting an upstream service. Files are made with
// WriteBody, and what arrives is compared by byte count and checksum. The service's log lines are
// then searched for traffic counts, refusals and passwords.
struct OriginCase {
  const char* name;
  OriginKind kind;
};
// Each transfer test runs once per entry; the name goes into SCOPED_TRACE and into the remote file
// names, so the two origins, which share one folder, never write the same file.
const OriginCase kOrigins[] = {{"pyftpdlib", OriginKind::kPyftpdlib},
                               {"vsftpd", OriginKind::kVsftpd}};

// Writes size bytes from a new BodyStream in pieces of 65536; 5 MiB is 80 whole pieces, while
// 100000 bytes is one piece of 65536 and one of 34464. A size of zero leaves an empty file.
void WriteBody(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  BodyStream stream;
  std::vector<unsigned char> piece(65536);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, piece.size());
    stream.Fill(piece.data(), n);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// SetUp does not launch the proxy, so a test can change the logging or start an upstream service
// before calling Launch.
class FTPProxyTest : public LineProxyTest<CFTPService> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("FTP Proxy server");
    origin_folder_ = home_.File("origin");
    ::mkdir(origin_folder_.c_str(), 0755);  // vsftpd lists only what everyone may read
  }
  std::string ProxyURL(unsigned originPort, const std::string& path) {
    // Uses the fixed alice login, which only the pyftpdlib origin accepts.
    return ProxyURL(kUser, kPassword, originPort, path);
  }
  std::string ProxyURL(const FTPOrigin& origin, const std::string& path) {
    // Uses the origin's own login, which is anonymous/guest for vsftpd.
    return ProxyURL(origin.user(), origin.password(), origin.port(), path);
  }
  std::string ProxyURL(const std::string& user, const std::string& password, unsigned originPort,
                       const std::string& path) {
    return "ftp://" + user + "%40127.0.0.1%3A" + std::to_string(originPort) + ":" + password +
           "@127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  int Curl(std::vector<std::string> arguments, std::string* output) {
    // There is no -x here: curl speaks FTP to the proxy directly, and -q keeps any curlrc out of
    // the run.
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunTool(argv, home_.path(), output);
  }
  // Logs a raw client in through the proxy.
  void LogIn(RawClient& client, unsigned originPort) {
    // The proxy sends its own greeting before it knows the origin. Take drops what has been read
    // so far, so each later ReadUntil sees only new replies. Because the helper uses ASSERT,
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(client.ReadUntil("220 Korvane Engine FTP Gateway ready\r\n")) << client.Seen();
    client.Take();
    client.Send("USER " + std::string(kUser) + "@127.0.0.1:" + std::to_string(originPort) +
                "\r\n");
    ASSERT_TRUE(client.ReadUntil("331")) << Visible(client.Seen());
    client.Send("PASS " + std::string(kPassword) + "\r\n");
    ASSERT_TRUE(client.ReadUntil("230")) << Visible(client.Seen());
    client.Take();
  }

  std::string origin_folder_;
};

TEST_F(FTPProxyTest, CurlMovesFiveMegabytesEachWayPassiveAndActiveAndLists) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string local = home_.File("up.bin");
  WriteBody(local, 5 * 1024 * 1024);
  const Checksum sent = ChecksumOfFile(local);

  struct Mode {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Mode> modes = {{"passive", {}}, {"active", {"-P", "127.0.0.1"}}};
  for (const OriginCase& originCase : kOrigins) {
    SCOPED_TRACE(originCase.name);
    FTPOrigin origin(originCase.kind, origin_folder_, home_.path());
    ASSERT_EQ("", origin.problem());
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      // The name is distinct for each origin and mode, so a listing can only show this run's
      // upload.
      const std::string remote = std::string(originCase.name) + "-" + mode.name + ".bin";
      std::string output;
      std::vector<std::string> up = mode.options;
      up.insert(up.end(), {"-T", local, ProxyURL(origin, remote)});
      ASSERT_EQ(0, Curl(up, &output)) << output;
      const Checksum stored = ChecksumOfFile(origin_folder_ + "/" + remote);
      EXPECT_EQ(sent.Count(), stored.Count());
      EXPECT_EQ(sent.Value(), stored.Value());

      const std::string back = home_.File(remote + "-down");
      std::vector<std::string> down = mode.options;
      down.insert(down.end(), {"-o", back, ProxyURL(origin, remote)});
      ASSERT_EQ(0, Curl(down, &output)) << output;
      const Checksum received = ChecksumOfFile(back);
      EXPECT_EQ(sent.Count(), received.Count());
      EXPECT_EQ(sent.Value(), received.Value());

      std::vector<std::string> list = mode.options;
      // An empty path lists the login directory, which is the origin folder.
      list.push_back(ProxyURL(origin, ""));
      ASSERT_EQ(0, Curl(list, &output)) << output;
      EXPECT_NE(std::string::npos, output.find(remote)) << output;
    }
  }
}

TEST_F(FTPProxyTest, LftpPutsGetsAndListsInBothModes) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string local = home_.File("lftp-up.bin");
  WriteBody(local, 5 * 1024 * 1024);
  const Checksum sent = ChecksumOfFile(local);
  for (const OriginCase& originCase : kOrigins) {
    SCOPED_TRACE(originCase.name);
    FTPOrigin origin(originCase.kind, origin_folder_, home_.path());
    ASSERT_EQ("", origin.problem());
    for (const char* passive : {"on", "off"}) {
      SCOPED_TRACE(std::string("passive-mode ") + passive);
      const std::string remote = std::string("lftp-") + originCase.name + "-" + passive + ".bin";
      const std::string back = home_.File(remote + "-down");
      // EPSV is turned off because the proxy answers it with 502. With cmd:fail-exit, a failed
      // put, get or cls gives lftp a nonzero status, which the assertion below catches.
      const std::string script =
          std::string("set cmd:fail-exit yes; set ftp:ssl-allow no; set ftp:prefer-epsv no; "
                      "set net:max-retries 1; set net:timeout 15; set ftp:passive-mode ") +
          passive + "; put " + local + " -o " + remote + "; get " + remote + " -o " + back +
          "; cls -1; quit";
      std::string output;
      const int status = RunTool(
          {"lftp", "-u",
           origin.user() + "@127.0.0.1:" + std::to_string(origin.port()) + "," + origin.password(),
           "-p", std::to_string(port_), "-e", script, "127.0.0.1"},
          home_.path(), &output);
      ASSERT_EQ(0, status) << output;
      EXPECT_NE(std::string::npos, output.find(remote)) << output;
      const Checksum stored = ChecksumOfFile(origin_folder_ + "/" + remote);
      const Checksum received = ChecksumOfFile(back);
      EXPECT_EQ(sent.Value(), stored.Value());
      EXPECT_EQ(sent.Count(), received.Count());
      EXPECT_EQ(sent.Value(), received.Value());
    }
  }
}

// Through an upstream FTP proxy (here a second FTP proxy service): the login names the server in
// the upstream's own form and the data connections go to the upstream's data ports. The session's
// traffic line counts the data connections' bytes with the control connection's.
TEST_F(FTPProxyTest, ThroughAnUpstreamProxyWithTheDataCounted) {
  CFTPService upstream;
  // The upstream must be running before Launch, since the service under test sends its logins on
  // to it.
  ASSERT_NO_FATAL_FAILURE(StartUpstream(upstream, "Upstream FTP Proxy"));
  ASSERT_NO_FATAL_FAILURE(Launch());
  FTPOrigin origin(OriginKind::kPyftpdlib, origin_folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  constexpr size_t kSize = 1024 * 1024;
  const std::string local = home_.File("chain.bin");
  WriteBody(local, kSize);
  const Checksum sent = ChecksumOfFile(local);
  std::string output;
  ASSERT_EQ(0, Curl({"-T", local, ProxyURL(origin, "chain.bin")}, &output)) << output;
  const std::string back = home_.File("chain-down.bin");
  ASSERT_EQ(0, Curl({"-o", back, ProxyURL(origin, "chain.bin")}, &output)) << output;
  EXPECT_EQ(sent.Value(), ChecksumOfFile(origin_folder_ + "/chain.bin").Value());
  EXPECT_EQ(sent.Value(), ChecksumOfFile(back).Value());
  // Active mode too: the data connection goes to the upstream proxy's PORT listener.
  const std::string activeBack = home_.File("chain-active.bin");
  // The download runs in active mode, so this data connection takes the PORT path through both
  // proxies.
  ASSERT_EQ(0, Curl({"-P", "127.0.0.1", "-o", activeBack, ProxyURL(origin, "chain.bin")}, &output))
      << output;
  EXPECT_EQ(sent.Value(), ChecksumOfFile(activeBack).Value());

  // One session sent the file up and others brought it back, on data connections: their
  // traffic lines count those bytes at the client end and at the server end.
  enum Direction { kUp, kDown };
  // Returns true once a Traffic line holds all four counts and shows a whole transfer in the asked
  // direction. For a 1 MiB upload, the client's received count and the server's sent count must
  // both reach 1048576. The test uses at least rather than equal because control traffic adds to
  // the same counts.
  auto counted = [&](CFTPService& service, Direction direction) {
    for (const std::string& line : LogBodies(service)) {
      const size_t at = line.find("\tTraffic\t");
      if (at == std::string::npos) continue;
      unsigned long long clientSent = 0, clientReceived = 0, serverSent = 0, serverReceived = 0;
      if (std::sscanf(line.c_str() + at, "\tTraffic\t %llu\t%llu\t%llu\t%llu", &clientSent,
                      &clientReceived, &serverSent, &serverReceived) != 4)
        continue;
      if (direction == kUp && clientReceived >= kSize && serverSent >= kSize) return true;
      if (direction == kDown && clientSent >= kSize && serverReceived >= kSize) return true;
    }
    return false;
  };
  // Both services relay the same transfers, so each must log them. WaitUntil polls because a
  // session's traffic line may appear after curl has already exited.
  for (CFTPService* pService : {&service_, &upstream}) {
    SCOPED_TRACE(pService->GetName());
    EXPECT_TRUE(WaitUntil([&] { return counted(*pService, kUp); }, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return counted(*pService, kDown); }, kWaitMs));
  }
  upstream.Stop();
}

// The password of the pipelined login reaches no log line, debug lines included.
TEST_F(FTPProxyTest, PipelinedCommandsAreAnsweredEachInOrder) {
  // Must come before Launch, so that debug lines are written too.
  LogEverything();
  ASSERT_NO_FATAL_FAILURE(Launch());
  FTPOrigin origin(OriginKind::kPyftpdlib, origin_folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("220 Korvane Engine FTP Gateway ready\r\n"));
    client.Take();
    // All four commands go out in one write, before any reply, so the proxy must queue them and
    // answer in order while its own login to the origin is still in progress.
    client.Send("USER " + std::string(kUser) + "@127.0.0.1:" + std::to_string(origin.port()) +
                "\r\nPASS " + kPassword + "\r\nPWD\r\nNOOP\r\n");
    // 200 is the NOOP reply, the last one expected, so every earlier reply is in Seen by now.
    ASSERT_TRUE(client.ReadUntil("200")) << Visible(client.Seen());
    const std::string seen = client.Seen();
    const size_t user = seen.find("331");
    const size_t pass = seen.find("230");
    const size_t pwd = seen.find("257");
    ASSERT_NE(std::string::npos, user) << Visible(seen);
    ASSERT_NE(std::string::npos, pass) << Visible(seen);
    ASSERT_NE(std::string::npos, pwd) << Visible(seen);
    EXPECT_LT(user, pass);
    EXPECT_LT(pass, pwd);
    // The proxy's own greeting was dropped by Take. Any 220 line seen after that could only be the
    // origin's greeting passed through.
    EXPECT_EQ(std::string::npos, seen.find("220 ")) << "the server's greeting reached the client";
  }
  ExpectSecretNotLogged(kPassword, 1);
}

TEST_F(FTPProxyTest, BounceAttemptsAndExtendedCommandsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  FTPOrigin origin(OriginKind::kPyftpdlib, origin_folder_, home_.path());
  ASSERT_EQ("", origin.problem());
  RawClient client(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(client, origin.port()));
  struct Case {
    const char* command;
    const char* reply;
  };
  // Each case is sent on the same logged-in session. A refusal must leave that session usable for
  // the next case and for the PASV that follows.
  const Case cases[] = {
      {"EPSV\r\n", "502 Command not implemented\r\n"},
      {"EPRT |1|127.0.0.1|5000|\r\n", "502 Command not implemented\r\n"},
      {"PORT 127,0,0,2,200,10\r\n", "500 Bad Port command\r\n"},  // another host
      {"PORT 127,0,0,1,0,25\r\n", "500 Bad Port command\r\n"},    // a privileged port
      {"PORT 127,0,0,1\r\n", "500 Bad Port command\r\n"},
      {"PORT 127,0,0,1,300,1\r\n", "500 Bad Port command\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    client.Send(c.command);
    EXPECT_TRUE(client.ReadUntil(c.reply)) << Visible(client.Seen());
    client.Take();
  }
  // The logged port is the first refused PORT: 200*256+10 = 51210.
  EXPECT_TRUE(WaitForLog("Refused PORT command to 127.0.0.2:51210"));

  // A passive listener takes only the client: a connection from another address is turned
  // away, the client's own then carries the listing.
  client.Send("PASV\r\n");
  ASSERT_TRUE(client.ReadUntil(")\r\n")) << Visible(client.Seen());
  const std::string reply = client.Take();
  unsigned h1, h2, h3, h4, p1, p2;
  ASSERT_EQ(6, std::sscanf(reply.c_str(), "227 Entering passive mode (%u,%u,%u,%u,%u,%u)", &h1,
                           &h2, &h3, &h4, &p1, &p2))
      << Visible(reply);
  EXPECT_EQ("127.0.0.1", std::to_string(h1) + "." + std::to_string(h2) + "." +
                             std::to_string(h3) + "." + std::to_string(h4));
  // Same arithmetic as PORT, for example (195,80) gives 195*256+80 = 50000.
  const unsigned dataPort = p1 * 256 + p2;
  {
    const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = LoopbackAddress(0);
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(0, ::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from));
    sockaddr_in to = LoopbackAddress(dataPort);
    ASSERT_EQ(0, ::connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to));
    SetSocketWaits(stranger, 5);
    char byte;
    // A read that ends or fails, instead of bringing listing bytes, shows that the proxy closed
    // the stranger's connection. SetSocketWaits caps the wait at 5 seconds.
    EXPECT_LE(::recv(stranger, &byte, 1, 0), 0) << "the stranger was served";
    ::close(stranger);
  }
  EXPECT_TRUE(WaitForLog("Data connection from 127.0.0.2 refused"));
  // The listener is still open after the refusal, so the client's own connection is accepted and
  // carries the NLST data.
  const int data = ConnectToLoopback(dataPort);
  ASSERT_GE(data, 0);
  client.Send("NLST\r\n");
  std::string listing;
  // Orderly means the proxy closed the data connection after the listing, before it sent 226.
  EXPECT_EQ(End::Orderly, ReceiveToEnd(data, listing));
  ::close(data);
  EXPECT_TRUE(client.ReadUntil("226")) << Visible(client.Seen());
}

TEST_F(FTPProxyTest, LoginsThatLeadBackIntoTheEngineOrNameNoServerAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("220 Korvane Engine FTP Gateway ready\r\n"));
    // A user without @host:port gives the proxy no server to connect to. The session stays open
    // but is not logged in, so the LIST below gets 530.
    client.Send("USER bob\r\n");  // no server, and the service forwards nothing
    EXPECT_TRUE(client.ReadUntil("500 Bad username format - format is user@host:port\r\n"))
        << Visible(client.Seen());
    client.Send("LIST\r\n");
    EXPECT_TRUE(client.ReadUntil("530 ")) << Visible(client.Seen());
    // Naming the proxy's own port would loop the connection back into the engine. The proxy
    // refuses it and closes the session, which ReadToClose checks.
    client.Send("USER bob@127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_TRUE(client.ReadUntil("500 Korvane Engine Access Denied\r\n"))
        << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  EXPECT_TRUE(WaitForLog("it leads back into the engine"));
}

}  // namespace
