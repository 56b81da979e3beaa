/*
 * Tests address filters, the ordered list of locations that picks a user name for a client
 * address, and how locations are saved to and loaded from the registry and the object stream. A
 * filter's pattern is compiled into a string of digits and ?, and Match compares an address
 * against that compiled string, not the pattern. A location array holds its locations or empty
 * positions; an address lookup takes the first location that matches, and a registry load keeps
 * only locations whose user the given account test accepts.
 */
#include "access/location.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "access/group.h"
#include "access/ip_filter.h"
#include "access/location_array.h"
#include "access/object_bytes.h"
#include "access/user.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/framework_classes.h"
#include "support/test_home.h"

namespace {

// Compiles the pattern at once, since Match reads only the compiled form; the caller owns the
// location until it is added to an array.
CLocation* NewLocation(const std::string& pattern, const std::string& user) {
  auto* pLocation = new CLocation;
  pLocation->IPFilter.Filter = pattern;
  pLocation->IPFilter.Compile();
  pLocation->Username = user;
  return pLocation;
}

// GetAt returns the stored base pointer, so it is cast back to a location here.
CLocation* At(CLocationArray& locations, size_t index) {
  return static_cast<CLocation*>(locations.GetAt(index));
}

// --- Patterns -------------------------------------------------------------------------------

struct PatternCase {
  const char* pattern;
  const char* compiled;
  std::vector<const char*> matching;
  std::vector<const char*> notMatching;
};

TEST(IPFilterTest, PatternTable) {
  const PatternCase cases[] = {
      {"*.*.*.*", "????????????", {"1.2.3.4", "255.255.255.255", "10.0.0.1"}, {}},
      {"192.168.*.*",
       "192168??????",
       {"192.168.0.1", "192.168.255.3"},
       {"192.169.0.1", "10.0.0.1"}},
      {"10.*", "010???", {"10.1.2.3", "10.255.0.0"}, {"11.1.2.3", "100.1.2.3"}},
      {"192.168.1", "192168001", {"192.168.1.1", "192.168.1.200"}, {"192.168.10.1", "192.168.2.1"}},
      {"192.168.1.1", "192168001001", {"192.168.1.1"}, {"192.168.1.10", "192.168.1.100"}},
      {"192.168.1.1*",
       "1921680011??",
       {"192.168.1.100", "192.168.1.150", "192.168.1.199"},
       {"192.168.1.15", "192.168.1.1", "192.168.1.200"}},
      {"192.168.1.*5",
       "192168001??5",
       {"192.168.1.5", "192.168.1.15", "192.168.1.255"},
       {"192.168.1.16"}},
      {"192.168.1.2*4", "1921680012?4", {"192.168.1.204", "192.168.1.254"}, {"192.168.1.24"}},
      {"192.168.1.?", "19216800100?", {"192.168.1.1", "192.168.1.9"}, {"192.168.1.10"}},
      {"1000.168.1.1", "168001001", {"168.1.1.4"}, {"1.168.1.1"}},
      {"", "", {"1.2.3.4", "", "not an address"}, {}},
  };
  // Each row checks the compiled string first, then its addresses in both directions.
  for (const PatternCase& c : cases) {
    CIPFilter filter;
    filter.Filter = c.pattern;
    filter.Compile();
    EXPECT_EQ(c.compiled, filter.InternalFilter) << c.pattern;
    for (const char* address : c.matching) {
      EXPECT_TRUE(filter.Match(address)) << c.pattern << " should match " << address;
    }
    for (const char* address : c.notMatching) {
      EXPECT_FALSE(filter.Match(address)) << c.pattern << " should not match " << address;
    }
  }
}

TEST(IPFilterTest, MatchUsesTheCompiledPatternAsStored) {
  CIPFilter filter;
  filter.Filter = "10.*";
  // An empty compiled string matches every address, even text that is no address at all.
  EXPECT_TRUE(filter.Match("192.168.1.1"));  // not compiled yet: empty matches all
  filter.Compile();
  EXPECT_FALSE(filter.Match("192.168.1.1"));
}

TEST(IPFilterTest, APatternLongerThanTheAddressDoesNotMatch) {
  CIPFilter filter;
  filter.Filter = "192.168.1.1";
  filter.Compile();
  // The address compiles to nine characters, fewer than the pattern's twelve, so there is nothing
  // to compare the last part against.
  EXPECT_FALSE(filter.Match("192.168.1"));
}

// --- FindUserForAddress ---------------------------------------------------------------------

TEST(LocationArrayTest, TheLowerPositionWins) {
  CLocationArray locations;
  locations.Add(NewLocation("192.168.1.*", "first"));
  locations.Add(NewLocation("192.168.*.*", "second"));
  // The lookup scans from position 0, so an address both patterns take goes to the first; when
  // none matches, the answer is the empty name.
  EXPECT_EQ("first", locations.FindUserForAddress("192.168.1.7"));
  EXPECT_EQ("second", locations.FindUserForAddress("192.168.2.7"));
  EXPECT_EQ("", locations.FindUserForAddress("10.0.0.1"));
}

TEST(LocationArrayTest, EmptyPositionsArePassedOver) {
  CLocationArray locations;
  // A null position is allowed in the array and is skipped by the lookup.
  locations.Add(nullptr);
  locations.Add(NewLocation("10.*", "bob"));
  EXPECT_EQ("bob", locations.FindUserForAddress("10.1.1.1"));
}

TEST(LocationArrayTest, ALocationWithoutPatternMatchesEveryAddress) {
  CLocationArray locations;
  locations.Add(NewLocation("", "anyone"));
  EXPECT_EQ("anyone", locations.FindUserForAddress("172.16.0.1"));
}

TEST(LocationArrayTest, IndexOfRemoveAndDeleteAll) {
  CLocationArray locations;
  CLocation* pFirst = NewLocation("10.*", "a");
  CLocation* pSecond = NewLocation("11.*", "b");
  locations.Add(pFirst);
  locations.Add(pSecond);
  EXPECT_EQ(0, locations.IndexOf(pFirst));
  EXPECT_EQ(1, locations.IndexOf(pSecond));
  locations.Remove(pFirst);  // deleted
  EXPECT_EQ(0, locations.IndexOf(pSecond));
  CLocation outside;
  // IndexOf answers -1 for a location the array does not hold.
  EXPECT_EQ(-1, locations.IndexOf(&outside));
  locations.Remove(NewLocation("12.*", "not listed"));  // deleted all the same
  EXPECT_EQ(1u, locations.GetSize());
  locations.DeleteAll();
  EXPECT_EQ(0u, locations.GetSize());
}

// --- Registry -------------------------------------------------------------------------------

class LocationRegistryTest : public ::testing::Test {
 protected:
  LocationRegistryTest() { SetRegistryRoot("Pelmor Software", "Korvane"); }

