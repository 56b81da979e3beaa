/*
 * Holds one console run's connection to the engine, which opens only when a command first asks for
 * the client, and turns engine results into ConsoleCommandError exits. Client() parses the engine
 * address, finds the password and connects. It explains a failed login through LoginFailure and,
 * when the engine demands it, sets a new password before any command runs. Check maps each request
 * outcome to an exit code and message, and the Print methods write plain text or JSON to standard
 * output, flushing each time.
 */
#include "console/cli/cli_session.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "net/secure_channel.h"
#include "platform/file_system.h"
#include "platform/terminal.h"

namespace {

// A password file longer than this is not a password file.
constexpr size_t kMaxPasswordFile = 4096;

const char kPasswordVariable[] = "KORVANE_CONSOLE_PASSWORD";

// Why a login failed, and what the person can do about it: the engine's verdict on the user or
// the password, else what kept the connection from being made.
std::string LoginFailure(const std::string& where, const std::string& user,
                         const ConsoleResult& login) {
  const std::string opening = "cannot log in to the engine at " + where + " as " + user + ": ";
  // A message box from the engine already speaks to the person, so its text stands alone.
  if (login.outcome == ConsoleOutcome::kMessageBox) return opening + login.text;
  const int refusal = login.loginRefusal;
  const std::string verdict = "(\"" + SecureVerdictText(refusal, user) + "\")";
  // The same verdict answers every login from an address that failed too often of late.
  if (refusal == SecureRefusalFor(SecureRefusal::kFailedPassword).code) {
    return opening + "the password is wrong " + verdict +
           ". Give the right one with --password-file, KORVANE_CONSOLE_PASSWORD or at the "
           "prompt (a new engine's is empty until the first login changes it). After many "
           "failed logins from one address the engine refuses them all for a while.";
  }
  if (refusal == SecureRefusalFor(SecureRefusal::kNoSuchUser).code ||
      refusal == SecureRefusalFor(SecureRefusal::kWrongUserName).code ||
      refusal == SecureRefusalFor(SecureRefusal::kNoUserName).code) {
    return opening + "the engine has no such user " + verdict +
           ". Give one of its users with -u USER (Administrator by default).";
  }
  // A refusal code other than those above keeps the engine's text; code zero means no verdict
  // came, so the connection itself failed.
  if (refusal != 0) return opening + login.text;
  return "cannot reach the engine at " + where + ": " + login.text +
         ". Is it running, with its console service on that port (-e HOST[:PORT])?";
}

}  // namespace

void ThrowRefused(const std::string& text) { throw ConsoleCommandError{kExitRefused, text}; }
void ThrowBadUsage(const std::string& text) { throw ConsoleCommandError{kExitBadUsage, text}; }

