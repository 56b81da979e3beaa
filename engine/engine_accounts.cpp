// The engine's steps on the account database: built-in accounts and audit files at start-up,
// the periodic save of the users' counters, freeing the accounts at shutdown, logins, and the
// deletion of an account with what refers to it.
#include "access/location.h"
#include "access/user.h"
#include "engine/korvane_engine.h"
#include "engine/text_helpers.h"
#include "framework/session.h"
#include "framework/session_login.h"
#include "netsvc/dhcp/dhcp_lease.h"

namespace {
const char kUserDatabaseKey[] = "UserDatabase";
}  // namespace

void CKorvaneEngine::CreateBuiltInAccounts() { m_UserDatabase.CreateBuiltIns(); }

void CKorvaneEngine::OpenAuditFiles() { m_UserDatabase.OpenAuditFiles(); }

void CKorvaneEngine::SaveUserStatistics() {
  try {
    m_UserDatabase.SaveStatsToRegistry(kUserDatabaseKey);
  } catch (...) {
    // The counters are saved again at the next opportunity.
  }
}

void CKorvaneEngine::DeleteAccounts() { m_UserDatabase.DeleteAll(); }

CFilterComponent* CKorvaneEngine::FindUserOrGroup(const std::string& name, BOOL bGroup) {
  return m_UserDatabase.FindUserOrGroup(name, bGroup);
}

BOOL CKorvaneEngine::AuthenticateUser(CSession* pSession, const std::string& userName,
                                      const std::string& text, const std::string& challenge,
                                      BOOL bUseChallenge) {
  return AuthenticateSessionUser(m_UserDatabase, pSession, userName, text, challenge,
                                 bUseChallenge);
}

namespace {

// Removes the DHCP assumptions and the locations that assume that user.
void RemoveAssumptionsOf(CLockableStringMap& assumptions, CLocationArray& locations,
                         const std::string& name) {
  {
    CLockGuard<CLockableStringMap> guard(assumptions);
    for (auto it = assumptions.begin(); it != assumptions.end();) {
      const auto next = std::next(it);
      if (it->second == name) assumptions.RemoveKey(it->first);
      it = next;
    }
  }
  CLockGuard<CLocationArray> guard(locations);
  std::vector<CLocation*> assuming;
  for (CObject* pObject : locations) {
    auto* pLocation = static_cast<CLocation*>(pObject);
    if (pLocation != nullptr && pLocation->Username == name) assuming.push_back(pLocation);
  }
  for (CLocation* pLocation : assuming) locations.Remove(pLocation);
}

}  // namespace

void CKorvaneEngine::DeleteUser(const std::string& name) {
  {
    CLockGuard<CGroupMemberDatabase> guard(m_UserDatabase);
    if (FindUserOrGroup(name, FALSE) == nullptr) return;
    m_UserDatabase.Remove(name);
  }
  RemoveAssumptionsOf(m_DHCPAssumptions, m_Locations, name);

  // Every machine running as the user ends with its sessions.
  CLockGuard<CMachineMap> guard(m_Machines);
  std::vector<std::string> addresses;
  for (auto& [address, pObject] : m_Machines) {
    auto* pMachine = static_cast<CMachine*>(pObject);
    CLockGuard<CMachine> machineGuard(*pMachine);
    if (pMachine->m_UserName == name) addresses.push_back(address);
  }
  for (const std::string& address : addresses) m_Machines.DeleteMachine(address);
}

void CKorvaneEngine::DeleteGroup(const std::string& name) {
  // Only a group goes: a user of that name is not touched.
  if (FindUserOrGroup(name, TRUE) == nullptr) return;
  RemoveAssumptionsOf(m_DHCPAssumptions, m_Locations, name);
  CLockGuard<CGroupMemberDatabase> guard(m_UserDatabase);
  if (FindUserOrGroup(name, TRUE) != nullptr) m_UserDatabase.Remove(name);
}
