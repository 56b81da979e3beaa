// The engine's services to every subsystem: name resolution, dial on demand, accounts, the
// console notification fan-out, the DHCP lease indexes and ICMP echo.
#include <cstdio>
#include <vector>

#include "access/kv_data_object.h"
#include "access/location.h"
#include "access/user.h"
#include "engine/admin_console.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "engine/secret_compare.h"
#include "engine/text_helpers.h"
#include "framework/session.h"
#include "net/r4_socket_exception.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "platform/md5.h"
#include "platform/socket_api.h"

namespace {


// Notification codes that the engine sends by itself.
enum AdminNotificationCode : WORD {
  kNotifyDialerProfileStatus = 63,
  kNotifyMachineAdded = 71,
  kNotifyMachineLoginChanged = 72,
  kNotifyMachineRemoved = 73,
  kNotifySessionStarted = 74,
  kNotifySessionChanged = 75,
  kNotifySessionEnded = 76,
  kNotifyConsoleMessage = 90,
};

// What a ping sends: no data, time-to-live 6, a wait of 2000 ms.
constexpr BYTE kPingTtl = 6;
constexpr DWORD kPingTimeoutMs = 2000;

std::string Decimal(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return text;
}

// The dotted text or the system's lookup of a name; kUnresolvedAddress when neither gives an address.
DWORD ParseDotted(const std::string& host) { return SocketParseAddress(host.c_str()); }

DWORD LookUpWithSystem(const std::string& host) {
  DWORD address = 0;
  return SocketLookupHost(host.c_str(), &address) ? address : kUnresolvedAddress;
}

CDHCPLease* LeaseOf(CObject* pObject) {
  return pObject != nullptr && pObject->IsKindOf(RUNTIME_CLASS(CDHCPLease))
             ? static_cast<CDHCPLease*>(pObject)
             : nullptr;
}

// Under the index's lock: removes the key when it designates that very lease, so that a lease
// sharing the key (two names that differ only in case) keeps its entry.
void RemoveKeyOf(CLockableMap& index, const std::string& key, const CDHCPLease* pLease) {
  if (key.empty()) return;
  CObject* pEntry = nullptr;
  if (index.Lookup(key, pEntry) && pEntry == pLease) index.RemoveKey(key);
}

// Under the index's lock: the lease of that key; an entry that designates no lease is dropped.
CDHCPLease* LookUpLease(CLockableMap& index, const std::string& key) {
  CObject* pEntry = nullptr;
  if (key.empty() || !index.Lookup(key, pEntry)) return nullptr;
  CDHCPLease* pLease = LeaseOf(pEntry);
  if (pLease == nullptr) index.RemoveKey(key);
  return pLease;
}

}  // namespace

// --- Name resolution and dial on demand ---------------------------------------------------------

DWORD CKorvaneEngine::ResolveHost(const std::string& host) {
  try {
    const DWORD dotted = ParseDotted(host);
    if (dotted != kUnresolvedAddress) return dotted;
    if (!CanLookUpHostNames()) return kUnresolvedAddress;
    return LookUpWithSystem(host);
  } catch (...) {
    return kUnresolvedAddress;
  }
}

DWORD CKorvaneEngine::ResolveHostOrThrow(const std::string& host) {
  const DWORD dotted = ParseDotted(host);
  if (dotted != kUnresolvedAddress) return dotted;
  const DWORD address = LookUpWithSystem(host);
  if (address == kUnresolvedAddress) ThrowHostLookupFailed(host);
  return address;
}

DWORD CKorvaneEngine::ResolveHostForSockets(const std::string& host) {
  return theEngine.ResolveHostOrThrow(host);
}

BOOL CKorvaneEngine::CanLookUpHostNames() {
  // Only a dialer that loaded dial-up networking can be made to dial by a lookup; there is
  // none, so a lookup never dials.
  return TRUE;
}

void CKorvaneEngine::EnsureOnline(CSession* pSession) {
  // The idle time-out does not run while the session waits for the connection.
  pSession->m_ChecksSuspended = TRUE;
  pSession->ResetDeadline();
  pSession->m_ChecksSuspended = FALSE;
}

// --- Accounts -----------------------------------------------------------------------------------

CFilterComponent* CKorvaneEngine::FindUserOrGroup(const std::string& name, BOOL bGroup) {
  return m_UserDatabase.FindUserOrGroup(name, bGroup);
}

