// The POP3 proxy end to end over loopback: curl's pop3:// and Python's poplib through the proxy
// against dovecot and against a small scripted POP3 origin in the test (it records every line
// it gets), the
// delimiter kept in the name, a PASS sent at once after USER, APOP before USER, an origin that
// greets with -ERR, and a server that is the proxy itself.
#include "proxies/line_proxy_test_support.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "proxies/pop3/pop3_service.h"

namespace {

using namespace www_test;
using namespace line_proxy_test;

// The one message both origins serve; sizeof minus one drops the terminating NUL, so its size is
// 48 octets, and its closing CRLF puts the RETR terminator "." on a line of its own.
constexpr char kMessage[] = "Subject: hello\r\n\r\nThe body of the one message.\r\n";

// A POP3 server on 127.0.0.1: one mailbox with one message, any password, one client at a
// time; it records the lines it received.
class POP3Origin {
 public:
  // The greeting defaults to +OK; a test can pass an -ERR greeting instead. The serving thread
  // starts only when the listener opened, so a failed listen leaves an origin that accepts no one.
  explicit POP3Origin(std::string greeting = "+OK origin ready\r\n")
      : greeting_(std::move(greeting)) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join because Serve checks it after each 50 ms accept wait and between
  // reads; the listener is closed only after the thread is gone.
  ~POP3Origin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned port() const { return port_; }
  // Returns a copy under the lock, since the serving thread may be appending at the same time.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  // Each line is recorded before it is answered, so once a client has read an answer, the line
  // that caused it is already in lines_.
  void Serve() {
    while (!stop_) {
      const int fd = AcceptWithin(listener_, 50);
      // No client within 50 ms: loop round to check stop_ again.
      if (fd < 0) continue;
      SetSocketWaits(fd, 5);
      SendAll(fd, greeting_.data(), greeting_.size());
      std::string pending;
      char data[4096];
      bool open = true;
      while (open && !stop_) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        // Closed, failed or timed out by the socket waits: this client is done and the next accept
        // begins.
        if (n <= 0) break;
        pending.append(data, static_cast<size_t>(n));
        size_t end;
        // Several commands in one packet, such as PASS right behind USER, are answered one by one
        // in order; a partial line waits in pending for its CRLF.
        while ((end = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          {
            std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(line);
          }
          // Answer clears open on QUIT; the lines already read are still answered, then the
          // connection closes.
          const std::string answer = Answer(line, open);
          SendAll(fd, answer.data(), answer.size());
        }
      }
      ::close(fd);
    }
  }
  // Only the first word counts, lower-cased, so "user" and "USER" match alike; with no space the
  // whole line is the word. LIST with an argument ("LIST 1") gets one line, a bare LIST gets a
  // list ended by ".". With kMessage, STAT answers "+OK 1 48". Anything else, APOP included, gets
  // -ERR.
  static std::string Answer(const std::string& line, bool& open) {
    const std::string word = Lower(line.substr(0, line.find(' ')));
    const std::string size = std::to_string(sizeof kMessage - 1);
    if (word == "user") return "+OK send PASS\r\n";
    if (word == "pass") return "+OK logged in\r\n";
    if (word == "stat") return "+OK 1 " + size + "\r\n";
    if (word == "list") return line.size() > 4 ? "+OK 1 " + size + "\r\n"
                                               : "+OK\r\n1 " + size + "\r\n.\r\n";
    if (word == "uidl") return "+OK\r\n1 abc\r\n.\r\n";
    if (word == "retr") return "+OK " + size + " octets\r\n" + kMessage + ".\r\n";
    if (word == "quit") {
      open = false;
      return "+OK bye\r\n";
    }
    return "-ERR unknown\r\n";
  }

