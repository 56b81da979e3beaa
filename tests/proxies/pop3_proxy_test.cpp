// The POP3 proxy end to end over loopback: curl's pop3:// and Python's poplib through the proxy
// against a small scripted POP3 origin in the test (it records every line it gets), the
// delimiter kept in the name, a PASS sent at once after USER, APOP before USER, an origin that
// greets with -ERR, and a server that is the proxy itself.
#include "proxies/line_proxy_test_support.h"

#include <mutex>

#include "proxies/pop3/pop3_service.h"

namespace {

using namespace www_test;
using namespace line_proxy_test;

constexpr char kMessage[] = "Subject: hello\r\n\r\nThe body of the one message.\r\n";

// A POP3 server on 127.0.0.1: one mailbox with one message, any password, one client at a
// time; it records the lines it received.
class POP3Origin {
 public:
  explicit POP3Origin(std::string greeting = "+OK origin ready\r\n")
      : greeting_(std::move(greeting)) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~POP3Origin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  unsigned port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = AcceptWithin(listener_, 50);
      if (fd < 0) continue;
      SetSocketWaits(fd, 5);
      SendAll(fd, greeting_.data(), greeting_.size());
      std::string pending;
      char data[4096];
      bool open = true;
      while (open && !stop_) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) break;
        pending.append(data, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          {
            std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(line);
          }
          const std::string answer = Answer(line, open);
          SendAll(fd, answer.data(), answer.size());
        }
      }
      ::close(fd);
    }
  }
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
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class POP3ProxyTest : public LineProxyTest<CPOP3Service> {
 protected:
  void SetUp() override {
    LineProxyTest::SetUp();
    service_.SetName("POP3 Proxy server");
  }
};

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
    const int status = RunTool({"env", "/usr/bin/python3", "-c", script}, home_.path(), &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("+OK Korvane Engine POP3 Gateway ready")) << output;
    EXPECT_NE(std::string::npos, output.find("The body of the one message.")) << output;
    const std::vector<std::string> lines = origin.Lines();
    EXPECT_EQ("USER carol", lines.empty() ? "" : lines.front()) << testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "QUIT")) << testing::PrintToString(lines);
  }
}

TEST_F(POP3ProxyTest, CommandsBeforeUserAndAPassSentAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  POP3Origin origin;
  RawClient client(port_);
  ASSERT_TRUE(client.ReadUntil("+OK Korvane Engine POP3 Gateway ready\r\n"));
  client.Take();
  client.Send("APOP bob 0123456789abcdef\r\n");
  EXPECT_TRUE(client.ReadUntil("-ERR unrecognised command APOP\r\n")) << Visible(client.Seen());
  client.Take();
  // USER in lower case, and PASS and STAT right behind it in the same packet.
  client.Send("user dave#127.0.0.1:" + std::to_string(origin.port()) + "\r\nPASS pw\r\nSTAT\r\n");
  EXPECT_TRUE(client.ReadUntil("+OK 1 ")) << Visible(client.Seen());
  const std::string seen = client.Take();
  EXPECT_EQ(0u, seen.find("+OK send PASS\r\n+OK logged in\r\n")) << Visible(seen);
  EXPECT_EQ(std::string::npos, seen.find("origin ready")) << Visible(seen);
  const std::vector<std::string> lines = origin.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("USER dave", lines[0]);
  EXPECT_EQ("PASS pw", lines[1]);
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
    EXPECT_TRUE(client.ReadUntil("-ERR bad username\r\n")) << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  {
    RawClient client(port_);
    ASSERT_TRUE(client.ReadUntil("ready\r\n"));
    client.Send("USER frank#127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_TRUE(client.ReadUntil("-ERR Access Denied\r\n")) << Visible(client.Seen());
    EXPECT_TRUE(client.ReadToClose());
  }
  EXPECT_TRUE(WaitForLog("it leads back into the engine"));
}

}  // namespace
