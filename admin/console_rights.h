// Which console requests a console's user may make: the rights test that every request passes
// before it is carried out. The table gives, per request code, the test that decides; the codes
// it does not name are refused.
//
// Before the table: the console's own logged-in user (never whatever user the machine record
// holds meanwhile) must be an enabled user account, and until the login is complete (reply 5)
// only the password change (120) is taken; codes below 10 and above 171 are refused.
#pragma once

#include "platform/win_types.h"

class CKVRCPMessage;
class CSession;

// How one request code is tested.
enum class ConsoleRightTest {
  kRefused,                   // never (also every code the table does not name)
  kAlways,
  kGlobalRight,               // the global right of the row
  kGlobalRightUnlessBuiltInUser,   // refused for "Administrator" and "Guest", else the right
  kGlobalRightUnlessBuiltInGroup,  // refused for "Administrators" and "Users", else the right
  kGlobalRightUnlessSystemService, // refused for no such service or a system one, else the right
  kServiceEditRight,          // the named service's own Edit right
  kServiceStartStopRight,     // the named service's own StartStop right
  kOwnPassword,               // Text1 the user's own name and Text2 its current password
  kLocalConsole,              // the console runs on the engine's own machine
};

struct ConsoleRightRow {
  WORD code;
  ConsoleRightTest test;
  LONG right;  // the RightType of kGlobalRight* rows
};

// The row of a code; a row of kRefused for a code the table does not name.
ConsoleRightRow ConsoleRightFor(WORD code);

// The whole test of one request for the console session: its user (m_UserName), its address
// and its session for the rights' recipients. bLoggedIn: reply 5 has gone out.
BOOL IsConsoleCommandAllowed(CSession& session, BOOL bLoggedIn, const CKVRCPMessage& request);
