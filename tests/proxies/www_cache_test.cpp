// The WWW cache's store on its own: HTTP dates in their three forms, object file names, the
// index file (first start, duplicates, bad names, a cut record, restart), the size limit and
// what re-enables storing, one entry per URL under two commits, removal by URL, the decision's
// questions, the registry and console forms, the purge and index rebuild passes, what a crash
// leaves in the folder, and which responses arrive stale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "access/cache_purge_criterion.h"
#include "access/fake_request_session.h"
#include "access/request_filter.h"
#include "engine/admin_console.h"
#include "framework/archive.h"
#include "platform/file_system.h"
#include "platform/system_time.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/http_date.h"
#include "proxies/cache/stale_response.h"
#include "proxies/cache/www_cache.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

constexpr DWORD kMiB = 1048576;

// --- Dates -----------------------------------------------------------------------------------

TEST(HTTPDate, TheThreeFormsOfOneInstantGiveTheSameTime) {
  int64_t rfc1123 = 0, rfc850 = 0, asctime = 0;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", rfc1123));
  ASSERT_TRUE(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT", rfc850));
  ASSERT_TRUE(ParseHTTPDate("Sun Nov  6 08:49:37 1994", asctime));
  // 784111777 is the Unix time of Sunday 6 November 1994 08:49:37 UTC. The RFC 1123 form sets the
  // value, and the RFC 850 and asctime forms of the same instant must parse to exactly it.
  EXPECT_EQ(784111777, rfc1123);
  EXPECT_EQ(rfc1123, rfc850);
  EXPECT_EQ(rfc1123, asctime);
}

TEST(HTTPDate, GMTDatesAreReadAsGMTWhateverTheLocalZone) {
  // The process's TZ is saved so it can be put back afterwards. The getenv pointer may be
  // invalidated by the setenv below, so its text is copied into saved first.
  const char* previous = std::getenv("TZ");
  const std::string saved = previous != nullptr ? previous : "";
  // In November New York is five hours behind UTC, so a parser or formatter that went through
  // local time would be off by 18000 seconds.
  setenv("TZ", "America/New_York", 1);
  // tzset makes the C library read the changed TZ; without it the time functions could keep using
  // the zone they had already loaded.
  tzset();
  int64_t seconds = 0;
  const bool parsed = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", seconds);
  const std::string written = FormatHTTPDate(seconds);
  // The zone is restored before any assertion runs. A failing ASSERT returns at once, and if it
  // came first TZ would stay changed for every later test in the binary.
  if (previous != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(784111777, seconds);
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", written);
}

TEST(HTTPDate, InvalidAndEdgeDates) {
  struct Case {
    const char* text;
    bool valid;
    int64_t seconds;
  };
  // Two-digit RFC 850 years pivot at 50: 49 reads as 2049, which is 28855 days or 2493072000 s,
  // and 50 reads as 1950, which is -631152000 s. The seconds are therefore signed. Hour 24, day 32
  // and year 3001 are out of range and refused.
  const Case cases[] = {
      {"Sun, 06 Xyz 1994 08:49:37 GMT", false, 0},      // unknown month
      {"Thursday, 01-Jan-49 00:00:00 GMT", true, 2493072000},  // 49 is 2049
      {"Sunday, 01-Jan-50 00:00:00 GMT", true, -631152000},     // 50 is 1950
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 3001 08:49:37 GMT", false, 0},
      {"Sunday, 06-Nov-94 08:49 GMT", false, 0},  // RFC 850 needs all six fields
      {"", false, 0},
      {"abc", false, 0},
      {"Sun,", false, 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
  };
  // seconds is compared only for texts that parse; what a refused text leaves in it is not
  // checked.
  for (const Case& c : cases) {
    int64_t seconds = 0;
    EXPECT_EQ(c.valid, ParseHTTPDate(c.text, seconds)) << c.text;
    if (c.valid) {
      EXPECT_EQ(c.seconds, seconds) << c.text;
    }
  }
  // An unknown or too-short name gives 0, and names are matched without regard to case, so "DEC"
  // gives 12.
  EXPECT_EQ(0, MonthFromName("ja"));
  EXPECT_EQ(12, MonthFromName("DEC"));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", FormatHTTPDate(0));
  // Negative seconds are formatted too: one second before the epoch is the last second of 1969, a
  // Wednesday.
  EXPECT_EQ("Wed, 31 Dec 1969 23:59:59 GMT", FormatHTTPDate(-1));
}

// --- File names ------------------------------------------------------------------------------

TEST(CacheFileName, SuccessorsCarryInBase36) {
  // Names are eight digits from 0-9A-Z, and the successor adds one with carry: 0000000Z becomes
  // 00000010, and 0000ZZZZ becomes 00010000. A name with a lower-case digit, or one only seven
  // characters long, gives 00000001.
  const std::pair<const char*, const char*> cases[] = {
      {"00000000", "00000001"}, {"00000009", "0000000A"}, {"0000000Z", "00000010"},
      {"0000ZZZZ", "00010000"}, {"ZZZZZZZY", "00000000"}, {"ZZZZZZZZ", "00000000"},
      {"0000000a", "00000001"}, {"1234567", "00000001"},
  };
  for (const auto& [name, next] : cases) EXPECT_EQ(next, NextCacheFileName(name)) << name;
  // Only exactly eight upper-case base-36 characters pass. A record naming "../../x1" is refused,
  // so no index record can point at a file outside the cache folder.
  EXPECT_TRUE(IsCacheFileName("0123ABYZ"));
  EXPECT_FALSE(IsCacheFileName("0123abyz"));
  EXPECT_FALSE(IsCacheFileName("../../x1"));
  EXPECT_FALSE(IsCacheFileName("0000000"));
}

// --- The store -------------------------------------------------------------------------------

// One console registered with the fake engine that records what it is told.
class RecordingConsole : public CObject, public IAdminConsole {
 public:
  void PostMessage(WORD code, const std::string&, const std::string&, const std::string&) override {
    // appends and the copy in Codes() take the same lock, so a reader never sees the vector while
    // a message is being added.
    std::lock_guard<std::mutex> hold(lock);
    codes.push_back(code);
  }
  std::string GetConsoleMachineAddress() override { return "127.0.0.1"; }
  std::vector<WORD> Codes() {
    std::lock_guard<std::mutex> hold(lock);
    return codes;
  }
  std::mutex lock;
  std::vector<WORD> codes;
};

// Builds one index record exactly as CCacheEntry::Serialize writes it. Tests can then assemble
// index files byte by byte, cut a record short, and compare a rewritten index with the expected
// records. LastModified is fixed at 500.
std::string Record(const std::string& url, const std::string& fileName, DWORD size,
                   DWORD hits = 0, DWORD lastHit = 1000, const std::string& type = "text/plain") {
  CCacheEntry entry;
  entry.URL = url;
  entry.FileName = fileName;
  entry.LastHit = lastHit;
  entry.LastModified = 500;
  entry.ContentType = type;
  entry.Size = size;
  entry.Hits = hits;
  std::vector<BYTE> bytes;
  {
    // The archive lives in its own scope, so it is finished with before bytes is copied into the
    // returned string.
    CArchive ar = CArchive::ForStoring(bytes);
    entry.Serialize(ar);
  }
  return std::string(bytes.begin(), bytes.end());
}

class WWWCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with storing and serving on and no size limit. Tests that need a limit set
    // it themselves, after LoadIndex.
    cache_.CacheOptions = CACHEOPT_STORE | CACHEOPT_SERVE;
    cache_.LimitCacheSize = 0;
  }
  // Closing the index here releases it even when an assertion ended the test early.
  void TearDown() override { cache_.CloseIndex(); }

  std::string Dir() { return home_.File("cache"); }
  // Object files are named by their entry's FileName plus ".kvc"; the index is cache.idx in the
  // same folder.
  std::string Object(const std::string& name) { return Dir() + "/" + name + ".kvc"; }
  void WriteObject(const std::string& name, size_t size) {
    std::filesystem::create_directories(Dir());
    WriteWholeFile(Object(name), std::string(size, 'x'));
  }
  // A response of that size written and committed as a session does.
  CWWWCache::EntryPtr Store(const std::string& url, DWORD size) {
    // Follows a session's order: the name is allocated, the body is written under it, and only
    // then is the entry committed. The commit therefore finds the file on disk.
    CWWWCache::EntryPtr entry = cache_.AllocateEntry(url);
    WriteObject(entry->FileName, size);
    entry->Size = size;
    entry->ContentType = "text/plain";
    cache_.CommitEntry(entry);
    return entry;
  }

  TestHome home_;
  CWWWCache cache_;
};

TEST_F(WWWCacheTest, FirstStartCreatesAnEmptyIndexAndTheFirstFileIs00000001) {
  // On first start the index is created empty (zero bytes), name allocation starts at 00000001,
  // and the options set in SetUp are left as they were.
  cache_.LoadIndex();
  ASSERT_TRUE(std::filesystem::exists(Dir() + "/cache.idx"));
  EXPECT_EQ(0u, std::filesystem::file_size(Dir() + "/cache.idx"));
  EXPECT_EQ("00000001", cache_.AllocateEntry("h/x")->FileName);
  EXPECT_EQ(CACHEOPT_STORE | CACHEOPT_SERVE, cache_.CacheOptions.load());
}

TEST_F(WWWCacheTest, IndexKeepsTheLaterOfTwoRecordsAndDropsBadNames) {
  WriteObject("00000001", 10);
  WriteObject("00000002", 20);
  // The first and last records are for the same URL. The later one wins and the earlier one's
  // object file is deleted. The two records with bad names are dropped, and no file is deleted for
  // them.
  WriteWholeFile(Dir() + "/cache.idx", Record("h/x", "00000001", 10) +
                                           Record("h/bad", "0000003", 5) +
                                           Record("h/evil", "../../xx", 5) +
                                           Record("h/x", "00000002", 20));
  cache_.LoadIndex();
  ASSERT_EQ(1u, cache_.GetCount());
  EXPECT_EQ("00000002", cache_.Lookup("h/x")->FileName);
  EXPECT_FALSE(std::filesystem::exists(Object("00000001")));
  EXPECT_TRUE(std::filesystem::exists(Object("00000002")));
  EXPECT_EQ(20.0, cache_.TotalBytes());
  // The index is rewritten holding the surviving record alone, byte for byte.
  EXPECT_EQ(Record("h/x", "00000002", 20), ReadWholeFile(Dir() + "/cache.idx"));
  // The counter continues after the highest name the index held, 00000002.
  EXPECT_EQ("00000003", cache_.AllocateEntry("h/y")->FileName);
}

TEST_F(WWWCacheTest, AnIndexCutInsideARecordKeepsWhatCameBeforeAndSwitchesTheCacheOff) {
  const std::string whole = Record("h/a", "00000001", 1);
  const std::string cut = Record("h/b", "00000002", 2);
  WriteObject("00000001", 1);
  // The last three bytes of the second record are cut off, so the load hits a record it cannot
  // finish. The cache is switched off entirely (options 0), and the index is truncated to the one
  // whole record.
  WriteWholeFile(Dir() + "/cache.idx", whole + cut.substr(0, cut.size() - 3));
  cache_.LoadIndex();
  EXPECT_EQ(0u, cache_.CacheOptions.load());
  EXPECT_EQ(1u, cache_.GetCount());
  EXPECT_TRUE(cache_.IsCached("h/a"));
  EXPECT_EQ(whole, ReadWholeFile(Dir() + "/cache.idx"));
}

// A rewrite of the index makes a new file: until it is whole the old one stands untouched (here
// seen through a second name of the old file), so a crash meanwhile leaves a whole index.
TEST_F(WWWCacheTest, ARewriteOfTheIndexLeavesTheOldFileWholeAndAppendsGoToTheNewOne) {
  cache_.LoadIndex();
  Store("h/a", 10);
  Store("h/b", 20);
  const std::string index = Dir() + "/cache.idx";
  const std::string before = ReadWholeFile(index);
  const std::string oldFile = Dir() + "/old-index";
  // A hard link is a second name for the same file. If WriteIndex rewrote cache.idx in place,
  // oldFile would change with it.
  std::filesystem::create_hard_link(index, oldFile);
  cache_.RemoveEntry("h/a", FALSE);
  cache_.WriteIndex();
  EXPECT_EQ(before, ReadWholeFile(oldFile));
  // This commit comes after the rewrite. Since h/c is found after the restart, appends go to the
  // new index file and not to the old one that oldFile still names.
  Store("h/c", 30);
  cache_.CloseIndex();
  CWWWCache again;
  again.LoadIndex();
  EXPECT_FALSE(again.IsCached("h/a"));
  EXPECT_TRUE(again.IsCached("h/b"));
  EXPECT_TRUE(again.IsCached("h/c"));
  again.CloseIndex();
}

TEST_F(WWWCacheTest, EntriesSurviveARestartWithTheirHits) {
  cache_.LoadIndex();
  CWWWCache::EntryPtr entry = Store("h/x", 100);
  // One hit is recorded. After the restart HitBytes is 100, one hit of a 100-byte body.
  cache_.MarkServed(*entry);
  cache_.CloseIndex();
  CWWWCache again;
  again.LoadIndex();
  CWWWCache::EntryPtr back = again.Lookup("h/x");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(entry->FileName, back->FileName);
  EXPECT_EQ(1u, back->Hits);
  EXPECT_EQ(100.0, again.TotalBytes());
  EXPECT_EQ(100.0, again.HitBytes());
  again.CloseIndex();
}

TEST_F(WWWCacheTest, TwoCommitsForOneURLLeaveOneEntryAndOneFile) {
  cache_.LoadIndex();
  CWWWCache::EntryPtr first = cache_.AllocateEntry("h/x");
  // Two allocations for one URL get two different file names. Whichever is committed last replaces
  // the other in the index.
  CWWWCache::EntryPtr second = cache_.AllocateEntry("h/x");
  for (auto& entry : {first, second}) {
    WriteObject(entry->FileName, 10);
    entry->Size = 10;
  }
  cache_.CommitEntry(first);
  // The second commit replaces the first: the first's file is deleted and its bytes are not
  // counted, so TotalBytes stays at 10, not 20.
  cache_.CommitEntry(second);
  EXPECT_EQ(1u, cache_.GetCount());
  EXPECT_EQ(10.0, cache_.TotalBytes());
  EXPECT_FALSE(std::filesystem::exists(Object(first->FileName)));
  EXPECT_TRUE(std::filesystem::exists(Object(second->FileName)));
  // The first entry stays usable by the session that holds it.
  EXPECT_EQ("h/x", first->URL);
}

TEST_F(WWWCacheTest, OverTheLimitTheEntryGoesAndWithoutAutoPurgeStoringStops) {
  cache_.LoadIndex();
  // LimitCacheSize switches the limit on, and MaxSize = 1 together with the sizes used here puts
  // it at one MiB. Half a MiB fits; a 2 MiB body then goes over.
  cache_.LimitCacheSize = 1;
  cache_.MaxSize = 1;
  cache_.AutoPurge = 0;
  Store("h/small", kMiB / 2);
  CWWWCache::EntryPtr big = Store("h/big", 2 * kMiB);
  // The entry that crossed the limit is not kept and its file is deleted. With AutoPurge 0 nothing
  // makes room, so only CACHEOPT_STORE is cleared and serving goes on.
  EXPECT_FALSE(cache_.IsCached("h/big"));
  EXPECT_FALSE(std::filesystem::exists(Object(big->FileName)));
  EXPECT_EQ(CACHEOPT_SERVE, cache_.CacheOptions.load());
  // Removing an entry under the limit gives back what the limit took.
  cache_.RemoveURL("HTTP://h/small");
  EXPECT_FALSE(cache_.IsCached("h/small"));
  EXPECT_EQ(CACHEOPT_STORE | CACHEOPT_SERVE, cache_.CacheOptions.load());
  EXPECT_EQ(0.0, cache_.TotalBytes());
}

TEST_F(WWWCacheTest, RemovalsNeverSwitchOnWhatTheOwnerSwitchedOff) {
  cache_.LoadIndex();
  Store("h/a", 10);
  // The store flag is cleared here by hand, not by the limit. The removal below must therefore
  // leave it cleared.
  cache_.CacheOptions = CACHEOPT_SERVE;  // an owner's choice
  cache_.RemoveURL("h/a");
  EXPECT_EQ(CACHEOPT_SERVE, cache_.CacheOptions.load());
}

TEST_F(WWWCacheTest, ShouldCacheOnlyPlainHTTPGets) {
  struct Case {
    const char* scheme;
    const char* method;
    const char* authorization;
    BOOL cached;
  };
  // Only a GET over http is cached, in any case of scheme and method, and only without an
  // Authorization header. https, ftp and POST are refused.
  const Case cases[] = {{"http", "get", "", TRUE},
                        {"HTTP", "GET", "Basic eDp5", FALSE},
                        {"HTTP", "POST", "", FALSE},
                        {"https", "GET", "", FALSE},
                        {"ftp", "GET", "", FALSE}};
  for (const Case& c : cases) {
    FakeRequestSession session;
    session.SetText(VarHTTPProtocol, c.scheme);
    session.SetText(VarHTTPMethod, c.method);
    if (*c.authorization != '\0') session.headers["Authorization"] = c.authorization;
    EXPECT_EQ(c.cached, cache_.ShouldCache(session)) << c.scheme << " " << c.method;
  }
  // With nothing configured, volatile objects are rechecked after 2 days and others after 60.
  EXPECT_EQ(2u, cache_.GetRefreshDays(TRUE));
  EXPECT_EQ(60u, cache_.GetRefreshDays(FALSE));
}

TEST_F(WWWCacheTest, RegistryAndConsoleFormsRoundTrip) {
  cache_.CacheDirectory = "elsewhere";
  cache_.MaxSize = 7;
  cache_.AutoPurge = 0;
  cache_.DaysBeforeCheckVolatile = 3;
  // The options and the limit flag saved here are the ones from SetUp: store and serve on, limit
  // off.
  cache_.SaveToRegistry("Cache");
  CWWWCache loaded;
  loaded.LoadFromRegistry("Cache");
  EXPECT_EQ("elsewhere", loaded.CacheDirectory);
  EXPECT_EQ(CACHEOPT_STORE | CACHEOPT_SERVE, loaded.CacheOptions.load());
  EXPECT_EQ(0u, loaded.LimitCacheSize);
  EXPECT_EQ(7u, loaded.MaxSize);
  EXPECT_EQ(0u, loaded.AutoPurge);
  EXPECT_EQ(3u, loaded.DaysBeforeCheckVolatile);
  EXPECT_EQ(60u, loaded.DaysBeforeCheckNonVolatile);

  CWWWCache defaults;
  // A missing key gives the defaults: caching off, the limit on, and the folder "cache".
  defaults.LoadFromRegistry("NoSuchKey");
  EXPECT_EQ(0u, defaults.CacheOptions.load());
  EXPECT_EQ(1u, defaults.LimitCacheSize);
  EXPECT_EQ("cache", defaults.CacheDirectory);

  cache_.LoadIndex();
  Store("h/a", 10);
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    cache_.Serialize(ar);
  }
  // Directory text, seven DWORDs, two doubles, two empty lists.
  ASSERT_EQ(1 + 9 + 7 * 4 + 2 * 8 + 2 * 2, static_cast<int>(bytes.size()));
  CWWWCache fromConsole;
  CArchive in = CArchive::ForLoading(bytes);
  fromConsole.Serialize(in);
  // Loading consumes every byte that storing wrote.
  EXPECT_EQ(0u, in.GetBytesLeft());
  EXPECT_EQ("elsewhere", fromConsole.CacheDirectory);
  EXPECT_EQ(7u, fromConsole.MaxSize);
  EXPECT_EQ(0.0, fromConsole.TotalBytes());  // a console's totals are not taken
}

