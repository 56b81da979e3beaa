/*
 * Tests the registry helpers that work below one company and product key, checked against what the
 * registry store of a fresh test home really holds. The fixture points the helpers at "Pelmor
 * Software" and "Korvane", and each test then writes and reads through the helpers. The raw
 * functions open HKEY_LOCAL_MACHINE directly, going past the helpers, to check stored types and
 * bytes or to plant values the helpers would never write. The cases cover defaults for missing or
 * malformed values, the byte layout of numbers and texts, removal of values, subkeys and whole
 * branches, and the RegKey* family that takes the caller's own handle.
 */
#include "engine/registry_helpers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace {

// The full path of the key that the fixture's SetRegistryRoot call names; expectations check the
// helpers' effects against it.
const char kProductPath[] = "SOFTWARE\\Pelmor Software\\Korvane";

// Opens for reading only, so checking a path never creates it; the handle is closed only when the
// open succeeded.
bool Exists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Builds a path below the product key, for example "Settings" gives "SOFTWARE\Pelmor
// Software\Korvane\Settings".
std::string ProductKey(const std::string& subkey) { return std::string(kProductPath) + "\\" + subkey; }

// Writes a value of any type and bytes below the product key, past the helpers.
void WriteRaw(const char* subkey, const char* name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  // ASSERT_* returns from this void function on failure, so a failed create skips the write and
  // leaves no handle open.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductKey(subkey).c_str(),
                                          KEY_ALL_ACCESS, &key));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, name, type,
                                         reinterpret_cast<const BYTE*>(bytes.data()),
                                         static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
}

// False when the key cannot be opened or the query does not succeed; data larger than the 256-byte
// buffer cannot be read back here.
bool ReadRaw(const std::string& path, const char* name, DWORD* type, std::string* bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE data[256];
  DWORD size = sizeof data;
  LONG error = RegQueryValueEx(key, name, type, data, &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return false;
  // size now holds the stored length, so trailing and embedded NULs are kept, as in the 6 bytes of
  // "value\0".
  bytes->assign(reinterpret_cast<char*>(data), size);
  return true;
}

class RegistryHelpers : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so home_ already exists when the root is
  // set.
  RegistryHelpers() { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

}  // namespace

TEST_F(RegistryHelpers, MissingSubkeyGivesTheDefaultAndStaysMissing) {
  // Nothing exists yet in a fresh home, not even the product key.
  EXPECT_FALSE(Exists(kProductPath));
  EXPECT_EQ(42u, RegGetInt("Settings", "Version", 42));
  EXPECT_EQ("fallback", RegGetString("Settings\\Deep", "Name", "fallback"));
  // A null default reads as the empty string.
  EXPECT_EQ("", RegGetString("Settings", "Name", nullptr));
  EXPECT_EQ(2.5, RegGetDouble("Settings", "Ratio", 2.5));
  BYTE buffer[4] = {1, 2, 3, 4};
  // A missing value leaves every byte of the buffer as it was.
  RegGetBinary("Settings", "Blob", buffer, sizeof buffer);
  EXPECT_EQ(0, memcmp(buffer, "\x01\x02\x03\x04", 4));
  EXPECT_FALSE(RegValueExists("Settings", "Version"));

  // Reading created the company and product keys, but not the subkey.
  EXPECT_TRUE(Exists(kProductPath));
  EXPECT_FALSE(Exists(ProductKey("Settings")));
}

TEST_F(RegistryHelpers, WritingAVersionCreatesSettingsWithADword) {
  ASSERT_TRUE(RegSetInt("Settings", "Version", 0x300));
  DWORD type = 0;
  std::string bytes;
  ASSERT_TRUE(ReadRaw(ProductKey("Settings"), "Version", &type, &bytes));
  EXPECT_EQ(REG_DWORD, type);
  // 0x300 in four little-endian bytes: 00 03 00 00.
  EXPECT_EQ(std::string("\x00\x03\x00\x00", 4), bytes);
  EXPECT_EQ(0x300u, RegGetInt("Settings", "Version", 0));
  // The lookup succeeds with other letter case, so subkey and value names are matched without
  // regard to case.
  EXPECT_TRUE(RegValueExists("settings", "VERSION"));
}

TEST_F(RegistryHelpers, DoublesComeBackBitIdentical) {
  const double samples[] = {3.141592653589793, -0.0, 1e-310, -1e300,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double value : samples) {
    // Compared by bytes, since NaN never equals itself and -0.0 equals 0.0 under ==; the 7.0
    // default would show up as a mismatch.
    ASSERT_TRUE(RegSetDouble("Stats", "Value", value));
    double read = RegGetDouble("Stats", "Value", 7.0);
    EXPECT_EQ(0, memcmp(&value, &read, sizeof value)) << value;
  }
  DWORD type = 0;
  std::string bytes;
  ASSERT_TRUE(RegSetDouble("Stats", "One", 1.0));
  ASSERT_TRUE(ReadRaw(ProductKey("Stats"), "One", &type, &bytes));
  EXPECT_EQ(REG_BINARY, type);
  // IEEE 754 1.0 is 0x3FF0000000000000, stored little-endian.
  EXPECT_EQ(std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), bytes);
}

