// Fuzzes what the WWW cache reads from outside: the records of its index file "cache.idx" and
// HTTP dates, whose reading must give back the same time from the engine's own form of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxies/cache/cache_entry.h"
#include "proxies/cache/http_date.h"
#include "proxies/cache/www_cache.h"

namespace {

void CheckDate(const std::string& text) {
  int64_t seconds = 0;
  if (!ParseHTTPDate(text, seconds)) return;
  int64_t again = 0;
  if (!ParseHTTPDate(FormatHTTPDate(seconds), again) || again != seconds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckDate(std::string(reinterpret_cast<const char*>(data), size));
  // No such folder: the file of a duplicate that the reading deletes is not there.
  static CWWWCache cache;
  cache.CacheDirectory = "cache-index-fuzz-none";
  cache.TakeIndexRecords({data, size});
  cache.WriteIndex();  // no index file open: only the totals are recomputed
  // Every entry kept has a URL and a file name of the cache's own form; the total is their sum.
  double total = 0;
  for (const CWWWCache::EntryPtr& entry : cache.Entries()) {
    if (entry->URL.empty() || !IsCacheFileName(entry->FileName)) abort();
    total += entry->Size;
  }
  if (total != cache.TotalBytes()) abort();
  cache.CloseIndex();
  return 0;
}