// A purge filter with one criterion on a purge variable.
void AddPurgeRule(CWWWCache& cache, DWORD variable, DWORD comparison, const CKVDataObject& value) {
  // The criterion compares the entry variable named by DataIndex with Value using Comparison. The
  // filter holding it is added to the cache's PurgeFilter.
  auto* pCriterion = new CCachePurgeCriterion();
  pCriterion->DataIndex = variable;
  pCriterion->Comparison = comparison;
  pCriterion->Value = value;
  auto* pFilter = new CRequestFilter();
  pFilter->AddCriterion(pCriterion);
  cache.PurgeFilter.Add(pFilter);
}

TEST_F(WWWCacheTest, PurgeByRuleRemovesWhatItMatchesWithItsFile) {
  const DWORD now = static_cast<DWORD>(GetSystemTimeAsUnixSeconds());
  WriteObject("00000001", 10);
  WriteObject("00000002", 10);
  WriteWholeFile(Dir() + "/cache.idx",
                 Record("h/old", "00000001", 10, 0, now - 31 * 24 * 3600) +
                     Record("h/new", "00000002", 10, 0, now - 3600));
  cache_.LoadIndex();
  cache_.Purge();  // an empty filter matches nothing
  EXPECT_EQ(2u, cache_.GetCount());
  // A threshold of 720 removes the 744-hour-old entry and keeps the 1-hour one, so the time since
  // last hit is compared in hours here.
  AddPurgeRule(cache_, PurgeTimeSinceLastHit, CompareGreaterThan, Dword(720));
  // StartPurge runs the pass on the worker; WaitForWorker returns after it, so the checks below
  // see the result.
  cache_.StartPurge();
  cache_.WaitForWorker();
  EXPECT_FALSE(cache_.IsCached("h/old"));
  EXPECT_FALSE(std::filesystem::exists(Object("00000001")));
  EXPECT_TRUE(cache_.IsCached("h/new"));
  EXPECT_EQ(10.0, cache_.TotalBytes());
  EXPECT_EQ(CACHEOPT_STORE | CACHEOPT_SERVE, cache_.CacheOptions.load());
  // The purge rewrites the index without the removed record.
  EXPECT_EQ(Record("h/new", "00000002", 10, 0, now - 3600), ReadWholeFile(Dir() + "/cache.idx"));
}

