// The command families of korvane-console, one file each (command_*.cpp): each adds its
// subcommands to the program's CLI11 application, and each subcommand's callback makes its
// requests through the session and writes its answer. A callback ends a run that cannot be done
// by throwing ConsoleCommandError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console/cli/cli_output.h"
#include "console/cli/cli_session.h"
#include "console/cli/cli_settings.h"
#include "console/console_client.h"

void AddSystemCommands(CLI::App& app, CConsoleSession& session);    // info commit reload shutdown
void AddAccountCommands(CLI::App& app, CConsoleSession& session);   // users groups password
void AddServiceCommands(CLI::App& app, CConsoleSession& session);   // services
void AddRightsCommands(CLI::App& app, CConsoleSession& session);    // rights
void AddNetworkCommands(CLI::App& app, CConsoleSession& session);   // locations assumptions dialer
void AddActivityCommands(CLI::App& app, CConsoleSession& session);  // activity end-* message watch
void AddSettingsCommands(CLI::App& app, CConsoleSession& session);  // cache schedule history advanced

// All of them, in the order `korvane-console --help` lists them.
void AddConsoleCommands(CLI::App& app, CConsoleSession& session);

// The arguments of a `set`: KEY=VALUE pairs and/or --from FILE.json.
struct ConsoleSetArguments {
  std::vector<std::string> assignments;
  std::string fromFile;
};
// Adds them to the subcommand; `what` names the object in the help.
std::shared_ptr<ConsoleSetArguments> AddSetArguments(CLI::App& command, const std::string& what);
// Ends the run with kExitBadUsage when neither pairs nor a file were given.
void RequireSettings(const ConsoleSetArguments& arguments);

// Writes the object's readable form: JSON with --json, "key  value" lines otherwise.
void PrintReadableForm(CConsoleSession& session, CObject& object);

// `show` and `set` of one configuration object that a request reads and another replaces.
template <class Object>
void AddShowAndSet(CLI::App& family, CConsoleSession& session, const std::string& what,
                   ConsoleResult (CConsoleClient::*get)(Object&),
                   ConsoleResult (CConsoleClient::*set)(Object&)) {
  CLI::App* show = family.add_subcommand("show", "Show " + what);
  show->callback([&session, what, get] {
    Object object;
    session.Check((session.Client().*get)(object), "read " + what);
    PrintReadableForm(session, object);
  });
  CLI::App* change = family.add_subcommand("set", "Change " + what);
  auto arguments = AddSetArguments(*change, what);
  change->callback([&session, what, get, set, arguments] {
    RequireSettings(*arguments);
    Object object;
    session.Check((session.Client().*get)(object), "read " + what);
    ApplySettings(object, arguments->assignments, arguments->fromFile);
    session.Check((session.Client().*set)(object), "change " + what);
    session.PrintDone("Changed " + what + ".");
  });
}
