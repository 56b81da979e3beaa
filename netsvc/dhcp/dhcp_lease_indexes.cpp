#include "netsvc/dhcp/dhcp_lease_indexes.h"

#include <algorithm>
#include <vector>

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "net/ipv4_helpers.h"
#include "netsvc/dhcp/dhcp_lease.h"

namespace {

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

// Whether a lease of that state stands for a machine that holds its address now.
bool IsHeld(const CDHCPLease& lease) {
  return lease.ClientStatus == LEASESTATUS_BOUND || lease.ClientStatus == LEASESTATUS_RESERVED;
}

}  // namespace

void CDHCPLeaseIndexes::RemoveNameOf(const CDHCPLease* pLease) {
  const std::string key = TextUpperCase(pLease->ComputerName);
  CObject* pEntry = nullptr;
  if (key.empty() || !m_LeasesByName.Lookup(key, pEntry) || pEntry != pLease) return;
  m_LeasesByName.RemoveKey(key);
  // Machines with the same name are common: the name goes on to find another lease of it, one
  // that is held first.
  CDHCPLease* pHeir = nullptr;
  for (auto& [address, pObject] : m_LeasesByAddress) {
    CDHCPLease* pOther = LeaseOf(pObject);
    if (pOther == nullptr || pOther == pLease || TextUpperCase(pOther->ComputerName) != key)
      continue;
    if (pHeir == nullptr || (IsHeld(*pOther) && !IsHeld(*pHeir))) pHeir = pOther;
  }
  if (pHeir != nullptr) m_LeasesByName.SetAt(key, pHeir);
}

void CDHCPLeaseIndexes::AddLease(CDHCPLease* pLease) {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  // A lease that stood under the address before would be lost to the owning index while the
  // other indexes still found it: it goes now.
  CObject* pEntry = nullptr;
  if (m_LeasesByAddress.Lookup(pLease->IPAddress, pEntry) && pEntry != pLease) {
    CDHCPLease* pOld = LeaseOf(pEntry);
    if (pOld != nullptr) {
      RemoveNameOf(pOld);
      RemoveKeyOf(m_LeasesByMAC, TextUpperCase(pOld->MACAddress), pOld);
    }
    delete pEntry;
  }
  m_LeasesByAddress.SetAt(pLease->IPAddress, pLease);
  if (!pLease->ComputerName.empty()) m_LeasesByName.SetAt(TextUpperCase(pLease->ComputerName), pLease);
  if (!pLease->MACAddress.empty()) m_LeasesByMAC.SetAt(TextUpperCase(pLease->MACAddress), pLease);
}

CDHCPLease* CDHCPLeaseIndexes::FindLeaseByAddress(const std::string& address) {
  CLockGuard<CLockableMap> guard(m_LeasesByAddress);
  CObject* pEntry = nullptr;
  return m_LeasesByAddress.Lookup(address, pEntry) ? LeaseOf(pEntry) : nullptr;
}

CDHCPLease* CDHCPLeaseIndexes::FindLease(const std::string& computerName,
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

BOOL CDHCPLeaseIndexes::FindLeaseAddress(const std::string& computerName,
                                         std::string& address) {
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  const std::string nameKey = TextUpperCase(computerName);
  CDHCPLease* pLease = nameKey.empty() ? nullptr : LookUpLease(m_LeasesByName, nameKey);
  if (pLease == nullptr) return FALSE;
  address = pLease->IPAddress;
  return TRUE;
}

void CDHCPLeaseIndexes::RenameLease(CDHCPLease* pLease, const std::string& computerName) {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  const std::string newKey = TextUpperCase(computerName);
  if (TextUpperCase(pLease->ComputerName) != newKey) RemoveNameOf(pLease);
  pLease->ComputerName = computerName;
  // Also under the same name: another machine of that name may have taken the key since.
  if (!newKey.empty()) m_LeasesByName.SetAt(newKey, pLease);
}

void CDHCPLeaseIndexes::DeleteLease(const std::string& address) {
  RegTransaction transaction;
  {
    CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
    CLockGuard<CLockableMap> byName(m_LeasesByName);
    CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
    CObject* pEntry = nullptr;
    if (m_LeasesByAddress.Lookup(address, pEntry)) {
      m_LeasesByAddress.RemoveKey(address);
      CDHCPLease* pLease = LeaseOf(pEntry);
      if (pLease != nullptr) {
        RemoveNameOf(pLease);
        RemoveKeyOf(m_LeasesByMAC, TextUpperCase(pLease->MACAddress), pLease);
      }
      RegDeleteTree(CDHCPLease::RegistryKey(address).c_str());
      delete pEntry;
    }
  }
  transaction.Commit();
}

void CDHCPLeaseIndexes::DeleteLeasesOfScope(DWORD scopeId) {
  RegTransaction transaction;
  {
    CLockGuard<CLockableMap> guard(m_LeasesByAddress);
    std::vector<std::string> addresses;
    for (auto& [address, pEntry] : m_LeasesByAddress) {
      const CDHCPLease* pLease = LeaseOf(pEntry);
      if (pLease != nullptr && pLease->ScopeID == scopeId) addresses.push_back(address);
    }
    for (const std::string& address : addresses) DeleteLease(address);
  }
  transaction.Commit();
}

void CDHCPLeaseIndexes::ExpireLeases() {
  RegTransaction transaction;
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
  transaction.Commit();
}

void CDHCPLeaseIndexes::UpdateLease(CDHCPLease* pLease,
                                    const std::function<void(CDHCPLease&)>& change) {
  CLockGuard<CLockableMap> guard(m_LeasesByAddress);
  change(*pLease);
}

void CDHCPLeaseIndexes::GetLeasedAddresses(DWORD first, DWORD last,
                                           std::vector<DHCPLeasedAddress>& leased) {
  leased.clear();
  {
    CLockGuard<CLockableMap> guard(m_LeasesByAddress);
    std::string text;
    for (auto& [key, pEntry] : m_LeasesByAddress) {
      const CDHCPLease* pLease = LeaseOf(pEntry);
      if (pLease == nullptr) continue;
      const DWORD address = ParseDottedAddress(key);
      if (address < first || address > last) continue;
      FormatDottedAddress(address, text);
      if (text != key) continue;
      leased.push_back({address, pLease->IsExpired(), pLease->AgeSinceEnd()});
    }
  }
  std::sort(leased.begin(), leased.end(),
            [](const DHCPLeasedAddress& a, const DHCPLeasedAddress& b) {
              return a.Address < b.Address;
            });
}

void CDHCPLeaseIndexes::DeleteAllLeases() {
  CLockGuard<CLockableMap> byAddress(m_LeasesByAddress);
  CLockGuard<CLockableMap> byName(m_LeasesByName);
  CLockGuard<CLockableMap> byMAC(m_LeasesByMAC);
  m_LeasesByMAC.RemoveAll();
  m_LeasesByName.RemoveAll();
  m_LeasesByAddress.DeleteAllLeases();
}