TEST_F(RegistryHelpers, NumbersOfTheWrongLengthGiveTheDefault) {
  ASSERT_TRUE(RegSetString("Settings", "Text", "longer than four"));
  // The text is 17 bytes with its NUL, not 4, so the default 9 comes back.
  EXPECT_EQ(9u, RegGetInt("Settings", "Text", 9));
  // Shorter than 4 (or 8) bytes: also the default.
  WriteRaw("Settings", "Short", REG_DWORD, std::string("\x01\x02", 2));
  EXPECT_EQ(9u, RegGetInt("Settings", "Short", 9));
  WriteRaw("Settings", "Four", REG_BINARY, std::string("\x01\x02\x03\x04", 4));
  // Four bytes are not the eight a double needs, and nine bytes are too many, so 1.5 comes back
  // both times.
  EXPECT_EQ(1.5, RegGetDouble("Settings", "Four", 1.5));
  WriteRaw("Settings", "Nine", REG_BINARY, std::string(9, '\x01'));
  EXPECT_EQ(1.5, RegGetDouble("Settings", "Nine", 1.5));
  // The stored type is not tested: four bytes of any type are an integer.
  EXPECT_EQ(0x04030201u, RegGetInt("Settings", "Four", 9));
  ASSERT_TRUE(RegSetString("Settings", "abc", "abc"));
  // "abc" is stored as 61 62 63 00, which read little-endian is 0x00636261.
  EXPECT_EQ(0x00636261u, RegGetInt("Settings", "abc", 9));
}

TEST_F(RegistryHelpers, TextsAreReadUpToTheFirstNul) {
  // 13 bytes with a NUL after "first"; the read stops there and never reaches "second".
  WriteRaw("Settings", "Embedded", REG_SZ, std::string("first\0second\0", 13));
  EXPECT_EQ("first", RegGetString("Settings", "Embedded", "x"));
  WriteRaw("Settings", "NoNul", REG_SZ, std::string("abc", 3));
  EXPECT_EQ("abc", RegGetString("Settings", "NoNul", "x"));
  WriteRaw("Settings", "Empty", REG_SZ, std::string());
  EXPECT_EQ("", RegGetString("Settings", "Empty", "x"));
  ASSERT_TRUE(RegSetInt("Settings", "Number", 0x41));
  // 0x41 is stored as 41 00 00 00, so as text it is "A" followed by the terminating NUL.
  EXPECT_EQ("A", RegGetString("Settings", "Number", "x"));

  ASSERT_TRUE(RegSetString("Settings", "Name", "value"));
  DWORD type = 0;
  std::string bytes;
  ASSERT_TRUE(ReadRaw(ProductKey("Settings"), "Name", &type, &bytes));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(std::string("value\0", 6), bytes);
}

