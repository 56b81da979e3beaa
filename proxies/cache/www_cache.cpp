/*
 * Implements CWWWCache's index, entry bookkeeping, size limit and settings. LoadIndex reads
 * cache.idx into the map, drops what a crash left and rewrites the file. A session then takes a
 * new entry from AllocateEntry, writes its object file and hands the entry to CommitEntry, which
 * appends its record and may remove it again to hold the limit. The totals change with each entry
 * added or dropped under the map lock, and WriteIndex recounts them from the map; the open index
 * file is used under the index lock. CloseIndex stops passes, rewrites the index and lets the map
 * go.
 */
#include "proxies/cache/www_cache.h"

#include <set>
#include <system_error>
#include <vector>

#include "access/kv_data_object.h"
#include "access/request_session.h"
#include "access/request_variable.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "platform/ascii_text.h"
#include "platform/file_system.h"
#include "platform/system_time.h"

IMPLEMENT_SERIAL(CWWWCache, CObject, 1)

namespace {

// Turns diskBytes_ into MiB for comparison with MaxSize.
constexpr double kMiB = 1048576.0;

// Unix seconds cut to a DWORD, the width of LastHit.
DWORD Now() { return static_cast<DWORD>(GetSystemTimeAsUnixSeconds()); }

// For example, "Cache" and "CacheFilter" give "Cache\CacheFilter".
std::string KeyOf(const std::string& keyPath, const char* sub) { return keyPath + "\\" + sub; }

// The registry's DWORD values, in the order they are written.
struct DWORDSetting {
  const char* name;
  DWORD CWWWCache::*field;
  DWORD defaultValue;
};
// One row per plain DWORD setting drives both SaveToRegistry and LoadFromRegistry through the
// member pointer, and the defaults equal the members' own initial values. CacheDirectory and the
// atomic CacheOptions are handled apart from this table.
constexpr DWORDSetting kDWORDSettings[] = {
    {"SpecifyWhatToCache", &CWWWCache::SpecifyWhatToCache, 0},
    {"LimitCacheSize", &CWWWCache::LimitCacheSize, 1},
    {"MaxSize", &CWWWCache::MaxSize, 50},
    {"AutoPurge", &CWWWCache::AutoPurge, 1},
    {"DaysBeforeCheckVolatile", &CWWWCache::DaysBeforeCheckVolatile, 2},
    {"DaysBeforeCheckNonVolatile", &CWWWCache::DaysBeforeCheckNonVolatile, 60},
};

}  // namespace

CWWWCache::CWWWCache() = default;

CWWWCache::~CWWWCache() {
  // The worker is joined before the file is closed, so no pass is still running when m_IndexFile
  // goes.
  WaitForWorker();
  CloseIndexFile();
}

// --- The index -------------------------------------------------------------------------------

std::string CWWWCache::ObjectPath(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> hold(mapLock_);
  return ActiveDirectory() + "/" + fileName + ".kvc";
}

std::string CWWWCache::IndexPath() {
  std::lock_guard<std::recursive_mutex> hold(mapLock_);
  return ActiveDirectory() + "/cache.idx";
}

const std::string& CWWWCache::ActiveDirectory() const {
  // While the index is open, paths stay in the folder it was opened in, even after CacheDirectory
  // changes.
  return m_IndexFile != nullptr ? openDirectory_ : CacheDirectory;
}

void CWWWCache::LoadIndex() {
  {
    std::lock_guard<std::mutex> workers(workerLock_);
    // Cleared under the worker lock so that passes may start again after an earlier CloseIndex.
    m_Closing = false;
  }
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  std::lock_guard<std::recursive_mutex> index(indexLock_);
  // Lets go of the file and entries of any earlier load before reading afresh.
  CloseIndexFile();
  m_Entries.clear();  // the index holds them all
  openDirectory_ = CacheDirectory;
  CreateFolders(CacheDirectory);
  const uint64_t blockSize = FileSystemBlockSize(CacheDirectory);
  // DiskCost divides by the block size, so a 0 from the file system falls back to 4096.
  blockSize_ = blockSize != 0 ? blockSize : 4096;
  indexPath_ = IndexPath();
  m_IndexFile = OpenFile(indexPath_, FileOpening::kUpdate);  // created when missing
  if (m_IndexFile == nullptr) {
    // Clearing both bits stops the cache from storing and serving while it has no index.
    CacheOptions &= ~(CACHEOPT_STORE | CACHEOPT_SERVE);
    return;
  }
  bool whole = false;
  try {
    // A read error throws out of ReadIndexRecords and switches the cache off below.
    whole = ReadIndexRecords(m_IndexFile);
  } catch (...) {
    CacheOptions &= ~(CACHEOPT_STORE | CACHEOPT_SERVE);
    return;
  }
  // What a crash left: records of files that went after them (removed entries whose records
  // were never rewritten away) and files written but never committed. After a damaged record
  // the files of the records lost with it stay for whoever looks into the switched-off cache.
  DropEntriesWithoutFiles();
  if (whole) DeleteUnnamedObjectFiles();
  // Rewrites the index without the dropped and duplicate records. It also recounts the totals,
  // which TakeIndexRecords zeroed and DropEntry decremented.
  WriteIndex();
}