TEST_F(WWWCacheTest, APurgeThatFreesTooLittleLeavesStoringOffAndTellsTheConsoles) {
  RecordingConsole console;
  // The console is registered with the engine so the over-limit notice reaches it.
  FakeEngine().RegisterAdminSession(&console);
  cache_.LoadIndex();
  Store("h/a", kMiB);
  Store("h/b", kMiB);
  // The two 1 MiB entries were stored with no limit. Setting a 1 MiB limit now leaves the cache 2
  // MiB full.
  cache_.LimitCacheSize = 1;
  cache_.MaxSize = 1;
  // The empty purge filter frees nothing, so the cache stays over its limit. Storing is switched
  // off and each registered console gets one kNotifyCacheOverLimit.
  cache_.Purge();
  // The console is unregistered before any assertion can end the test. Otherwise the engine would
  // keep a pointer to this stack object.
  FakeEngine().UnregisterAdminSession(&console);
  EXPECT_EQ(CACHEOPT_SERVE, cache_.CacheOptions.load());
  EXPECT_EQ(std::vector<WORD>{kNotifyCacheOverLimit}, console.Codes());
}

TEST_F(WWWCacheTest, RebuildDropsExactlyTheEntriesWhoseFilesWentAndAPurgeMeanwhileDoesNothing) {
  cache_.LoadIndex();
  // This rule matches every URL stored below, so a purge that ran would empty the cache.
  AddPurgeRule(cache_, PurgeURL, CompareContains, Text("h/"));
  CWWWCache::EntryPtr a = Store("h/a", 10);
  Store("h/b", 10);
  CWWWCache::EntryPtr c = Store("h/c", 10);
  std::filesystem::remove(Object(a->FileName));
  std::filesystem::remove(Object(c->FileName));
  cache_.Lock();  // holds the rebuild at its first lock, with the pass under way
  cache_.StartRebuildIndex();
  // Polls for up to 500 × 2 ms, one second, until the worker reports itself busy. The assertion
  // stops the test if the pass never started.
  for (int i = 0; i < 500 && !cache_.IsBusy(); ++i) usleep(2000);
  ASSERT_TRUE(cache_.IsBusy());
  cache_.Purge();  // dropped: a pass is running
  cache_.Unlock();
  // Unlocking lets the rebuild go on, and WaitForWorker returns once it is done. Only h/b, whose
  // file is still there, remains; the dropped purge removed nothing.
  cache_.WaitForWorker();
  EXPECT_EQ(1u, cache_.GetCount());
  EXPECT_TRUE(cache_.IsCached("h/b"));
  EXPECT_EQ(10.0, cache_.TotalBytes());
  cache_.CloseIndex();
  CWWWCache again;
  // A fresh cache reading the index finds one entry, so the rebuild also rewrote the file.
  again.LoadIndex();
  EXPECT_EQ(1u, again.GetCount());
  again.CloseIndex();
}