TEST_F(RegistryHelpers, SetStringWithNullsRemovesTheValueOrTheSubkey) {
  ASSERT_TRUE(RegSetString("Services\\WWW", "Name", "web"));
  // A null value removes the named value rather than writing an empty one.
  ASSERT_TRUE(RegSetString("Services\\WWW", "Name", nullptr));
  EXPECT_FALSE(RegValueExists("Services\\WWW", "Name"));
  EXPECT_FALSE(RegSetString("Services\\WWW", "Name", nullptr));  // nothing left to delete

  // A null value name removes the whole subkey, whatever the data, while its parent "Services"
  // stays.
  ASSERT_TRUE(RegSetString("Services\\WWW", nullptr, "ignored"));
  EXPECT_FALSE(Exists(ProductKey("Services\\WWW")));
  EXPECT_TRUE(Exists(ProductKey("Services")));

  // A subkey with subkeys of its own stays.
  ASSERT_TRUE(RegSetInt("Services\\FTP\\Bindings", "Port", 21));
  // "FTP" still holds "Bindings", so this removal returns false and the key stays.
  EXPECT_FALSE(RegSetString("Services\\FTP", nullptr, nullptr));
  EXPECT_TRUE(Exists(ProductKey("Services\\FTP")));
  // With a null handle a write fails rather than falling back to the product key.
  EXPECT_FALSE(RegKeySetString(nullptr, "Services", nullptr, "x"));
}

TEST_F(RegistryHelpers, DeleteTreeRemovesAWholeBranch) {
  ASSERT_TRUE(RegSetInt("DHCP\\Leases\\10.0.0.5", "ScopeID", 1));
  ASSERT_TRUE(RegSetInt("DHCP\\Leases\\10.0.0.6", "ScopeID", 1));
  ASSERT_TRUE(RegSetString("DHCP\\Leases", "Note", "x"));
  ASSERT_TRUE(RegSetInt("DHCP\\Assumptions", "A", 1));
  // Removes "Leases" with both child keys and its own value, while the sibling "Assumptions"
  // stays.
  RegDeleteTree("DHCP\\Leases");
  EXPECT_FALSE(Exists(ProductKey("DHCP\\Leases")));
  EXPECT_TRUE(Exists(ProductKey("DHCP\\Assumptions")));

  ASSERT_TRUE(RegSetInt("A\\B\\C", "Deep", 3));
  // A branch three levels deep goes at once, from its top key.
  RegDeleteTree("A");
  EXPECT_FALSE(Exists(ProductKey("A")));
}

TEST_F(RegistryHelpers, DeleteTreeOfAMissingKeyLeavesNothing) {
  // The product key exists after this call, but the missing "Setup" is not made.
  RegDeleteTree("Setup");
  EXPECT_FALSE(Exists(ProductKey("Setup")));
  EXPECT_TRUE(Exists(kProductPath));
  // Nor are the missing keys above it made on the way.
  RegDeleteTree("DHCP\\Leases\\10.0.0.9");
  EXPECT_FALSE(Exists(ProductKey("DHCP")));
}

TEST_F(RegistryHelpers, DeleteTreeOfNullDeletesTheProductKey) {
  ASSERT_TRUE(RegSetInt("Settings", "Version", 0x300));
  ASSERT_TRUE(RegSetInt("Services\\WWW\\Bindings\\0", "Port", 80));
  ASSERT_TRUE(RegSetInt(nullptr, "Top", 1));
  // A null subkey removes the product key and everything below it, but not the company key above.
  RegDeleteTree(nullptr);
  EXPECT_FALSE(Exists(kProductPath));
  EXPECT_TRUE(Exists("SOFTWARE\\Pelmor Software"));
}

TEST_F(RegistryHelpers, DeleteTreeEndsWhenAChildCannotBeDeleted) {
  ASSERT_TRUE(RegSetInt("Tree\\A", "V", 1));
  ASSERT_TRUE(RegSetInt("Tree\\Stuck\\Inner", "V", 1));
  ASSERT_TRUE(RegSetInt("Tree\\B", "V", 1));
  // Another connection to the store forbids deleting the key "Stuck".
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(home_.File("registry.db").c_str(), &db));
  // Lets this connection wait up to 5 s for the store if another connection holds a lock.
  sqlite3_busy_timeout(db, 5000);
  // The trigger runs inside the store on every delete of a "keys" row named Stuck, so the helpers'
  // own delete of that key is aborted.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "CREATE TRIGGER keep_stuck BEFORE DELETE ON keys "
                                    "WHEN old.name = 'Stuck' BEGIN SELECT RAISE(ABORT, 'kept'); END",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);

  // Afterwards the other branches and Stuck's own child are gone; only Stuck and "Tree", which
  // still holds it, remain.
  RegDeleteTree("Tree");
  EXPECT_FALSE(Exists(ProductKey("Tree\\A")));
  EXPECT_FALSE(Exists(ProductKey("Tree\\B")));
  EXPECT_FALSE(Exists(ProductKey("Tree\\Stuck\\Inner")));
  EXPECT_TRUE(Exists(ProductKey("Tree\\Stuck")));
  EXPECT_TRUE(Exists(ProductKey("Tree")));
}