  std::string greeting_;
  int listener_ = -1;
  unsigned port_ = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  // Guards lines_ only.
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// dovecot's POP3 server on 127.0.0.1 at a free port, in a folder of its own (its mail
// processes run as "nobody", which must reach the mailbox): user "alice", password "s3cret", one
// message in a Maildir.
class DovecotOrigin {
 public:
  // problem_ stays empty only when dovecot is listening; every early return sets it, and the tests
  // assert it is empty.
  DovecotOrigin() {
    char pattern[] = "/tmp/korvane-dovecot-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      problem_ = "no folder";
      return;
    }
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0755);
    const passwd* nobody = ::getpwnam("nobody");
    // Checked after the folder exists, so the destructor still removes the folder on this path.
    if (FindProgram("dovecot").empty() || nobody == nullptr) {
      problem_ = "dovecot is not installed";
      return;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string maildir = folder_ + "/home/alice/Maildir";
    for (const char* sub : {"new", "cur", "tmp"})
      std::filesystem::create_directories(maildir + "/" + sub);
    std::ofstream(maildir + "/new/1.korvane") << kMessage;
    // Every file and folder under home goes to nobody, so the mail processes can read and delete
    // the message.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/home"))
      (void)::chown(entry.path().c_str(), uid, gid);
    (void)::chown((folder_ + "/home").c_str(), uid, gid);
    std::ofstream(folder_ + "/passwd") << "alice:{PLAIN}s3cret\n";
    // The instance name carries the port, which keeps concurrent instances apart.
    port_ = FreeLoopbackPort();
    config_ = folder_ + "/dovecot.conf";
    // Everything dovecot writes stays under the folder. Plaintext login without SSL is allowed
    // because the proxy relays USER and PASS as clear lines; the static userdb maps each user to
    // nobody with home folder/home/%u.
    std::ofstream(config_)
        << "base_dir = " << folder_ << "/run\nstate_dir = " << folder_
        << "/state\nlog_path = " << folder_ << "/log\ninstance_name = korvane-test-" << port_
        << "\nprotocols = pop3\nlisten = 127.0.0.1\nssl = no\ndisable_plaintext_auth = no\n"
           "auth_mechanisms = plain\nauth_failure_delay = 0\nfirst_valid_uid = 1\n"
           "passdb {\n  driver = passwd-file\n  args = "
        << folder_ << "/passwd\n}\nuserdb {\n  driver = static\n  args = uid="
        << uid << " gid=" << gid << " home=" << folder_
        << "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
           "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = "
        << port_ << "\n  }\n}\nservice imap-login {\n  chroot =\n}\n";
    // -F keeps dovecot in the foreground, so child_ is the process the destructor signals.
    child_ = StartTool({"dovecot", "-F", "-c", config_}, folder_);
    const bool listening = WaitForLoopbackListener(port_, 10000);
    // The log goes into problem_ so a failed start shows dovecot's own reason.
    if (child_.pid < 0 || !listening) problem_ = "dovecot did not start: " + Log();
  }
  ~DovecotOrigin() {
    // SIGTERM first; SIGKILL only if the child has not finished within 5000 ms.
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      if (FinishChild(&child_, nullptr, 5000) == -1) ::kill(child_.pid, SIGKILL);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  const std::string& problem() const { return problem_; }
  unsigned port() const { return port_; }
  std::string Log() const {
    std::ifstream in(folder_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The messages left in the mailbox.
  size_t MessageCount() const {
    // A delivered file starts in new and may move to cur once read, so both count; after DELE and
    // QUIT the count drops to 0.
    size_t count = 0;
    for (const char* sub : {"/new", "/cur"})
      for (const auto& entry :
           std::filesystem::directory_iterator(folder_ + "/home/alice/Maildir" + sub)) {
        (void)entry;
        ++count;
      }
    return count;
  }

 private:
  std::string folder_;
  std::string config_;
  unsigned port_ = 0;
  ChildProcess child_;
  std::string problem_;
};

class POP3ProxyTest : public LineProxyTest<CPOP3Service> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("POP3 Proxy server");
  }
};

// Exact whole-line match.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(POP3ProxyTest, CurlAndPoplibFetchTheMessageThroughTheProxy) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  {
    POP3Origin origin;
    std::string output;
    // The user name itself holds the delimiter: the last one names the server.
    const std::string user = "bob%23home%23127.0.0.1%3A" + std::to_string(origin.port());
    const int status = RunTool({"curl", "-q", "-sS", "--max-time", "20",
                                "pop3://" + user + ":pw@127.0.0.1:" + std::to_string(port_) + "/1"},
                               home_.path(), &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("The body of the one message.")) << output;
    const std::vector<std::string> lines = origin.Lines();
    EXPECT_TRUE(Contains(lines, "USER bob#home")) << testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "PASS pw")) << testing::PrintToString(lines);
  }
  {
    POP3Origin origin;
    const std::string script =
        "import poplib,sys\n"
        "p=poplib.POP3('127.0.0.1'," + std::to_string(port_) + ",timeout=10)\n"
        "print(p.getwelcome().decode())\n"
        "p.user('carol#127.0.0.1:" + std::to_string(origin.port()) + "')\n"
        "p.pass_('pw')\n"
        "print(p.stat())\n"
        "print(b'\\n'.join(p.retr(1)[1]).decode())\n"
        "p.quit()\n";
    std::string output;
    // The welcome checked below is the proxy's own greeting, and the first line the origin records
    // is USER with the server part gone.
    const int status = RunTool({"env", "/usr/bin/python3", "-c", script}, home_.path(), &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("+OK Korvane Engine POP3 Gateway ready")) << output;
    EXPECT_NE(std::string::npos, output.find("The body of the one message.")) << output;
    const std::vector<std::string> lines = origin.Lines();
    EXPECT_EQ("USER carol", lines.empty() ? "" : lines.front()) << testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "QUIT")) << testing::PrintToString(lines);
  }
}

