/*
 * Decides whether a console session may carry out one request. IsConsoleCommandAllowed first
 * requires the session's user to be an enabled account. It also requires the login to be complete
 * unless the request is a password change, and the code to lie between 10 and 171. It then looks
 * the code up in a table whose test selects the check: refuse, allow, a global right with optional
 * exclusions by name, a named service's own right, the user's current password, or a local client
 * address. Checks that need a named service or user hold the service manager's or the account
 * database's lock only for the lookup.
 */
#include "admin/console_rights.h"

#include <string>

#include "access/group_member_database.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/kvrcp_message.h"
#include "engine/engine_interface.h"
#include "engine/secret_compare.h"
#include "framework/service.h"
#include "framework/service_manager.h"
#include "framework/session.h"

namespace {

// These bounds are checked before the table lookup, so a code outside them is refused whatever the
// table holds.
constexpr WORD kLowestCode = 10;
constexpr WORD kHighestCode = 171;
constexpr WORD kChangePassword = 120;

using T = ConsoleRightTest;
// This is the right field of rows whose test reads no global right.
constexpr LONG kNone = -1;

constexpr ConsoleRightRow kRightRows[] = {
    {10, T::kAlways, kNone},
    {11, T::kRefused, kNone},
    {12, T::kAlways, kNone},
    {13, T::kGlobalRight, RightEdit},  // reloading replaces the running configuration
    {20, T::kGlobalRight, RightUserAdd},
    {21, T::kGlobalRight, RightUserAdd},
    {22, T::kGlobalRight, RightUserAdd},
    {23, T::kGlobalRightUnlessBuiltInUser, RightUserAdd},
    {24, T::kGlobalRight, RightUserAdd},
    {25, T::kGlobalRight, RightUserAdd},
    {26, T::kGlobalRightUnlessBuiltInGroup, RightUserAdd},
    {27, T::kGlobalRight, RightUserAdd},
    {30, T::kGlobalRight, RightServiceAdd},
    {31, T::kGlobalRight, RightServiceAdd},
    {32, T::kGlobalRight, RightServiceAdd},
    {33, T::kGlobalRightUnlessSystemService, RightServiceAdd},
    {34, T::kServiceEditRight, kNone},
    {35, T::kServiceStartStopRight, kNone},
    {40, T::kGlobalRight, RightPolicyEdit},
    {41, T::kGlobalRight, RightPolicyEdit},
    {42, T::kGlobalRight, RightPolicyEdit},
    {50, T::kGlobalRight, RightUserAdd},
    {51, T::kGlobalRight, RightUserAdd},
    {60, T::kGlobalRight, RightDialerEdit},
    {61, T::kGlobalRight, RightDialerEdit},
    {62, T::kGlobalRight, RightDialerEdit},
    {63, T::kGlobalRight, RightDialerEdit},
    {70, T::kGlobalRight, RightActivityMonitor},
    {71, T::kRefused, kNone},
    {72, T::kRefused, kNone},
    {73, T::kGlobalRight, RightActivityControl},
    {74, T::kRefused, kNone},
    {75, T::kRefused, kNone},
    {76, T::kGlobalRight, RightActivityControl},
    {80, T::kGlobalRight, RightActivityMonitor},
    {81, T::kGlobalRight, RightActivityMonitor},
    {82, T::kGlobalRight, RightActivityMonitor},
    {83, T::kGlobalRight, RightActivityMonitor},
    {84, T::kGlobalRight, RightActivityMonitor},
    {90, T::kAlways, kNone},
    {91, T::kAlways, kNone},
    {100, T::kAlways, kNone},
    {101, T::kAlways, kNone},
    {102, T::kAlways, kNone},
    {103, T::kAlways, kNone},
    {104, T::kAlways, kNone},
    {110, T::kAlways, kNone},
    {111, T::kAlways, kNone},
    {120, T::kOwnPassword, kNone},
    {130, T::kGlobalRight, RightCacheManagement},
    {131, T::kGlobalRight, RightCacheManagement},
    {132, T::kGlobalRight, RightCacheManagement},
    {133, T::kGlobalRight, RightCacheManagement},
    {134, T::kGlobalRight, RightCacheManagement},
    {140, T::kGlobalRight, RightShutdown},
    {150, T::kGlobalRight, RightScheduler},
    {151, T::kGlobalRight, RightScheduler},
    {152, T::kGlobalRight, RightScheduler},
    {160, T::kLocalConsole, kNone},
    {161, T::kLocalConsole, kNone},
    {170, T::kAlways, kNone},
    {171, T::kGlobalRight, RightEdit},  // switches the DHCP and DNS services on or off
};

// The right is read fresh from the engine on every request, so a change to a global right applies
// from the next request.
BOOL GlobalRightAllows(CSession& session, LONG type) {
  return Engine().GlobalRight(type).IsAllowed(session, FALSE);
}

// The named service's own right of the member given, under the service manager's lock.
BOOL ServiceRightAllows(CSession& session, const std::string& name, CRight CService::*right) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(name);
  // The member pointer selects EditRight or StartStopRight, so one function serves both tests; an
  // unknown service name refuses the request.
  return pService != nullptr && (pService->*right).IsAllowed(session, FALSE);
}