TEST_F(RegistryHelpers, BinaryBlocksReadAtMostTheBufferSize) {
  ASSERT_TRUE(RegSetBinary("Cache", "Block", "\x01\x02\x03\x04\x05\x06", 6));
  BYTE exact[6] = {};
  RegGetBinary("Cache", "Block", exact, sizeof exact);
  EXPECT_EQ(0, memcmp(exact, "\x01\x02\x03\x04\x05\x06", 6));

  BYTE larger[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  RegGetBinary("Cache", "Block", larger, sizeof larger);
  // The stored 6 bytes fill the front of the larger buffer; its last two bytes keep their 9s.
  EXPECT_EQ(0, memcmp(larger, "\x01\x02\x03\x04\x05\x06\x09\x09", 8));

  // A value longer than the buffer is not read at all.
  BYTE smaller[4] = {7, 7, 7, 7};
  RegGetBinary("Cache", "Block", smaller, sizeof smaller);
  EXPECT_EQ(0, memcmp(smaller, "\x07\x07\x07\x07", 4));

  BYTE untouched[2] = {5, 5};
  // A missing value leaves the buffer untouched.
  RegGetBinary("Cache", "Missing", untouched, sizeof untouched);
  EXPECT_EQ(0, memcmp(untouched, "\x05\x05", 2));

  DWORD type = 0;
  std::string bytes;
  ASSERT_TRUE(ReadRaw(ProductKey("Cache"), "Block", &type, &bytes));
  // RegSetBinary stores REG_BINARY, the same type RegSetDouble uses.
  EXPECT_EQ(REG_BINARY, type);
}

TEST_F(RegistryHelpers, RemoveValueReportsWhatHappened) {
  ASSERT_TRUE(RegSetInt("Dialer", "Retries", 3));
  // True only when a value was actually removed; the second removal finds nothing and gives false.
  EXPECT_TRUE(RegRemoveValue("Dialer", "Retries"));
  EXPECT_FALSE(RegValueExists("Dialer", "Retries"));
  EXPECT_FALSE(RegRemoveValue("Dialer", "Retries"));
  // The subkey is opened or created for the removal.
  EXPECT_FALSE(RegRemoveValue("Fresh", "Nothing"));
  EXPECT_TRUE(Exists(ProductKey("Fresh")));
  // The RegKey form with a null handle reports true even though nothing names a key to remove
  // from.
  EXPECT_TRUE(RegKeyRemoveValue(nullptr, "Any", "Thing"));
}

TEST_F(RegistryHelpers, OpenSubKeyCreatesAndTheRootIsTheProductKey) {
  // The caller owns the handle and must close it.
  HKEY root = RegOpenRootKey();
  ASSERT_NE(nullptr, root);
  RegCloseKey(root);
  // A null subkey opens the product key itself, which the raw DWORD write then fills.
  HKEY product = RegOpenSubKey(nullptr);
  ASSERT_NE(nullptr, product);
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(product, "Direct", REG_DWORD,
                                         reinterpret_cast<const BYTE*>("\x05\0\0\0"), 4));
  RegCloseKey(product);
  // A NULL subkey reads the product key's own values.
  EXPECT_EQ(5u, RegGetInt(nullptr, "Direct", 0));
  EXPECT_TRUE(RegValueExists(nullptr, "Direct"));

  HKEY sub = RegOpenSubKey("UserDatabase\\alice");
  ASSERT_NE(nullptr, sub);
  RegCloseKey(sub);
  EXPECT_TRUE(Exists(ProductKey("UserDatabase\\alice")));

  // Later helper calls use "Korvane 2", where "Direct" is missing and reads as the default 0.
  SetRegistryRoot("Pelmor Software", "Korvane 2");
  ASSERT_TRUE(RegSetInt("Settings", "Version", 0x200));
  EXPECT_TRUE(Exists("SOFTWARE\\Pelmor Software\\Korvane 2\\Settings"));
  EXPECT_EQ(0u, RegGetInt(nullptr, "Direct", 0));
}