// A real POP3 server: curl lists and fetches, poplib fetches and deletes, and the deletion
// reaches the mailbox (the QUIT went through the proxy). No log line holds a password.
TEST_F(POP3ProxyTest, CurlAndPoplibAgainstDovecot) {
  // Logging everything, debug lines included, is what lets ExpectSecretNotLogged below prove no
  // password reaches any log line.
  LogEverything();
  ASSERT_NO_FATAL_FAILURE(Launch());
  DovecotOrigin origin;
  ASSERT_EQ("", origin.problem());
  const std::string server = "127.0.0.1:" + std::to_string(origin.port());
  const std::string urlUser = "alice%23127.0.0.1%3A" + std::to_string(origin.port());
  std::string output;
  int status = RunTool({"curl", "-q", "-sS", "--max-time", "20",
                        "pop3://" + urlUser + ":s3cret@127.0.0.1:" + std::to_string(port_) +
                            "/1"},
                       home_.path(), &output);
  EXPECT_EQ(0, status) << output << origin.Log();
  EXPECT_NE(std::string::npos, output.find("The body of the one message.")) << output;

  const std::string script =
      "import poplib\n"
      "p=poplib.POP3('127.0.0.1'," + std::to_string(port_) + ",timeout=10)\n"
      "p.user('alice#" + server + "')\n"
      "p.pass_('s3cret')\n"
      "print(p.stat())\n"
      "print(b'\\n'.join(p.retr(1)[1]).decode())\n"
      "p.dele(1)\n"
      "p.quit()\n";
  status = RunTool({"env", "/usr/bin/python3", "-c", script}, home_.path(), &output);
  EXPECT_EQ(0, status) << output << origin.Log();
  EXPECT_NE(std::string::npos, output.find("The body of the one message.")) << output;
  // Polled because dovecot removes the message after QUIT, not necessarily before poplib returns.
  EXPECT_TRUE(WaitUntil([&] { return origin.MessageCount() == 0; }, 5000)) << origin.Log();
  // A wrong password is the server's to refuse.
  status = RunTool({"curl", "-q", "-sS", "--max-time", "20",
                    "pop3://" + urlUser + ":wr0ngpw@127.0.0.1:" + std::to_string(port_) + "/1"},
                   home_.path(), &output);
  EXPECT_NE(0, status) << output;
  ExpectSecretNotLogged("s3cret", 3);
  ExpectSecretNotLogged("wr0ngpw", 3);
}

