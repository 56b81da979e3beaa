// The engine's operations on client-machine records.
#include "engine/korvane_engine.h"
#include "framework/session.h"
#include "netsvc/dhcp/dhcp_lease.h"

BOOL CKorvaneEngine::FindOrCreateMachine(CSession* pSession) {
  try {
    {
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
    }
    // The consoles hear of the new record once the map is free again.
    NotifyMachineAdded(pSession->m_ClientAddress);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CKorvaneEngine::AssignMachineUser(CMachine* pMachine, const std::string& address) {
  // A machine that holds an unexpired lease of this engine is known by the lease's name and
  // hardware address.
  BOOL leased = FALSE;
  std::string leaseName;
  std::string leaseMAC;
  {
    CLockGuard<CLockableMap> guard(m_Leases.m_LeasesByAddress);
    CDHCPLease* pLease = m_Leases.FindLeaseByAddress(address);
    if (pLease != nullptr && !pLease->IsExpired()) {
      leased = TRUE;
      leaseName = pLease->ComputerName;
      leaseMAC = pLease->MACAddress;
    }
  }
  const BOOL local = IsLocalAddress(address);
  std::string computerName;
  {
    CLockGuard<CMachine> guard(*pMachine);
    if (leased) {
      pMachine->m_DHCPClient = 1;
      pMachine->m_ComputerName = leaseName;
      pMachine->m_MACAddress = leaseMAC;
    }
    // The engine's own machine is known by the engine's computer name.
    if (local) pMachine->m_ComputerName = m_SysInfo.m_strComputerName;
    computerName = pMachine->m_ComputerName;
  }
  // The user assumed for the machine: the DHCP assumption of its computer name, else that of
  // the first location whose pattern matches its address. The user itself is looked up only
  // when a session needs it.
  std::string assumed;
  if (computerName.empty()) {
    assumed = m_Locations.FindUserForAddress(address);
  } else {
    CLockGuard<CLockableStringMap> guard(m_DHCPAssumptions);
    if (!m_DHCPAssumptions.Lookup(computerName, assumed)) {
      assumed = m_Locations.FindUserForAddress(address);
    }
  }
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
