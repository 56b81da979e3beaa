/*
 * Tests the SOCKS4 and HTTP CONNECT exchanges against a fake upstream that serves one loopback
 * connection on its own thread. Each test builds a FakeUpstream with how much request to read and
 * the reply pieces to send. RunExchange then connects a client socket, runs the exchange and
 * returns the thrown error text. request() joins the thread before handing back what the upstream
 * got. Other tests check the SOCKS4 request layout, owner text taken from the registry, and the
 * refusal of hosts that hold control bytes.
 */
#include "framework/upstream_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry_helpers.h"
#include "net/r4_socket.h"
#include "support/test_home.h"

namespace {

// A fake upstream on 127.0.0.1: accepts one connection, takes the request (`requestBytes`
// bytes, or up to a blank line when 0), sends the reply pieces with a pause between them, and
// closes.
class FakeUpstream {
 public:
  FakeUpstream(size_t requestBytes, std::vector<std::string> replyPieces) {
    listener_.Create(SOCKET_STREAM);
    // Port 0 lets the system pick a free port, and GetLocalPort reads it back so the client knows
    // where to connect.
    listener_.Bind(0, "127.0.0.1");
    listener_.Listen(1);
    port_ = listener_.GetLocalPort();
    // The thread captures this, so the object must outlive it; the destructor and request() join
    // it.
    thread_ = std::thread([this, requestBytes, pieces = std::move(replyPieces)] {
      R4Socket peer;
      try {
        peer.Attach(listener_.Accept());
        if (requestBytes > 0) {
          std::string buffer(requestBytes, '\0');
          // The buffer shrinks to the count the receive returned, so a short request is recorded
          // as it arrived.
          buffer.resize(peer.ReceiveWithTimeout(buffer.data(), static_cast<int>(requestBytes), 0));
          request_ = buffer;
        } else {
          std::string line;
          while (peer.ReadLine(line, 500) > 0) {
            request_ += line;
            // The blank line ends an HTTP head; the loop also stops when ReadLine returns 0 or
            // less.
            if (line == "\r\n") break;
          }
        }
        for (const std::string& piece : pieces) {
          // The 30 ms pause makes each piece arrive in a separate read, which tests replies split
          // across packets.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          peer.Send(piece.data(), static_cast<int>(piece.size()), 0);
        }
        // The pause before closing lets the client read any tunnel bytes before the connection
        // ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.Close(TRUE);
      } catch (R4SocketException* e) {
        TakeSocketException(e);
      }
    });
  }
  ~FakeUpstream() {
    if (thread_.joinable()) thread_.join();
  }

