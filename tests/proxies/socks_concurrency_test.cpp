// SOCKS sessions in parallel while the engine's timer walks the machine records (run under
// ThreadSanitizer with the other concurrency tests): plain CONNECT relays and web requests
// handed over to new WWW sessions, whose threads take the SOCKS sessions' ids and sockets.
#include "proxies/socks_test_support.h"

namespace {

using namespace socks_test;

class SOCKSConcurrencyTest : public SOCKSHandOverTest {
 protected:
  // The fake engine, also in the binary that holds the engine object.
  CFakeEngineScope fakeEngine_;
};

TEST_F(SOCKSConcurrencyTest, RelaysAndHandOversRunSideBySide) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  WebPortOrigin web(8080);
  if (!web.ok()) GTEST_SKIP() << "no loopback address free at port 8080";
  LoopbackOrigin plain(kHandOverPage);
  std::atomic<bool> running{true};
  std::thread timer([&] {
    while (running) {
      FakeEngine().m_Machines.CheckAllSessions();
      ::usleep(2000);
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const bool handOver = (t + i) % 2 == 0;
        SOCKSClient client(port_);
        if (!client.Negotiate()) continue;
        const CSOCKS5Request request = handOver ? SOCKS5Connect(web.address(), web.port())
                                                : SOCKS5Connect(kLoopback, plain.port());
        if (!client.Send(request.Write()) || client.ReadReply(5).Code != SOCKS5_SUCCEEDED)
          continue;
        client.Send("GET /c HTTP/1.0\r\nHost: " + web.host() + "\r\n\r\n");
        client.WaitForClose();
        if (client.Held().find("hello socks\n") != std::string::npos) ++good;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  running = false;
  timer.join();
  EXPECT_EQ(30, good.load());
}

}  // namespace
