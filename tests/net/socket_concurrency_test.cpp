// Sockets across threads: Linux gives a closed descriptor's number to the next socket at once, so
// no event of a closed socket may reach the socket that took its number, and only the thread that
// owns a socket closes it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/registry_helpers.h"
#include "net/r4_socket.h"
#include "net/socket_test_thread.h"
#include "platform/socket_messages.h"
#include "support/test_home.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr int kQuietMs = 150;

bool DescriptorOpen(SOCKET s) { return fcntl(s, F_GETFD) != -1; }

class SocketConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistryRoot("Pelmor Software", "Korvane");
    listener_.Create(SOCKET_STREAM);
    listener_.Bind(0, "127.0.0.1");
    listener_.Listen(64);
  }

  // A new connection: the client end, and the accepted end's handle.
  SOCKET Connect(R4Socket& client) {
    client.Create(SOCKET_STREAM);
    client.Connect("127.0.0.1", listener_.GetLocalPort());
    return listener_.Accept();
  }

  TestHome home_;
  R4Socket listener_;
};

// A's socket has a read event waiting in A's queue when A closes it; B's new socket gets the
// same number. The old event is dropped in A's queue, and B hears nothing from its silent peer.
TEST_F(SocketConcurrencyTest, AnEventOfAClosedSocketNeverReachesTheThreadThatReusedItsNumber) {
  SocketTestThread a, b;
  a.Start();
  b.Start();
  bool reused = false;
  for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
    R4Socket talkingPeer, silentPeer;
    const SOCKET first = Connect(talkingPeer);
    // B's connection waits in the listener's backlog, so that accepting it later takes a number
    // and creating it now does not.
    silentPeer.Create(SOCKET_STREAM);
    silentPeer.Connect("127.0.0.1", listener_.GetLocalPort());
    R4Socket* socketA = nullptr;
    a.Run([&] {
      socketA = AttachSocket(first, FD_READ | FD_CLOSE);
    });
    // A is kept busy while its read event is made and queued; then A closes the socket itself.
    std::promise<void> readQueued;
    std::future<void> aDone = a.RunAsync([&] {
      readQueued.get_future().wait();
      MSG msg{};
      // Peeking runs A's reactor, which queues the read; A does not take it yet.
      for (int i = 0; i < kWaitMs; ++i) {
        if (PeekMessage(&msg, PM_NOREMOVE) && msg.message == WM_SOCKET_READ) break;
        Sleep(1);
      }
      EXPECT_EQ(msg.message, WM_SOCKET_READ);
      delete socketA;
    });
    ASSERT_EQ(talkingPeer.Send("data", 4), 4);
    readQueued.set_value();
    aDone.wait();

    // B takes the lowest free number, which is the one A has just given back.
    const SOCKET second = listener_.Accept();
    reused = second == first;
    R4Socket* socketB = nullptr;
    b.Run([&] {
      socketB = AttachSocket(second, FD_READ | FD_CLOSE);
    });
    a.Run([] {});  // A's loop has fetched what stood before this, the stale read included
    Sleep(kQuietMs);
    EXPECT_EQ(a.Events().size(), 0u) << "A got the event of a socket it had closed";
    EXPECT_EQ(b.Events().size(), 0u) << "B got an event meant for A's socket";
    b.Run([&] { delete socketB; });
  }
  EXPECT_TRUE(reused) << "the number was never reused, so the case was not tried";
}

// Sockets of two threads that have no socket calls of their own are watched together by the
// notification thread. A's socket, with data waiting, is switched on and closed at once, while
// the notification thread may be handling its readiness; B's socket then takes the number. No
// event of A's registration may be given to B's.
TEST_F(SocketConcurrencyTest, StaleEventsAreDroppedWhileNumbersAreReused) {
  SocketTestThread a, b;
  a.Start();
  b.Start();
  int reused = 0;
  for (int round = 0; round < 300; ++round) {
    R4Socket talker, silent;
    const SOCKET first = Connect(talker);
    silent.Create(SOCKET_STREAM);
    silent.Connect("127.0.0.1", listener_.GetLocalPort());  // accepted below, into A's number
    ASSERT_EQ(talker.Send("x", 1), 1);

    std::unique_ptr<R4Socket> forA(AttachSocket(first, FD_READ | FD_CLOSE, a.m_nThreadID));
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) Sleep(1);
    forA->Close(FALSE);  // A has never used a socket itself: closed here, at once

    const SOCKET second = listener_.Accept();
    reused += second == first;
    std::unique_ptr<R4Socket> forB(AttachSocket(second, FD_READ | FD_CLOSE, b.m_nThreadID));
    forB->Close(FALSE);
  }
  Sleep(kQuietMs);
  EXPECT_GT(reused, 0);
  EXPECT_GT(a.Count(WM_SOCKET_READ), 0u) << "A's events were being made meanwhile";
  EXPECT_EQ(b.Events().size(), 0u) << "B's peers never sent or closed";
}

// Another thread's close shuts the socket down at once, but the descriptor stays open until the
// owner, back in its message loop, closes it; the owner gets no event of it.
TEST_F(SocketConcurrencyTest, AnotherThreadsCloseShutsDownAndLeavesTheCloseToTheOwner) {
  SocketTestThread owner;
  owner.Start();
  R4Socket peer;
  const SOCKET accepted = Connect(peer);
  R4Socket* socket = nullptr;
  owner.Run([&] {
    socket = AttachSocket(accepted, FD_READ | FD_CLOSE);
  });
  // The owner is held inside a task of its own, away from its message loop, before the close.
  std::promise<void> inside, release;
  std::future<void> busy = owner.RunAsync([&] {
    inside.set_value();
    release.get_future().wait();
  });
  inside.get_future().wait();

  socket->Close(FALSE);
  EXPECT_EQ(socket->SocketHandle, INVALID_SOCKET);
  EXPECT_FALSE(socket->Connected);
  EXPECT_TRUE(DescriptorOpen(accepted)) << "only the owner closes";
  char byte;
  EXPECT_EQ(peer.ReceiveWithTimeout(&byte, 1, 5000), 0) << "the peer sees the end at once";

  release.set_value();
  busy.wait();
  for (int i = 0; i < kWaitMs && DescriptorOpen(accepted); ++i) Sleep(1);
  EXPECT_FALSE(DescriptorOpen(accepted)) << "the owner closed it";
  Sleep(kQuietMs);
  EXPECT_EQ(owner.Events().size(), 0u);
  owner.Run([&] { delete socket; });
}

// A socket whose owner thread has ended is an orphan: its next event closes it, and the object
// that still names it can be destroyed later by anyone without touching the number.
TEST_F(SocketConcurrencyTest, AnEventForAnEndedOwnerClosesTheOrphan) {
  R4Socket peer;
  const SOCKET accepted = Connect(peer);
  auto socket = std::make_unique<R4Socket>();
  {
    SocketTestThread owner;
    owner.Start();
    owner.Run([&] {
      socket->Attach(accepted);
      socket->SetAsyncEvents(FD_READ | FD_CLOSE);
      socket->EnableAsync();
    });
  }  // the owner ends here
  ASSERT_EQ(peer.Send("x", 1), 1);
  for (int i = 0; i < kWaitMs && DescriptorOpen(accepted); ++i) Sleep(1);
  EXPECT_FALSE(DescriptorOpen(accepted));
  socket.reset();  // its registration is gone: nothing is closed, nothing is thrown
}

}  // namespace
