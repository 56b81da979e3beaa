// info, commit, reload, shutdown: the engine as a whole.
#include "console/cli/cli_commands.h"
#include "console/console_forms.h"
#include "engine/sys_info.h"
#include "platform/terminal.h"

namespace {

// Text output is a one-row table. The system shows as major.minor, e.g. 10 and 0 become "10.0".
void ShowInfo(CConsoleSession& session) {
  CSysInfo info;
  session.Check(session.Client().GetSystemInfo(info), "read the engine's system information");
  if (session.Json()) {
    session.PrintJson(SysInfoJson(info));
    return;
  }
  session.Print(FormatTable({"Product", "Version", "System"},
                            {{info.m_strProductText, info.m_strProductVersion,
                              std::to_string(info.m_dwOSMajorVersion) + "." +
                                  std::to_string(info.m_dwOSMinorVersion)}},
                            ""));
}

// Whether the person at the terminal answers "yes"; scripts give --yes instead.
bool Confirmed(const std::string& question) {
  std::string answer;
  // When no line can be read from a terminal, the command stops with a usage error rather than
  // treating that as "no".
  if (!ReadTerminalLine(question + " Type \"yes\" to go on: ", TRUE, answer)) {
    ThrowBadUsage("this asks for a confirmation on a terminal: give --yes to go on without one");
  }
  // Only the exact answer "yes" counts; "y" or "YES" does not.
  return answer == "yes";
}

}  // namespace

void AddSystemCommands(CLI::App& app, CConsoleSession& session) {
  app.add_subcommand("info", "Show the engine's product, version and system")
      ->callback([&session] { ShowInfo(session); });
  app.add_subcommand("commit", "Save the whole configuration where the engine keeps it")
      ->callback([&session] {
        session.Check(session.Client().CommitConfiguration(), "save the configuration");
        session.PrintDone("The configuration is saved.");
      });
  app.add_subcommand("reload", "Read the configuration again from the engine's registry")
      ->callback([&session] {
        session.Check(session.Client().ReloadConfiguration(), "reload the configuration");
        session.PrintDone("The configuration was read again.");
      });
  CLI::App* shutdown = app.add_subcommand("shutdown", "Stop the engine");
  auto yes = std::make_shared<bool>(false);
  shutdown->add_flag("--yes", *yes, "Do not ask for a confirmation");
  shutdown->callback([&session, yes] {
    // --yes skips the question. A declined confirmation ends the run with a refusal before
    // anything is sent to the engine.
    if (!*yes && !Confirmed("The engine at " + session.Options().engine +
                            " stops and every session through it ends.")) {
      ThrowRefused("the engine was not stopped");
    }
    session.Check(session.Client().Shutdown(), "stop the engine");
    session.PrintDone("The engine is stopping.");
  });
}
