// The WWW cache under several threads: sessions committing, looking up and serving entries of
// a few URLs while purges and index rebuilds run on their worker; afterwards every entry has
// its one file, no file is left without an entry, and the total is the sum of the entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "access/cache_purge_criterion.h"
#include "access/request_filter.h"
#include "access/request_variable.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/www_cache.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

TEST(WWWCacheConcurrency, CommitsLookupsAndPassesAtOnceKeepOneFilePerEntry) {
  CFakeEngineScope fakeEngine;
  TestHome home;
  CWWWCache cache;
  cache.CacheDirectory = home.File("cache");
  cache.CacheOptions = CACHEOPT_STORE | CACHEOPT_SERVE;
  cache.LimitCacheSize = 0;
  auto* pCriterion = new CCachePurgeCriterion();
  pCriterion->DataIndex = PurgeHitCount;
  pCriterion->Comparison = CompareGreaterThan;
  pCriterion->Value.SetDWORD(3);
  auto* pFilter = new CRequestFilter();
  pFilter->AddCriterion(pCriterion);
  cache.PurgeFilter.Add(pFilter);
  cache.LoadIndex();

  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&cache, t] {
      for (int i = 0; i < 150; ++i) {
        const std::string url = "h/" + std::to_string((t + i) % 7);
        if (CWWWCache::EntryPtr known = cache.Lookup(url)) {
          cache.MarkServed(*known);
          ReadWholeFile(cache.ObjectPath(known->FileName));
          continue;
        }
        CWWWCache::EntryPtr entry = cache.AllocateEntry(url);
        WriteWholeFile(cache.ObjectPath(entry->FileName), std::string(10 + i % 5, 'x'));
        entry->Size = static_cast<DWORD>(10 + i % 5);
        cache.CommitEntry(entry);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) cache.StartPurge(); else cache.StartRebuildIndex();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& session : sessions) session.join();
  cache.WaitForWorker();
  cache.WriteIndex();

  size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(cache.CacheDirectory))
    if (item.path().extension() == ".kvc") ++files;
  double sum = 0;
  for (int u = 0; u < 7; ++u)
    if (CWWWCache::EntryPtr entry = cache.Lookup("h/" + std::to_string(u))) {
      EXPECT_TRUE(std::filesystem::exists(cache.ObjectPath(entry->FileName)));
      sum += entry->Size;
    }
  EXPECT_EQ(cache.GetCount(), files);
  EXPECT_EQ(sum, cache.TotalBytes());
  cache.CloseIndex();
}

}  // namespace