TEST_F(WWWCacheTest, EntryVariablesForPurgeRules) {
  cache_.LoadIndex();
  CWWWCache::EntryPtr a = Store("h/a", 100);
  Store("h/b", 300);
  cache_.MarkServed(*a);
  cache_.MarkServed(*a);
  CKVDataObject value;
  // With 2 hits of a 100-byte body, hits times size is 200.
  a->GetVariable(PurgeHitCountTimesFileSize, value);
  EXPECT_EQ(200.0, value.dData);
  a->GetVariable(PurgeRelativeCacheEfficiency, value);
  // Entry a has 2 hits and 100 bytes, of 400 bytes stored in all, with 200 bytes hit. The expected
  // value is 2 × 400 × 100 / 200 = 400.
  EXPECT_DOUBLE_EQ(2 * 400.0 * 100 / 200.0, value.dData);
  a->GetVariable(PurgeCachefileName, value);
  EXPECT_EQ(a->FileName, value.strData);
  // Read at once after MarkServed, the time since the last hit is 0.
  a->GetVariable(PurgeTimeSinceLastHit, value);
  EXPECT_EQ(0u, value.dwData);
}

// --- What the entries take on disk ------------------------------------------------------------

// Small pages cost a block each on disk and an index record, however few bytes their bodies
// hold: the limit holds what the folder really takes.
TEST_F(WWWCacheTest, TheSizeLimitCountsBlocksAndIndexRecordsNotOnlyBodies) {
  cache_.LoadIndex();
  cache_.LimitCacheSize = 1;
  cache_.MaxSize = 1;
  cache_.AutoPurge = 0;
  // With a 4096-byte block, for example, 400 small pages would take about 1.6 MB on disk, past the
  // 1 MiB limit, although their bodies total only 4000 bytes.
  constexpr int kPages = 400;  // 400 x 10 bytes of bodies, 400 blocks on disk
  int stored = 0;
  for (int i = 0; i < kPages; ++i) {
    const std::string url = "h/page" + std::to_string(i);
    Store(url, 10);
    if (cache_.IsCached(url)) ++stored;
  }
  EXPECT_LT(stored, kPages);
  EXPECT_EQ(CACHEOPT_SERVE, cache_.CacheOptions.load());  // the limit switched storing off
  EXPECT_EQ(static_cast<size_t>(stored), cache_.GetCount());
  EXPECT_EQ(stored * 10.0, cache_.TotalBytes());  // the bodies, as before
  // What the folder takes (object files and index) is within the limit and within the count.
  FileFacts facts;
  double onDisk = 0;
  // Sums the disk space of the object files, then adds the index file's byte size. The cache's own
  // count must be at least this total, and no more than the limit.
  for (const auto& item : std::filesystem::directory_iterator(Dir())) {
    ASSERT_TRUE(GetFileFacts(item.path(), facts));
    if (item.path().extension() == ".kvc") onDisk += facts.diskBytes;
  }
  ASSERT_TRUE(GetFileFacts(Dir() + "/cache.idx", facts));
  onDisk += facts.size;
  EXPECT_LE(onDisk, cache_.DiskBytes());
  EXPECT_LE(cache_.DiskBytes(), 1.0 * kMiB);
  // The count is the same after a restart, and removals give storing back under the limit.
  const double counted = cache_.DiskBytes();
  cache_.CloseIndex();
  // Closing and reloading recomputes the same count from the index.
  cache_.LoadIndex();
  EXPECT_EQ(counted, cache_.DiskBytes());
  // Freeing one page brings the count back under the limit, which restores storing.
  cache_.RemoveURL("h/page0");
  EXPECT_EQ(CACHEOPT_STORE | CACHEOPT_SERVE, cache_.CacheOptions.load());
  EXPECT_LT(cache_.DiskBytes(), counted);
}

