// The engine's operations on client-machine records.
#include "engine/korvane_engine.h"
#include "framework/session.h"

BOOL CKorvaneEngine::FindOrCreateMachine(CSession* pSession) {
  try {
    CLockGuard<CMachineMap> guard(m_Machines);
    CMachine* pMachine = m_Machines.Lookup(pSession->m_ClientAddress);
    if (pMachine != nullptr) {
      pSession->AttachMachine(pMachine);
      return TRUE;
    }
    pMachine = new CMachine(pSession->m_ClientAddress);
    m_Machines.Add(pMachine);
    AssignMachineUser(pMachine, pSession->m_ClientAddress);
    pSession->AttachMachine(pMachine);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CKorvaneEngine::AssignMachineUser(CMachine* pMachine, const std::string& address) {
  // The engine's own machine is known by the engine's computer name.
  if (IsLocalAddress(address)) {
    CLockGuard<CMachine> guard(*pMachine);
    pMachine->m_ComputerName = m_SysInfo.m_strComputerName;
  }
  // The user assumed for the machine is that of the first location whose pattern matches its
  // address; the user itself is looked up only when a session needs it.
  const std::string assumed = m_Locations.FindUserForAddress(address);
  DWORD loginState = 0;
  {
    CLockGuard<CMachine> guard(*pMachine);
    if (assumed.empty()) {
      pMachine->m_UserName = kGuestUserName;
    } else {
      pMachine->m_UserName = assumed;
      loginState = assumed == kGuestUserName ? 0 : 1;
    }
  }
  pMachine->SetLoginState(loginState, TRUE);
}

void CKorvaneEngine::RemoveMachine(const std::string& address) { m_Machines.DeleteMachine(address); }

void CKorvaneEngine::CheckMachineSessions() { m_Machines.CheckAllSessions(); }

void CKorvaneEngine::DeleteAllMachines() { m_Machines.DeleteAllMachines(); }
