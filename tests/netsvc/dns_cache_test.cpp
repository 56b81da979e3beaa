// The DNS cache: one entry per address, the name pointing at the newest, expiry on the wrapping
// tick, the sweep, and the switch that turns it all off.
#include <gtest/gtest.h>

#include <string>

#include "netsvc/dns/dns_cache.h"
#include "platform/thread_messages.h"

namespace {

constexpr DWORD kOld = 0x0A000001;
constexpr DWORD kNew = 0x0A000002;
constexpr DWORD kHour = CDNSCacheEntry::kLifetimeMs;

TEST(DNSCache, SecondNameForAKnownAddressOnlyRenewsTheFirstEntry) {
  CDNSCache cache;
  cache.Add("first.lan", kOld);
  cache.Add("second.lan", kOld);
  DWORD address = 0;
  std::string name;
  EXPECT_TRUE(cache.AddressOf("first.lan", address));
  EXPECT_EQ(address, kOld);
  EXPECT_FALSE(cache.AddressOf("second.lan", address));
  ASSERT_TRUE(cache.NameOf(kOld, name));
  EXPECT_EQ(name, "first.lan");
  EXPECT_EQ(cache.GetCount(), 1u);
}

TEST(DNSCache, NameIsExactCase) {
  CDNSCache cache;
  cache.Add("Host.Lan", kOld);
  DWORD address = 0;
  EXPECT_TRUE(cache.AddressOf("Host.Lan", address));
  EXPECT_FALSE(cache.AddressOf("host.lan", address));
}

TEST(DNSCache, ExpiredEntryAnswersUntilTheSweepRemovesItFromBothSides) {
  CDNSCache cache;
  const DWORD now = 5000;
  cache.AddAt("host.lan", kOld, now);
  DWORD address = 0;
  std::string name;
  cache.PurgeAt(now + kHour - 1000);  // not yet
  EXPECT_TRUE(cache.AddressOf("host.lan", address));
  // Lookups never look at expiry; only the sweep does.
  cache.PurgeAt(now + kHour + 5000);
  EXPECT_FALSE(cache.AddressOf("host.lan", address));
  EXPECT_FALSE(cache.NameOf(kOld, name));
  EXPECT_EQ(cache.GetCount(), 0u);
}

TEST(DNSCache, ExpiryHoldsAcrossTheWrapOfTheTickCounter) {
  // An entry made just before the counter wraps expires an hour later, after the wrap, and
  // not at the first sweep after it.
  CDNSCacheEntry entry("host.lan", kOld, 0);
  const DWORD beforeWrap = 0xFFFFFFFF - 1000;
  entry.SetExpiry(beforeWrap);
  EXPECT_LT(entry.ExpiryTick, beforeWrap) << "the expiry tick itself has wrapped";
  EXPECT_FALSE(entry.IsExpired(beforeWrap));
  EXPECT_FALSE(entry.IsExpired(beforeWrap + 2000));  // after the wrap
  EXPECT_FALSE(entry.IsExpired(beforeWrap + kHour - 1));
  EXPECT_TRUE(entry.IsExpired(beforeWrap + kHour));
  EXPECT_TRUE(entry.IsExpired(beforeWrap + kHour + 60000));
}

TEST(DNSCache, NewAddressForAKnownNameKeepsTheNameWhenTheOldEntryIsSwept) {
  CDNSCache cache;
  const DWORD start = 1000;
  cache.AddAt("moved.lan", kOld, start);
  cache.AddAt("moved.lan", kNew, start + 60000);  // the name moves a minute later
  DWORD address = 0;
  std::string name;
  ASSERT_TRUE(cache.AddressOf("moved.lan", address));
  EXPECT_EQ(address, kNew);
  ASSERT_TRUE(cache.NameOf(kOld, name)) << "the old address keeps its name until it expires";
  EXPECT_EQ(name, "moved.lan");

  cache.PurgeAt(start + kHour + 1000);  // only the old entry has expired
  EXPECT_FALSE(cache.NameOf(kOld, name));
  ASSERT_TRUE(cache.AddressOf("moved.lan", address)) << "the name still has its live entry";
  EXPECT_EQ(address, kNew);
  ASSERT_TRUE(cache.NameOf(kNew, name));

  cache.AddAt("other.lan", kNew, start + kHour);  // a known address: only renewed
  cache.PurgeAt(start + kHour + 60000 + 1000);
  EXPECT_TRUE(cache.AddressOf("moved.lan", address)) << "renewed an hour after its renewal";
  cache.PurgeAt(start + 2 * kHour);
  EXPECT_FALSE(cache.AddressOf("moved.lan", address));
  EXPECT_EQ(cache.GetCount(), 0u);
}

TEST(DNSCache, DisabledCacheMissesAndKeepsNothing) {
  CDNSCache cache;
  cache.Enabled = FALSE;
  cache.Add("host.lan", kOld);
  DWORD address = 0;
  std::string name;
  EXPECT_FALSE(cache.AddressOf("host.lan", address));
  EXPECT_FALSE(cache.NameOf(kOld, name));
  cache.Enabled = TRUE;
  EXPECT_EQ(cache.GetCount(), 0u);
}

}  // namespace