TEST_F(WWWCacheTest, ABodyOfWholeBlocksCostsItsBlocksAndAnEmptyOneItsRecord) {
  cache_.LoadIndex();
  // The folder's block size; each body is counted in whole blocks of this size.
  const uint64_t block = FileSystemBlockSize(Dir());
  ASSERT_GT(block, 0u);
  Store("h/empty", 0);
  // An empty body takes no block, only the cost of its index record.
  EXPECT_EQ(CWWWCache::kIndexRecordCost, cache_.DiskBytes());
  Store("h/two", static_cast<DWORD>(2 * block));
  Store("h/over", static_cast<DWORD>(block + 1));
  // 2 × block fills two blocks exactly, and block + 1 needs two. Three records plus four blocks in
  // all.
  EXPECT_EQ(3 * CWWWCache::kIndexRecordCost + 4.0 * block, cache_.DiskBytes());
  cache_.RemoveURL("h/two");
  // Removing h/two gives back its record and its two blocks.
  EXPECT_EQ(2 * CWWWCache::kIndexRecordCost + 2.0 * block, cache_.DiskBytes());
}

// --- What a crash leaves ---------------------------------------------------------------------

// A kill while storing can leave records of entries whose files went after them, and files
// written for entries that were never committed: the next start puts both right.
TEST_F(WWWCacheTest, AtStartRecordsWithoutFilesAndFilesWithoutRecordsGo) {
  WriteObject("00000001", 10);
  WriteObject("00000003", 30);  // written, never committed
  WriteObject("00000004", 40);  // the same
  WriteWholeFile(Dir() + "/notes.txt", "not the cache's");
  WriteWholeFile(Dir() + "/0000000x.kvc", "not a name the cache gives");
  // The index names 00000001, which has a file, and 00000002, which has none. 00000003 and
  // 00000004 are files that no record names. notes.txt and the lower-case 0000000x.kvc are not
  // cache names at all.
  WriteWholeFile(Dir() + "/cache.idx",
                 Record("h/kept", "00000001", 10) + Record("h/gone", "00000002", 20));
  cache_.LoadIndex();
  EXPECT_EQ(1u, cache_.GetCount());
  EXPECT_TRUE(cache_.IsCached("h/kept"));
  EXPECT_FALSE(cache_.IsCached("h/gone"));
  EXPECT_EQ(10.0, cache_.TotalBytes());
  // The index is rewritten without the record whose file was missing.
  EXPECT_EQ(Record("h/kept", "00000001", 10), ReadWholeFile(Dir() + "/cache.idx"));
  EXPECT_TRUE(std::filesystem::exists(Object("00000001")));
  EXPECT_FALSE(std::filesystem::exists(Object("00000003")));
  EXPECT_FALSE(std::filesystem::exists(Object("00000004")));
  // Files whose names the cache could not have given are left alone.
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/0000000x.kvc"));
  // The counter goes on after every name the index gave out, dropped records' names too.
  EXPECT_EQ("00000003", cache_.AllocateEntry("h/new")->FileName);
}