BOOL CKorvaneEngine::AuthenticateUser(CSession* pSession, const std::string& userName,
                                      const std::string& text, const std::string& challenge,
                                      BOOL bUseChallenge) {
  // A plain password never satisfies a right that asks for more than level 1.
  if (!bUseChallenge && pSession != nullptr && pSession->m_RequiredLevel > 1) return FALSE;
  if (bUseChallenge && challenge.empty()) return FALSE;

  // The password is copied under the account database's lock, which is let go before the
  // machine's lock is taken (machine before account database is the only order allowed).
  std::string password;
  {
    CLockGuard<CGroupMemberDatabase> guard(m_UserDatabase);
    auto* pUser = static_cast<CUser*>(FindUserOrGroup(userName, FALSE));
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

// --- Consoles -----------------------------------------------------------------------------------

void CKorvaneEngine::RegisterAdminSession(CObject* pSession, DWORD) {
  if (dynamic_cast<IAdminConsole*>(pSession) == nullptr) return;
  CLockGuard<CLockableList> guard(m_AdminSessions);
  if (!m_AdminSessions.Contains(pSession)) m_AdminSessions.AddTail(pSession);
}

void CKorvaneEngine::UnregisterAdminSession(CObject* pSession, DWORD) {
  CLockGuard<CLockableList> guard(m_AdminSessions);
  m_AdminSessions.Remove(pSession);
}

namespace {

// Posts to each registered console that the filter admits (all when address is nullptr); an
// empty entry is dropped. A console that throws misses this notification; the walk goes on.
void PostToConsoles(CLockableList& consoles, const std::string* address, WORD code,
                    const std::string& text1, const std::string& text2, const std::string& text3) {
  CLockGuard<CLockableList> guard(consoles);
  for (auto it = consoles.begin(); it != consoles.end();) {
    auto* pConsole = dynamic_cast<IAdminConsole*>(*it);
    if (pConsole == nullptr) {
      it = consoles.erase(it);
      continue;
    }
    ++it;
    try {
      if (address == nullptr || pConsole->GetConsoleMachineAddress() == *address) {
        pConsole->PostMessage(code, text1, text2, text3);
      }
    } catch (...) {
    }
  }
}

}  // namespace

void CKorvaneEngine::NotifyAdminSessions(WORD code, const std::string& text1,
                                         const std::string& text2, const std::string& text3) {
  PostToConsoles(m_AdminSessions, nullptr, code, text1, text2, text3);
}

void CKorvaneEngine::NotifyAdminSessionsOnMachine(const std::string& address, WORD code,
                                                  const std::string& text1,
                                                  const std::string& text2,
                                                  const std::string& text3) {
  PostToConsoles(m_AdminSessions, &address, code, text1, text2, text3);
}

void CKorvaneEngine::NotifyMachineAdded(const std::string& address) {
  NotifyAdminSessions(kNotifyMachineAdded, address, "", "");
}

void CKorvaneEngine::NotifyMachineLoginChanged(const std::string& address) {
  NotifyAdminSessions(kNotifyMachineLoginChanged, address, "", "");
}

void CKorvaneEngine::NotifyMachineRemoved(const std::string& address, const std::string& seconds) {
  NotifyAdminSessions(kNotifyMachineRemoved, address, seconds, "");
}

void CKorvaneEngine::NotifySessionStarted(CSession* pSession) {
  NotifyAdminSessions(kNotifySessionStarted, pSession->m_ClientAddress,
                      Decimal(pSession->m_SessionId), "");
}

void CKorvaneEngine::NotifySessionChanged(CSession* pSession) {
  NotifyAdminSessions(kNotifySessionChanged, pSession->m_ClientAddress,
                      Decimal(pSession->m_SessionId), "");
}

void CKorvaneEngine::NotifySessionEnded(const std::string& address, DWORD id,
                                        const std::string& traffic) {
  NotifyAdminSessions(kNotifySessionEnded, address, Decimal(id), traffic);
}

void CKorvaneEngine::ShowConsoleMessage(const std::string& title, const std::string& text) {
  NotifyAdminSessions(kNotifyConsoleMessage, title, text, "");
}

void CKorvaneEngine::NotifyDialerProfileStatus(const std::string& profile, DWORD state,
                                               const std::string& status) {
  NotifyAdminSessions(kNotifyDialerProfileStatus, profile, Decimal(state), status);
}

// --- DHCP lease indexes -------------------------------------------------------------------------

void CKorvaneEngine::AddLease(CDHCPLease* pLease) {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  // A lease that stood under the address before would be lost to the owning index while the
  // other indexes still found it: it goes now.
  CObject* pEntry = nullptr;
  if (m_LeasesByAddress.Lookup(pLease->IPAddress, pEntry) && pEntry != pLease) {
    CDHCPLease* pOld = LeaseOf(pEntry);
    if (pOld != nullptr) {
      RemoveKeyOf(m_LeasesByName, TextUpperCase(pOld->ComputerName), pOld);
      RemoveKeyOf(m_LeasesByMAC, TextUpperCase(pOld->MACAddress), pOld);
    }
    delete pEntry;
  }
  m_LeasesByAddress.SetAt(pLease->IPAddress, pLease);
  if (!pLease->ComputerName.empty()) m_LeasesByName.SetAt(TextUpperCase(pLease->ComputerName), pLease);
  if (!pLease->MACAddress.empty()) m_LeasesByMAC.SetAt(TextUpperCase(pLease->MACAddress), pLease);
}

CDHCPLease* CKorvaneEngine::FindLeaseByAddress(const std::string& address) {
  CLockGuard<CLockableMap> guard(m_LeasesByAddress);
  CObject* pEntry = nullptr;
  return m_LeasesByAddress.Lookup(address, pEntry) ? LeaseOf(pEntry) : nullptr;
}

CDHCPLease* CKorvaneEngine::FindLease(const std::string& computerName,
                                      const std::string& macAddress) {
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  const std::string nameKey = TextUpperCase(computerName);
  CObject* pEntry = nullptr;
  // The MAC index is asked only when the name has no entry at all.
  if (!nameKey.empty() && m_LeasesByName.Lookup(nameKey, pEntry)) {
    return LookUpLease(m_LeasesByName, nameKey);
  }
  return LookUpLease(m_LeasesByMAC, TextUpperCase(macAddress));
}

void CKorvaneEngine::RenameLease(CDHCPLease* pLease, const std::string& computerName) {
  CLockGuard<CLockableMap> guard(m_LeasesByName);
  const std::string oldKey = TextUpperCase(pLease->ComputerName);
  const std::string newKey = TextUpperCase(computerName);
  if (oldKey == newKey) return;
  RemoveKeyOf(m_LeasesByName, oldKey, pLease);
  pLease->ComputerName = computerName;
  if (!newKey.empty()) m_LeasesByName.SetAt(newKey, pLease);
}

void CKorvaneEngine::DeleteLease(const std::string& address) {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  CObject* pEntry = nullptr;
  if (!m_LeasesByAddress.Lookup(address, pEntry)) return;
  m_LeasesByAddress.RemoveKey(address);
  CDHCPLease* pLease = LeaseOf(pEntry);
  if (pLease != nullptr) {
    RemoveKeyOf(m_LeasesByName, TextUpperCase(pLease->ComputerName), pLease);
    RemoveKeyOf(m_LeasesByMAC, TextUpperCase(pLease->MACAddress), pLease);
  }
  RegDeleteTree(CDHCPLease::RegistryKey(address).c_str());
  delete pEntry;
}

void CKorvaneEngine::ExpireLeases() {
  CLockGuard<CLockableMap> guard(m_LeasesByAddress);
  try {
    for (auto& [address, pEntry] : m_LeasesByAddress) {
      CDHCPLease* pLease = LeaseOf(pEntry);
      if (pLease == nullptr || !pLease->IsExpired()) continue;
      if (pLease->ClientStatus == LEASESTATUS_OFFERED) {
        pLease->ClientStatus = LEASESTATUS_LAPSED;
      } else if (pLease->ClientStatus == LEASESTATUS_BOUND) {
        RegDeleteTree(CDHCPLease::RegistryKey(address).c_str());
        pLease->ClientStatus = LEASESTATUS_RELEASED;
      }
    }
  } catch (...) {
    // The rest waits for the next sweep.
  }
}

void CKorvaneEngine::DeleteAllLeases() {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  m_LeasesByMAC.RemoveAll();
  m_LeasesByName.RemoveAll();
  m_LeasesByAddress.DeleteAllLeases();
}

// --- ICMP ---------------------------------------------------------------------------------------

void CKorvaneEngine::LoadIcmp() {
  IcmpLibrary library;
  const BOOL complete = LoadIcmpLibrary(&library) && library.IcmpCreateFile != nullptr &&
                        library.IcmpCloseHandle != nullptr && library.IcmpSendEcho != nullptr;
  m_Icmp = complete ? library : IcmpLibrary{};
  m_bIcmpLoaded = complete;
}

BOOL CKorvaneEngine::Ping(DWORD address) {
  if (!m_bIcmpLoaded) return FALSE;
  const ICMP_HANDLE handle = m_Icmp.IcmpCreateFile();
  if (handle == nullptr) return FALSE;
  IcmpEchoOptions options;
  options.Ttl = kPingTtl;
  IcmpEchoReply reply;
  const DWORD replies = m_Icmp.IcmpSendEcho(handle, IcmpAddressFromHostOrder(address), nullptr, 0,
                                            &options, &reply, sizeof reply, kPingTimeoutMs);
  m_Icmp.IcmpCloseHandle(handle);
  return replies > 0 && reply.Status == kIcmpStatusSuccess ? TRUE : FALSE;
}