  // The accounts the array's loads accept.
  CLocationArray::UserAccountTest Accounts(std::set<std::string> users) {
    // The set is copied into the callback, which then answers TRUE only for the names given.
    return [users](const std::string& name) { return users.count(name) != 0 ? TRUE : FALSE; };
  }

  static void WriteLocation(const std::string& subkey, const char* pattern, const char* user) {
    CLocation location;
    location.IPFilter.Filter = pattern;
    location.IPFilter.Compile();
    location.Username = user;
    location.SaveToRegistry("Locations\\" + subkey);
  }

  TestHome home_;
};

TEST_F(LocationRegistryTest, LocationValues) {
  CLocation location;
  location.IPFilter.Filter = "192.168.1.*";
  location.IPFilter.Compile();
  location.Username = "bob";
  location.SaveToRegistry("Test\\Location");
  // The compiled form is saved next to the pattern, so a load gets it without compiling again.
  EXPECT_EQ("192168001???", RegGetString("Test\\Location", "InternalFilter", "?"));
  EXPECT_EQ("192.168.1.*", RegGetString("Test\\Location", "Filter", "?"));
  EXPECT_EQ("bob", RegGetString("Test\\Location", "Username", "?"));

  CLocation loaded;
  loaded.LoadFromRegistry("Test\\Location");
  EXPECT_EQ("192168001???", loaded.IPFilter.InternalFilter);
  EXPECT_EQ("192.168.1.*", loaded.IPFilter.Filter);
  EXPECT_EQ("bob", loaded.Username);

  // Loading from a key that does not exist gives an empty filter, which matches every address, and
  // the user "Guest".
  CLocation bare;
  bare.LoadFromRegistry("Test\\Missing");
  EXPECT_EQ("", bare.IPFilter.InternalFilter);
  EXPECT_EQ("", bare.IPFilter.Filter);
  EXPECT_EQ("Guest", bare.Username);
}

TEST_F(LocationRegistryTest, ArrayRoundTrip) {
  // A stale position key is written first to show that the save removes position keys it does not
  // write itself.
  RegSetInt("Locations\\Location9", "Stale", 1);
  CLocationArray locations;
  locations.Add(NewLocation("192.168.1.*", "alice"));
  locations.Add(NewLocation("10.*", "bob"));
  locations.SaveToRegistry("Locations");
  // Each position is saved under "Location" followed by its index.
  EXPECT_EQ("alice", RegGetString("Locations\\Location0", "Username", "?"));
  EXPECT_EQ("bob", RegGetString("Locations\\Location1", "Username", "?"));
  EXPECT_FALSE(
      RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pelmor Software\\Korvane\\Locations\\Location9"));

  CLocationArray loaded(Accounts({"alice", "bob"}));
  loaded.LoadFromRegistry("Locations");
  ASSERT_EQ(2u, loaded.GetSize());
  EXPECT_EQ("alice", At(loaded, 0)->Username);
  EXPECT_EQ("192168001???", At(loaded, 0)->IPFilter.InternalFilter);
  EXPECT_EQ("bob", At(loaded, 1)->Username);
  EXPECT_EQ("10.*", At(loaded, 1)->IPFilter.Filter);
}

TEST_F(LocationRegistryTest, ALocationOfAMissingUserLeavesItsPositionEmpty) {
  WriteLocation("Location0", "10.*", "deleted");
  WriteLocation("Location1", "10.*", "bob");
  CLocationArray loaded(Accounts({"bob"}));
  loaded.LoadFromRegistry("Locations");
  ASSERT_EQ(2u, loaded.GetSize());
  // The location of a user the account test refuses leaves its index empty instead of moving bob
  // down, so every later position keeps its place and its priority.
  EXPECT_EQ(nullptr, loaded.GetAt(0));
  EXPECT_EQ("bob", At(loaded, 1)->Username);
  EXPECT_EQ("bob", loaded.FindUserForAddress("10.0.0.1"));

  // Saved again, the position keeps its number.
  loaded.SaveToRegistry("Locations");
  CLocationArray again(Accounts({"bob"}));
  again.LoadFromRegistry("Locations");
  ASSERT_EQ(2u, again.GetSize());
  EXPECT_EQ(nullptr, again.GetAt(0));
  EXPECT_EQ("bob", At(again, 1)->Username);
}

// An array built without an account test accepts no user, so nothing loads.
TEST_F(LocationRegistryTest, WithoutAnAccountLookupNoLocationLoads) {
  WriteLocation("Location0", "10.*", "bob");
  CLocationArray loaded;
  loaded.LoadFromRegistry("Locations");
  EXPECT_EQ(0u, loaded.GetSize());
}

TEST_F(LocationRegistryTest, AnIndexThatIsNotADecimalNumberIsRefused) {
  WriteLocation("LocationX", "10.*", "bob");
  WriteLocation("Location", "10.*", "bob");
  WriteLocation("Location-1", "10.*", "bob");
  WriteLocation("Location 2", "10.*", "bob");
  WriteLocation("Other3", "10.*", "bob");
  WriteLocation("Location1", "11.*", "bob");
  CLocationArray loaded(Accounts({"bob"}));
  loaded.LoadFromRegistry("Locations");
  // Only "Location" followed by decimal digits gives an index: of the six keys just Location1
  // counts, and position 0 stays empty below it.
  ASSERT_EQ(2u, loaded.GetSize());
  EXPECT_EQ(nullptr, loaded.GetAt(0));
  EXPECT_EQ("11.*", At(loaded, 1)->IPFilter.Filter);
}

TEST_F(LocationRegistryTest, AHugeIndexIsRefused) {
  // 4294967296 is one past the 32-bit range, so it must be refused rather than wrapping to
  // position 0, and the longer number likewise.
  WriteLocation("Location4294967296", "10.*", "bob");
  WriteLocation("Location99999999999999999999999", "10.*", "bob");
  WriteLocation("Location65535", "10.*", "bob");
  CLocationArray loaded(Accounts({"bob"}));
  loaded.LoadFromRegistry("Locations");
  EXPECT_EQ(0u, loaded.GetSize());

  WriteLocation("Location65534", "12.*", "bob");
  loaded.LoadFromRegistry("Locations");
  // Location65534 loads and 65535 does not, so kMaxLoadedIndex is 65534 and every position below
  // it stays empty.
  ASSERT_EQ(CLocationArray::kMaxLoadedIndex + 1, loaded.GetSize());
  EXPECT_EQ("12.*", At(loaded, CLocationArray::kMaxLoadedIndex)->IPFilter.Filter);
}

TEST_F(LocationRegistryTest, TwoNamesForOnePositionKeepTheFirst) {
  WriteLocation("Location1", "10.*", "bob");
  // A leading zero gives the same index 1; the filter checked next shows that Location1's location
  // keeps the position.
  WriteLocation("Location01", "11.*", "bob");
  CLocationArray loaded(Accounts({"bob"}));
  loaded.LoadFromRegistry("Locations");
  ASSERT_EQ(2u, loaded.GetSize());
  EXPECT_EQ("10.*", At(loaded, 1)->IPFilter.Filter);
}

TEST_F(LocationRegistryTest, LoadingReplacesWhatWasThere) {
  WriteLocation("Location0", "10.*", "bob");
  CLocationArray loaded(Accounts({"bob"}));
  loaded.Add(NewLocation("11.*", "old"));
  loaded.Add(NewLocation("12.*", "old"));
  // The load first drops the two locations that were in the array.
  loaded.LoadFromRegistry("Locations");
  ASSERT_EQ(1u, loaded.GetSize());
  EXPECT_EQ("bob", At(loaded, 0)->Username);
}

// --- Object stream --------------------------------------------------------------------------

class LocationStreamTest : public ::testing::Test {
 protected:
  LocationStreamTest() {
    // The classes are registered so a read can create each object from the class name in the
    // stream.
    RegisterFrameworkClasses();
    RegisterAccessClasses();
  }
};

TEST_F(LocationStreamTest, LocationGoldenBytes) {
  std::unique_ptr<CLocation> pLocation(NewLocation("10.*", "bob"));
  const std::vector<BYTE> bytes = StoreObject(*pLocation);
  EXPECT_EQ(
      "ff ff 01 00 09 00 43 4c 6f 63 61 74 69 6f 6e "  // "CLocation"
      "06 30 31 30 3f 3f 3f "                          // InternalFilter "010???"
      "04 31 30 2e 2a "                                // Filter "10.*"
      "03 62 6f 62",                                   // Username "bob"
      Hex(bytes));
}

// The stream names the location class in full once; a later location refers to it by class index,
// and an empty position is stored as zeros.
TEST_F(LocationStreamTest, ArrayGoldenBytesAndRoundTrip) {
  CLocationArray locations;
  locations.Add(NewLocation("10.*", "bob"));
  locations.Add(nullptr);
  locations.Add(NewLocation("", "ann"));
  const std::vector<BYTE> bytes = StoreObject(locations);
  EXPECT_EQ(
      "ff ff 01 00 0e 00 43 4c 6f 63 61 74 69 6f 6e 41 72 72 61 79 "  // "CLocationArray"
      "03 00 "                                                        // three positions
      "ff ff 01 00 09 00 43 4c 6f 63 61 74 69 6f 6e "                 // "CLocation"
      "06 30 31 30 3f 3f 3f 04 31 30 2e 2a 03 62 6f 62 "
      "00 00 "  // an empty position
      "03 80 "  // a CLocation (class index 3)
      "00 00 03 61 6e 6e",
      Hex(bytes));

  std::unique_ptr<CLocationArray> pLoaded;
  {
    CArchive ar = CArchive::ForLoading(bytes);
    // ReadObjectOf creates the array from the class named in the stream, and pLoaded takes
    // ownership of it.
    pLoaded.reset(ar.ReadObjectOf<CLocationArray>());
  }
  ASSERT_NE(nullptr, pLoaded);
  ASSERT_EQ(3u, pLoaded->GetSize());
  EXPECT_EQ("bob", At(*pLoaded, 0)->Username);
  EXPECT_EQ("010???", At(*pLoaded, 0)->IPFilter.InternalFilter);
  EXPECT_EQ(nullptr, pLoaded->GetAt(1));
  EXPECT_EQ("ann", At(*pLoaded, 2)->Username);
  // Storing the loaded array gives back the very same bytes, empty position and class reference
  // included.
  EXPECT_EQ(bytes, StoreObject(*pLoaded));
}

TEST_F(LocationStreamTest, LoadingReplacesTheLocations) {
  CLocationArray locations;
  locations.Add(NewLocation("10.*", "bob"));
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    // Serialize is called directly, so the stream holds only the array's contents and not its
    // class name.
    locations.Serialize(ar);
  }
  CLocationArray loaded;
  loaded.Add(NewLocation("99.*", "replaced"));
  loaded.Add(NewLocation("98.*", "replaced"));
  CArchive ar = CArchive::ForLoading(bytes);
  loaded.Serialize(ar);
  ASSERT_EQ(1u, loaded.GetSize());
  EXPECT_EQ("bob", At(loaded, 0)->Username);
}

TEST_F(LocationStreamTest, ABrokenStreamLeavesTheArrayEmpty) {
  CLocationArray locations;
  locations.Add(NewLocation("10.*", "bob"));
  locations.Add(NewLocation("11.*", "ann"));
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    locations.Serialize(ar);
  }
  // Dropping the last two bytes leaves the second location incomplete.
  bytes.resize(bytes.size() - 2);

  CLocationArray loaded;
  loaded.Add(NewLocation("99.*", "replaced"));
  CArchive ar = CArchive::ForLoading(bytes);
  // The broken stream raises nothing out of the array's Serialize; the array ends empty rather
  // than partly loaded, and the location it held before is gone too.
  EXPECT_NO_THROW(loaded.Serialize(ar));
  EXPECT_EQ(0u, loaded.GetSize());
}

}  // namespace