void CWWWCache::DeleteUnnamedObjectFiles() {
  std::vector<std::string> names;
  if (!ListFolder(ActiveDirectory(), names)) return;
  std::set<std::string> named;
  for (const auto& [url, entry] : m_Entries) named.insert(entry->FileName);
  for (const std::string& name : names) {
    const size_t dot = name.find('.');
    // Only names whose text from the first dot is exactly ".kvc" are considered: "0000001A.kvc"
    // gives "0000001A". Other files in the folder are left alone, and so are names that
    // IsCacheFileName refuses.
    if (dot == std::string::npos || name.substr(dot) != ".kvc") continue;
    const std::string fileName = name.substr(0, dot);
    if (IsCacheFileName(fileName) && named.count(fileName) == 0)
      DeleteFile(ObjectPath(fileName));
  }
}

bool CWWWCache::ReadIndexRecords(std::FILE* file) {
  std::vector<BYTE> bytes;
  std::fseek(file, 0, SEEK_SET);
  // Reads from offset 0 in 64 KiB chunks until fread returns nothing, then uses ferror to tell a
  // read error apart from the end.
  BYTE chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  if (std::ferror(file)) throw std::runtime_error("cannot read the index");
  return TakeIndexRecords(bytes);
}

bool CWWWCache::TakeIndexRecords(std::span<const BYTE> bytes) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  m_TotalBytes = 0;
  m_HitBytes = 0;
  diskBytes_ = 0;
  CArchive ar = CArchive::ForLoading(bytes);
  while (ar.GetBytesLeft() > 0) {
    auto entry = std::make_shared<CCacheEntry>();
    try {
      entry->Serialize(ar);
    } catch (const CArchiveException&) {
      // A damaged or cut record: what came before it stays, the cache is switched off.
      CacheOptions &= ~(CACHEOPT_STORE | CACHEOPT_SERVE);
      return false;
    }
    // A record naming an unusable file or no URL is skipped without stopping the read.
    if (!IsCacheFileName(entry->FileName) || entry->URL.empty()) continue;
    entry->cache_ = this;
    auto earlier = m_Entries.find(entry->URL);
    if (earlier != m_Entries.end()) {
      // The later record of a URL wins. When both records name one file, erasing the earlier must
      // not delete the file the later still uses; otherwise the earlier's file is deleted and its
      // size subtracted.
      if (earlier->second->FileName == entry->FileName) {
        m_Entries.erase(earlier);  // the same file twice: only the record goes
      } else {
        DropEntry(earlier);
        ReEnableStoringUnderLimit();
      }
    }
    // Keeps the greatest file name read, from which AllocateEntry derives the next one through
    // NextCacheFileName.
    if (entry->FileName > m_LastFileName) m_LastFileName = entry->FileName;
    m_Entries[entry->URL] = std::move(entry);
  }
  return true;
}

