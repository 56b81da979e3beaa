/*
 * Decides which addresses a scope may give out. IsAllocatable and CanOffer judge a requested
 * address, and FindFreeAddress walks the inclusion range for one to offer. The registry and
 * archive methods store the scope together with its options and exclusions. Exclusions are owned
 * CIPRange objects in a lockable list. The walk reads the lease indexes and, when probing, calls
 * Ping, both reached through the engine.
 */
#include "netsvc/dhcp/dhcp_scope.h"

#include <vector>

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "net/ipv4_helpers.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"

IMPLEMENT_SERIAL(CDHCPScope, CObject, 1)

namespace {

CIPRange* RangeOf(CObject* pObject) { return static_cast<CIPRange*>(pObject); }

std::string Dotted(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// Network and broadcast-like addresses never go to a client by the free-address walk.
bool IsWalkable(DWORD address) {
  if ((address & 0xFF) == 0) return false;
  for (int shift = 0; shift < 32; shift += 8) {
    if (((address >> shift) & 0xFF) == 0xFF) return false;
  }
  return true;
}

}  // namespace

CDHCPScope::CDHCPScope() : Exclusions(RUNTIME_CLASS(CIPRange)) {}

CDHCPScope::~CDHCPScope() { DeleteExclusions(); }

void CDHCPScope::DeleteExclusions() {
  CLockGuard<CLockableList> guard(Exclusions);
  for (CObject* pObject : Exclusions) delete pObject;
  Exclusions.RemoveAll();
}

CDHCPScope& CDHCPScope::operator=(const CDHCPScope& other) {
  if (&other == this) return *this;
  ScopeID = other.ScopeID;
  NetMask = other.NetMask;
  Description = other.Description;
  BoundInterface = other.BoundInterface;
  LeaseDuration = other.LeaseDuration;
  Enabled = other.Enabled;
  Options = other.Options;
  InclusionRange = CIPRange(other.InclusionRange.StartAddress, other.InclusionRange.EndAddress);
  CLockGuard<CLockableList> mine(Exclusions);
  CLockGuard<CLockableList> theirs(const_cast<CLockableList&>(other.Exclusions));
  DeleteExclusions();
  // The copies are new CIPRange objects, so each scope deletes only its own.
  for (CObject* pObject : other.Exclusions) AddExclusion(*RangeOf(pObject));
  return *this;
}

void CDHCPScope::AddExclusion(const CIPRange& range) {
  CLockGuard<CLockableList> guard(Exclusions);
  Exclusions.AddTail(new CIPRange(range.StartAddress, range.EndAddress));
}

BOOL CDHCPScope::IsExcluded(DWORD address) {
  CLockGuard<CLockableList> guard(Exclusions);
  for (CObject* pObject : Exclusions) {
    if (RangeOf(pObject)->Contains(address)) return TRUE;
  }
  return FALSE;
}

BOOL CDHCPScope::IsAllocatable(DWORD address) {
  return InclusionRange.Contains(address) && !IsExcluded(address) &&
         !SessionEngine().IsLocalAddress(Dotted(address));
}

BOOL CDHCPScope::CanOffer(DWORD requested, DWORD gateway, DWORD sender, BOOL bProbe) {
  if ((requested & NetMask) != (gateway & NetMask)) return FALSE;
  if (!IsAllocatable(requested)) return FALSE;
  // An address equal to the sender's is accepted without a ping.
  return requested == sender || !bProbe || !NetServiceEngine().Ping(requested);
}

BOOL CDHCPScope::FindFreeAddress(DWORD gateway, std::string& address, BOOL bProbe) {
  // Nothing to look for when the range has no address in the gateway's network.
  if (!InclusionRange.OverlapsNetwork(gateway, NetMask)) return FALSE;
  const DWORD last = InclusionRange.LastAddress();
  // The exclusions as they are now, read once for the whole walk.
  std::vector<CIPRange> excluded;
  {
    CLockGuard<CLockableList> guard(Exclusions);
    for (CObject* pObject : Exclusions) excluded.push_back(*RangeOf(pObject));
  }
  auto isExcluded = [&excluded](DWORD address) {
    for (const CIPRange& range : excluded) {
      if (range.Contains(address)) return true;
    }
    return false;
  };
  // The leases of the range, ascending, read once: the walk looks at them in step.
  const DWORD first = InclusionRange.StartAddress;
  std::vector<DHCPLeasedAddress> leased;
  // A range whose end lies below its start is walked as its first address alone.
  NetServiceEngine().Leases().GetLeasedAddresses(first, last > first ? last : first, leased);
  size_t next = 0;
  std::string oldest;
  DWORD oldestAge = 0;
  for (DWORD candidate = first;; ++candidate) {
    while (next < leased.size() && leased[next].Address < candidate) ++next;
    if (IsWalkable(candidate) && !isExcluded(candidate)) {
      if (next < leased.size() && leased[next].Address == candidate) {
        const DHCPLeasedAddress& lease = leased[next];
        // The test is strictly greater, so an expired lease of age 0 is never taken, and of equal
        // ages the lowest address stays.
        if (lease.Expired && lease.AgeSinceEnd > oldestAge) {
          oldestAge = lease.AgeSinceEnd;
          oldest = Dotted(candidate);
        }
      } else {
        const std::string text = Dotted(candidate);
        // IsLocalAddress must be false for the address, and when probing, Ping must be false as
        // well.
        if (!SessionEngine().IsLocalAddress(text) && (!bProbe || !NetServiceEngine().Ping(candidate))) {
          address = text;
          return TRUE;
        }
      }
    }
    if (candidate >= last) break;  // also ends a walk whose last address is 255.255.255.255
  }
  // Only when no free address was found does the oldest expired lease give up its address; a lease
  // that has not expired never does.
  if (oldest.empty()) return FALSE;
  NetServiceEngine().Leases().DeleteLease(oldest);
  address = oldest;
  return TRUE;
}

void CDHCPScope::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetInt(key, "ScopeID", ScopeID);
  RegSetInt(key, "NetMask", NetMask);
  RegSetString(key, "Description", Description.c_str());
  RegSetString(key, "BoundInterface", BoundInterface.c_str());
  RegSetInt(key, "LeaseDuration", LeaseDuration);
  RegSetInt(key, "Enabled", Enabled);
  Options.SaveToRegistry(keyPath + "\\Options");
  InclusionRange.SaveToRegistry(keyPath + "\\InclusionRange");
  CLockGuard<CLockableList> guard(Exclusions);
  const std::string exclusionsKey = keyPath + "\\Exclusions";
  // The old subkeys are deleted first, so an exclusion that was removed does not come back on
  // load; the current ones are numbered 0, 1, 2 in list order.
  RegDeleteTree(exclusionsKey.c_str());
  unsigned index = 0;
  for (CObject* pObject : Exclusions)
    RangeOf(pObject)->SaveToRegistry(exclusionsKey + "\\" + std::to_string(index++));
}

