// The console commands: what the engine does for each request a console may make once the
// rights test has accepted it. One table in console_commands.cpp holds, per request code, its
// description (for the session's log and audit lines and its description), the step that
// carries it out between reply 1 and reply 3, and whether the request is relayed to every
// registered console afterwards. A subsystem adds its commands by adding its rows.
//
// Saving: adding, changing or deleting one user or group, and a password change, are written
// at once; every other change is written at once only when the engine saves changes
// automatically, else by the next whole save (command 12).
//
// An upload is read whole and decoded into a scratch object of its class first: one that is
// short or not of its class fails the command (reply 4) and changes nothing. An account
// uploaded for a name keeps that name; an empty password in an uploaded user keeps the one the
// user has.
#pragma once

#include <exception>
#include <string>

#include "platform/win_types.h"

class CKVRCPMessage;
class CRemoteControlSession;

// The request codes that the session itself looks at.
enum AdminCommand : WORD {
  kCommandTerminateMachine = 73,
  kCommandTerminateSession = 76,
  kCommandChangePassword = 120,
  kCommandShutdown = 140,
  kCommandForceEvent = 152,
};

// What is thrown by a command that fails inside the engine (the session answers reply 4).
class CConsoleCommandFailure : public std::exception {
 public:
  explicit CConsoleCommandFailure(const char* why) : why_(why) {}
  const char* what() const noexcept override { return why_; }

 private:
  const char* why_;
};

// A decimal number of at most 32 bits, digits only (a session id in a request's text).
bool ParseDecimalId(const std::string& text, DWORD& id);

// The command's description; empty for codes that have none.
std::string DescribeConsoleCommand(const CKVRCPMessage& request);
// Carries the request out on the session (reads its uploads, sends what it asked for, queues
// what follows); nothing for a code without a step. Throws for a failure.
void RunConsoleCommand(CRemoteControlSession& session, const CKVRCPMessage& request);
// What follows reply 3: the session's description, the relay, the outcome of a service start
// or stop, the shutdown.
void FinishConsoleCommand(CRemoteControlSession& session, const CKVRCPMessage& request);
