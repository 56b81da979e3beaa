/*
 * Round-trips registry values through the REGEDIT4 text form. FormatValue and FormatKey write
 * values and key sections, and Parse turns a file back into an ordered list of steps (create key,
 * set value, delete value, delete key), each tagged with its source line. EveryForm supplies one
 * value for each written form, so writing then parsing must return identical values. Further tests
 * cover long data split over lines, the loose spelling the reader accepts, error lines and
 * messages, key names and DWORD byte order.
 */
#include "platform/regedit_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Shown by a failed comparison.
void PrintTo(const RegImportStep& step, std::ostream* out) {
  *out << "{kind " << static_cast<int>(step.kind) << ", line " << step.line << ", [" << step.key.path
       << "] \"" << step.value.name << "\" type " << step.value.type << ", "
       << step.value.data.size() << " bytes}";
}

namespace {

using Kind = RegImportStep::Kind;

// The full key name as a section header writes it, and the path a parsed step stores for it,
// without the HKEY_LOCAL_MACHINE part.
const char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Pelmor Software\\Korvane\\Settings";
const char kPath[] = "SOFTWARE\\Pelmor Software\\Korvane\\Settings";

// A REG_SZ's bytes: the text and its NUL.
std::string Sz(const std::string& text) { return text + '\0'; }

// One value of every kind the writer has a form for, with the line it is written as.
struct Written {
  RegValue value;
  std::string line;
};

// Built once on first call and shared by the tests. The first group uses the plain forms: quoted
// text with backslash and quote escaped, dword:, hex:, hex(2) for expandable text and hex(7) for
// multi-strings. The second group holds bytes that quotes or dword: cannot carry exactly, such as
// an inner NUL, no final NUL, CR LF, a two-byte DWORD or other types. These fall back to hex(n)
// with the type in hex, so 11 becomes hex(b). A value named @ stays quoted so it is not read as
// the default.
const std::vector<Written>& EveryForm() {
  static const std::vector<Written> forms = {
      {{"", REG_SZ, Sz("default")}, "@=\"default\""},
      {{"Quote", REG_SZ, Sz("say \"hi\" C:\\path\\")},
       "\"Quote\"=\"say \\\"hi\\\" C:\\\\path\\\\\""},
      {{"Empty text", REG_SZ, Sz("")}, "\"Empty text\"=\"\""},
      {{"Count", REG_DWORD, std::string("\x1e\0\0\0", 4)}, "\"Count\"=dword:0000001e"},
      {{"Max", REG_DWORD, std::string("\xff\xff\xff\xff", 4)}, "\"Max\"=dword:ffffffff"},
      {{"Blob", REG_BINARY, std::string("\x01\x02\xff", 3)}, "\"Blob\"=hex:01,02,ff"},
      {{"Nothing", REG_BINARY, ""}, "\"Nothing\"=hex:"},
      {{"Expand", REG_EXPAND_SZ, Sz("%H%\\b")}, "\"Expand\"=hex(2):25,48,25,5c,62,00"},
      {{"List", REG_MULTI_SZ, std::string("a\0b\0\0", 5)}, "\"List\"=hex(7):61,00,62,00,00"},
      // Texts the quotes cannot carry exactly, a short dword, odd types.
      {{"Embedded", REG_SZ, std::string("a\0b\0", 4)}, "\"Embedded\"=hex(1):61,00,62,00"},
      {{"NoNul", REG_SZ, "ab"}, "\"NoNul\"=hex(1):61,62"},
      {{"Lines", REG_SZ, std::string("a\r\nb\0", 5)}, "\"Lines\"=hex(1):61,0d,0a,62,00"},
      {{"Short", REG_DWORD, "\x01\x02"}, "\"Short\"=hex(4):01,02"},
      {{"None", REG_NONE, "\x05"}, "\"None\"=hex(0):05"},
      {{"Qword", 11, std::string(8, '\x7f')}, "\"Qword\"=hex(b):7f,7f,7f,7f,7f,7f,7f,7f"},
      {{"@", REG_SZ, Sz("at")}, "\"@\"=\"at\""},
  };
  return forms;
}

// A failed parse is recorded as a test failure showing the error line, message and text; the steps
// returned are then empty.
std::vector<RegImportStep> MustParse(const std::string& text) {
  std::vector<RegImportStep> steps;
  RegeditError error;
  EXPECT_TRUE(RegeditText::Parse(text, &steps, &error))
      << "line " << error.line << ": " << error.message << "\n" << text;
  return steps;
}

// Builds an expected step; value defaults to empty for kinds that carry none.
RegImportStep Step(Kind kind, int line, const std::string& path, RegValue value = {}) {
  RegImportStep step;
  step.kind = kind;
  step.line = line;
  step.key.path = path;
  step.value = std::move(value);
  return step;
}

}  // namespace

