// locations, assumptions and dialer: who is assumed where, and the dial-up links.
#include "access/location_array.h"
#include "admin/dialer.h"
#include "console/cli/cli_commands.h"
#include "framework/lockable_string_map.h"

namespace {

const char kReadAssumptions[] = "read the locations and assumptions";
const char kChangeAssumptions[] = "change the locations and assumptions";

// Both halves of 50 and 51. The console keeps every location it reads: which names are user
// accounts is the engine's to judge.
struct Assumptions {
  CLocationArray locations{[](const std::string&) { return TRUE; }};
  CLockableStringMap assumptions;
};

void Read(CConsoleSession& session, Assumptions& both) {
  session.Check(session.Client().GetAssumptions(both.locations, both.assumptions),
                kReadAssumptions);
}

// The request carries both halves, so each change reads them first and sends back unchanged the
// half it did not touch.
void Write(CConsoleSession& session, Assumptions& both) {
  session.Check(session.Client().SetAssumptions(both.locations, both.assumptions),
                kChangeAssumptions);
}

// The assumptions map becomes one JSON object of address to assumed user, or a two-column table.
void ShowAssumptions(CConsoleSession& session) {
  Assumptions both;
  Read(session, both);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  std::vector<ConsoleTableRow> rows;
  for (const auto& [key, value] : both.assumptions) {
    json[key] = value;
    rows.push_back({key, value});
  }
  if (session.Json())
    session.PrintJson(json);
  else
    session.Print(FormatTable({"Address", "Assumed"}, rows, "No DHCP assumptions."));
}

// KEY=VALUE sets an entry, KEY= removes it; --from replaces them all with a JSON object of texts.
void SetAssumptions(CConsoleSession& session, const ConsoleSetArguments& arguments) {
  RequireSettings(arguments);
  Assumptions both;
  Read(session, both);
  // Every value is checked before RemoveAll, so a file with one non-text value changes nothing.
  // The file's entries then replace the whole map, and the pairs below apply on top of them.
  if (!arguments.fromFile.empty()) {
    const nlohmann::ordered_json file = ReadJsonFile(arguments.fromFile);
    for (const auto& [key, value] : file.items()) {
      if (!value.is_string()) ThrowBadUsage("bad value for \"" + key + "\": a text");
    }
    both.assumptions.RemoveAll();
    for (const auto& [key, value] : file.items()) both.assumptions.SetAt(key, value.get<std::string>());
  }
  for (const std::string& assignment : arguments.assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      ThrowBadUsage("\"" + assignment + "\" is not KEY=VALUE");
    const std::string key = assignment.substr(0, equals);
    const std::string value = assignment.substr(equals + 1);
    if (value.empty())
      both.assumptions.RemoveKey(key);
    else
      both.assumptions.SetAt(key, value);
  }
  // Nothing is sent until every pair has been applied, so a bad pair leaves the engine's copy as
  // it was.
  Write(session, both);
  session.PrintDone("Changed the assumptions.");
}

}  // namespace

void AddNetworkCommands(CLI::App& app, CConsoleSession& session) {
  CLI::App* locations = app.add_subcommand("locations", "Which user each address is assumed to be");
  locations->require_subcommand(1);
  locations->add_subcommand("show", "Show the locations")->callback([&session] {
    Assumptions both;
    Read(session, both);
    // Only text mode has a words-only answer for no locations; with --json the empty readable form
    // is printed as it stands.
    if (!session.Json() && ReadableForm(both.locations).empty())
      session.Print("No locations: no address is assumed to be a user.");
    else
      PrintReadableForm(session, both.locations);
  });
  CLI::App* setLocations = locations->add_subcommand("set", "Change the locations");
  auto locationArguments = AddSetArguments(*setLocations, "the locations");
  setLocations->callback([&session, locationArguments] {
    RequireSettings(*locationArguments);
    Assumptions both;
    Read(session, both);
    // The settings apply to the locations as read, so keys that are not named keep their values.
    ApplySettings(both.locations, locationArguments->assignments, locationArguments->fromFile);
    Write(session, both);
    session.PrintDone("Changed the locations.");
  });

  CLI::App* assumptions = app.add_subcommand("assumptions", "The DHCP assumptions");
  assumptions->require_subcommand(1);
  assumptions->add_subcommand("show", "Show the assumptions")->callback([&session] {
    ShowAssumptions(session);
  });
  CLI::App* setAssumptions = assumptions->add_subcommand(
      "set", "Change assumptions: KEY=VALUE sets one, KEY= removes it, --from replaces all");
  auto assumptionArguments = AddSetArguments(*setAssumptions, "the assumptions");
  setAssumptions->callback(
      [&session, assumptionArguments] { SetAssumptions(session, *assumptionArguments); });

  CLI::App* dialer = app.add_subcommand("dialer", "The dialer and its dial-up profiles");
  dialer->require_subcommand(1);
  AddShowAndSet<CDialer>(*dialer, session, "the dialer settings", &CConsoleClient::GetDialer,
                         &CConsoleClient::ModifyDialer);
  auto profile = std::make_shared<std::string>();
  // One loop makes both dial and hangup. The dial flag is captured by value, and profile is shared
  // because the two subcommands bind the same string.
  for (const bool dial : {true, false}) {
    const std::string verb = dial ? "dial" : "hangup";
    CLI::App* command = dialer->add_subcommand(
        verb, dial ? "Dial a dial-up profile" : "Hang up a dial-up profile's link");
    command->add_option("PROFILE", *profile, "The profile's name")->required();
    command->callback([&session, profile, dial] {
      // The engine does nothing for a profile it does not know, and says done.
      CDialer known;
      // The profile test runs only when the dialer settings can be read; otherwise the engine's
      // reply to the request decides.
      if (session.Client().GetDialer(known).ok() && known.FindProfile(*profile) == nullptr)
        ThrowRefused("no dial-up profile " + *profile + " (see \"dialer show\")");
      // The second argument is true for dialling and false for hanging up.
      session.Check(session.Client().Dial(*profile, dial),
                    (dial ? "dial " : "hang up ") + *profile);
      session.PrintDone((dial ? "Dialling " : "Hanging up ") + *profile + ".");
    });
  }
}