void CWWWCache::WriteIndex() {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  std::lock_guard<std::recursive_mutex> index(indexLock_);
  // The totals are recomputed from the map on every rewrite, even without an open index.
  m_TotalBytes = 0;
  m_HitBytes = 0;
  diskBytes_ = 0;
  for (const auto& [url, entry] : m_Entries) {
    m_TotalBytes += entry->Size;
    m_HitBytes += entry->HitBytes();
    diskBytes_ += DiskCost(*entry);
  }
  if (m_IndexFile == nullptr) return;
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    for (const auto& [url, entry] : m_Entries) entry->Serialize(ar);
  }
  // The new index is written whole beside the old one and renamed over it, so that a crash
  // during the rewrite leaves the old index or the new one, never a mix of the two; appends
  // then go to the new file.
  std::string failure;
  // On failure the old file stays open and in use, and the error text is dropped.
  if (!ReplaceFileContents(indexPath_, std::string(bytes.begin(), bytes.end()), &failure))
    return;
  CloseIndexFile();
  m_IndexFile = OpenFile(indexPath_, FileOpening::kUpdate);
  if (m_IndexFile == nullptr) {
    CacheOptions &= ~(CACHEOPT_STORE | CACHEOPT_SERVE);
    return;
  }
  // Places the reopened file at its end, where AppendToIndex writes.
  std::fseek(m_IndexFile, 0, SEEK_END);
}

void CWWWCache::AppendToIndex(const CCacheEntry& entry) {
  std::lock_guard<std::recursive_mutex> index(indexLock_);
  if (m_IndexFile == nullptr) return;
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    // The archive's Serialize takes a non-const entry, so the const is cast away for storing.
    const_cast<CCacheEntry&>(entry).Serialize(ar);
  }
  std::fseek(m_IndexFile, 0, SEEK_END);
  std::fwrite(bytes.data(), 1, bytes.size(), m_IndexFile);
  // Flushed at once so that the record leaves the program's buffers before the entry enters the
  // map.
  std::fflush(m_IndexFile);
}

void CWWWCache::CloseIndex() {
  {
    std::lock_guard<std::mutex> workers(workerLock_);
    // Set before waiting so that no new pass can start while the worker is joined.
    m_Closing = true;
  }
  WaitForWorker();
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  WriteIndex();
  m_Entries.clear();  // sessions that still hold an entry keep it until they are done
  // The index lock is taken after the map lock, the order every method here keeps.
  std::lock_guard<std::recursive_mutex> index(indexLock_);
  CloseIndexFile();
}

void CWWWCache::CloseIndexFile() {
  if (m_IndexFile == nullptr) return;
  std::fclose(m_IndexFile);
  m_IndexFile = nullptr;
}

// --- Entries ---------------------------------------------------------------------------------

CWWWCache::EntryPtr CWWWCache::AllocateEntry(const std::string& url) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  // The name is advanced under the map lock, so two sessions allocating at once get different
  // names.
  m_LastFileName = NextCacheFileName(m_LastFileName);
  auto entry = std::make_shared<CCacheEntry>();
  entry->URL = url;
  entry->FileName = m_LastFileName;
  entry->LastHit = entry->LastModified = Now();
  entry->cache_ = this;
  auto known = m_Entries.find(url);
  // The hit count carries over, so replacing a URL's response keeps its count.
  if (known != m_Entries.end()) entry->Hits = known->second->Hits;
  return entry;
}

void CWWWCache::CommitEntry(const EntryPtr& entry) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  // The record goes to the index before the entry enters the map, after its object file was
  // written.
  AppendToIndex(*entry);
  auto known = m_Entries.find(entry->URL);
  // An older entry of the URL loses its file; the same entry committed again is not dropped.
  if (known != m_Entries.end() && known->second != entry) DropEntry(known);
  entry->cache_ = this;
  m_Entries[entry->URL] = entry;
  m_TotalBytes += entry->Size;
  m_HitBytes += entry->HitBytes();
  diskBytes_ += DiskCost(*entry);
  if (!OverLimit()) return;
  // Over the limit, the entry just committed is removed again along with its file. Storing then
  // comes back on only if the limit had switched it off and the total is now lower.
  RemoveEntry(entry->URL, TRUE);
  if (AutoPurge != 0) {
    StartPurge();
  } else {
    // Records that the limit, not a setting, turned storing off, so that ReEnableStoringUnderLimit
    // may turn it back on.
    SwitchStoringOffForLimit(CacheOptions.load());
  }
}

CWWWCache::EntryPtr CWWWCache::Lookup(const std::string& url) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  auto known = m_Entries.find(url);
  return known == m_Entries.end() ? nullptr : known->second;
}

BOOL CWWWCache::IsCached(const std::string& url) { return Lookup(url) != nullptr; }

size_t CWWWCache::GetCount() {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return m_Entries.size();
}

