// CWWWCache: the WWW proxy's disk cache. It maps a URL key (host, ":port" when not 80, path) to
// a CCacheEntry and keeps one object file per entry ("<CacheDirectory>/<FileName>.kvc", the
// response body exactly as received) and the index "cache.idx" that lists every entry, so
// that the cache survives a restart. One instance belongs to the engine; WWW sessions ask it
// whether a request may be cached, look entries up, and commit the responses they wrote;
// consoles read and change its settings, remove URLs and start a purge or an index rebuild;
// the scheduler starts purges.
//
// Ownership: entries are shared. A session that consulted or wrote an entry keeps it valid
// until it is done with it, whatever removes it from the map meanwhile; the session then finds
// its object file gone (or shorter than the entry says) and fetches from the server.
//
// Crash safety: an object file is written and closed whole before its record is appended to
// the index, and an entry is served only when its file has exactly the entry's size, so a
// crash while writing never leaves an entry that serves a truncated body. What a crash leaves
// behind is put right at the next start: records whose object file has gone are dropped, and
// object files that no record names (written but never committed) are deleted.
//
// The size limit holds what the cache takes on disk, not only its bodies: each entry counts its
// size rounded up to the file system's block, plus a fixed allowance for its index record.
//
// Locks: the map lock, then the index lock (never the other way round); both recursive.
//
// Index file: records back to back (CCacheEntry's serialized form), no header, no count.
// Registry form under the key passed ("Cache"): "CacheDirectory" (string), "CacheOptions",
// "SpecifyWhatToCache", "LimitCacheSize", "MaxSize", "AutoPurge", "DaysBeforeCheckVolatile",
// "DaysBeforeCheckNonVolatile" (DWORDs), the filters under "<key>\CacheFilter" and
// "<key>\PurgeFilter". Serialized form (consoles): CacheDirectory, CacheOptions,
// LimitCacheSize, SpecifyWhatToCache, MaxSize, AutoPurge, DaysBeforeCheckVolatile,
// DaysBeforeCheckNonVolatile, TotalBytes, HitBytes (doubles), CacheFilter, PurgeFilter. A
// console's totals are read and dropped: the totals are always the sums over the entries; the
// totals read are kept apart (ReadTotalBytes) for a console to show what the engine sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "access/request_filter_collection.h"
#include "platform/worker_thread.h"
#include "proxies/cache/cache_entry.h"

class IRequestSession;

// CacheOptions bits.
constexpr DWORD CACHEOPT_STORE = 1;  // responses are written into the cache
constexpr DWORD CACHEOPT_SERVE = 2;  // requests may be answered from the cache

// The notification to consoles that a purge left the cache over its limit.
constexpr WORD kNotifyCacheOverLimit = 131;

class CWWWCache : public CObject {
  DECLARE_SERIAL(CWWWCache)

 public:
  using EntryPtr = std::shared_ptr<CCacheEntry>;

  CWWWCache();
  // Joins a running purge or rebuild; the index is closed without being rewritten.
  ~CWWWCache() override;
  CWWWCache(const CWWWCache&) = delete;
  CWWWCache& operator=(const CWWWCache&) = delete;

  // The map lock, for callers that read several settings at once.
  void Lock(DWORD = 0) { mapLock_.lock(); }
  void Unlock() { mapLock_.unlock(); }
  void LockIndex() { indexLock_.lock(); }
  void UnlockIndex() { indexLock_.unlock(); }

  // --- The index (engine start and stop)
  // Creates the folder, opens "cache.idx" (kept open), reads every record into the map and
  // rewrites the file from the map. A record whose file name is not 8 base-36 characters is
  // dropped; of two records for one URL the later stays and the earlier's file is deleted; a
  // record whose object file is missing is dropped, and an object file that no record names is
  // deleted. An index that cannot be opened, or that ends inside a record, switches the cache
  // off (both CacheOptions bits cleared); the records before a damaged one stay.
  void LoadIndex();
  // Waits for a running purge or rebuild, rewrites the index, lets the entries go (their files
  // stay) and closes the index.
  void CloseIndex();
  // LoadIndex's reading of the records, from the bytes of an index file into the map; false
  // when a damaged record ended the reading.
  bool TakeIndexRecords(std::span<const BYTE> bytes);
  // Rewrites "cache.idx" from the map and recomputes the totals; errors are ignored.
  void WriteIndex();

