/*
 * Gathers the command families into one CLI11 application and supplies the pieces that `show` and
 * `set` share: the argument block a `set` subcommand parses into, the check that it received
 * something, and the printing of an object's readable form as JSON or aligned lines.
 */
#include "console/cli/cli_commands.h"

void AddConsoleCommands(CLI::App& app, CConsoleSession& session) {
  AddSystemCommands(app, session);
  AddAccountCommands(app, session);
  AddServiceCommands(app, session);
  AddRightsCommands(app, session);
  AddNetworkCommands(app, session);
  AddActivityCommands(app, session);
  AddSettingsCommands(app, session);
}

std::shared_ptr<ConsoleSetArguments> AddSetArguments(CLI::App& command, const std::string& what) {
  // Shared so that the subcommand's callback can keep the block after this returns; CLI11 fills
  // its fields while it parses.
  auto arguments = std::make_shared<ConsoleSetArguments>();
  command.add_option("KEY=VALUE", arguments->assignments,
                     "Values of " + what + " by their registry names (subkeys joined with \\)");
  command.add_option("--from", arguments->fromFile, "A JSON file of values to apply first")
      ->type_name("FILE.json");
  return arguments;
}

void RequireSettings(const ConsoleSetArguments& arguments) {
  if (arguments.assignments.empty() && arguments.fromFile.empty())
    ThrowBadUsage("nothing to set: give KEY=VALUE pairs or --from FILE.json");
}

void PrintReadableForm(CConsoleSession& session, CObject& object) {
  const nlohmann::ordered_json json = ReadableForm(object);
  if (session.Json())
    session.PrintJson(json);
  else
    session.Print(FormatSettings(json));
}
