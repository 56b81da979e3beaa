// One thread closes a socket while events of it still wait in its own queue, then gives the same
// number to a new socket before it takes them: the waiting events stay the old socket's and are
// never handed out, while the new socket's own events come as usual.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/registry_helpers.h"
#include "net/r4_socket.h"
#include "net/socket_test_thread.h"
#include "platform/socket_messages.h"
#include "support/test_home.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr int kQuietMs = 150;

bool IsSocketMessage(UINT message) {
  return message >= WM_SOCKET_ACCEPT && message <= WM_SOCKET_OOB;
}

// Pumps the calling thread's queue by hand for up to the time, or until `until` is seen for the
// socket, and returns the socket messages taken. Each message is peeked before it is taken, so
// both ways of fetching are looked at.
std::vector<MSG> Pump(int milliseconds, UINT until = WM_NULL, SOCKET of = INVALID_SOCKET) {
  std::vector<MSG> taken;
  for (int waited = 0; waited < milliseconds; ++waited) {
    MSG peeked{};
    while (PeekMessage(&peeked, PM_NOREMOVE)) {
      MSG msg{};
      EXPECT_TRUE(PeekMessage(&msg, PM_REMOVE));
      EXPECT_EQ(msg.message, peeked.message);
      EXPECT_EQ(msg.wParam, peeked.wParam);
      if (!IsSocketMessage(msg.message)) continue;
      taken.push_back(msg);
      if (msg.message == until && static_cast<SOCKET>(msg.wParam) == of) return taken;
    }
    Sleep(1);
  }
  return taken;
}

class SocketReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

TEST_F(SocketReuseTest, EventsQueuedForAClosedSocketNeverReachTheSocketThatTookItsNumber) {
  SocketTestThread thread;
  thread.Start();
  thread.Run([] {
    R4Socket listener;
    listener.Create(SOCKET_STREAM);
    listener.Bind(0, "127.0.0.1");
    listener.Listen(4);

    R4Socket peerA, peerB;
    peerA.Create(SOCKET_STREAM);
    peerA.Connect("127.0.0.1", listener.GetLocalPort());
    const SOCKET number = listener.Accept();
    // B's connection waits in the backlog, so that accepting it later takes a number and making
    // it now does not.
    peerB.Create(SOCKET_STREAM);
    peerB.Connect("127.0.0.1", listener.GetLocalPort());

    // A's peer sends a byte and ends; A's read is queued, and once the byte is received (the
    // read message still not taken) so is A's close.
    R4Socket* socketA = AttachSocket(number, FD_READ | FD_CLOSE);
    ASSERT_EQ(peerA.Send("a", 1), 1);
    peerA.Close(FALSE);
    MSG front{};
    for (int i = 0; i < kWaitMs && !(PeekMessage(&front, PM_NOREMOVE) &&
                                     front.message == WM_SOCKET_READ);
         ++i)
      Sleep(1);
    ASSERT_EQ(front.message, WM_SOCKET_READ);
    ASSERT_EQ(static_cast<SOCKET>(front.wParam), number);
    char byte = 0;
    ASSERT_EQ(socketA->Receive(&byte, 1), 1);
    ASSERT_EQ(SocketWaitReadable(number, kNoSocketTag, kWaitMs), 1) << "A's peer has ended";
    for (int i = 0; i < 20; ++i) {  // runs the reactor, which queues A's close behind its read
      PeekMessage(&front, PM_NOREMOVE);
      Sleep(1);
    }
    delete socketA;

    // Every lower free number is taken first, so that B's accept gets A's.
    std::vector<std::unique_ptr<R4Socket>> fillers;
    for (;;) {
      auto filler = std::make_unique<R4Socket>();
      filler->Create(SOCKET_DATAGRAM);
      const SOCKET got = filler->SocketHandle;
      if (got == number) break;  // the filler's close gives the number back
      ASSERT_LT(got, number) << "A's number was taken by someone else";
      fillers.push_back(std::move(filler));
    }
    const SOCKET second = listener.Accept();
    ASSERT_EQ(second, number) << "B did not get A's number";
    std::unique_ptr<R4Socket> socketB(AttachSocket(second, FD_READ | FD_CLOSE));

    // A's read and close still waited in the queue; B's peer has been silent.
    for (const MSG& msg : Pump(kQuietMs))
      ADD_FAILURE() << "message " << msg.message << " for socket " << msg.wParam
                    << " reached B before B's peer did anything";

    // B's own events still come, one read for the byte and then the close.
    ASSERT_EQ(peerB.Send("b", 1), 1);
    std::vector<MSG> got = Pump(kWaitMs, WM_SOCKET_READ, number);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, WM_SOCKET_READ);
    ASSERT_EQ(socketB->Receive(&byte, 1), 1);
    EXPECT_EQ(byte, 'b');
    peerB.Close(FALSE);
    got = Pump(kWaitMs, WM_SOCKET_CLOSE, number);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, WM_SOCKET_CLOSE);
    EXPECT_EQ(static_cast<SOCKET>(got[0].wParam), number);
  });
}

}  // namespace
