// The console client's threads together: notifications arrive on the library's thread while
// calls run on the caller's, the callback makes calls of its own, and the client disconnects
// while the callback may be in a call.
#include "console/console_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/secure_peer.h"

namespace {

constexpr char kUser[] = "owner";
constexpr char kPassword[] = "pw";

std::string Frame(const std::string& payload) {
  std::string out;
  for (int k = 0; k < 4; ++k) out += static_cast<char>((payload.size() >> (8 * k)) & 0xFF);
  return out + payload;
}

// A console message with empty texts.
std::string Message(WORD code) {
  return Frame(std::string(1, static_cast<char>(code & 0xFF)) +
               std::string(1, static_cast<char>(code >> 8)) + std::string(3, '\0'));
}

// Logs the console in, and then answers each request with reply 1 and reply 3 with a
// notification (73, which carries no record) before and after them, as queued messages come;
// while no request comes it sends notifications on their own.
class ChattyServer {
 public:
  ChattyServer() {
    thread_ = std::thread([this] {
      secure_peer::Connection connection = listener_.Accept(10000);
      secure_peer::Session session;
      if (!secure_peer::ServerLogin(connection, "1234567890", kUser, kPassword, session) ||
          session.verdict != 4)
        return;
      auto send = [&](std::string bytes) {
        session.send.Apply(bytes);
        return connection.Write(bytes);
      };
      if (!send(Message(5))) return;
      const std::string notification = Message(73);
      for (int idle = 0; idle < 500;) {
        std::string header = connection.Read(4, 2);
        if (header.empty()) {
          ++idle;
          if (!send(notification)) return;
          continue;
        }
        if (header.size() < 4) header += connection.Read(4 - header.size(), 5000);
        if (header.size() < 4) return;
        session.receive.Apply(header);
        const size_t length = static_cast<uint8_t>(header[0]) |
                              (static_cast<uint8_t>(header[1]) << 8);
        std::string request = connection.Read(length, 5000);
        if (request.size() != length) return;
        session.receive.Apply(request);
        if (!send(notification + Message(1) + Message(3) + notification)) return;
        idle = 0;
        ++requests_;
      }
    });
  }
  ~ChattyServer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }
  int requests() const { return requests_; }

 private:
  secure_peer::Listener listener_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(ConsoleClientConcurrencyTest, NotificationsArriveWhileCallsRun) {
  ChattyServer server;
  CConsoleClient console;
  std::atomic<int> notifications{0};
  std::atomic<int> callbackCalls{0};
  console.SetNotificationCallback([&](const ConsoleNotification& n) {
    if (n.code != 73) return;
    // Every tenth notification the callback makes a call of its own.
    if (++notifications % 10 == 0 && console.CommitConfiguration().ok()) ++callbackCalls;
  });
  ASSERT_TRUE(console.Connect("127.0.0.1", server.port(), kUser, kPassword).ok());
  // Another thread asks after the connection while the calls run.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      (void)console.IsConnected();
      (void)console.MustChangePassword();
      std::this_thread::yield();
    }
  });
  for (int k = 0; k < 100; ++k) {
    const ConsoleResult result = console.CommitConfiguration();
    EXPECT_TRUE(result.ok()) << k << ": " << result.text;
    if (!result.ok()) break;
  }
  EXPECT_TRUE(console.Synchronize().ok());
  // Two came with each call: the callback sees them all.
  for (int wait = 0; wait < 1000 && notifications < 200; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(notifications.load(), 200);
  EXPECT_GT(callbackCalls.load(), 0);
  // The callback may be in a call of its own while the connection is closed.
  console.Disconnect();
  done = true;
  watcher.join();
  EXPECT_FALSE(console.IsConnected());
}

}  // namespace
