#include "framework/session_login.h"

#include "access/group_member_database.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/secret_compare.h"
#include "engine/text_helpers.h"
#include "framework/machine.h"
#include "framework/session.h"
#include "net/secure_channel.h"
#include "platform/md5.h"

BOOL AuthenticateSessionUser(CGroupMemberDatabase& accounts, CSession* pSession,
                             const std::string& userName, const std::string& text,
                             const std::string& challenge, BOOL bUseChallenge) {
  // A plain password never satisfies a right that asks for more than level 1.
  if (!bUseChallenge && pSession != nullptr && pSession->m_RequiredLevel > 1) return FALSE;
  if (bUseChallenge && challenge.empty()) return FALSE;

  // The password is copied under the account database's lock, which is let go before the
  // machine's lock is taken (machine before account database is the only order allowed).
  std::string password;
  {
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    auto* pUser = static_cast<CUser*>(accounts.FindUserOrGroup(userName, FALSE));
    if (pUser == nullptr) return FALSE;
    password = pUser->Password;
  }

  DWORD level = 1;
  if (bUseChallenge) {
    const MD5Digest digest = ComputeMD5(challenge + password);
    std::string expected;
    BytesToHex(expected, digest.data(), digest.size());
    if (!SecretsEqual(text, expected)) return FALSE;
    level = 2;
  } else if (!SecretsEqual(text, password)) {
    return FALSE;
  }
  if (pSession == nullptr) return TRUE;

  // A digest login always takes over the machine; a plain password only a machine that has
  // no known user yet.
  CMachine* pMachine = pSession->m_Machine;
  if (pMachine != nullptr) {
    CLockGuard<CMachine> guard(*pMachine);
    if (level == 1 && pMachine->m_LoginState != 0) return TRUE;
    pMachine->m_UserName = userName;
    pMachine->SetLoginState(level, TRUE);
  }
  pSession->m_UserName = userName;
  pSession->m_AuthLevel = level;
  return TRUE;
}

R4SecureChannel& EngineSecureChannel() {
  static CSecureChannel channel([](const std::string& userName, std::string& password) {
    CGroupMemberDatabase& accounts = Engine().Accounts();
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    CUser* pUser = accounts.FindUser(userName);
    if (pUser == nullptr) return false;
    password = pUser->Password;
    return true;
  });
  return channel;
}
