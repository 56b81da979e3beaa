// The table of idle kept connections under threads that race it: many threads wait on their
// connections while others send on some of them, shed them all and stop their owner. Every wait
// ends as it should (bytes for those sent on, an end for the shed ones) and at once, and the
// table is empty afterwards.
// The system's socket headers come before the engine's, which define the same flags.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/kept_connections.h"

namespace {

constexpr int kWaiters = 16;
constexpr DWORD kLongWaitMs = 20000;  // a wait that only a shed or a byte ends in the test's time

struct Pair {
  int waiting = -1;  // the end a thread waits on, as a kept connection's
  int client = -1;   // the other end, the client's
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      waiting = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    if (waiting >= 0) ::close(waiting);
    if (client >= 0) ::close(client);
  }
};

TEST(KeptConnectionsConcurrencyTest, SendsShedsAndAnOwnersStopEndEveryWaitAtOnce) {
  CKeptConnections& kept = CKeptConnections::Instance();
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "the owner stops" : "every idle connection is shed");
    static int ownerTag;
    const void* owner = &ownerTag;
    kept.AddOwner(owner);
    std::vector<Pair> pairs(kWaiters);
    std::vector<CKeptConnections::Outcome> outcomes(kWaiters, CKeptConnections::kEnded);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWaiters; ++i) {
      ASSERT_GE(pairs[i].waiting, 0);
      threads.emplace_back([&, i] {
        outcomes[i] = kept.AwaitNextRequest(pairs[i].waiting, owner, kLongWaitMs);
        ++done;
      });
    }
    // The even ones get their client's next bytes while the others are still waiting.
    while (kept.IdleCount() < static_cast<size_t>(kWaiters)) std::this_thread::yield();
    std::thread sender([&] {
      for (int i = 0; i < kWaiters; i += 2) ASSERT_EQ(1, ::send(pairs[i].client, "G", 1, 0));
    });
    sender.join();
    while (done < kWaiters / 2) std::this_thread::yield();
    if (byStop)
      kept.RemoveOwner(owner);
    else
      kept.Shed();
    for (std::thread& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (int i = 0; i < kWaiters; ++i)
      EXPECT_EQ(i % 2 == 0 ? CKeptConnections::kBytesWait : CKeptConnections::kEnded, outcomes[i])
          << "connection " << i;
    EXPECT_EQ(0u, kept.IdleCount());
    // A stopped owner takes no connection on: its waits end at once.
    if (byStop) {
      EXPECT_EQ(CKeptConnections::kEnded, kept.AwaitNextRequest(pairs[0].waiting, owner, kLongWaitMs));
      EXPECT_FALSE(kept.WithLiveOwner(owner, [] {}));
    } else {
      kept.RemoveOwner(owner);
    }
  }
}

}  // namespace
