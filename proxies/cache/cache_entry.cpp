/*
 * Moves a cache entry to and from an archive, answers the purge variables by index, and names
 * object files with an eight-digit base-36 counter.
 */
#include "proxies/cache/cache_entry.h"

#include "access/kv_data_object.h"
#include "access/request_variable.h"
#include "framework/archive.h"
#include "platform/system_time.h"
#include "proxies/cache/www_cache.h"

IMPLEMENT_SERIAL(CCacheEntry, CObject, 1)

namespace {

// The base-36 digits, each at the position of its value; DigitValue is the inverse.
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kNameLength = 8;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

DWORD HoursSince(DWORD then) {
  const double now = GetSystemTimeAsUnixSeconds();
  // Whole hours elapsed, rounded down: 7200 seconds ago gives 2; a time that is not in the past
  // gives 0.
  return now > then ? static_cast<DWORD>((static_cast<ULONGLONG>(now) - then) / 3600) : 0;
}

}  // namespace

void CCacheEntry::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << URL << FileName << LastHit << LastModified << ContentType << Size << Hits;
  } else {
    ar >> URL >> FileName >> LastHit >> LastModified >> ContentType >> Size >> Hits;
  }
}

void CCacheEntry::GetVariable(DWORD index, CKVDataObject& value) {
  switch (index) {
    case PurgeURL: value.SetString(URL); return;
    case PurgeCachefileName: value.SetString(FileName); return;
    case PurgeCachefileSize: value.SetDWORD(Size); return;
    case PurgeContentType: value.SetString(ContentType); return;
    case PurgeHitCount: value.SetDWORD(Hits); return;
    case PurgeHitCountTimesFileSize: value.SetDouble(HitBytes()); return;
    case PurgeRelativeCacheEfficiency: {
      const double hitBytes = cache_ != nullptr ? cache_->HitBytes() : 0.0;
      const double totalBytes = cache_ != nullptr ? cache_->TotalBytes() : 0.0;
      // With no cache or no hit bytes the result is 100; otherwise Hits 5, total bytes 1000 and
      // hit bytes 2000 give 250.
      value.SetDouble(hitBytes == 0.0 ? 100.0 : Hits * totalBytes * 100.0 / hitBytes);
      return;
    }
    case PurgeTimeSinceLastHit: value.SetDWORD(HoursSince(LastHit)); return;
    case PurgeTimeSinceLastModified: value.SetDWORD(HoursSince(LastModified)); return;
    // Any other index leaves value untouched.
    default: return;
  }
}

bool IsCacheFileName(const std::string& name) {
  if (name.size() != kNameLength) return false;
  for (char c : name)
    if (DigitValue(c) < 0) return false;
  return true;
}

std::string NextCacheFileName(const std::string& name) {
  if (!IsCacheFileName(name)) return "00000001";
  std::string next = name;
  for (size_t i = kNameLength; i-- > 0;) {
    const int digit = DigitValue(next[i]);
    // Only 'Z' (35) carries: for "0000000Z" the last digit becomes '0' and the next one rises,
    // giving "00000010".
    if (digit < 35) {
      next[i] = kDigits[digit + 1];
      // A result of all 'Z' wraps to "00000000": "ZZZZZZZY" gives it.
      return next == "ZZZZZZZZ" ? "00000000" : next;
    }
    next[i] = '0';  // carries to the digit on its left
  }
  // Reached only when every digit was 'Z' and carried.
  return "00000000";
}