std::vector<CWWWCache::EntryPtr> CWWWCache::Entries() {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  std::vector<EntryPtr> entries;
  entries.reserve(m_Entries.size());
  for (const auto& [url, entry] : m_Entries) entries.push_back(entry);
  return entries;
}

void CWWWCache::RemoveEntry(const std::string& url, BOOL bReEnable) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  auto known = m_Entries.find(url);
  if (known == m_Entries.end()) return;
  DropEntry(known);
  if (bReEnable) ReEnableStoringUnderLimit();
}

void CWWWCache::DropEntry(Map::iterator at) {
  // The pointer is copied before erase, which destroys the map's copy and invalidates `at`;
  // sessions holding the entry keep it. Its record stays in the index file until the next
  // WriteIndex.
  const EntryPtr entry = at->second;
  m_Entries.erase(at);
  DeleteFile(ObjectPath(entry->FileName));
  m_TotalBytes -= entry->Size;
  m_HitBytes -= entry->HitBytes();
  diskBytes_ -= DiskCost(*entry);
}

void CWWWCache::ForgetEntryWithoutFile(const EntryPtr& entry) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  auto known = m_Entries.find(entry->URL);
  // Only the entry the map still holds for its URL goes; a newer one committed meanwhile is left
  // alone.
  if (known == m_Entries.end() || known->second != entry) return;
  // Checked again under the lock: if the file exists, the entry stays.
  if (!FileIsMissing(ObjectPath(entry->FileName))) return;
  DropEntry(known);
  ReEnableStoringUnderLimit();
}

void CWWWCache::RemoveURL(const std::string& text) {
  const bool withScheme = AsciiStartsWithNoCase(text, "http://");
  RemoveEntry(withScheme ? text.substr(7) : text, TRUE);
}

void CWWWCache::MarkConsulted(CCacheEntry& entry) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  entry.LastHit = Now();
}

DWORD CWWWCache::LastHitOf(const CCacheEntry& entry) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return entry.LastHit;
}

void CWWWCache::MarkServed(CCacheEntry& entry) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  // The entry counts in m_HitBytes only while it is the one the map holds.
  const bool inMap = [&] {
    auto known = m_Entries.find(entry.URL);
    return known != m_Entries.end() && known->second.get() == &entry;
  }();
  // HitBytes() is subtracted before Hits changes and added back after, so the total moves by the
  // difference.
  if (inMap) m_HitBytes -= entry.HitBytes();
  ++entry.Hits;
  entry.LastHit = Now();
  if (inMap) m_HitBytes += entry.HitBytes();
}

// --- The size limit --------------------------------------------------------------------------

bool CWWWCache::OverLimit() const {
  // The limit is exceeded only when strictly over: with MaxSize 50, exactly 50 MiB is within it.
  return LimitCacheSize != 0 && diskBytes_ / kMiB > MaxSize;
}

// Re-enabling needs strictly under the limit. At exactly MaxSize MiB storing stays off, even
// though OverLimit does not count that as over.
void CWWWCache::ReEnableStoringUnderLimit() {
  // Only what the limit switched off comes back on by itself.
  if (!storeOffByLimit_ || diskBytes_ / kMiB >= MaxSize) return;
  CacheOptions |= CACHEOPT_STORE;
  storeOffByLimit_ = false;
}

void CWWWCache::SwitchStoringOffForLimit(DWORD options) {
  // storeOffByLimit_ is set only when storing was on, so a console's choice to keep it off is
  // never reversed later.
  if ((options & CACHEOPT_STORE) != 0) storeOffByLimit_ = true;
  CacheOptions = options & ~CACHEOPT_STORE;
}

double CWWWCache::TotalBytes() const {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return m_TotalBytes;
}

double CWWWCache::HitBytes() const {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return m_HitBytes;
}

double CWWWCache::DiskBytes() const {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return diskBytes_;
}

double CWWWCache::DiskCost(const CCacheEntry& entry) const {
  // Rounds the size up to whole blocks: Size 5000 with 4096-byte blocks gives 2 blocks, so 8192 +
  // 256 = 8448 bytes. Size 0 costs just 256.
  const uint64_t blocks = (static_cast<uint64_t>(entry.Size) + blockSize_ - 1) / blockSize_;
  return static_cast<double>(blocks * blockSize_) + kIndexRecordCost;
}

