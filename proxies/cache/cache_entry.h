// CCacheEntry: one object of the WWW cache: the URL key it answers, the 8-character name of
// its object file, when it was last consulted, the response's Last-Modified, its content type,
// size and how often it was served. Once committed to the cache only Hits and LastHit change,
// and only under the cache's lock; every other field is fixed, so a session that holds the
// entry may read them without a lock.
//
// Serialized form (the record of "cache.idx", no class tag): URL, FileName (texts), LastHit,
// LastModified (DWORD seconds since 1970 UTC), ContentType (text), Size, Hits (DWORD).
#pragma once

#include <string>

#include "access/purge_entry.h"
#include "framework/serializable.h"

class CWWWCache;

class CCacheEntry : public CObject, public IPurgeEntry {
  DECLARE_SERIAL(CCacheEntry)

 public:
  CCacheEntry() = default;

  void Serialize(CArchive& ar) override;
  // The cache-purge variables 0-8 (URL, file name, size, content type, hits, hits times size,
  // relative efficiency, hours since the last hit and since Last-Modified).
  void GetVariable(DWORD index, CKVDataObject& value) override;

  // Hits times Size without wrap-around.
  double HitBytes() const { return static_cast<double>(Hits) * static_cast<double>(Size); }

  std::string URL;
  std::string FileName;
  DWORD LastHit = 0;
  DWORD LastModified = 0;
  std::string ContentType;
  DWORD Size = 0;
  DWORD Hits = 0;
  // The cache whose totals variable 6 compares with (none: 100%).
  const CWWWCache* cache_ = nullptr;
};

// Whether the text is exactly 8 characters of "0-9A-Z": the only names an object file has.
bool IsCacheFileName(const std::string& name);
// The name after `name` in base 36 ("0000000Z" -> "00000010"); a carry out of the leftmost
// digit and the name "ZZZZZZZZ" give "00000000". A name that is not a cache file name gives
// "00000001", so that the counter starts again.
std::string NextCacheFileName(const std::string& name);