TEST_F(RegistryHelpers, OpenKeyFamilyWorksOnTheCallersHandle) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet",
                                          KEY_ALL_ACCESS, &key));
  // A null subkey gives back the caller's handle itself, not a new one.
  EXPECT_EQ(key, RegKeyOpenSubKey(key, nullptr));
  EXPECT_FALSE(RegKeyExists(key, nullptr));
  EXPECT_FALSE(RegKeyExists(key, "Services"));
  // Reading a value below a missing subkey gives the default 7 and, as the next line checks,
  // creates nothing.
  EXPECT_EQ(7u, RegKeyGetInt(key, "Services", "Start", 7));
  EXPECT_FALSE(RegKeyExists(key, "Services"));

  ASSERT_TRUE(RegKeySetInt(key, "Services\\Korvane", "Start", 2));
  ASSERT_TRUE(RegKeySetString(key, "Services\\Korvane", "DisplayName", "Korvane"));
  ASSERT_TRUE(RegKeySetDouble(key, "Services\\Korvane", "Weight", 0.25));
  ASSERT_TRUE(RegKeySetBinary(key, "Services\\Korvane", "Raw", "\xAA\xBB", 2));
  // A path in other letter case finds the same subkey.
  EXPECT_TRUE(RegKeyExists(key, "services\\KORVANE"));
  EXPECT_EQ(2u, RegKeyGetInt(key, "Services\\Korvane", "Start", 0));
  std::string text;
  // The result goes into the first argument; a missing value puts the default "none" there.
  RegKeyGetString(text, key, "Services\\Korvane", "DisplayName", "none");
  EXPECT_EQ("Korvane", text);
  RegKeyGetString(text, key, "Services\\Korvane", "Missing", "none");
  EXPECT_EQ("none", text);
  EXPECT_EQ(0.25, RegKeyGetDouble(key, "Services\\Korvane", "Weight", 0));
  BYTE raw[2] = {};
  RegKeyGetBinary(key, "Services\\Korvane", "Raw", raw, sizeof raw);
  EXPECT_EQ(0, memcmp(raw, "\xAA\xBB", 2));
  EXPECT_TRUE(RegKeyValueExists(key, "Services\\Korvane", "Raw"));
  EXPECT_TRUE(RegKeyRemoveValue(key, "Services\\Korvane", "Raw"));
  EXPECT_FALSE(RegKeyValueExists(key, "Services\\Korvane", "Raw"));

  // The caller's handle is still open and usable.
  EXPECT_TRUE(RegKeySetInt(key, nullptr, "Own", 1));
  EXPECT_EQ(1u, RegKeyGetInt(key, nullptr, "Own", 0));
  RegCloseKey(key);
}

TEST_F(RegistryHelpers, MultiStringsAreAppendedUntilAnEmptyString) {
  HKEY key = RegOpenRootKey();
  ASSERT_NE(nullptr, key);
  // 34 bytes: two names, an empty string that ends the list, then "ignored", which is never read.
  WriteRaw("Settings\\HTTPSearchOrder", "Order", REG_MULTI_SZ,
           std::string("index.html\0default.htm\0\0ignored\0\0", 34));
  // Without a terminating NUL the last string "b" is still read.
  WriteRaw("Settings\\HTTPSearchOrder", "NoEnd", REG_MULTI_SZ, std::string("a\0b", 3));
  std::vector<std::string> list = {"existing"};
  // Names are appended, so what the list already held stays first.
  RegKeyGetMultiString(key, "Settings\\HTTPSearchOrder", "Order", list);
  EXPECT_EQ((std::vector<std::string>{"existing", "index.html", "default.htm"}), list);
  list.clear();
  RegKeyGetMultiString(key, "Settings\\HTTPSearchOrder", "NoEnd", list);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), list);
  list = {"kept"};
  // A missing subkey or value leaves the list as it was and, as checked below, creates no subkey.
  RegKeyGetMultiString(key, "Settings\\Missing", "Order", list);
  RegKeyGetMultiString(key, "Settings\\HTTPSearchOrder", "Missing", list);
  EXPECT_EQ(std::vector<std::string>{"kept"}, list);
  EXPECT_FALSE(Exists(ProductKey("Settings\\Missing")));
  RegCloseKey(key);
}