TEST(RegeditText, WritesEveryFormAndReadsItBack) {
  std::vector<RegValue> values;
  std::string expected = std::string("[") + kKey + "]\n";
  for (const Written& form : EveryForm()) {
    EXPECT_EQ(form.line, RegeditText::FormatValue(form.value)) << form.value.name;
    values.push_back(form.value);
    expected += form.line + "\n";
  }
  expected += "\n";
  const std::string section = RegeditText::FormatKey(RegKeyName{kPath}, values);
  EXPECT_EQ(expected, section);

  std::vector<RegImportStep> steps = MustParse(std::string(RegeditText::kHeader) + section);
  ASSERT_EQ(values.size() + 1, steps.size());
  EXPECT_EQ(Step(Kind::kCreateKey, 3, kPath), steps[0]);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Step(Kind::kSetValue, static_cast<int>(i) + 4, kPath, values[i]), steps[i + 1])
        << values[i].name;
  }
}

// The 300 bytes of hex are written over more than ten lines, each at most 80 characters. Every
// line but the last ends in a backslash, and every line after the first starts with two spaces.
TEST(RegeditText, LongDataGoesOnOverLinesOfEightyCharacters) {
  RegValue value{"Long", REG_BINARY, ""};
  for (int i = 0; i < 300; ++i) value.data += static_cast<char>(i);
  const std::string text = RegeditText::FormatValue(value);
  size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_LE(line.size(), 80u) << line;
    if (lines > 0) {
      EXPECT_EQ(0u, line.rfind("  ", 0)) << line;
    }
    if (end != std::string::npos) {
      EXPECT_EQ('\\', line.back()) << line;
    }
    ++lines;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_GT(lines, 10);

  std::vector<RegImportStep> steps =
      MustParse("REGEDIT4\n[HKLM\\X]\n" + text + "\n\"After\"=dword:1\n");
  ASSERT_EQ(3u, steps.size());
  EXPECT_EQ(value, steps[1].value);
  EXPECT_EQ(Step(Kind::kSetValue, 3 + lines, "X", {"After", REG_DWORD, RegValue::DwordBytes(1)}),
            steps[2]);
}

// The reader accepts a UTF-8 byte-order mark, CR LF endings, comments and blank lines, and spaces
// around brackets, names and =. It also accepts doubled and trailing backslashes and the HKLM
// short form in key names, upper-case dword digits, and hex continued with a backslash, with
// spaced bytes of one digit. A last line with no newline is read too.
TEST(RegeditText, ReadsDeletionsCommentsAndLooseSpelling) {
  const std::string text =
      "\xEF\xBB\xBF"
      "REGEDIT4\r\n"
      "; a comment before the first key\r\n"
      "\r\n"
      "  [hklm\\\\SOFTWARE\\\\A\\]  \r\n"
      "\"Gone\"=-\r\n"
      "\t\"Spaced\" =  dword:ABCDEF01\r\n"
      "@ = \"default\"\r\n"
      "\"Joined\"=hex:01,02,\\\r\n"
      "   03 , 4\r\n"
      "\"Empty\"=hex(7):\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Old]\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]";
  // A step carries the line on which it starts, so Joined is on 8 though its data runs onto 9, and
  // Empty is on 10. hex(7): with no bytes gives an empty REG_MULTI_SZ. A deleted value is given as
  // REG_NONE with no data.
  const std::vector<RegImportStep> expected = {
      Step(Kind::kCreateKey, 4, "SOFTWARE\\A"),
      Step(Kind::kDeleteValue, 5, "SOFTWARE\\A", {"Gone", REG_NONE, ""}),
      Step(Kind::kSetValue, 6, "SOFTWARE\\A", {"Spaced", REG_DWORD, "\x01\xef\xcd\xab"}),
      Step(Kind::kSetValue, 7, "SOFTWARE\\A", {"", REG_SZ, Sz("default")}),
      Step(Kind::kSetValue, 8, "SOFTWARE\\A", {"Joined", REG_BINARY, "\x01\x02\x03\x04"}),
      Step(Kind::kSetValue, 10, "SOFTWARE\\A", {"Empty", REG_MULTI_SZ, ""}),
      Step(Kind::kDeleteKey, 11, "SOFTWARE\\A\\Old"),
      Step(Kind::kCreateKey, 12, "SOFTWARE\\B"),
  };
  EXPECT_EQ(expected, MustParse(text));
  // A header alone is a valid file with no steps.
  EXPECT_TRUE(MustParse("REGEDIT4\n").empty());
}

