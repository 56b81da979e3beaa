// `korvane-console web`: the web console as a command of the console program. It serves until
// interrupted (Ctrl-C or SIGTERM), then ends every browser's session and stops.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

// Adds the command; `engine` is the program's -e option (HOST[:PORT]), read when it runs.
void AddWebCommand(CLI::App& app, const std::string& engine);

// The folder of the pages when --assets is not given: "console-web" beside the program when it
// is there (a build), else the installed one.
std::string DefaultWebAssets();
