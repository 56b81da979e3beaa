/*
 * Drives the registry command-line tool through RunRegTool in a per-test home and checks what it
 * did in two ways: through its own query and export output, and by reading the store directly with
 * the registry calls. The fixture's helpers run the tool with arguments and optional standard
 * input, and MustRun records a fatal failure when the tool exits nonzero. Snapshot, KeyExists and
 * Read are the direct readers. Snapshot walks a whole subtree for round-trip comparisons, and Read
 * returns one value, leaving its type at 0 when the key or value is absent. Later tests swap the
 * home environment variable with EmptyFolder and HomeVariable to check when the store file is
 * created and where it is looked for.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/reg_tool.h"
#include "platform/registry.h"
#include "support/test_home.h"

namespace {

// Two spellings of one key: the tool takes it with the HKLM abbreviation, while direct registry
// calls take the path below HKEY_LOCAL_MACHINE.
const char kSettings[] = "HKLM\\SOFTWARE\\Pelmor Software\\Korvane\\Settings";
const char kSettingsPath[] = "SOFTWARE\\Pelmor Software\\Korvane\\Settings";

// One value as read back from the store; equality compares name, type and raw bytes, so any
// difference in terminator or width fails a test.
struct StoredValue {
  std::string name;
  DWORD type = 0;
  std::string bytes;
  bool operator==(const StoredValue& other) const {
    return name == other.name && type == other.type && bytes == other.bytes;
  }
  // Lets gtest print a mismatch compactly; only the byte count is shown because the bytes may hold
  // NULs and unprintable data.
  friend void PrintTo(const StoredValue& value, std::ostream* out) {
    *out << "{" << value.name << ", type " << value.type << ", " << value.bytes.size() << " bytes}";
  }
};

// A REG_SZ's bytes: the text and its NUL.
std::string Sz(const std::string& text) { return text + '\0'; }

// Every key below `path` (itself first, then depth first in enumeration order) with its values.
void Snapshot(const std::string& path, std::vector<std::pair<std::string, std::vector<StoredValue>>>* out) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key)) << path;
  std::vector<StoredValue> values;
  // Values are enumerated by rising index until the call fails, which ends the loop at the last
  // value or at the first error; the sizes are reset each pass because the call overwrites them.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    BYTE data[4096];
    DWORD dataSize = sizeof data;
    StoredValue value;
    if (RegEnumValue(key, i, name, &nameSize, &value.type, data, &dataSize) != ERROR_SUCCESS) break;
    // Name and data are taken by the returned lengths rather than up to a NUL, so embedded NULs in
    // the data survive.
    value.name.assign(name, nameSize);
    value.bytes.assign(reinterpret_cast<char*>(data), dataSize);
    values.push_back(value);
  }
  // The key's own entry goes in before its children, giving the parent-first order that the before
  // and after comparison depends on.
  out->emplace_back(path, values);
  // Subkey names are gathered and the key closed before recursing, so no handle is held while the
  // children are read.
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyEx(key, i, name, &size) != ERROR_SUCCESS) break;
    children.emplace_back(name, size);
  }
  RegCloseKey(key);
  for (const std::string& child : children) Snapshot(path + "\\" + child, out);
}

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  // Opening for read is the existence test, and any failure counts as absent.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

StoredValue Read(const std::string& path, const char* name) {
  StoredValue value;
  value.name = name;
  HKEY key = nullptr;
  // On a missing key the result keeps type 0 and empty bytes, which the tests treat as the sign of
  // absence.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return value;
  BYTE data[4096];
  DWORD size = sizeof data;
  if (RegQueryValueEx(key, name, &value.type, data, &size) == ERROR_SUCCESS) {
    value.bytes.assign(reinterpret_cast<char*>(data), size);
  }
  RegCloseKey(key);
  return value;
}

class KorvaneReg : public ::testing::Test {
 protected:
  // Runs the tool in the fixture's test home; input is fed to standard input, for answering the
  // overwrite and delete prompts.
  RegToolResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunRegTool(home_.path(), args, input);
  }
  // ASSERT_EQ inside a helper returns only from the helper, so the calling test records the
  // failure but keeps running; the message names the subcommand and the tool's error text.
  void MustRun(const std::vector<std::string>& args) {
    RegToolResult result = Run(args);
    ASSERT_EQ(0, result.exitCode) << args[0] << " failed: " << result.err;
  }
  // The settings key with one value of every type, added with the tool.
  void AddEveryType() {
    // Each call exercises one input path: /ve sets the default value, Quote holds quotes and a
    // trailing backslash, 0x1e is hex DWORD input, 0102fF mixes hex case, and \0 separates list
    // items; the last call creates a Sub key below Settings.
    MustRun({"add", kSettings, "/ve", "/d", "default"});
    MustRun({"add", kSettings, "/v", "Quote", "/t", "REG_SZ", "/d", "say \"hi\" C:\\path\\"});
    MustRun({"add", kSettings, "/v", "Expand", "/t", "REG_EXPAND_SZ", "/d", "%HOME%\\bin"});
    MustRun({"add", kSettings, "/v", "Count", "/t", "REG_DWORD", "/d", "0x1e"});
    MustRun({"add", kSettings, "/v", "Blob", "/t", "REG_BINARY", "/d", "0102fF"});
    MustRun({"add", kSettings, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0c"});
    MustRun({"add", std::string(kSettings) + "\\Sub", "/v", "x", "/d", "y"});
  }
  // A path inside the test home, used for .reg files and for naming the store.
  std::string File(const char* name) { return home_.File(name); }

  TestHome home_;
};

}  // namespace

TEST_F(KorvaneReg, AddStoresEveryType) {
  AddEveryType();
  // A REG_SZ is stored with its NUL, so "default" is 8 bytes.
  EXPECT_EQ((StoredValue{"", REG_SZ, Sz("default")}), Read(kSettingsPath, ""));
  EXPECT_EQ((StoredValue{"Quote", REG_SZ, Sz("say \"hi\" C:\\path\\")}),
            Read(kSettingsPath, "Quote"));
  EXPECT_EQ((StoredValue{"Expand", REG_EXPAND_SZ, Sz("%HOME%\\bin")}),
            Read(kSettingsPath, "Expand"));
  // A REG_DWORD is four little-endian bytes: 0x1e becomes 1e 00 00 00.
  EXPECT_EQ((StoredValue{"Count", REG_DWORD, std::string("\x1e\0\0\0", 4)}),
            Read(kSettingsPath, "Count"));
  EXPECT_EQ((StoredValue{"Blob", REG_BINARY, std::string("\x01\x02\xff", 3)}),
            Read(kSettingsPath, "Blob"));
  // Each list item keeps its NUL and one more NUL ends the list, so a, b, c gives 7 bytes.
  EXPECT_EQ((StoredValue{"List", REG_MULTI_SZ, std::string("a\0b\0c\0\0", 7)}),
            Read(kSettingsPath, "List"));

  // Decimal input is accepted too; 4294967295 is the largest 32-bit value, so all four bytes are
  // ff.
  MustRun({"add", kSettings, "/v", "Decimal", "/t", "REG_DWORD", "/d", "4294967295"});
  EXPECT_EQ(std::string("\xff\xff\xff\xff", 4), Read(kSettingsPath, "Decimal").bytes);
  // /s sets the item separator, so x;y is stored as x, NUL, y, NUL, NUL.
  MustRun({"add", kSettings, "/v", "Items", "/t", "REG_MULTI_SZ", "/s", ";", "/d", "x;y"});
  EXPECT_EQ(std::string("x\0y\0\0", 5), Read(kSettingsPath, "Items").bytes);

  // Without /v only the key is made.
  MustRun({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\OnlyKey"});
  EXPECT_TRUE(KeyExists("SOFTWARE\\OnlyKey"));
}

TEST_F(KorvaneReg, QueryShowsValuesAndSubkeys) {
  AddEveryType();
  RegToolResult all = Run({"query", kSettings});
  ASSERT_EQ(0, all.exitCode) << all.err;
  // Query prints the full root name even though the key was given as HKLM.
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings";
  // Each value line is four spaces, then name, type and data, with the default shown as (Default),
  // DWORD data as 0x hex, binary as uppercase hex and list items rejoined with \0; subkeys follow
  // as bare headers without their values.
  EXPECT_EQ("\n" + key + "\n" +
                "    (Default)    REG_SZ    default\n"
                "    Quote    REG_SZ    say \"hi\" C:\\path\\\n"
                "    Expand    REG_EXPAND_SZ    %HOME%\\bin\n"
                "    Count    REG_DWORD    0x1e\n"
                "    Blob    REG_BINARY    0102FF\n"
                "    List    REG_MULTI_SZ    a\\0b\\0c\n"
                "\n" + key + "\\Sub\n",
            all.out);

  // Value names match without regard to case: count finds Count, and the output shows the stored
  // spelling.
  RegToolResult one = Run({"query", kSettings, "/v", "count"});
  ASSERT_EQ(0, one.exitCode) << one.err;
  EXPECT_EQ("\n" + key + "\n    Count    REG_DWORD    0x1e\n\n", one.out);

  // /s recurses, so Sub's own value appears under its header.
  RegToolResult recursive = Run({"query", kSettings, "/s"});
  ASSERT_EQ(0, recursive.exitCode);
  EXPECT_NE(std::string::npos, recursive.out.find(key + "\\Sub\n    x    REG_SZ    y\n"));

  // A missing value and a missing key both exit 1, and the latter gives an unable to find message.
  EXPECT_EQ(1, Run({"query", kSettings, "/v", "Missing"}).exitCode);
  RegToolResult missing = Run({"query", "HKLM\\SOFTWARE\\Nowhere"});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_NE(std::string::npos, missing.err.find("unable to find"));
}

TEST_F(KorvaneReg, ExportWritesRegedit4) {
  AddEveryType();
  MustRun({"export", kSettings, File("settings.reg")});
  // Quoted strings escape quote and backslash; REG_EXPAND_SZ and REG_MULTI_SZ are written as
  // hex(2) and hex(7) bytes including their NULs, a DWORD as eight hex digits, and each key block
  // ends with a blank line.
  EXPECT_EQ(
      "REGEDIT4\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings]\n"
      "@=\"default\"\n"
      "\"Quote\"=\"say \\\"hi\\\" C:\\\\path\\\\\"\n"
      "\"Expand\"=hex(2):25,48,4f,4d,45,25,5c,62,69,6e,00\n"
      "\"Count\"=dword:0000001e\n"
      "\"Blob\"=hex:01,02,ff\n"
      "\"List\"=hex(7):61,00,62,00,63,00,00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings\\Sub]\n"
      "\"x\"=\"y\"\n"
      "\n",
      ReadWholeFile(File("settings.reg")));
}

TEST_F(KorvaneReg, ExportAndImportRoundTrip) {
  AddEveryType();
  // Values that the quoted and dword forms cannot carry, long data, and a numbered list.
  HKEY key = nullptr;
  // These values are written straight through the registry calls, bypassing the tool's parser,
  // each in a shape that the quoted or dword forms cannot express.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSettingsPath, KEY_ALL_ACCESS, &key));
  std::string embedded("two\0parts\0", 10);
  std::string longBlob;
  for (int i = 0; i < 300; ++i) longBlob += static_cast<char>(i);
  // Embedded has a NUL inside it, NoNul lacks the terminator, Lines holds a newline, Short is a
  // two-byte DWORD, and @ is a value named by the character .reg files use for the default value.
  RegSetValueEx(key, "Embedded", REG_SZ, reinterpret_cast<const BYTE*>(embedded.data()), 10);
  RegSetValueEx(key, "NoNul", REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3);
  RegSetValueEx(key, "Lines", REG_SZ, reinterpret_cast<const BYTE*>("a\nb"), 4);
  RegSetValueEx(key, "Short", REG_DWORD, reinterpret_cast<const BYTE*>("\x01\x02"), 2);
  RegSetValueEx(key, "Long", REG_BINARY, reinterpret_cast<const BYTE*>(longBlob.data()), 300);
  RegSetValueEx(key, "Empty", REG_BINARY, nullptr, 0);
  RegSetValueEx(key, "None", REG_NONE, reinterpret_cast<const BYTE*>("\x05"), 1);
  RegSetValueEx(key, "@", REG_SZ, reinterpret_cast<const BYTE*>("at"), 3);
  // Twelve keys, Filter0 to Filter11, have names whose text order and numeric order differ; the
  // snapshots compare in enumeration order, so the import has to reproduce that order.
  for (int i = 0; i <= 11; ++i) {
    HKEY filter = nullptr;
    std::string name = "Filters\\Filter" + std::to_string(i);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(key, name.c_str(), KEY_ALL_ACCESS, &filter));
    // The int's four bytes are stored as the DWORD, so each Index matches its key's number.
    RegSetValueEx(filter, "Index", REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
    RegCloseKey(filter);
  }
  RegCloseKey(key);

  std::vector<std::pair<std::string, std::vector<StoredValue>>> before, after;
  // Taken before the export, so it can be compared with the state that the import rebuilds.
  Snapshot(kSettingsPath, &before);

  MustRun({"export", kSettings, File("all.reg")});
  std::string exported = ReadWholeFile(File("all.reg"));
  // Values outside the plain forms fall back to hex(n) with the type number: hex(1) is REG_SZ,
  // hex(4) REG_DWORD and hex(0) REG_NONE; an empty binary is hex: with nothing after it, and the
  // value named @ stays quoted so it differs from the default.
  for (const std::string& line : {std::string("\"Embedded\"=hex(1):74,77,6f,00,70,61,72,74,73,00\n"),
                                  std::string("\"Short\"=hex(4):01,02\n"), std::string("\"Empty\"=hex:\n"),
                                  std::string("\"@\"=\"at\"\n"), std::string("\"None\"=hex(0):05\n")}) {
    EXPECT_NE(std::string::npos, exported.find(line)) << line;
  }
  // Long data continues on indented lines of at most 80 characters.
  std::stringstream lines(exported);
  std::string line;
  int continued = 0;
  // The 300-byte blob alone takes 900 characters at three per byte, so wrapping at 80 must give
  // more than ten continuation lines starting with two spaces.
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.rfind("  ", 0) == 0) ++continued;
  }
  EXPECT_GT(continued, 10);

  // The tree is deleted first so the import has to recreate everything rather than overwrite it.
  MustRun({"delete", kSettings, "/f"});
  EXPECT_FALSE(KeyExists(kSettingsPath));
  MustRun({"import", File("all.reg")});
  Snapshot(kSettingsPath, &after);
  EXPECT_EQ(before, after);

  // Exporting again must reproduce the file byte for byte, so export output depends only on the
  // store's contents.
  MustRun({"export", kSettings, File("again.reg")});
  EXPECT_EQ(exported, ReadWholeFile(File("again.reg")));
}

TEST_F(KorvaneReg, ImportDeletesKeysAndValues) {
  AddEveryType();
  // The file uses CRLF line ends and a comment, deletes one present and one absent value,
  // continues a hex value with a trailing backslash, and deletes one present and one absent key.
  WriteWholeFile(File("changes.reg"),
                 "REGEDIT4\r\n"
                 "\r\n"
                 "; comments and CRLF line ends are accepted\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings]\r\n"
                 "\"Quote\"=-\r\n"
                 "\"NeverThere\"=-\r\n"
                 "\"Joined\"=hex:01,02,\\\r\n"
                 "  03,04\r\n"
                 "\r\n"
                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings\\Sub]\r\n"
                 "[-HKLM\\SOFTWARE\\NotThereEither]\r\n");
  // Deleting things that do not exist is not an error, so the import must still succeed.
  MustRun({"import", File("changes.reg")});
  // Type 0 here means that Read found no value.
  EXPECT_EQ(0u, Read(kSettingsPath, "Quote").type);
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), Read(kSettingsPath, "Joined").bytes);
  // Removing Sub leaves its parent in place.
  EXPECT_FALSE(KeyExists(std::string(kSettingsPath) + "\\Sub"));
  EXPECT_TRUE(KeyExists(kSettingsPath));
}

TEST_F(KorvaneReg, MalformedImportNamesTheLineAndWritesNothing) {
  // The bad DWORD has nine hex digits, more than 32 bits can hold.
  WriteWholeFile(File("bad.reg"),
                 "REGEDIT4\n"
                 "\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Half]\n"
                 "\"Good\"=\"fine\"\n"
                 "\"Bad\"=dword:123456789\n");
  RegToolResult result = Run({"import", File("bad.reg")});
  EXPECT_NE(0, result.exitCode);
  EXPECT_NE(std::string::npos, result.err.find("line 5")) << result.err;
  // Not even the key and value on earlier lines are written, so a failed import leaves the store
  // unchanged.
  EXPECT_FALSE(KeyExists("SOFTWARE\\Half"));

  // Each case pairs a file with the line its error must name: a wrong header, a value before any
  // key, a root other than HKLM, an unclosed name quote, an unknown escape, a bad hex digit, a
  // continuation with nothing after it, an unknown type, an unclosed bracket, and a line of no
  // known form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REGEDIT5\n", "line 1"},
      {"REGEDIT4\n\"Orphan\"=\"x\"\n", "line 2"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n", "line 2"},
      {"REGEDIT4\n[HKLM\\X]\n\"Open=\"x\"\n", "line 3"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=\"bad \\n escape\"\n", "line 3"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:01,zz\n", "line 3"},
      {"REGEDIT4\n[HKLM\\X]\n\n\"A\"=hex:01,\\\n", "line 4"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=word:1\n", "line 3"},
      {"REGEDIT4\n[HKLM\\X\n", "line 2"},
      {"REGEDIT4\n[HKLM\\X]\ngarbage\n", "line 3"},
  };
  for (const auto& [text, where] : cases) {
    WriteWholeFile(File("bad.reg"), text);
    RegToolResult bad = Run({"import", File("bad.reg")});
    EXPECT_EQ(1, bad.exitCode) << text;
    EXPECT_NE(std::string::npos, bad.err.find(where)) << text << " -> " << bad.err;
    // X would sit directly below HKLM, so its absence shows that nothing was written.
    EXPECT_FALSE(KeyExists("X")) << text;
  }
}

TEST_F(KorvaneReg, OverwriteAndDeleteAskWithoutF) {
  // 80 is 0x50, stored as 50 00 00 00.
  MustRun({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "80"});
  // Without /f, changing an existing value prompts; answering no leaves the value as it was and
  // exits 1.
  RegToolResult refused = Run({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "81"}, "no\n");
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ(std::string("\x50\0\0\0", 4), Read(kSettingsPath, "Port").bytes);
  // /f overwrites without asking.
  MustRun({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "81", "/f"});
  EXPECT_EQ(std::string("\x51\0\0\0", 4), Read(kSettingsPath, "Port").bytes);
  // Answering yes on standard input also overwrites.
  RegToolResult agreed = Run({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "82"}, "yes\n");
  EXPECT_EQ(0, agreed.exitCode);
  EXPECT_EQ(std::string("\x52\0\0\0", 4), Read(kSettingsPath, "Port").bytes);

  EXPECT_EQ(1, Run({"delete", kSettings}).exitCode);  // no answer on stdin
  EXPECT_TRUE(KeyExists(kSettingsPath));
}

TEST_F(KorvaneReg, DeleteValuesAndTrees) {
  AddEveryType();
  MustRun({"delete", kSettings, "/v", "Count", "/f"});
  EXPECT_EQ(0u, Read(kSettingsPath, "Count").type);
  // A second delete of the same value finds nothing and fails.
  EXPECT_EQ(1, Run({"delete", kSettings, "/v", "Count", "/f"}).exitCode);
  MustRun({"delete", kSettings, "/ve", "/f"});
  EXPECT_EQ(0u, Read(kSettingsPath, "").type);
  // /va clears every value of the key but leaves its subkeys.
  MustRun({"delete", kSettings, "/va", "/f"});
  EXPECT_EQ(0u, Read(kSettingsPath, "Quote").type);
  EXPECT_TRUE(KeyExists(std::string(kSettingsPath) + "\\Sub"));
  // Deleting a key removes its whole subtree but not its parent.
  MustRun({"delete", "HKLM\\SOFTWARE\\Pelmor Software", "/f"});
  EXPECT_FALSE(KeyExists("SOFTWARE\\Pelmor Software"));
  EXPECT_TRUE(KeyExists("SOFTWARE"));
  EXPECT_EQ(1, Run({"delete", "HKLM\\SOFTWARE\\Pelmor Software", "/f"}).exitCode);
  // The root itself cannot be deleted.
  EXPECT_EQ(1, Run({"delete", "HKLM", "/f"}).exitCode);
}

TEST_F(KorvaneReg, BadArgumentsShowTheUsage) {
  // Each command line is incomplete or has an unknown word: no subcommand, an unknown one, query
  // without a key, a root other than HKLM, /v without a name, a type with no /v, an unsupported
  // type, an unknown switch, and export or import without a file.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"query"},
      {"query", "HKCU\\Software"},
      {"add", kSettings, "/v"},
      {"add", kSettings, "/t", "REG_SZ"},
      {"add", kSettings, "/v", "X", "/t", "REG_QWORD"},
      {"add", kSettings, "/v", "X", "/bogus"},
      {"export", kSettings},
      {"import"},
  };
  for (const std::vector<std::string>& args : cases) {
    RegToolResult result = Run(args);
    EXPECT_EQ(1, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("Usage")) << (args.empty() ? "" : args[0]);
  }
  // DWORD data that exceeds 32 bits, is not a number, or is negative is refused; these cases check
  // only the exit code.
  for (const char* data : {"0x1FFFFFFFF", "12a", "-1"}) {
    RegToolResult result = Run({"add", kSettings, "/v", "N", "/t", "REG_DWORD", "/d", data});
    EXPECT_EQ(1, result.exitCode) << data;
  }
  // Binary data needs whole bytes, so an odd digit count fails.
  EXPECT_EQ(1, Run({"add", kSettings, "/v", "B", "/t", "REG_BINARY", "/d", "123"}).exitCode);
  // N is still absent, so the refused adds wrote nothing.
  EXPECT_EQ(0u, Read(kSettingsPath, "N").type);
}

namespace {

// A folder with nothing in it, removed with everything in it afterwards.
class EmptyFolder {
 public:
  EmptyFolder() {
    // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty, which the tests check
    // before use and the destructor skips.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/korvane-empty-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~EmptyFolder() {
    std::error_code ec;
    // Errors are collected into ec, so cleanup never throws from the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The names of what the folder holds.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The store is recognised only by the registry.db file name.
  bool HasStore() const { return std::filesystem::exists(path_ + "/registry.db"); }

 private:
  std::string path_;
};

// $KORVANE_HOME set to another folder, or unset for nullptr, for the scope.
class HomeVariable {
 public:
  // The old value is saved before anything changes, so the destructor can restore it, or unset the
  // variable if it was unset before.
  explicit HomeVariable(const char* home) {
    if (const char* old = getenv("KORVANE_HOME")) previous_ = old;
    if (home != nullptr) {
      setenv("KORVANE_HOME", home, 1);
    } else {
      unsetenv("KORVANE_HOME");
    }
  }
  ~HomeVariable() {
    if (previous_) {
      setenv("KORVANE_HOME", previous_->c_str(), 1);
    } else {
      unsetenv("KORVANE_HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace

TEST_F(KorvaneReg, ReadsAndRejectedCommandLinesMakeNoStore) {
  EmptyFolder home;
  ASSERT_FALSE(home.path().empty());
  // The home variable points at the empty folder, so every run below targets a store that does not
  // exist yet; the .reg files live in the fixture's home instead.
  HomeVariable variable(home.path().c_str());
  const std::string store = home.path() + "/registry.db";
  WriteWholeFile(File("good.reg"), "REGEDIT4\n[HKLM\\SOFTWARE\\Imported]\n\"A\"=dword:1\n");
  WriteWholeFile(File("bad.reg"), "REGEDIT4\n[HKLM\\SOFTWARE\\Imported]\n\"A\"=dword:x\n");

  // Reads and deletions: the store is missing, and the error says where it was looked for.
  const std::vector<std::vector<std::string>> missing = {
      {"query", kSettings},
      {"query", kSettings, "/v", "Port"},
      {"query", "HKLM", "/s"},
      {"export", kSettings, File("out.reg")},
      {"delete", kSettings, "/f"},
      {"delete", kSettings, "/v", "Port", "/f"},
      {"delete", kSettings, "/va", "/f"},
  };
  for (const std::vector<std::string>& args : missing) {
    RegToolResult result = Run(args);
    EXPECT_EQ(1, result.exitCode) << args[0];
    // The error names the full store path, so the reader can see where it was looked for.
    EXPECT_EQ("ERROR: The registry store " + store + " does not exist.\n", result.err) << args[0];
    EXPECT_FALSE(home.HasStore()) << args[0];
  }
  // An export from a missing store must not create the output file either.
  EXPECT_FALSE(std::filesystem::exists(File("out.reg")));

  // Command lines that are refused, and an import file with a mistake or none at all.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"frobnicate"},
      {"query"},
      {"query", kSettings, "/x"},
      {"add", kSettings, "/v"},
      {"add", "HKLM", "/v", "X"},
      {"add", kSettings, "/v", "N", "/t", "REG_DWORD", "/d", "12a"},
      {"add", kSettings, "/v", "B", "/t", "REG_BINARY", "/d", "123"},
      {"delete"},
      {"export", kSettings},
      {"import"},
      {"import", File("bad.reg")},
      {"import", File("no-such.reg")},
  };
  for (const std::vector<std::string>& args : refused) {
    RegToolResult result = Run(args);
    EXPECT_EQ(1, result.exitCode) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(home.HasStore()) << (args.empty() ? "" : args[0]) << ": " << result.err;
  }
  // The folder is still empty, so no other file is left behind either.
  EXPECT_TRUE(home.Names().empty());

  // Writes create it.
  MustRun({"import", File("good.reg")});
  EXPECT_TRUE(home.HasStore());
  MustRun({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "80"});
  RegToolResult port = Run({"query", kSettings, "/v", "Port"});
  EXPECT_EQ(0, port.exitCode) << port.err;
  EXPECT_NE(std::string::npos, port.out.find("0x50"));
  RegToolResult imported = Run({"query", "HKLM\\SOFTWARE\\Imported", "/v", "A"});
  // The imported DWORD 1 reads back as 0x1.
  EXPECT_NE(std::string::npos, imported.out.find("0x1")) << imported.err;
}

TEST_F(KorvaneReg, AddCreatesAMissingStore) {
  EmptyFolder home;
  HomeVariable variable(home.path().c_str());
  // A bare add with no value still creates the store file.
  MustRun({"add", kSettings});
  ASSERT_TRUE(home.HasStore());
  // The new file is readable and writable only by its owner.
  EXPECT_EQ(0600, static_cast<int>(std::filesystem::status(home.path() + "/registry.db").permissions()));
  EXPECT_EQ(0, Run({"query", kSettings}).exitCode);
}

TEST_F(KorvaneReg, WithoutHomeTheStoreBesideTheProgramIsUsed) {
  // A copy of the tool in a folder of its own, so that "beside the program" is that folder.
  EmptyFolder folder;
  const std::string program = folder.path() + "/korvane-reg";
  // The tool is copied from the build folder into the empty folder.
  std::filesystem::copy_file(KORVANE_BUILD_DIR "/korvane-reg", program);
  // nullptr unsets the home variable for the rest of this test.
  HomeVariable variable(nullptr);

  RegToolResult query = RunRegTool(home_.path(), {"query", kSettings}, "", program);
  EXPECT_EQ(1, query.exitCode);
  // The error adds a second line saying why this folder was searched.
  EXPECT_EQ("ERROR: The registry store " + folder.path() +
                "/registry.db does not exist.\n"
                "KORVANE_HOME is not set, so the store is looked for in this program's folder.\n",
            query.err);
  // An argument error must not create a store beside the program.
  EXPECT_EQ(1, RunRegTool(home_.path(), {"bogus"}, "", program).exitCode);
  EXPECT_FALSE(folder.HasStore());

  // A write made while the variable is unset creates the store beside the copied program.
  RegToolResult add = RunRegTool(home_.path(), {"add", kSettings, "/v", "X", "/d", "y"}, "", program);
  EXPECT_EQ(0, add.exitCode) << add.err;
  EXPECT_TRUE(folder.HasStore());
  // The test's own store saw nothing of it.
  EXPECT_FALSE(KeyExists(kSettingsPath));
}

TEST_F(KorvaneReg, AMissingKeyNamesTheStore) {
  MustRun({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "80"});
  // The second line of the error names the store file in the fixture's home.
  const std::string lookedIn = "The key or value was looked for in " + File("registry.db") + ".\n";
  const std::string notFound =
      "ERROR: The system was unable to find the specified registry key or value.\n";
  // Missing keys and values fail in the same way for query, delete and export.
  const std::vector<std::vector<std::string>> cases = {
      {"query", "HKLM\\SOFTWARE\\Nowhere"},
      {"query", kSettings, "/v", "Missing"},
      {"delete", "HKLM\\SOFTWARE\\Nowhere", "/f"},
      {"delete", kSettings, "/v", "Missing", "/f"},
      {"export", "HKLM\\SOFTWARE\\Nowhere", File("out.reg")},
  };
  for (const std::vector<std::string>& args : cases) {
    RegToolResult result = Run(args);
    EXPECT_EQ(1, result.exitCode) << args[1];
    EXPECT_EQ(notFound + lookedIn, result.err) << args[0] << " " << args[1];
  }
}

TEST_F(KorvaneReg, AnImportThatFailsHalfwayWritesNothing) {
  // The second key's name is longer than a key name may be, which only the store finds out.
  WriteWholeFile(File("half.reg"), "REGEDIT4\n"
                                   "[HKLM\\SOFTWARE\\First]\n"
                                   "\"A\"=\"x\"\n"
                                   "[-" + std::string(kSettings) + "]\n"
                                   "[HKLM\\SOFTWARE\\" + std::string(300, 'k') + "]\n");
  // Port is written first, so the test can show that the file's deletion of Settings never took
  // effect.
  MustRun({"add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "80"});
  RegToolResult result = Run({"import", File("half.reg")});
  EXPECT_EQ(1, result.exitCode);
  // The error names the file and the line of the overlong key.
  EXPECT_NE(std::string::npos, result.err.find("half.reg line 5: ")) << result.err;
  // Neither the key added earlier in the file nor the deletion of Settings is kept.
  EXPECT_FALSE(KeyExists("SOFTWARE\\First"));
  EXPECT_EQ(std::string("\x50\0\0\0", 4), Read(kSettingsPath, "Port").bytes);
}
