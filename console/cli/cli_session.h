// The command line's side of one run of korvane-console: the options every command shares, the
// connection to the engine (made and logged in on the first request, the first login's password
// change included), what a command's outcome means for the exit status, and where its answer
// goes (a person's text or one JSON object on the standard output).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console_address.h"
#include "console/console_client.h"

// The exit status of a run.
enum ConsoleExitStatus : int {
  kExitDone = 0,
  kExitRefused = 1,      // reply 2, a message box, a failure inside the engine, an unknown name
  kExitBadUsage = 2,     // the command line itself is wrong
  kExitUnreachable = 3,  // no connection to the engine, or the login was refused
};

// Thrown by a command to end the run with the status and the text (written to the standard
// error, prefixed with the program's name).
struct ConsoleCommandError {
  int status = kExitRefused;
  std::string text;
};
[[noreturn]] void ThrowRefused(const std::string& text);
[[noreturn]] void ThrowBadUsage(const std::string& text);

// What the command line sets before any command runs.
struct ConsoleCommandLineOptions {
  std::string engine = "127.0.0.1";  // HOST[:PORT]
  std::string user = "Administrator";
  bool json = false;
  std::string passwordFile;     // the login password's first line, when given
  std::string newPasswordFile;  // the new password's, for a forced or asked-for change
};

// The first line of a password file (its line end taken off); throws kExitBadUsage when the
// file cannot be read.
std::string ReadPasswordFile(const std::string& path);

class CConsoleSession {
 public:
  // The options stay the caller's: the command line fills them in before a command runs.
  explicit CConsoleSession(const ConsoleCommandLineOptions& options);
  ~CConsoleSession();

  const ConsoleCommandLineOptions& Options() const { return options_; }
  bool Json() const { return options_.json; }

  // Set before the first Client(): the callback of the engine's own messages.
  void SetNotificationCallback(CConsoleClient::NotificationCallback callback);

  // The client, connected and logged in: on the first call it connects, logs in with the
  // password (the password file, else KORVANE_CONSOLE_PASSWORD, else asked on the terminal,
  // else empty) and, when the engine asks for a new password (reply 120), changes it (the new
  // password file, else asked twice on the terminal). Throws kExitUnreachable when any of it
  // fails.
  CConsoleClient& Client();
  // The password the login used (after Client()).
  const std::string& LoginPassword() const { return password_; }
  // Whether the login itself already changed the password (reply 120).
  bool PasswordChangedAtLogin() const { return changedAtLogin_; }

  // A new password for the user: the new password file, else asked twice on the terminal.
  // Throws kExitBadUsage when there is neither, or the two answers differ.
  std::string NewPassword(const std::string& forUser);

  // Ends the run as the outcome says when the request was not done: kRefused as "user U may not
  // <action>: <the needed right>", kFailed as "the engine could not <action>: <text>",
  // kMessageBox as "<title>: <text>" (each exit 1), kConnectionError with exit 3.
  void Check(const ConsoleResult& result, const std::string& action);

  // Writes the command's answer: a person's text as it stands (with a line end), JSON as one
  // object, indented or on one line.
  void Print(const std::string& text) const;
  void PrintJson(const nlohmann::ordered_json& json, bool oneLine = false) const;
  // A confirmation such as "done" in text mode; {"done": true} with --json.
  void PrintDone(const std::string& text) const;

 private:
  const ConsoleCommandLineOptions& options_;  // filled in by the parse, before any command runs
  std::string host_;
  UINT port_ = kDefaultConsolePort;
  std::string password_;
  bool changedAtLogin_ = false;
  CConsoleClient::NotificationCallback callback_;
  std::unique_ptr<CConsoleClient> client_;
};