  UINT port() const { return port_; }
  // What the upstream received; read after the exchange.
  std::string request() {
    // Joining first makes sure the thread has finished writing request_ before it is read.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  R4Socket listener_;
  UINT port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Runs the exchange against the upstream; the thrown text, or empty when it succeeded. After a
// success, `tunnel` has what came through the tunnel.
template <typename Exchange>
std::string RunExchange(FakeUpstream& upstream, Exchange exchange, std::string* tunnel = nullptr,
                        int* code = nullptr) {
  R4Socket socket;
  socket.Create(SOCKET_STREAM);
  socket.Connect("127.0.0.1", upstream.port());
  try {
    exchange(socket);
  } catch (R4SocketException* e) {
    const SocketError error = TakeSocketException(e);
    if (code != nullptr) *code = error.ErrorCode;
    return error.ErrorText;
  }
  if (tunnel != nullptr) {
    char buffer[256];
    // One receive of at most 256 bytes takes what follows the reply head, for example "TUNNEL".
    const int got = socket.ReceiveWithTimeout(buffer, sizeof buffer, 0);
    tunnel->assign(buffer, got);
  }
  return std::string();
}

// Builds an 8-byte SOCKS4 reply: a 0 byte, the code, port 80 as bytes 0 and 80, then address
// 10.1.2.3.
std::string Reply(BYTE code) { return std::string{0, static_cast<char>(code), 0, 80, 10, 1, 2, 3}; }

class UpstreamExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

TEST_F(UpstreamExchangeTest, SOCKS4ReplyCodes) {
  const std::string denied = "SOCKS4 connect to 10.1.2.3:80 failed - denied by SOCKS server";
  const std::string noResponse =
      "SOCKS4 connect to 10.1.2.3:80 failed - no response from SOCKS server";
  struct Row {
    std::vector<std::string> reply;
    std::string expected;
  };
  const Row rows[] = {
      {{Reply(90)}, ""},
      {{Reply(91)}, denied},
      {{Reply(92)}, denied},
      {{Reply(93)}, denied},
      {{Reply(90).substr(0, 4)}, noResponse},  // a short reply, then the upstream closes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // 13 bytes is the 8 fixed bytes, plus "user", plus its terminating zero.
    FakeUpstream upstream(9 + 4, row.reply);
    EXPECT_EQ(RunExchange(upstream, [](R4Socket& s) { SOCKS4Connect(s, "10.1.2.3", 80, "user"); }),
              row.expected);
    EXPECT_EQ(upstream.request(), std::string("\x04\x01\x00\x50\x0a\x01\x02\x03user\x00", 13));
  }
}

TEST_F(UpstreamExchangeTest, SOCKS4UserIdIsCutTo80Bytes) {
  const std::string password(100, 'p');
  const std::string request = BuildSOCKS4Request(0x0A010203, 8080, password);
  // A user id of 100 bytes is cut to 80, so the request is 8 + 80 + 1 = 89 bytes.
  ASSERT_EQ(request.size(), 89u);
  // Port 8080 is 0x1F90, sent high byte first.
  EXPECT_EQ(request.substr(0, 8), std::string("\x04\x01\x1f\x90\x0a\x01\x02\x03", 8));
  EXPECT_EQ(request.substr(8, 80), std::string(80, 'p'));
  EXPECT_EQ(request.back(), '\0');
}

TEST_F(UpstreamExchangeTest, OwnersTextReplacesTheDefaultAndStraySignsStayText) {
  RegSetString("ErrorStrings\\SOCKS", "AccessDenied", "%d no to %s port %u %s");
  FakeUpstream upstream(13, {Reply(91)});
  EXPECT_EQ(RunExchange(upstream, [](R4Socket& s) { SOCKS4Connect(s, "10.1.2.3", 80, "user"); }),
            "%d no to 10.1.2.3 port 80 %s");
}

TEST_F(UpstreamExchangeTest, HTTPConnectReplies) {
  const std::string bad =
      "SSLTunnelling connect to 10.1.2.3:443 failed - bad response from HTTP server";
  struct Row {
    const char* name;
    std::vector<std::string> reply;
    std::string expected;
  };
  const Row rows[] = {
      {"1.0 with blank line", {"HTTP/1.0 200 Connection established\r\n\r\nTUNNEL"}, ""},
      {"1.1 as common proxies answer", {"HTTP/1.1 200 Connection established\r\n\r\nTUNNEL"}, ""},
      {"headers split across packets",
       {"HTTP/1.0 200 Connection established\r\nProxy-agent: x", "/1\r\nVia: y\r\n", "\r\n",
        "TUNNEL"},
       ""},
      {"refused", {"HTTP/1.0 403 Forbidden here\r\n\r\n"}, bad},
      {"status line too short", {"HTTP/1.0 200\r\n\r\nTUNNEL"}, bad},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.0 hello\r\n\r\n"}, bad},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A request size of 0 makes the upstream read lines up to the blank line.
    FakeUpstream upstream(0, row.reply);
    std::string tunnel;
    EXPECT_EQ(RunExchange(upstream,
                          [](R4Socket& s) { HTTPConnectTunnel(s, "10.1.2.3", 443); }, &tunnel),
              row.expected);
    EXPECT_EQ(upstream.request(), "CONNECT 10.1.2.3:443 HTTP/1.0\r\n\r\n");
    if (row.expected.empty()) {
      EXPECT_EQ(tunnel, "TUNNEL");
    }
  }
}

TEST_F(UpstreamExchangeTest, HostWithControlBytesNeverReachesARequest) {
  for (const char* host : {"evil\r\nX-Injected: 1", "a\tb", "nul\x01", ""}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(IsValidRequestHost(host));
    FakeUpstream connect(0, {});
    int code = 0;
    EXPECT_FALSE(
        RunExchange(connect, [&](R4Socket& s) { HTTPConnectTunnel(s, host, 443); }, nullptr, &code)
            .empty());
    EXPECT_EQ(code, 10022);
    // An empty request shows the host was refused before any bytes were sent.
    EXPECT_EQ(connect.request(), "");
    FakeUpstream socks(13, {});
    EXPECT_FALSE(RunExchange(socks, [&](R4Socket& s) { SOCKS4Connect(s, host, 80, ""); }).empty());
    EXPECT_EQ(socks.request(), "");
  }
  EXPECT_TRUE(IsValidRequestHost("www.example.com"));
}

}  // namespace
