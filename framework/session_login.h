// The checks of a login against the account database: a session's, which the engine offers to
// the protocols (ISessionEngine::AuthenticateUser): a plain password, or the upper-case
// hexadecimal MD5 digest of a challenge followed by the password; and the secure channel's.
#pragma once

#include <string>

#include "platform/win_types.h"

class CGroupMemberDatabase;
class CSession;
class R4SecureChannel;

// On success the session and its machine take the user and the level reached (1 plain, 2
// digest); a plain password takes over only a machine that has no known user yet, and never
// satisfies a right that asks for more than level 1. Takes the machine's lock and, before it
// and never together with it, the account database's.
BOOL AuthenticateSessionUser(CGroupMemberDatabase& accounts, CSession* pSession,
                             const std::string& userName, const std::string& text,
                             const std::string& challenge, BOOL bUseChallenge);

// The secure channel that the engine's sockets log in over (R4Socket::SetSecureChannel): a
// server login that names no fixed user is checked against the installed engine's account
// database.
R4SecureChannel& EngineSecureChannel();
