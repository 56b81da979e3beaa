// The DNS cache and the resolver pool under several threads: the cache's lookups, additions
// and sweeps at once; lookups started, cancelled and completed at once, with no result written
// after its cancel returned.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "netsvc/dns/dns_cache.h"
#include "platform/async_host_lookup.h"
#include "platform/host_table_for_tests.h"
#include "platform/thread_messages.h"

namespace {

constexpr UINT kDone = WM_USER + 9;

TEST(DNSConcurrency, CacheTakesLookupsAdditionsAndSweepsFromManyThreads) {
  CDNSCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "host" + std::to_string(i % 50) + ".lan";
        cache.Add(name, static_cast<DWORD>(0x0A000000 + t * 100 + i % 50));
        DWORD address = 0;
        cache.AddressOf(name, address);
        std::string back;
        cache.NameOf(address, back);
        if (i % 100 == 0) cache.PurgeAt(GetTickCount() + 2 * CDNSCacheEntry::kLifetimeMs);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  cache.PurgeAt(GetTickCount() + 2 * CDNSCacheEntry::kLifetimeMs);
  EXPECT_EQ(cache.GetCount(), 0u);
}

TEST(DNSConcurrency, CancelledLookupsWriteNothingAndPostNothing) {
  SetHostTableForTests({{"slow.lan", 0x0A000001}});
  SetHostTableDelayForTests(20);
  const DWORD self = GetCurrentThreadId();
  constexpr int kLookups = 40;
  std::vector<ResolvedHost> entries(kLookups);
  std::vector<DWORD> handles(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    handles[i] = WSAAsyncGetHostByName(self, kDone, "slow.lan", &entries[i]);
    ASSERT_NE(handles[i], 0u);
  }
  // Every other one is cancelled from another thread while the pool works.
  std::atomic<int> cancelled{0};
  std::thread canceller([&] {
    for (int i = 0; i < kLookups; i += 2)
      if (WSACancelAsyncRequest(handles[i]) == 0) ++cancelled;
  });
  canceller.join();
  const int expected = kLookups - cancelled;
  int posted = 0;
  const DWORD start = GetTickCount();
  while (posted < expected && GetTickCount() - start < 10000) {
    MSG msg;
    if (!PeekMessage(&msg, PM_REMOVE)) {
      Sleep(5);
      continue;
    }
    if (msg.message != kDone) continue;
    ++posted;
    EXPECT_EQ(WSAGetAsyncError(msg.lParam), 0);
    bool known = false;
    for (int i = 0; i < kLookups; ++i) {
      if (handles[i] != msg.wParam) continue;
      known = true;
      EXPECT_EQ(entries[i].Addresses, std::vector<DWORD>{0x0A000001});
    }
    EXPECT_TRUE(known);
  }
  EXPECT_EQ(posted, expected);
  Sleep(100);
  MSG extra;
  EXPECT_FALSE(PeekMessage(&extra, PM_REMOVE)) << "nothing for a cancelled lookup";
  for (int i = 0; i < kLookups; i += 2) {
    if (entries[i].Addresses.empty()) continue;
    // A lookup that had ended before its cancel came was posted and counted above.
    EXPECT_NE(WSACancelAsyncRequest(handles[i]), 0);
  }
  ClearHostTableForTests();
}

}  // namespace
