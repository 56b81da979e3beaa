// The command line's own text handling: KEY=VALUE pairs typed by an object's readable form, and
// the tables and settings lines a person reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cli/cli_assignments.h"
#include "console/cli/cli_output.h"

namespace {

using nlohmann::ordered_json;

// A readable form as a service's looks: numbers, texts, a list, subkeys.
const ordered_json kForm = ordered_json::parse(R"({
  "Name": "WWW Proxy", "PortNumber": 80, "Enabled": 1, "Description": "",
  "LocalSites": ["a.example", "b.example"],
  "Bindings": {"eth0": {"InterfaceType": 2, "InterfaceName": "eth0"}},
  "AccessRights": {}
})");

// One case of the KEY=VALUE conversion: the pairs given, and either the JSON they should make or a
// part of the refusal's text.
struct AssignmentCase {
  const char* name;
  std::vector<std::string> pairs;
  const char* expected;  // the JSON made, or nullptr when refused
  const char* why;       // a part of the refusal's text
};

// Each value is typed by what kForm holds under its key. Numbers take decimal, 0x hexadecimal and
// yes/no; "0x1F90" gives 8080 and "0080" gives 80, not octal. The range is 0 to 4294967295. Texts
// keep commas and '=' as typed. Lists split on commas or take a JSON array of texts. Backslashes
// reach subkeys, and a key that holds a subkey takes no value.
const AssignmentCase kAssignmentCases[] = {
    {"Decimal", {"PortNumber=8080"}, R"({"PortNumber":8080})", ""},
    {"Hexadecimal", {"PortNumber=0x1F90"}, R"({"PortNumber":8080})", ""},
    {"LeadingZeroIsDecimal", {"PortNumber=0080"}, R"({"PortNumber":80})", ""},
    {"Largest", {"PortNumber=4294967295"}, R"({"PortNumber":4294967295})", ""},
    {"Words", {"Enabled=no", "PortNumber=yes"}, R"({"Enabled":0,"PortNumber":1})", ""},
    {"TextAsItStands", {"Description=a=b, c"}, R"({"Description":"a=b, c"})", ""},
    {"NumberIntoText", {"Name=42"}, R"({"Name":"42"})", ""},
    {"EmptyText", {"Name="}, R"({"Name":""})", ""},
    {"ListByCommas", {"LocalSites=x.example, y.example"}, R"({"LocalSites":["x.example","y.example"]})", ""},
    {"ListAsJson", {R"(LocalSites=["a,b"])"}, R"({"LocalSites":["a,b"]})", ""},
    {"EmptyList", {"LocalSites="}, R"({"LocalSites":[]})", ""},
    {"Subkey", {"Bindings\\eth0\\InterfaceType=3", "Bindings\\eth0\\InterfaceName=lo"},
     R"({"Bindings":{"eth0":{"InterfaceType":3,"InterfaceName":"lo"}}})", ""},
    // An unknown key goes on as a text: the object's readable form refuses it by name.
    {"UnknownKeyPassedOn", {"Ports\\Frist=1"}, R"({"Ports":{"Frist":"1"}})", ""},
    {"NoEquals", {"PortNumber"}, nullptr, "\"PortNumber\" is not KEY=VALUE"},
    {"NoKey", {"=5"}, nullptr, "is not KEY=VALUE"},
    {"NotANumber", {"PortNumber=eighty"}, nullptr, "bad value for \"PortNumber\": a number"},
    {"Negative", {"PortNumber=-1"}, nullptr, "bad value for \"PortNumber\""},
    {"TooLarge", {"PortNumber=4294967296"}, nullptr, "bad value for \"PortNumber\""},
    {"TrailingJunk", {"PortNumber=80x"}, nullptr, "bad value for \"PortNumber\""},
    {"ListOfNumbers", {"LocalSites=[1]"}, nullptr, "bad value for \"LocalSites\""},
    {"ASubkeyIsNoValue", {"Bindings=1"}, nullptr, "\"Bindings\" is a key of its own"},
};

class AssignmentTest : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(AssignmentTest, TypesEachValueAsTheFormHasIt) {
  const AssignmentCase& c = GetParam();
  ordered_json changes;
  std::string why;
  // changes and why are filled by the call; on a refusal only why is checked, and changes is only
  // printed.
  const bool made = AssignmentsToJson(c.pairs, kForm, changes, why);
  if (c.expected == nullptr) {
    EXPECT_FALSE(made) << changes.dump();
    // A substring match, so each case names only the telling part of the refusal.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  } else {
    // ASSERT stops the case here, so a refused conversion is never compared as if it had made
    // JSON.
    ASSERT_TRUE(made) << why;
    // Dumps of ordered_json compare key order too: in "Words" Enabled comes first, as in the
    // pairs, though kForm lists PortNumber first.
    EXPECT_EQ(changes.dump(), ordered_json::parse(c.expected).dump());
  }
}

// Each case's name becomes its test's name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, AssignmentTest, ::testing::ValuesIn(kAssignmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleOutputTest, TablesAlignTheirColumnsAndLeaveNoTrailingSpace) {
  // A column is as wide as its longest cell plus two: "WWW Proxy" is 9, so Name takes 11; Port
  // takes 4+2=6. The last cell is not padded, and a short row like DNS simply ends.
  EXPECT_EQ(FormatTable({"Name", "Port", "Run state"},
                        {{"WWW Proxy", "80", "started"}, {"DNS", "53"}}, "No services."),
            "Name       Port  Run state\n"
            "WWW Proxy  80    started\n"
            "DNS        53\n");
  // With no rows, only the empty message is printed, with no header.
  EXPECT_EQ(FormatTable({"Machine"}, {}, "No client machines."), "No client machines.\n");
}

TEST(ConsoleOutputTest, SettingsListEveryValueByItsPath) {
  // The path column is 29 wide: "Bindings\eth0\InterfaceType" is 27, plus two. An empty text
  // prints its path alone, lists join with ", ", and an empty subkey ends in a backslash.
  EXPECT_EQ(FormatSettings(kForm),
            "Name                         WWW Proxy\n"
            "PortNumber                   80\n"
            "Enabled                      1\n"
            "Description\n"
            "LocalSites                   a.example, b.example\n"
            "Bindings\\eth0\\InterfaceType  2\n"
            "Bindings\\eth0\\InterfaceName  eth0\n"
            "AccessRights\\\n");
}

}  // namespace
