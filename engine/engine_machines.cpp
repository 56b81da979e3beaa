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
  {
    CLockGuard<CMachine> guard(*pMachine);
    // The engine's own machine is known by the engine's computer name.
    if (IsLocalAddress(address)) pMachine->m_ComputerName = m_SysInfo.m_strComputerName;
    // No user is known for the machine: its sessions run as "Guest".
    pMachine->m_UserName = kGuestUserName;
  }
  pMachine->SetLoginState(0, TRUE);
}

void CKorvaneEngine::RemoveMachine(const std::string& address) { m_Machines.DeleteMachine(address); }

void CKorvaneEngine::CheckMachineSessions() { m_Machines.CheckAllSessions(); }

void CKorvaneEngine::DeleteAllMachines() { m_Machines.DeleteAllMachines(); }
