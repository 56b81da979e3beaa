/*
 * Exercises the registry calls from the outside: keys and values are created, read, enumerated and
 * deleted through the Win32-style functions, and each result code is checked. A small owning
 * handle and helpers wrap the two-step size-then-data query and the index-based enumeration, so
 * tests compare plain strings and name lists. Each test builds a TestHome first. Later tests
 * close, reopen or switch the store file to check persistence, file modes and stale handles. The
 * last ones run other processes against the same file: a command-line tool, spawned writers, and a
 * forked child killed mid-write.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/reg_tool.h"
#include "support/test_home.h"

namespace {

// A handle closed at the end of the scope.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  // Null means the Key was never filled or the open failed, as a failed create leaves it, so
  // RegCloseKey is skipped.
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Copies are forbidden because two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  // Lets a Key serve as the out-parameter of an open or create call; any handle already held is
  // overwritten without being closed.
  HKEY* out() { return &key_; }

 private:
  // The owned handle, null until an open or create succeeds.
  HKEY key_ = nullptr;
};

// Opens or creates path under parent with full access. A failure is recorded as a non-fatal test
// failure tagged with the path, and the returned handle may then be null.
HKEY Create(const char* path, HKEY parent = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(parent, path, KEY_ALL_ACCESS, &key)) << path;
  return key;
}

// Stores the string's bytes verbatim as the data, so the caller decides whether a terminating NUL
// is part of the value.
LONG SetBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  return RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
}

// Writes text as REG_SZ including its NUL. For example, "abcdef" becomes 7 bytes, the size the
// query test expects.
LONG SetText(HKEY key, const char* name, const std::string& text) {
  return SetBytes(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

// The stored bytes and type of a value, read through the two-step query.
LONG Get(HKEY key, const char* name, DWORD* type, std::string* bytes) {
  DWORD size = 0;
  LONG error = RegQueryValueEx(key, name, type, nullptr, &size);
  if (error != ERROR_SUCCESS) return error;
  bytes->assign(size, '\0');
  error = RegQueryValueEx(key, name, type, reinterpret_cast<BYTE*>(bytes->data()), &size);
  bytes->resize(size);
  return error;
}

// Walks indices from 0 until a call stops succeeding, so ERROR_NO_MORE_ITEMS and any other error
// both end the list. size is reset before each call because the call overwrites it with the name
// length, NUL excluded, which then sizes the string.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  DWORD size = sizeof name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, name, &size) == ERROR_SUCCESS; ++i, size = sizeof name) {
    names.emplace_back(name, size);
  }
  return names;
}

// Same walk as SubkeyNames over value names; type and data are not requested.
std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  DWORD size = sizeof name;
  for (DWORD i = 0; RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
       ++i, size = sizeof name) {
    names.emplace_back(name, size);
  }
  return names;
}

}  // namespace

// A fresh store already holds SOFTWARE and SYSTEM; the lowercase "system" also relies on
// case-insensitive lookup.
TEST(Registry, FreshStoreHasTheSystemRoots) {
  TestHome home;
  Key software;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, software.out()));
  Key system;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "system", KEY_READ, system.out()));
}

// Lookup ignores ASCII case, but enumeration reports the spelling used when the key or value was
// first created.
TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  TestHome home;
  Key created(Create("SOFTWARE\\Pelmor Software\\MixedCase"));
  Key again;
  DWORD disposition = 0;
  // The same path in other case must report the key as existing rather than creating a second one.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\PELMOR software\\mixedcase",
                                          KEY_ALL_ACCESS, again.out(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

  Key company;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\pelmor SOFTWARE", KEY_READ, company.out()));
  // Only one subkey exists, and it keeps the spelling of the first create.
  EXPECT_EQ(std::vector<std::string>{"MixedCase"}, SubkeyNames(company.get()));

  // Two handles to one key write the same value name in different case; the second write replaces
  // the first instead of adding a value.
  ASSERT_EQ(ERROR_SUCCESS, SetText(created.get(), "ServerName", "first"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(again.get(), "SERVERNAME", "second"));
  std::string bytes;
  DWORD type = 0;
  ASSERT_EQ(ERROR_SUCCESS, Get(created.get(), "servername", &type, &bytes));
  // 7 bytes: "second" plus the NUL that SetText stores.
  EXPECT_EQ(std::string("second", 7), bytes);
  // The value keeps the case of its first writer.
  EXPECT_EQ(std::vector<std::string>{"ServerName"}, ValueNames(created.get()));
}

// Case folding covers ASCII letters only: a name that differs in a non-ASCII byte is a different
// name, while a change of case in the ASCII letters alone still finds the key.
TEST(Registry, NonAsciiNamesAreComparedExactly) {
  TestHome home;
  Key key(Create("SOFTWARE\\\xC3\x84rger"));
  Key lower;
  // The second byte differs, 0x84 against 0xA4, so no key matches.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\\xC3\xA4rger", KEY_READ, lower.out()));
  Key asciiCase;
  // The non-ASCII bytes are the same and only the ASCII tail is upper case, so the key is found.
  EXPECT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\\xC3\x84RGER", KEY_READ, asciiCase.out()));
}

// Order is creation order, not alphabetical. With Filter0 to Filter11, an alphabetical order would
// put Filter10 and Filter11 before Filter2.
TEST(Registry, SubkeysAndValuesEnumerateInCreationOrder) {
  TestHome home;
  Key list(Create("SOFTWARE\\Filters"));
  std::vector<std::string> expected;
  for (int i = 0; i <= 11; ++i) {
    std::string name = "Filter" + std::to_string(i);
    // Each child handle closes at the end of its iteration; the subkey itself remains.
    Key child(Create(name.c_str(), list.get()));
    // Each value is named after its subkey, so both name lists should equal expected.
    ASSERT_EQ(ERROR_SUCCESS, SetText(list.get(), name.c_str(), name));
    expected.push_back(name);
  }
  EXPECT_EQ(expected, SubkeyNames(list.get()));
  EXPECT_EQ(expected, ValueNames(list.get()));

  // Writing an existing value again keeps its place; a deleted one that comes back goes last.
  ASSERT_EQ(ERROR_SUCCESS, SetText(list.get(), "filter3", "again"));
  // filter3 overwrote Filter3 in place, so the order is unchanged.
  EXPECT_EQ(expected, ValueNames(list.get()));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValue(list.get(), "Filter5"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(list.get(), "Filter5", "back"));
  std::vector<std::string> moved = expected;
  // Index 5 holds Filter5, which leaves its place and goes to the end.
  moved.erase(moved.begin() + 5);
  moved.push_back("Filter5");
  EXPECT_EQ(moved, ValueNames(list.get()));

  // Filter11 is deleted and created again, and Filter0 is only reopened. The subkey order stays
  // the original one because Filter11 was last anyway and an open does not move a key.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(list.get(), "Filter11"));
  Key back(Create("Filter11", list.get()));
  Key first(Create("Filter0", list.get()));
  EXPECT_EQ(expected, SubkeyNames(list.get()));
}

// Every case's bytes come back unchanged. This includes embedded NULs, an empty value, type 11
// (which has no named constant here), and the default value named by the empty string.
TEST(Registry, ValuesOfEveryTypeRoundTrip) {
  TestHome home;
  Key key(Create("SOFTWARE\\Types"));
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"Text", REG_SZ, std::string("hello\0", 6)},
      {"Expand", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
      {"Binary", REG_BINARY, std::string("\x00\x01\xFF\x00\x7F", 5)},
      {"Number", REG_DWORD, std::string("\x1E\x00\x00\x00", 4)},
      {"List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"Nothing", REG_NONE, std::string("\x01\x02", 2)},
      {"Empty", REG_BINARY, std::string()},
      {"Odd", 11, std::string("12345678", 8)},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  for (const Case& c : cases) ASSERT_EQ(ERROR_SUCCESS, SetBytes(key.get(), c.name, c.type, c.bytes));
  for (const Case& c : cases) {
    // 99 matches no case's type, so the check fails if Get leaves the type unset.
    DWORD type = 99;
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, Get(key.get(), c.name, &type, &bytes)) << c.name;
    EXPECT_EQ(c.type, type) << c.name;
    EXPECT_EQ(c.bytes, bytes) << c.name;
  }
  // NULL and "" both name the default value.
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(key.get(), nullptr, nullptr, nullptr, &size));
  // 8 is the length of "default\0", the value stored under the empty name.
  EXPECT_EQ(8u, size);
}

TEST(Registry, QueryReportsSizesAndMissingValues) {
  TestHome home;
  Key key(Create("SOFTWARE\\Sizes"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), "Name", "abcdef"));

  DWORD type = 0;
  DWORD size = 0;
  // With no buffer, only the size and type are reported: 7 bytes for "abcdef" and its NUL.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(key.get(), "Name", &type, nullptr, &size));
  EXPECT_EQ(7u, size);
  EXPECT_EQ(REG_SZ, type);

  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof small;
  // 4 bytes cannot hold 7, so the call returns ERROR_MORE_DATA and sets size to the 7 needed.
  EXPECT_EQ(ERROR_MORE_DATA,
            RegQueryValueEx(key.get(), "Name", nullptr, reinterpret_cast<BYTE*>(small), &size));
  EXPECT_EQ(7u, size);

  char exact[7];
  size = sizeof exact;
  // Exactly 7 bytes hold the text and its NUL, which makes the buffer a valid C string.
  EXPECT_EQ(ERROR_SUCCESS,
            RegQueryValueEx(key.get(), "Name", nullptr, reinterpret_cast<BYTE*>(exact), &size));
  EXPECT_STREQ("abcdef", exact);

  size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(key.get(), "Missing", nullptr, nullptr, &size));
  // No default value was set, so the null name is missing too.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(key.get(), nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(key.get(), "Missing"));
  // Deletion matches value names without regard to case.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValue(key.get(), "NAME"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(key.get(), "Name", nullptr, nullptr, &size));
}

TEST(Registry, EnumerationReportsShortBuffersAndTheEnd) {
  TestHome home;
  Key key(Create("SOFTWARE\\Enum"));
  Key child(Create("LongChildName", key.get()));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), "LongValueName", "0123456789"));

  char name[8];
  DWORD size = sizeof name;
  // 8 bytes cannot hold the 13-character LongChildName; size comes back as 13, the length without
  // the NUL.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(key.get(), 0, name, &size));
  EXPECT_EQ(13u, size);
  size = 13;  // the name fits, its NUL does not
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(key.get(), 0, name, &size));
  char fits[14];
  size = sizeof fits;
  // 14 bytes fit the name and its NUL; size then reports the 13 characters copied.
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyEx(key.get(), 0, fits, &size));
  EXPECT_EQ(13u, size);
  EXPECT_STREQ("LongChildName", fits);
  size = sizeof fits;
  // Only one subkey exists, so index 1 is past the end.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(key.get(), 1, fits, &size));

  size = sizeof name;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValue(key.get(), 0, name, &size, nullptr, nullptr, nullptr));
  char valueName[32];
  BYTE data[4];
  DWORD dataSize = sizeof data;
  DWORD type = 0;
  size = sizeof valueName;
  // Here the name fits but the 4-byte data buffer does not. The call still returns
  // ERROR_MORE_DATA, yet fills in the name, the type and the needed data size: 11, for ten digits
  // and a NUL.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValue(key.get(), 0, valueName, &size, &type, data, &dataSize));
  EXPECT_STREQ("LongValueName", valueName);
  EXPECT_EQ(11u, dataSize);
  EXPECT_EQ(REG_SZ, type);
  size = sizeof valueName;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            RegEnumValue(key.get(), 1, valueName, &size, nullptr, nullptr, nullptr));
}

// A key with a subkey cannot be deleted, but values alone do not block deletion and are removed
// with the key.
TEST(Registry, KeyWithSubkeysIsNotDeleted) {
  TestHome home;
  Key parent(Create("SOFTWARE\\Parent"));
  Key child(Create("Child", parent.get()));
  ASSERT_EQ(ERROR_SUCCESS, SetText(parent.get(), "Value", "x"));

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"));
  // Subkey names match without case on delete too; a second delete of the same key finds nothing.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(parent.get(), "child"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKey(parent.get(), "Child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"));

  // The values went with the key.
  Key recreated(Create("SOFTWARE\\Parent"));
  EXPECT_TRUE(ValueNames(recreated.get()).empty());
  // A null subkey name means the handle's own key; for the HKEY_LOCAL_MACHINE root that deletion
  // is refused.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(HKEY_LOCAL_MACHINE, nullptr));
}

// After a key is deleted, every call through a handle opened earlier returns ERROR_KEY_DELETED,
// even though a new key with the same path exists.
TEST(Registry, HandleOfDeletedKeyReportsKeyDeleted) {
  TestHome home;
  Key stale(Create("SOFTWARE\\Doomed"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(stale.get(), "Value", "x"));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"));
  // A new key of the same name is another key.
  Key fresh(Create("SOFTWARE\\Doomed"));

  DWORD size = 0;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueEx(stale.get(), "Value", nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_KEY_DELETED, SetText(stale.get(), "Value", "y"));
  EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValue(stale.get(), "Value"));
  char name[64];
  size = sizeof name;
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyEx(stale.get(), 0, name, &size));
  size = sizeof name;
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValue(stale.get(), 0, name, &size, nullptr, nullptr, nullptr));
  Key sub;
  EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyEx(stale.get(), "Sub", KEY_ALL_ACCESS, sub.out()));
  // A failed create leaves the out handle null.
  EXPECT_EQ(nullptr, sub.get());
  Key self;
  // A null subkey name and a named one fail the same way through the stale handle.
  EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyEx(stale.get(), nullptr, KEY_READ, self.out()));
  EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyEx(stale.get(), "Sub", KEY_READ, self.out()));
  EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKey(stale.get(), nullptr));
  // The failed writes through the stale handle did not reach the new key.
  EXPECT_TRUE(ValueNames(fresh.get()).empty());
}

// Leading, trailing and doubled backslashes are skipped, so the ragged path names
// SOFTWARE\Paths\A; an empty subkey name opens the key itself.
TEST(Registry, PathsSkipEmptyComponents) {
  TestHome home;
  Key key(Create("\\SOFTWARE\\\\Paths\\A\\"));
  Key same;
  EXPECT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Paths\\A", KEY_READ, same.out()));
  Key itself;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(key.get(), "", KEY_READ, itself.out()));
  Key missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Paths\\B", KEY_READ, missing.out()));
  Key paths;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Paths", KEY_READ, paths.out()));
  // No empty-named keys were made along the way: Paths holds only A.
  EXPECT_EQ(std::vector<std::string>{"A"}, SubkeyNames(paths.get()));

  std::string tooLong(256, 'n');
  Key longKey;
  // A component of 256 characters is rejected; 255 is the longest accepted.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyEx(HKEY_LOCAL_MACHINE, tooLong.c_str(), KEY_ALL_ACCESS, longKey.out()));
  std::string longest(255, 'n');
  Key longestKey(Create(longest.c_str()));
  EXPECT_NE(nullptr, longestKey.get());
}

// An access mask limits what a handle may do. KEY_READ allows queries but not writes, deletes or
// new subkeys. KEY_SET_VALUE allows writes but not queries.
TEST(Registry, HandlesAllowWhatTheirAccessGrants) {
  TestHome home;
  Key created(Create("SOFTWARE\\Rights"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(created.get(), "Value", "x"));
  Key reader;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", KEY_READ, reader.out()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetText(reader.get(), "Value", "y"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValue(reader.get(), "Value"));
  Key child;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyEx(reader.get(), "Child", KEY_ALL_ACCESS, child.out()));
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(reader.get(), "Value", nullptr, nullptr, &size));

  Key writer;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", KEY_SET_VALUE, writer.out()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueEx(writer.get(), "Value", nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_SUCCESS, SetText(writer.get(), "Value", "z"));
  // A null handle is reported as invalid, not as access denied.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueEx(nullptr, "Value", nullptr, nullptr, &size));
}

TEST(Registry, HandlesOfAnEarlierStoreAreInvalid) {
  TestHome home;
  Key old(Create("SOFTWARE\\Earlier"));
  // Opening a second store file makes handles from the first invalid, and its keys are absent from
  // the new store.
  ASSERT_TRUE(RegistryOpenStore(home.File("other.db")));
  DWORD size = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueEx(old.get(), "x", nullptr, nullptr, &size));
  Key missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Earlier", KEY_READ, missing.out()));
  // The open fails when the file's folder does not exist.
  EXPECT_FALSE(RegistryOpenStore(home.File("no-such-folder/registry.db")));
}

// Data reaches the file: closing and reopening registry.db in the home finds the value.
TEST(Registry, ValuesSurviveClosingTheStore) {
  TestHome home;
  {
    Key key(Create("SOFTWARE\\Kept"));
    ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), "Value", "kept"));
  }
  RegistryCloseStore();
  ASSERT_TRUE(RegistryOpenStore(home.File("registry.db")));
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", KEY_READ, key.out()));
  std::string bytes;
  DWORD type = 0;
  ASSERT_EQ(ERROR_SUCCESS, Get(key.get(), "Value", &type, &bytes));
  // 5 bytes: "kept" with its NUL.
  EXPECT_EQ(std::string("kept", 5), bytes);
}

TEST(Registry, AnExistingStoreOnlyIsNeverCreated) {
  TestHome home;
  const std::string path = home.File("absent.db");
  struct stat st;
  // The existing-only open refuses a missing file. Registry calls after that refusal fail rather
  // than creating the store.
  EXPECT_FALSE(RegistryOpenExistingStore(path));
  // Neither the open nor the calls after it make the file.
  Key key;
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, key.out()));
  EXPECT_NE(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", KEY_ALL_ACCESS,
                                          key.out()));
  // stat fails, so no file was made at path.
  EXPECT_NE(0, stat(path.c_str(), &st));

  // A store that is there opens as usual; after a close, stores are made again when missing.
  ASSERT_TRUE(RegistryOpenStore(home.File("registry.db")));
  {
    Key kept(Create("SOFTWARE\\Kept"));
  }
  // A file that exists opens through the existing-only call.
  ASSERT_TRUE(RegistryOpenExistingStore(home.File("registry.db")));
  Key kept;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", KEY_READ, kept.out()));
  RegistryCloseStore();
  // After a close, the ordinary open creates the absent file.
  EXPECT_TRUE(RegistryOpenStore(path));
  EXPECT_EQ(0, stat(path.c_str(), &st));
}

// With the store closed, the next registry call opens registry.db on its own; the test then looks
// for that file under the home.
TEST(Registry, UnnamedStoreIsRegistryDbInTheCurrentFolder) {
  TestHome home;
  RegistryCloseStore();
  {
    Key key(Create("SOFTWARE\\Default"));
    ASSERT_NE(nullptr, key.get());
  }
  RegistryCloseStore();
  struct stat st;
  EXPECT_EQ(0, stat(home.File("registry.db").c_str(), &st));
}

TEST(Registry, StoreFilesAreReadableByTheOwnerOnly) {
  TestHome home;
  mode_t previous = umask(0);
  // The result is asserted only after umask is restored, so a failed open cannot leave umask at 0
  // for later tests.
  BOOL opened = RegistryOpenStore(home.File("private.db"));
  {
    Key key(Create("SOFTWARE\\Private"));
    EXPECT_EQ(ERROR_SUCCESS, SetText(key.get(), "Secret", "x"));
  }
  umask(previous);
  ASSERT_TRUE(opened);
  // The SQLite main file and its write-ahead log and shared-memory files must each be 0600 with
  // umask 0.
  for (const char* file : {"private.db", "private.db-wal", "private.db-shm"}) {
    struct stat st;
    ASSERT_EQ(0, stat(home.File(file).c_str(), &st)) << file;
    EXPECT_EQ(0600u, st.st_mode & 0777) << file;
  }

  // A file that was made readable for others is made private again when it is opened.
  RegistryCloseStore();
  // The mode is widened to 0644 while the store is closed; reopening must narrow it back to 0600.
  chmod(home.File("private.db").c_str(), 0644);
  ASSERT_TRUE(RegistryOpenStore(home.File("private.db")));
  struct stat st;
  ASSERT_EQ(0, stat(home.File("private.db").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// A separate tool process reads a value written here. It then writes one that this process reads
// through a handle opened before the tool ran.
TEST(Registry, AnotherProcessSeesEveryCommittedWrite) {
  TestHome home;
  Key key(Create("SOFTWARE\\Shared"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), "FromTest", "written here"));

  RegToolResult query =
      RunRegTool(home.path(), {"query", "HKLM\\SOFTWARE\\Shared", "/v", "FromTest"});
  ASSERT_EQ(0, query.exitCode) << query.err;
  EXPECT_NE(std::string::npos, query.out.find("written here")) << query.out;

  RegToolResult add = RunRegTool(home.path(), {"add", "HKLM\\SOFTWARE\\Shared", "/v", "FromTool",
                                               "/t", "REG_DWORD", "/d", "0x1e", "/f"});
  ASSERT_EQ(0, add.exitCode) << add.err;
  std::string bytes;
  DWORD type = 0;
  ASSERT_EQ(ERROR_SUCCESS, Get(key.get(), "FromTool", &type, &bytes));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(std::string("\x1E\x00\x00\x00", 4), bytes);
}

// Twelve spawned writers and 50 writes from this process hit one key at the same time. All 62
// distinct values must be present at the end.
TEST(Registry, WritersInSeveralProcessesAtOnce) {
  TestHome home;
  Key key(Create("SOFTWARE\\Parallel"));
  constexpr int kTools = 12;
  std::string program = KORVANE_BUILD_DIR "/korvane-reg";
  std::vector<pid_t> tools;
  for (int t = 0; t < kTools; ++t) {
    std::string name = "Tool" + std::to_string(t);
    std::vector<std::string> args = {program, "add", "HKLM\\SOFTWARE\\Parallel", "/v", name,
                                     "/d", name, "/f"};
    const pid_t pid = SpawnProgram(args);
    ASSERT_GT(pid, 0);
    tools.push_back(pid);
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ERROR_SUCCESS, SetText(key.get(), ("Test" + std::to_string(i)).c_str(), "x"));
  }
  for (pid_t pid : tools) {
    int status = 0;
    // Each writer must exit normally with status 0.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(static_cast<size_t>(50 + kTools), ValueNames(key.get()).size());
}

// A forked child writes numbered values and reports each index on a pipe only after the write
// succeeded. The parent kills it with SIGKILL after 150 reports. It then checks that every
// reported value is stored and that the database passes SQLite's integrity check.
TEST(Registry, KilledWriterLosesNoCommittedValue) {
  TestHome home;
  std::string path = home.File("registry.db");
  { Key key(Create("SOFTWARE\\Burst")); }
  // The child opens the store itself: a connection must not cross fork().
  RegistryCloseStore();

  int reports[2];
  ASSERT_EQ(0, pipe(reports));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(reports[0]);
    // Exit codes 2 to 5 name the child step that failed; the parent sees them only if the child
    // ends on its own.
    if (!RegistryOpenStore(path)) _exit(2);
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Burst", KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      _exit(3);
    }
    for (uint32_t i = 0;; ++i) {
      std::string name = "Value" + std::to_string(i);
      // The data is the index itself, 4 bytes, so the parent can check it against the name.
      if (RegSetValueEx(key, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&i),
                        sizeof i) != ERROR_SUCCESS) {
        _exit(4);
      }
      // The report follows a successful write, so each reported index is a committed value.
      if (write(reports[1], &i, sizeof i) != sizeof i) _exit(5);
    }
  }
  close(reports[1]);

  std::vector<uint32_t> committed;
  uint32_t index = 0;
  // Stops after 150 reports, or earlier if the pipe ends because the child exited.
  while (committed.size() < 150 && read(reports[0], &index, sizeof index) == sizeof index) {
    committed.push_back(index);
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Confirms that the kill ended the child rather than an earlier exit of its own.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
  while (read(reports[0], &index, sizeof index) == sizeof index) committed.push_back(index);
  close(reports[0]);
  ASSERT_GE(committed.size(), 150u);

  ASSERT_TRUE(RegistryOpenStore(path));
  Key key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Burst", KEY_READ, key.out()));
  for (uint32_t i : committed) {
    std::string name = "Value" + std::to_string(i);
    uint32_t stored = 0;
    DWORD size = sizeof stored;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(key.get(), name.c_str(), nullptr,
                                             reinterpret_cast<BYTE*>(&stored), &size))
        << name;
    EXPECT_EQ(i, stored);
  }

  sqlite3* db = nullptr;
  // Opened read-only so the check cannot change the file; integrity_check returns a single row
  // reading "ok" when it finds no problem.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(check));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
  sqlite3_finalize(check);
  sqlite3_close(db);
}