void CDHCPScope::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  ScopeID = RegGetInt(key, "ScopeID", 0);
  NetMask = RegGetInt(key, "NetMask", kDefaultNetMask);
  Description = RegGetString(key, "Description", "");
  BoundInterface = RegGetString(key, "BoundInterface", "");
  LeaseDuration = RegGetInt(key, "LeaseDuration", kDefaultLeaseDuration);
  // Missing values take defaults, and a scope without "Enabled" counts as enabled.
  Enabled = RegGetInt(key, "Enabled", 1);
  Options.LoadFromRegistry(keyPath + "\\Options");
  InclusionRange.LoadFromRegistry(keyPath + "\\InclusionRange");
  const std::string exclusionsKey = keyPath + "\\Exclusions";
  for (const std::string& subkey : RegGetSubKeyNames(exclusionsKey)) {
    CIPRange range;
    range.LoadFromRegistry(exclusionsKey + "\\" + subkey);
    // Loaded exclusions are added after any already in the list.
    AddExclusion(range);
  }
}

void CDHCPScope::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << ScopeID << NetMask << Description << BoundInterface << LeaseDuration << Enabled;
  } else {
    ar >> ScopeID >> NetMask >> Description >> BoundInterface >> LeaseDuration >> Enabled;
  }
  Options.Serialize(ar);
  InclusionRange.Serialize(ar);
  Exclusions.Serialize(ar);
}