  // --- Entries
  // A new entry for a response about to be written: the next file name, LastHit and
  // LastModified now, the hit count of the entry the URL has (if any). It is not in the map.
  EntryPtr AllocateEntry(const std::string& url);
  // Appends the finished entry to the index and puts it into the map in place of any entry of
  // its URL (whose file is deleted, so one URL never has two files), adding its size to the
  // total; then holds the size limit: over MaxSize MiB the entry is removed again and either a
  // purge starts (AutoPurge) or storing is switched off.
  void CommitEntry(const EntryPtr& entry);
  EntryPtr Lookup(const std::string& url);
  BOOL IsCached(const std::string& url);
  // Removes the URL's entry and deletes its file; with bReEnable, storing comes back on when
  // the size limit had switched it off and the total is now under the limit.
  void RemoveEntry(const std::string& url, BOOL bReEnable);
  // A session found the entry's object file missing: the entry leaves the map (re-enabling as
  // RemoveEntry does) when it is still the one its URL has; a newer entry of the URL stays.
  void ForgetEntryWithoutFile(const EntryPtr& entry);
  // Console command 133: the URL with or without "http://" (any case).
  void RemoveURL(const std::string& text);
  // Writes the entry's record at the end of the index.
  void AppendToIndex(const CCacheEntry& entry);
  // The entry was consulted (LastHit now) or served (also Hits + 1).
  void MarkConsulted(CCacheEntry& entry);
  void MarkServed(CCacheEntry& entry);
  // When the entry was last consulted (read under the lock that guards it).
  DWORD LastHitOf(const CCacheEntry& entry);
  // How many entries the map holds, and a copy of the list of them.
  size_t GetCount();
  std::vector<EntryPtr> Entries();

  // --- The decision's questions
  // Only GETs of http URLs without an Authorization header; with SpecifyWhatToCache only those
  // that CacheFilter matches. Anything thrown gives FALSE.
  BOOL ShouldCache(IRequestSession& session);
  // Days after the last consultation that an entry is checked with its server again.
  DWORD GetRefreshDays(BOOL isHTML);
  // The path of an object file of that name. While the index is open that is in the folder it
  // was opened in: a new CacheDirectory takes effect at the next start.
  std::string ObjectPath(const std::string& fileName);
  std::string IndexPath();
  double TotalBytes() const;
  double HitBytes() const;
  // What the entries take on disk, the figure the size limit holds: each entry's size rounded
  // up to the block of the cache folder's file system (known from LoadIndex on; 4096 before),
  // plus kIndexRecordCost.
  double DiskBytes() const;
  // The allowance for an index record (URL, file name, content type and four numbers).
  static constexpr double kIndexRecordCost = 256;

  // --- Purge and index rebuild (www_cache_maintenance.cpp)
  // Start the pass on a low-priority worker and return at once; dropped while one runs.
  // (StartPurge is virtual so that the tests' fake engine can count the purges asked for.)
  virtual void StartPurge();
  void StartRebuildIndex();
  // The passes themselves, in the calling thread; a pass while another runs does nothing.
  void Purge();
  void RebuildIndex();
  // Removes the entry (without re-enabling) when PurgeFilter matches it.
  void PurgeEntryIfMatch(const EntryPtr& entry);
  // Waits for the worker of a pass (if any) to end.
  void WaitForWorker();
  BOOL IsBusy() const { return m_Busy.load(); }

  // --- Settings
  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& keyPath);
  void LoadFromRegistry(const std::string& keyPath);

  DWORD SpecifyWhatToCache = 0;
  CRequestFilterCollection CacheFilter;
  CRequestFilterCollection PurgeFilter;
  std::string CacheDirectory = "cache";
  std::atomic<DWORD> CacheOptions{0};
  DWORD LimitCacheSize = 1;
  DWORD MaxSize = 50;  // MiB
  DWORD AutoPurge = 1;
  DWORD DaysBeforeCheckVolatile = 2;
  DWORD DaysBeforeCheckNonVolatile = 60;
  // The totals the last read of the serialized form carried (on a console: the engine's sums
  // when the settings were downloaded). Never the cache's own sums.
  double ReadTotalBytes = 0;
  double ReadHitBytes = 0;

 private:
  using Map = std::map<std::string, EntryPtr>;

  // The caller holds the map lock for these.
  bool OverLimit() const;
  double DiskCost(const CCacheEntry& entry) const;
  // Takes the entry out of the map, deletes its file and subtracts it from the totals.
  void DropEntry(Map::iterator at);
  void ReEnableStoringUnderLimit();
  void SwitchStoringOffForLimit(DWORD options);
  bool ReadIndexRecords(std::FILE* file);
  void CloseIndexFile();
  // Starts `pass` on the worker unless one runs or the cache is closing.
  void StartWorker(void (CWWWCache::*pass)());
  void RunPass(void (CWWWCache::*body)());
  void PurgeAll();
  void DropEntriesWithoutFiles();
  // Deletes the object files of the open folder that no entry of the map names.
  void DeleteUnnamedObjectFiles();

  mutable std::recursive_mutex mapLock_;
  std::recursive_mutex indexLock_;
  Map m_Entries;
  double m_TotalBytes = 0;
  double m_HitBytes = 0;
  double diskBytes_ = 0;
  uint64_t blockSize_ = 4096;
  std::string m_LastFileName = "00000000";
  std::FILE* m_IndexFile = nullptr;
  std::string indexPath_;
  std::string openDirectory_;  // CacheDirectory when the index was opened
  const std::string& ActiveDirectory() const;
  // Storing was switched off by the size limit (not by a console or the registry).
  bool storeOffByLimit_ = false;
  std::atomic<bool> m_Busy{false};

  std::mutex workerLock_;
  CWorkerThread worker_;
  std::atomic<bool> workerDone_{true};
  bool m_Closing = false;
};