// Through an upstream POP3 proxy (a second POP3 proxy service, whose delimiter differs): the
// login names the server in the upstream's "#" form whatever this service's delimiter is.
TEST_F(POP3ProxyTest, ThroughAnUpstreamProxy) {
  CPOP3Service upstream;
  ASSERT_NO_FATAL_FAILURE(StartUpstream(upstream, "Upstream POP3 Proxy"));
  // The client names the server with "%", yet the origin still sees plain "USER gina", since the
  // name reaches the upstream in its "#" form.
  service_.Delimiter = '%';
  ASSERT_NO_FATAL_FAILURE(Launch());
  POP3Origin origin;
  RawClient client(port_);
  ASSERT_TRUE(client.ReadUntil("ready\r\n"));
  // USER, PASS and RETR go in one send, so the proxy must hold the later commands until the
  // upstream path is open.
  client.Send("USER gina%127.0.0.1:" + std::to_string(origin.port()) + "\r\nPASS pw\r\nRETR 1\r\n");
  EXPECT_TRUE(client.ReadUntil("The body of the one message.")) << Visible(client.Seen());
  const std::vector<std::string> lines = origin.Lines();
  ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ("USER gina", lines[0]);
  EXPECT_EQ("PASS pw", lines[1]);
  upstream.Stop();
}

// The proxy holds the PASS that follows the USER until the server has greeted; neither it nor
// the APOP digest reaches a log line, debug lines included.
TEST_F(POP3ProxyTest, CommandsBeforeUserAndAPassSentAtOnce) {
  LogEverything();
  ASSERT_NO_FATAL_FAILURE(Launch());
  POP3Origin origin;
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("+OK Korvane Engine POP3 Gateway ready\r\n"));
    client.Take();
    // APOP before any USER is refused by the proxy and never reaches an origin.
    client.Send("APOP bob 0123456789abcdef\r\n");
    EXPECT_TRUE(client.ReadUntil("-ERR unrecognised command APOP\r\n")) << Visible(client.Seen());
    client.Take();
    // USER in lower case, and PASS and STAT right behind it in the same packet.
    client.Send("user dave#127.0.0.1:" + std::to_string(origin.port()) +
                "\r\nPASS h3ldpw\r\nSTAT\r\n");
    EXPECT_TRUE(client.ReadUntil("+OK 1 ")) << Visible(client.Seen());
    const std::string seen = client.Take();
    // The origin's answers to USER and PASS come first with nothing before them; its "+OK origin
    // ready" greeting is kept in the proxy and never relayed.
    EXPECT_EQ(0u, seen.find("+OK send PASS\r\n+OK logged in\r\n")) << Visible(seen);
    EXPECT_EQ(std::string::npos, seen.find("origin ready")) << Visible(seen);
    const std::vector<std::string> lines = origin.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("USER dave", lines[0]);
    EXPECT_EQ("PASS h3ldpw", lines[1]);
  }
  // h3ldpw went through the proxy as part of the same packet as the USER line.
  ExpectSecretNotLogged("h3ldpw", 1);
  ExpectSecretNotLogged("0123456789abcdef", 1);
}

TEST_F(POP3ProxyTest, AnErrGreetingReachesTheClientAndNoUserIsSent) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  POP3Origin origin("-ERR too busy\r\n");
  RawClient client(port_);
  ASSERT_TRUE(client.ReadUntil("ready\r\n"));
  client.Send("USER erin#127.0.0.1:" + std::to_string(origin.port()) + "\r\n");
  EXPECT_TRUE(client.ReadUntil("-ERR too busy\r\n")) << Visible(client.Seen());
  ::usleep(200 * 1000);
  EXPECT_TRUE(origin.Lines().empty()) << testing::PrintToString(origin.Lines());
}

TEST_F(POP3ProxyTest, UserWithoutServerAndServersInsideTheEngineAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("ready\r\n"));
    client.Send("USER frank\r\n");
    // A USER with no delimiter names no server, so the session ends.
    EXPECT_TRUE(client.ReadUntil("-ERR bad username\r\n")) << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("ready\r\n"));
    // The server is the proxy's own port, which is refused and logged as leading back into the
    // engine.
    client.Send("USER frank#127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_TRUE(client.ReadUntil("-ERR Access Denied\r\n")) << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  EXPECT_TRUE(WaitForLog("it leads back into the engine"));
}

}  // namespace