BOOL IsRemovableService(const std::string& name) {
  CServiceManager& services = Engine().Services();
  CLockGuard<CServiceManager> guard(services);
  CService* pService = services.FindByName(name);
  // A system service is never deletable from a console, whatever rights the user holds; an unknown
  // name is refused too.
  return pService != nullptr && !pService->IsSystemService();
}

// Whether the session's own user is an enabled user account; with pPassword, its password.
BOOL IsEnabledUser(const std::string& name, std::string* pPassword) {
  // The account is looked up by name on each request, so disabling or deleting it stops its
  // console at the next request.
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  CUser* pUser = accounts.FindUser(name);
  if (pUser == nullptr || !pUser->AccountEnabled) return FALSE;
  // The password is copied out under the lock, so the own-password test compares against it later
  // without holding the lock.
  if (pPassword != nullptr) *pPassword = pUser->Password;
  return TRUE;
}

}  // namespace

ConsoleRightRow ConsoleRightFor(WORD code) {
  for (const ConsoleRightRow& row : kRightRows) {
    if (row.code == code) return row;
  }
  // Any code without a row is refused: for example, 14 lies within the range but has no row, so it
  // comes back as kRefused.
  return {code, T::kRefused, kNone};
}

BOOL IsConsoleCommandAllowed(CSession& session, BOOL bLoggedIn, const CKVRCPMessage& request) {
  std::string password;
  // This runs first for every code, the password change included, so a disabled account cannot
  // even change its password.
  if (!IsEnabledUser(session.m_UserName, &password)) return FALSE;
  // Before login only 120 passes this point, and it still has to pass the table's kOwnPassword
  // test.
  if (!bLoggedIn && request.Code != kChangePassword) return FALSE;
  if (request.Code < kLowestCode || request.Code > kHighestCode) return FALSE;

  const ConsoleRightRow row = ConsoleRightFor(request.Code);
  switch (row.test) {
    case T::kRefused:
      return FALSE;
    case T::kAlways:
      return TRUE;
    case T::kGlobalRight:
      return GlobalRightAllows(session, row.right);
    case T::kGlobalRightUnlessBuiltInUser:
      // The built-in names are compared exactly against Text1, case included.
      if (request.Text1 == "Administrator" || request.Text1 == "Guest") return FALSE;
      return GlobalRightAllows(session, row.right);
    case T::kGlobalRightUnlessBuiltInGroup:
      if (request.Text1 == "Administrators" || request.Text1 == "Users") return FALSE;
      return GlobalRightAllows(session, row.right);
    case T::kGlobalRightUnlessSystemService:
      // The service check runs first and takes the manager's lock on its own; the global right is
      // asked only for a removable service.
      return IsRemovableService(request.Text1) && GlobalRightAllows(session, row.right);
    case T::kServiceEditRight:
      return ServiceRightAllows(session, request.Text1, &CService::EditRight);
    case T::kServiceStartStopRight:
      return ServiceRightAllows(session, request.Text1, &CService::StartStopRight);
    case T::kOwnPassword:
      // Text1 must name the session's own user, and Text2 must match that user's stored password
      // as compared by SecretsEqual.
      return request.Text1 == session.m_UserName && SecretsEqual(request.Text2, password);
    case T::kLocalConsole:
      // This is decided by the client's address alone.
      return SessionEngine().IsLocalAddress(session.m_ClientAddress);
  }
  // This is reached only for a test value outside the enum's listed ones.
  return FALSE;
}