// Each bad text must fail with its line and message and leave steps empty, even though steps held
// a stale entry before the call. A failed parse therefore returns none of the steps read before
// the fault.
TEST(RegeditText, AMistakeNamesItsLineAndGivesNoSteps) {
  struct Case {
    std::string text;
    int line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 1, "the file does not begin with REGEDIT4"},
      {"\n; only a comment\n", 1, "the file does not begin with REGEDIT4"},
      {"REGEDIT5\n", 1, "the file does not begin with REGEDIT4"},
      {"\nWindows Registry Editor Version 5.00\n", 2, "the file does not begin with REGEDIT4"},
      {"REGEDIT4\n\"Orphan\"=\"x\"\n", 2, "a value stands outside a key section"},
      {"REGEDIT4\n[-HKLM\\A]\n\"After\"=\"x\"\n", 3, "a value stands outside a key section"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n", 2, "the key does not begin with HKEY_LOCAL_MACHINE"},
      {"REGEDIT4\n[HKLMX\\Y]\n", 2, "the key does not begin with HKEY_LOCAL_MACHINE"},
      {"REGEDIT4\n[]\n", 2, "the key does not begin with HKEY_LOCAL_MACHINE"},
      {"REGEDIT4\n[HKLM\\\\]\n", 2, "HKEY_LOCAL_MACHINE itself cannot be created or deleted"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n", 2,
       "HKEY_LOCAL_MACHINE itself cannot be created or deleted"},
      {"REGEDIT4\n[HKLM\\X\n", 2, "the key section does not end with ]"},
      {"REGEDIT4\n[HKLM\\X]\ngarbage\n", 3, "neither a [key] section nor a \"name\"=value line"},
      {"REGEDIT4\n[HKLM\\X]\n\"Open=\"x\"\n", 3, "= is missing after the value name"},
      {"REGEDIT4\n[HKLM\\X]\n\"Open\n", 3, "a quoted text is not closed"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"\n", 3, "= is missing after the value name"},
      {"REGEDIT4\n[HKLM\\X]\n\"\"=\"x\"\n", 3,
       "an empty value name; the default value is written @"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=\"bad \\n escape\"\n", 3,
       "only \\\\ and \\\" may follow a backslash in a quoted text"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=\"ends in a backslash\\\"\n", 3, "a quoted text is not closed"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=\"x\" trailing\n", 3, "text follows the closing quote"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=word:1\n", 3,
       "the data is neither \"text\", dword:, hex: nor hex(n):"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=\n", 3, "the data is neither \"text\", dword:, hex: nor hex(n):"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=dword:\n", 3, "dword: needs one to eight hex digits"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=dword:123456789\n", 3, "dword: needs one to eight hex digits"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=dword:-1\n", 3, "dword: needs one to eight hex digits"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex(zz):00\n", 3, "hex(n): needs one to eight hex digits"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex()\n", 3, "hex data lacks its colon"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hexagon:00\n", 3, "hex data must begin hex: or hex(n):"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:01,zz\n", 3, "\"zz\" is not a hex byte"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:012\n", 3, "\"012\" is not a hex byte"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:01,,02\n", 3, "\"\" is not a hex byte"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:01,\n", 3, "the hex data ends with a comma"},
      {"REGEDIT4\n[HKLM\\X]\n\n\"A\"=hex:01,\\\n", 4, "the hex data continues past the end"},
      {"REGEDIT4\n[HKLM\\X]\n\"A\"=hex:01,\\\n  02,\\\n  zz\n", 3, "\"zz\" is not a hex byte"},
  };
  for (const Case& c : cases) {
    std::vector<RegImportStep> steps = {Step(Kind::kCreateKey, 1, "Stale")};
    RegeditError error;
    EXPECT_FALSE(RegeditText::Parse(c.text, &steps, &error)) << c.text;
    EXPECT_EQ(c.line, error.line) << c.text;
    EXPECT_EQ(c.message, error.message) << c.text;
    EXPECT_TRUE(steps.empty()) << c.text;
  }
}

// Parse accepts HKLM or HKEY_LOCAL_MACHINE in any case, squeezes doubled backslashes and drops
// trailing ones, giving an empty path for the root. Other roots, a longer first word and the empty
// string fail. Full restores the long root name, and Child adds one level.
TEST(RegeditText, KeyNames) {
  EXPECT_EQ(RegKeyName{""}, RegKeyName::Parse("HKLM"));
  EXPECT_EQ(RegKeyName{""}, RegKeyName::Parse("hkey_local_machine\\"));
  EXPECT_EQ(RegKeyName{"SOFTWARE\\A b"}, RegKeyName::Parse("HkLm\\\\SOFTWARE\\A b\\\\"));
  EXPECT_FALSE(RegKeyName::Parse("HKCU\\SOFTWARE"));
  EXPECT_FALSE(RegKeyName::Parse("HKLM2"));
  EXPECT_FALSE(RegKeyName::Parse(""));
  EXPECT_EQ("HKEY_LOCAL_MACHINE", RegKeyName{""}.Full());
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\A", RegKeyName{""}.Child("SOFTWARE").Child("A").Full());
}

// DwordData reads exactly four little-endian bytes and fails on three or five.
TEST(RegeditText, DwordBytesAreLittleEndian) {
  EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), RegValue::DwordBytes(0x01020304));
  EXPECT_EQ(0x01020304u, (RegValue{"", REG_DWORD, "\x04\x03\x02\x01"}.DwordData()));
  EXPECT_FALSE((RegValue{"", REG_DWORD, "\x04\x03\x02"}.DwordData()));
  EXPECT_FALSE((RegValue{"", REG_DWORD, std::string("\x04\x03\x02\x01\x00", 5)}.DwordData()));
}
