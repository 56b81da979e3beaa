// Several redirector clients at once, each making redirected connections, while the engine's
// timer passes over their sessions from another thread and some clients vanish mid-way.
#include "redirector/redirector_test_support.h"

namespace {

using namespace redirector_test;

// The fake engine installed before the fixture's members are made (this binary also holds the
// engine object).
struct FakeEngineFirst {
  CFakeEngineScope fakeEngine;
};

class WRPConcurrencyTest : public FakeEngineFirst, public RedirectorTest {};

TEST_F(WRPConcurrencyTest, ClientsConnectWhileTheTimerPasses) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  StreamServer echo(Echo);
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      {
        CLockGuard<CMachineMap> machines(Engine().Machines());
        CMachine* pMachine = Engine().Machines().Lookup("127.0.0.1");
        if (pMachine != nullptr) pMachine->CheckSessions();
      }
      usleep(2000);
    }
  });
  std::atomic<int> carried{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      wrp_peer::Peer peer;
      if (!LoggedInPeer(peer)) return;
      for (int i = 0; i < 15; ++i) {
        wrp_peer::Link link = peer.OpenConnection(kServerAddress, echo.port());
        if (link.fd < 0) continue;
        const std::string data(1024, static_cast<char>('a' + c));
        if (SendAll(link.fd, data.data(), data.size()) &&
            ReceiveExactly(link.fd, data.size()) == data)
          ++carried;
        ::close(link.fd);
        if (c == 3 && i == 7) return;  // vanishes with a socket still open
        peer.ErrorRequest(wrp_peer::kCloseSocket, wrp_peer::Out().U32(link.reply.handle).bytes);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stop = true;
  timer.join();
  EXPECT_EQ(3 * 15 + 8, carried.load());
}

}  // namespace
