/*
 * Registers a "web" subcommand whose options fill a shared argument record. When the command runs,
 * its callback turns those arguments and the program's engine address into web console options,
 * checks them, starts the server, and then blocks until SIGINT or SIGTERM before stopping it. Bad
 * options end in ThrowBadUsage. A server that fails to start throws ConsoleCommandError with
 * kExitUnreachable.
 */
#include "console/program/web_command.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>

#include "console/cli/cli_session.h"
#include "console/web/web_server.h"
#include "platform/file_system.h"
#include "platform/home.h"
#include "platform/socket_startup.h"
#include "platform/thread_messages.h"

namespace {

const char kInstalledAssets[] = "/usr/share/korvane/console-web";
const char kBuiltAssets[] = "console-web";

// Set only by StopServing and polled by Serve's loop; atomic so the handler's store is seen by the
// waiting thread.
std::atomic<bool> g_stopServing{false};

extern "C" void StopServing(int) { g_stopServing = true; }

struct WebCommandArguments {
  std::string listen = "127.0.0.1:8880";
  std::string tlsCert;
  std::string tlsKey;
  bool insecureHttp = false;
  std::string assets;
};

// Every usage check runs before the server object exists, so a bad option throws without anything
// started or any handler installed.
void Serve(const WebCommandArguments& arguments, const std::string& engine) {
  WebConsoleOptions options;
  std::string why;
  if (!ParseHostAndPort(arguments.listen, 8880, "listen", options.listenHost, options.listenPort, why) ||
      !ParseEngineAddress(engine, options.engineHost, options.enginePort, why))
    ThrowBadUsage(why);
  options.tlsCertFile = arguments.tlsCert;
  options.tlsKeyFile = arguments.tlsKey;
  options.insecureHttp = arguments.insecureHttp;
  // An explicit --assets is used as given and must exist (checked below). Without it,
  // DefaultWebAssets may return empty, which only warns and serves the API alone.
  options.assetsDir = arguments.assets.empty() ? DefaultWebAssets() : arguments.assets;
  if (!CheckWebConsoleOptions(options, why)) ThrowBadUsage(why);
  if (!arguments.assets.empty() && FileIsMissing(options.assetsDir))
    ThrowBadUsage("no pages' folder " + options.assetsDir);
  if (options.assetsDir.empty())
    std::cerr << "korvane-console: no pages' folder (" << kInstalledAssets
              << "): serving the API alone\n";
  WSAStartupPlatform();  // a browser that goes away is a failed send, not a signal
  CWebConsoleServer server(options);
  if (!server.Start(why)) throw ConsoleCommandError{kExitUnreachable, why};
  std::cout << "Web console: " << server.Address() << std::endl;
  if (options.insecureHttp && options.tlsCertFile.empty())
    std::cerr << "korvane-console: plain HTTP beyond loopback: passwords cross the network in "
                 "clear text\n";
  // Installed only after Start succeeds: from here a Ctrl-C sets the flag instead of ending the
  // process, and the loop notices once the current Sleep(200) returns.
  std::signal(SIGINT, StopServing);
  std::signal(SIGTERM, StopServing);
  while (!g_stopServing) Sleep(200);
  server.Stop();
}

}  // namespace

// Looks for kBuiltAssets in the program's own directory, taken from GetModuleFileName up to its
// last '/'; e.g. /opt/k/bin/korvane-console gives /opt/k/bin/console-web. It falls back to
// kInstalledAssets, and to an empty string when neither exists.
std::string DefaultWebAssets() {
  const std::string program = GetModuleFileName();
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) {
    const std::string built = program.substr(0, slash + 1) + kBuiltAssets;
    if (FileExists(built)) return built;
  }
  return FileExists(kInstalledAssets) ? kInstalledAssets : "";
}

void AddWebCommand(CLI::App& app, const std::string& engine) {
  // Shared so the option bindings and the callback lambda keep the record alive after this
  // function returns. engine is captured by reference, so it must outlive the parse and is read
  // only when the command runs.
  auto arguments = std::make_shared<WebCommandArguments>();
  CLI::App* web = app.add_subcommand(
      "web", "Serve the web console (pages and JSON API) until interrupted");
  web->add_option("--listen", arguments->listen, "Where to listen, HOST[:PORT]")
      ->capture_default_str();
  web->add_option("--tls-cert", arguments->tlsCert, "Serve HTTPS with this certificate (PEM)")
      ->type_name("FILE");
  web->add_option("--tls-key", arguments->tlsKey, "The certificate's private key (PEM)")
      ->type_name("FILE");
  web->add_flag("--insecure-http", arguments->insecureHttp,
                "Serve plain HTTP on an address beyond loopback (the page warns)");
  web->add_option("--assets", arguments->assets, "The folder of the pages")->type_name("DIR");
  web->footer("Each browser signs in with an engine account; the engine's rights decide what it "
              "may do.\nListens on loopback only, unless given TLS or --insecure-http.");
  web->callback([arguments, &engine] { Serve(*arguments, engine); });
}