// After a damaged record the cache is off and the records behind it are lost: their files stay
// for whoever looks into it.
TEST_F(WWWCacheTest, AfterADamagedRecordNoFileIsDeleted) {
  WriteObject("00000001", 1);
  WriteObject("00000002", 2);
  const std::string cut = Record("h/b", "00000002", 2);
  // The second record is cut three bytes short, so the load stops at a damaged record.
  WriteWholeFile(Dir() + "/cache.idx", Record("h/a", "00000001", 1) + cut.substr(0, cut.size() - 3));
  cache_.LoadIndex();
  EXPECT_EQ(0u, cache_.CacheOptions.load());
  // 00000002's record was lost with the damage. Its file stays: after a damaged index no object
  // file is deleted, even one that no surviving record names.
  EXPECT_TRUE(std::filesystem::exists(Object("00000002")));
}

TEST_F(WWWCacheTest, AnEntryWhoseFileWentIsForgottenOnlyWhileItIsTheURLsOwn) {
  cache_.LoadIndex();
  CWWWCache::EntryPtr a = Store("h/a", 10);
  // An entry is forgotten only when its file is gone. Here the file exists, so the call does
  // nothing.
  cache_.ForgetEntryWithoutFile(a);  // its file is there: it stays
  EXPECT_TRUE(cache_.IsCached("h/a"));
  std::filesystem::remove(Object(a->FileName));
  // A new commit for h/a replaces entry a, so a no longer owns the URL.
  CWWWCache::EntryPtr newer = Store("h/a", 20);
  std::filesystem::remove(Object(newer->FileName));
  cache_.ForgetEntryWithoutFile(a);  // no longer the URL's entry: the newer one is not touched
  EXPECT_EQ(newer, cache_.Lookup("h/a"));
  cache_.ForgetEntryWithoutFile(newer);
  EXPECT_FALSE(cache_.IsCached("h/a"));
  EXPECT_EQ(0.0, cache_.TotalBytes());
  // Forgetting the current entry takes back both its body bytes and its disk count.
  EXPECT_EQ(0.0, cache_.DiskBytes());
}

