// korvane-console: the owner's console on the command line. Each run connects to one engine's
// remote-administration service, logs in, makes the requests of one command, prints the answer
// and ends with its exit status (see cli_session.h). Its `web` command serves the web console
// instead (web_command.h), which signs in each browser on its own.
#include <iostream>

#include "console/cli/cli_commands.h"
#include "console/program/web_command.h"
#include "engine/engine_classes.h"

namespace {

const char kProgram[] = "korvane-console";

}  // namespace

int main(int argc, char** argv) {
  RegisterEngineClasses();
  CLI::App app{"Administers a running Korvane engine through its remote-administration service.",
               kProgram};
  app.fallthrough();
  app.require_subcommand(1);
  ConsoleCommandLineOptions options;
  app.add_option("-e,--engine", options.engine, "The engine, HOST[:PORT] (port 808 by default)")
      ->capture_default_str();
  app.add_option("-u,--user", options.user, "The user to log in as")->capture_default_str();
  app.add_flag("--json", options.json, "Answer in JSON (watch: one object per line)");
  app.add_option("--password-file", options.passwordFile,
                 "Read the password from the file's first line")
      ->type_name("FILE");
  app.add_option("--new-password-file", options.newPasswordFile,
                 "Read a new password (a change, or the one the first login asks for) from "
                 "the file's first line")
      ->type_name("FILE");
  app.footer(
      "The password comes from --password-file, else KORVANE_CONSOLE_PASSWORD, else a prompt\n"
      "on the terminal, else it is empty. Exit status: 0 done, 1 refused, 2 bad usage,\n"
      "3 cannot reach the engine or log in. \"COMMAND --help\" describes each command.");
  CConsoleSession session(options);
  AddConsoleCommands(app, session);
  AddWebCommand(app, options.engine);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitDone : kExitBadUsage;
  } catch (const ConsoleCommandError& e) {
    std::cerr << kProgram << ": " << e.text << "\n";
    return e.status;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return kExitRefused;
  }
  return kExitDone;
}
