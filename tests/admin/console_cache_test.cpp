// The cache's console commands on the tests' fake engine: 130 reads the settings, 131 changes
// them (the consoles see the new record, the cache keeps its own totals), 133 removes one URL,
// 134 rebuilds the index from the files that are left, and 132 starts a purge that, leaving the
// cache over its limit, tells every console with notification 131 and the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "admin/console_test_support.h"
#include "admin/kvrcp_message.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/www_cache.h"
#include "support/files.h"

namespace {

using console_client::Console;
using console_client::Message;

// The cache settings record as a console reads it.
struct CacheSettings {
  std::string directory;
  uint32_t options = 0, limit = 0, specify = 0, maxSize = 0, autoPurge = 0, volatileDays = 0,
           otherDays = 0;
  double totalBytes = 0, hitBytes = 0;

  // Rebuilds a double from two little-endian 32-bit words, low word first, copying the 64-bit
  // pattern with memcpy rather than converting the value.
  static double Double(console_client::Fields& in) {
    uint64_t bits = in.U32();
    bits |= static_cast<uint64_t>(in.U32()) << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Reads the fields in the order Encode writes them. Any short read turns the reader's ok() false
  // for good, so the final AtEnd check also rejects a truncated record.
  static std::optional<CacheSettings> Decode(const std::string& payload) {
    console_client::Fields in(payload);
    CacheSettings s;
    s.directory = in.Text();
    for (uint32_t* field : {&s.options, &s.limit, &s.specify, &s.maxSize, &s.autoPurge,
                            &s.volatileDays, &s.otherDays})
      *field = in.U32();
    s.totalBytes = Double(in);
    s.hitBytes = Double(in);
    if (in.U16() != 0 || in.U16() != 0 || !in.AtEnd()) return std::nullopt;  // two empty lists
    return s;
  }
  // Mirrors Decode field for field, so a decoded record encodes back to the same bytes. The two
  // trailing list counts are always zero.
  std::string Encode() const {
    std::string out;
    console_client::PutText(out, directory);
    for (uint32_t field : {options, limit, specify, maxSize, autoPurge, volatileDays, otherDays})
      console_client::PutU32(out, field);
    for (double d : {totalBytes, hitBytes}) {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      console_client::PutU32(out, static_cast<uint32_t>(bits));
      console_client::PutU32(out, static_cast<uint32_t>(bits >> 32));
    }
    console_client::PutU16(out, 0);
    console_client::PutU16(out, 0);
    return out;
  }
};

class ConsoleCacheTest : public ConsoleSessionTest {
 protected:
  // Closes the index before pointing the cache at the fresh home, then loads it from there. The
  // test below reads these two options back as 3 and MaxSize as 50.
  void SetUp() override {
    ConsoleSessionTest::SetUp();
    CWWWCache& cache = FakeEngine().Cache();
    cache.CloseIndex();
    cache.CacheDirectory = home_.File("cache");
    cache.CacheOptions = CACHEOPT_STORE | CACHEOPT_SERVE;
    cache.LimitCacheSize = 0;
    cache.MaxSize = 50;
    cache.AutoPurge = 1;
    cache.LoadIndex();
  }
  // Closes the index and clears the options before the base teardown, so the fake engine's cache
  // is not left storing into this test's home.
  void TearDown() override {
    FakeEngine().Cache().CloseIndex();
    FakeEngine().Cache().CacheOptions = 0;
    ConsoleSessionTest::TearDown();
  }
  // Writes size bytes to the entry's object file and records the same size before committing. The
  // entry is returned so a test can find and delete that file.
  CWWWCache::EntryPtr Store(const std::string& url, size_t size) {
    CWWWCache& cache = FakeEngine().Cache();
    CWWWCache::EntryPtr entry = cache.AllocateEntry(url);
    WriteWholeFile(cache.ObjectPath(entry->FileName), std::string(size, 'c'));
    entry->Size = static_cast<DWORD>(size);
    cache.CommitEntry(entry);
    return entry;
  }
};

TEST_F(ConsoleCacheTest, SettingsAreReadAndChangedAndEveryConsoleSeesTheChange) {
  Store("h/a", 100);
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  ASSERT_EQ(admin.Request(Message(80)).last, 3);

  auto read = admin.Request(Message(130), 1);
  ASSERT_EQ(read.last, 3);
  std::optional<CacheSettings> settings = CacheSettings::Decode(read.objects.at(0));
  ASSERT_TRUE(settings);
  EXPECT_EQ(home_.File("cache"), settings->directory);
  EXPECT_EQ(3u, settings->options);
  EXPECT_EQ(50u, settings->maxSize);
  // The one 100-byte entry stored above makes up the whole total.
  EXPECT_EQ(100.0, settings->totalBytes);

  settings->options = CACHEOPT_SERVE;
  settings->maxSize = 7;
  settings->otherDays = 9;
  settings->totalBytes = 123456.0;
  ASSERT_TRUE(admin.Send(131));
  ASSERT_TRUE(admin.SendFrame(settings->Encode()));
  EXPECT_EQ(admin.ReadAnswer().last, 3);
  CWWWCache& cache = FakeEngine().Cache();
  EXPECT_EQ(CACHEOPT_SERVE, cache.CacheOptions.load());
  EXPECT_EQ(7u, cache.MaxSize);
  // The refresh days for FALSE come from otherDays, set to 9 above.
  EXPECT_EQ(9u, cache.GetRefreshDays(FALSE));
  EXPECT_EQ(100.0, cache.TotalBytes());
  // The change is relayed as notification 131 even to the console that made it, carrying one
  // settings record.
  auto relayed = admin.WaitFor(131);
  ASSERT_TRUE(relayed);
  ASSERT_EQ(1u, relayed->objects.size());
  EXPECT_EQ(7u, CacheSettings::Decode(relayed->objects[0])->maxSize);

  // A short upload changes nothing.
  ASSERT_TRUE(admin.Send(131));
  // Twelve bytes cut the record short, so the upload gets reply 4 and MaxSize stays 7.
  ASSERT_TRUE(admin.SendFrame(settings->Encode().substr(0, 12)));
  EXPECT_EQ(admin.ReadAnswer().last, 4);
  EXPECT_EQ(7u, cache.MaxSize);
}

TEST_F(ConsoleCacheTest, RemoveRebuildAndAPurgeThatLeavesTheCacheOverItsLimit) {
  CWWWCache& cache = FakeEngine().Cache();
  Store("h/a", 10);
  CWWWCache::EntryPtr b = Store("h/b", 10);
  // This entry is 2 MiB (2097152 bytes), large enough to stay over the 1-limit set below after the
  // purge.
  Store("h/c", 2 * 1048576);
  Console admin;
  ASSERT_TRUE(LogIn(admin, "Administrator", kAdminPassword));
  ASSERT_EQ(admin.Request(Message(80)).last, 3);

  EXPECT_EQ(admin.Request(Message(133, "HTTP://h/a")).last, 3);
  EXPECT_FALSE(cache.IsCached("h/a"));

  // Deleting b's file before rebuild 134 lets the rebuilt index drop b while keeping c. The
  // rebuild runs on the cache's worker, hence the wait.
  std::filesystem::remove(cache.ObjectPath(b->FileName));
  EXPECT_EQ(admin.Request(Message(134)).last, 3);
  cache.WaitForWorker();
  EXPECT_FALSE(cache.IsCached("h/b"));
  EXPECT_TRUE(cache.IsCached("h/c"));

  cache.LimitCacheSize = 1;
  cache.MaxSize = 1;
  EXPECT_EQ(admin.Request(Message(132)).last, 3);
  const std::string empty;
  // Empty pointers match only a 131 notice whose first two texts are empty, which tells it apart
  // from a settings relay.
  auto notice = admin.WaitFor(131, &empty, &empty);
  ASSERT_TRUE(notice);
  EXPECT_EQ("", notice->message.text3);
  ASSERT_EQ(1u, notice->objects.size());
  // After the purge the record's options hold only CACHEOPT_SERVE, so the store bit set in SetUp
  // is gone.
  EXPECT_EQ(static_cast<uint32_t>(CACHEOPT_SERVE), CacheSettings::Decode(notice->objects[0])->options);
  cache.WaitForWorker();
}

TEST_F(ConsoleCacheTest, APlainUserMayNotManageTheCache) {
  Console plain;
  ASSERT_TRUE(LogIn(plain, "plain", "plain-pw"));
  // Each command gets first reply 2 for the plain user. The code is streamed into the failure
  // message to show which command failed.
  for (WORD code : {130, 131, 132, 133, 134}) EXPECT_EQ(plain.Request(Message(code)).first, 2) << code;
}

}  // namespace