// --- Responses stale on arrival --------------------------------------------------------------

TEST(StaleResponse, WhatArrivesStale) {
  const int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    const char* what;
    std::string cacheControl, expires, date;
    bool stale;
  };
  // max-age and s-maxage are matched in any case, with spaces around "=", quotes or leading zeros.
  // s-maxage wins over max-age, max-age wins over Expires, and a non-numeric max-age counts as
  // nothing said. Expires is compared with Date when Date parses, otherwise with now, and an
  // Expires that does not parse is stale. For example, Expires 07:00 against a Date of 06:00 is an
  // hour fresh, though 28 minutes before now.
  const Case cases[] = {
      {"nothing said", "", "", "", false},
      {"max-age=0", "max-age=0", "", date, true},
      {"s-maxage=0", "public, s-maxage=0", "", date, true},
      {"max-age quoted", "max-age=\"0\"", "", date, true},
      {"MAX-AGE in capitals", "MAX-AGE = 0", "", date, true},
      {"max-age=00", "max-age=00", "", date, true},
      {"a positive max-age", "max-age=60", "", date, false},
      {"s-maxage before max-age", "max-age=0, s-maxage=60", "", date, false},
      {"s-maxage=0 before max-age", "max-age=60, s-maxage=0", "", date, true},
      {"max-age before a past Expires", "max-age=60", "Thu, 01 Jan 1970 00:00:00 GMT", date,
       false},
      {"max-age that is not a number", "max-age=soon", "", date, false},
      {"Expires equal to Date", "", date, date, true},
      {"Expires before Date", "", "Wed, 21 Oct 2015 07:27:59 GMT", date, true},
      {"Expires after Date", "", "Wed, 21 Oct 2015 07:28:01 GMT", date, false},
      {"Expires: 0", "", "0", date, true},
      {"Expires not a date", "", "tomorrow", date, true},
      {"Expires in the past, no Date", "", "Wed, 21 Oct 2015 07:00:00 GMT", "", true},
      {"Expires in the future, no Date", "", "Thu, 22 Oct 2015 07:28:00 GMT", "", false},
      {"Expires after a slow server's Date", "", "Wed, 21 Oct 2015 07:00:00 GMT",
       "Wed, 21 Oct 2015 06:00:00 GMT", false},
      {"Expires in the past, bad Date", "", "Wed, 21 Oct 2015 07:00:00 GMT", "yesterday", true},
  };
  // Each case is reported under its label, so a failing line names the rule it tests.
  for (const Case& c : cases)
    EXPECT_EQ(c.stale, ArrivesStale(c.cacheControl, c.expires, c.date, now)) << c.what;
}

}  // namespace