// --- The decision's questions ----------------------------------------------------------------

BOOL CWWWCache::ShouldCache(IRequestSession& session) {
  try {
    CKVDataObject scheme;
    CKVDataObject method;
    CKVDataObject authorization;
    session.GetVariable(VarHTTPProtocol, scheme);
    session.GetVariable(VarHTTPMethod, method);
    session.GetHeaderField("Authorization", authorization);
    if (!scheme.EqualsString("HTTP") || !method.EqualsString("GET") ||
        !authorization.strData.empty())
      return FALSE;
    DWORD specify = 0;
    {
      std::lock_guard<std::recursive_mutex> map(mapLock_);
      // Read under the map lock, which is released before the filter is asked.
      specify = SpecifyWhatToCache;
    }
    // The filter takes its own lock (and the accounts' for group members): not under the map's.
    return specify == 0 || CacheFilter.AnyMatches(session) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

DWORD CWWWCache::GetRefreshDays(BOOL isHTML) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  return isHTML ? DaysBeforeCheckVolatile : DaysBeforeCheckNonVolatile;
}

// --- Settings --------------------------------------------------------------------------------

void CWWWCache::Serialize(CArchive& ar) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  if (ar.IsStoring()) {
    // Loading reads the fields in this same order, so both sides must change together.
    ar << CacheDirectory << CacheOptions.load() << LimitCacheSize << SpecifyWhatToCache << MaxSize
       << AutoPurge << DaysBeforeCheckVolatile << DaysBeforeCheckNonVolatile << m_TotalBytes
       << m_HitBytes;
    CacheFilter.Serialize(ar);
    PurgeFilter.Serialize(ar);
    return;
  }
  std::string directory;
  DWORD options = 0, limit = 0, specify = 0, maxSize = 0, autoPurge = 0, volatileDays = 0,
        otherDays = 0;
  double totalBytes = 0, hitBytes = 0;  // the console's copies; the cache keeps its own sums
  ar >> directory >> options >> limit >> specify >> maxSize >> autoPurge >> volatileDays >>
      otherDays >> totalBytes >> hitBytes;
  CacheFilter.Serialize(ar);
  PurgeFilter.Serialize(ar);
  // The scalars are assigned only after every field and both filters were read, so an archive that
  // throws partway leaves them as they were.
  CacheDirectory = directory;
  CacheOptions = options;
  LimitCacheSize = limit;
  SpecifyWhatToCache = specify;
  MaxSize = maxSize;
  AutoPurge = autoPurge;
  DaysBeforeCheckVolatile = volatileDays;
  DaysBeforeCheckNonVolatile = otherDays;
  ReadTotalBytes = totalBytes;
  ReadHitBytes = hitBytes;
  // CacheOptions now comes from outside, so no earlier switch-off by the limit stands.
  storeOffByLimit_ = false;
}

void CWWWCache::SaveToRegistry(const std::string& keyPath) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  const char* key = keyPath.c_str();
  RegSetString(key, "CacheDirectory", CacheDirectory.c_str());
  RegSetInt(key, "CacheOptions", CacheOptions.load());
  for (const DWORDSetting& setting : kDWORDSettings) RegSetInt(key, setting.name, this->*setting.field);
  CacheFilter.SaveToRegistry(KeyOf(keyPath, "CacheFilter"));
  PurgeFilter.SaveToRegistry(KeyOf(keyPath, "PurgeFilter"));
}

void CWWWCache::LoadFromRegistry(const std::string& keyPath) {
  std::lock_guard<std::recursive_mutex> map(mapLock_);
  const char* key = keyPath.c_str();
  // Missing values take these defaults: "cache", and 0 for CacheOptions, so a fresh setup neither
  // stores nor serves.
  CacheDirectory = RegGetString(key, "CacheDirectory", "cache");
  CacheOptions = RegGetInt(key, "CacheOptions", 0);
  for (const DWORDSetting& setting : kDWORDSettings)
    this->*setting.field = RegGetInt(key, setting.name, setting.defaultValue);
  CacheFilter.LoadFromRegistry(KeyOf(keyPath, "CacheFilter"));
  PurgeFilter.LoadFromRegistry(KeyOf(keyPath, "PurgeFilter"));
  // As after Serialize's load, the options read replace any switch-off by the limit.
  storeOffByLimit_ = false;
}