std::string ReadPasswordFile(const std::string& path) {
  std::string text;
  std::string failure;
  // A file over 4096 bytes, or one that cannot be read, ends the run as bad usage.
  if (!ReadFileContents(path, kMaxPasswordFile, text, &failure)) ThrowBadUsage(failure);
  // Only the first line counts, so a file holding "pw\r\n" gives "pw".
  const size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

CConsoleSession::CConsoleSession(const ConsoleCommandLineOptions& options) : options_(options) {}

CConsoleSession::~CConsoleSession() {
  // Disconnects only if Client() ever connected.
  if (client_) client_->Disconnect();
}

void CConsoleSession::SetNotificationCallback(CConsoleClient::NotificationCallback callback) {
  // Must be set before Client() first connects, because the callback is handed over only when the
  // client is made.
  callback_ = std::move(callback);
}

std::string CConsoleSession::NewPassword(const std::string& forUser) {
  if (!options_.newPasswordFile.empty()) return ReadPasswordFile(options_.newPasswordFile);
  std::string first;
  std::string second;
  if (!ReadTerminalLine("New password for " + forUser + ": ", FALSE, first)) {
    ThrowBadUsage("a new password for " + forUser +
                  " is needed: give it on a terminal or with --new-password-file");
  }
  // The second typing must match the first, so a mistyped password is caught before it reaches the
  // engine.
  if (!ReadTerminalLine("New password again: ", FALSE, second) || first != second)
    ThrowBadUsage("the two new passwords differ; nothing was changed");
  return first;
}

CConsoleClient& CConsoleSession::Client() {
  // Later calls reuse the connection; the first call does all the work below, so a command that
  // never asks for the client never logs in.
  if (client_) return *client_;
  std::string why;
  if (!ParseEngineAddress(options_.engine, host_, port_, why)) ThrowBadUsage(why);
  // The password comes from the file, then the environment variable, then the prompt. With none of
  // these and no terminal it stays empty, as on a new engine before its first login.
  if (!options_.passwordFile.empty()) {
    password_ = ReadPasswordFile(options_.passwordFile);
  } else if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
    password_ = fromEnvironment;
  } else if (StandardInputIsTerminal()) {
    if (!ReadTerminalLine("Password for " + options_.user + ": ", FALSE, password_))
      ThrowBadUsage("no password was typed");
  }
  client_ = std::make_unique<CConsoleClient>();
  if (callback_) client_->SetNotificationCallback(callback_);
  const std::string where = host_ + ":" + std::to_string(port_);
  const ConsoleResult login = client_->Connect(host_, port_, options_.user, password_);
  if (!login.ok())
    throw ConsoleCommandError{kExitUnreachable, LoginFailure(where, options_.user, login)};
  if (client_->MustChangePassword()) {
    // Without a file or a terminal there is no way to get the new password, so the run ends before
    // any prompt.
    if (options_.newPasswordFile.empty() && !StandardInputIsTerminal()) {
      throw ConsoleCommandError{kExitUnreachable,
                                "the engine asks for a new password for " + options_.user +
                                    " before anything else: give it with --new-password-file "
                                    "or on a terminal"};
    }
    std::cerr << "The engine asks for a new password for " << options_.user
              << " before anything else.\n";
    const std::string fresh = NewPassword(options_.user);
    const ConsoleResult changed = client_->ChangePassword(options_.user, password_, fresh);
    if (!changed.ok()) {
      throw ConsoleCommandError{kExitUnreachable, "the engine did not take the new password of " +
                                                      options_.user + ": " + changed.text};
    }
    password_ = fresh;
    changedAtLogin_ = true;
  }
  return *client_;
}

// Every outcome but kDone throws, so callers go on only after success. Refusals and engine
// failures end with kExitRefused, and a lost connection ends with kExitUnreachable.
void CConsoleSession::Check(const ConsoleResult& result, const std::string& action) {
  switch (result.outcome) {
    case ConsoleOutcome::kDone:
      return;
    case ConsoleOutcome::kRefused:
      ThrowRefused("user " + options_.user + " may not " + action + ": " + result.text);
    case ConsoleOutcome::kFailed:
      ThrowRefused("the engine could not " + action + ": " + result.text);
    case ConsoleOutcome::kMessageBox:
      // A message box with a title reads "Title: text".
      ThrowRefused(result.title.empty() ? result.text : result.title + ": " + result.text);
    case ConsoleOutcome::kConnectionError:
      throw ConsoleCommandError{kExitUnreachable, "lost the engine while asking to " + action +
                                                      ": " + result.text};
  }
}

void CConsoleSession::Print(const std::string& text) const {
  std::cout << text;
  // Adds a newline only when the text lacks one, so output from FormatTable is not followed by a
  // blank line.
  if (!text.empty() && text.back() != '\n') std::cout << '\n';
  std::cout.flush();
}

void CConsoleSession::PrintJson(const nlohmann::ordered_json& json, bool oneLine) const {
  // Texts from the engine are not always UTF-8: bytes that are not are replaced.
  std::cout << json.dump(oneLine ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
  std::cout.flush();
}

void CConsoleSession::PrintDone(const std::string& text) const {
  // With --json, a command that succeeded prints {"done":true} instead of its sentence.
  if (Json())
    PrintJson({{"done", true}});
  else
    Print(text);
}
