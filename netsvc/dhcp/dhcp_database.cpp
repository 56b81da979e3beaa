/*
 * Keeps the DHCP service's scopes, reservations and global options, stores them in the registry or
 * an archive, and picks the lease a client is offered. Scopes and Reservations are locked maps
 * that own their objects: adding under a taken key deletes the old object, and removing one
 * deletes it. Leases live in the engine's lease table; deleting a scope or reservation also
 * deletes the leases tied to it. GetOffer holds the Scopes lock and tries four sources in turn:
 * the client's present lease, its reservation, the configured scopes, then a scope made for it
 * automatically. When the Reservations lock is also held, it is taken after the Scopes lock.
 */
#include "netsvc/dhcp/dhcp_database.h"

#include <cstdio>
#include <vector>

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/service.h"
#include "net/ipv4_helpers.h"
#include "netsvc/dhcp/dhcp_lease.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"

IMPLEMENT_SERIAL(CDHCPDatabase, CObject, 1)

namespace {

// The codes that option sets give to clients; 0 and 62 and above are never sent.
constexpr BYTE kFirstSentOption = 1;
constexpr BYTE kLastSentOption = 61;
constexpr BYTE kOptionRouter = 3;
constexpr BYTE kOptionDNSServer = 6;

CDHCPScope* ScopeOf(CObject* pObject) { return static_cast<CDHCPScope*>(pObject); }
CDHCPReservation* ReservationOf(CObject* pObject) {
  return static_cast<CDHCPReservation*>(pObject);
}

// Map key of a scope: the ID in plain decimal (7 gives "7"), unlike the ten-digit registry key.
std::string ScopeKey(DWORD id) { return std::to_string(id); }

// Fixed-width registry key of a scope: 7 gives "0000000007". SaveToRegistry and
// CreateAutomaticScope both build the key this way.
std::string TenDigits(DWORD id) {
  char text[16];
  std::snprintf(text, sizeof text, "%010u", static_cast<unsigned>(id));
  return text;
}

bool HasAddress(const std::string& text) { return !text.empty() && text != "0.0.0.0"; }

// An option whose value is one address in network byte order.
CDHCPOption* NewAddressOption(BYTE code, DWORD address) {
  const BYTE value[4] = {static_cast<BYTE>(address >> 24), static_cast<BYTE>(address >> 16),
                         static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
  return new CDHCPOption(code, 4, value);
}

}  // namespace

// The lease found by name and MAC is kept unless both MACs are known and differ, ignoring case.
CDHCPLease* FindClientLease(const std::string& computerName, const std::string& macAddress) {
  CDHCPLease* pLease = NetServiceEngine().Leases().FindLease(computerName, macAddress);
  if (pLease == nullptr || macAddress.empty() || pLease->MACAddress.empty() ||
      TextEqualsNoCase(pLease->MACAddress, macAddress)) {
    return pLease;
  }
  // A lease that matched the name but carries another MAC is dropped, and the search is repeated
  // by MAC alone.
  return NetServiceEngine().Leases().FindLease("", macAddress);
}

CDHCPDatabase::CDHCPDatabase()
    : Reservations(RUNTIME_CLASS(CDHCPReservation)), Scopes(RUNTIME_CLASS(CDHCPScope)) {}

CDHCPDatabase::~CDHCPDatabase() {
  DeleteAllScopes();
  DeleteAllReservations();
}

// Deleting under the lock, before RemoveAll, frees every owned scope while no other thread can
// look one up.
void CDHCPDatabase::DeleteAllScopes() {
  CLockGuard<CLockableMap> guard(Scopes);
  for (auto& [key, pObject] : Scopes) delete pObject;
  Scopes.RemoveAll();
}

void CDHCPDatabase::DeleteAllReservations() {
  CLockGuard<CLockableMap> guard(Reservations);
  for (auto& [key, pObject] : Reservations) delete pObject;
  Reservations.RemoveAll();
}

// Automatic mode turns on every automatic feature and custom mode only those whose bit is set in
// AutoOptions; any other mode turns on none.
BOOL CDHCPDatabase::IsAutomatic(DWORD bit) const {
  if (OperatingMode == kDHCPModeAutomatic) return TRUE;
  if (OperatingMode == kDHCPModeCustom) return (AutoOptions & bit) != 0;
  return FALSE;
}

// --- Registry and stream forms ---------------------------------------------------------------

void CDHCPDatabase::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetInt(key, "OperatingMode", OperatingMode);
  RegSetInt(key, "AutoOptions", AutoOptions);
  CLockGuard<CLockableMap> scopes(Scopes);
  const std::string scopesKey = keyPath + "\\Scopes";
  // The whole subtree is deleted first, so a scope removed since the last save does not remain in
  // the registry.
  RegDeleteTree(scopesKey.c_str());
  for (auto& [id, pObject] : Scopes)
    ScopeOf(pObject)->SaveToRegistry(scopesKey + "\\" + TenDigits(ScopeOf(pObject)->ScopeID));
  // Taken while the Scopes lock is still held, which keeps the Scopes-then-Reservations lock
  // order.
  CLockGuard<CLockableMap> reservations(Reservations);
  const std::string reservationsKey = keyPath + "\\Reservations";
  RegDeleteTree(reservationsKey.c_str());
  for (auto& [address, pObject] : Reservations)
    ReservationOf(pObject)->SaveToRegistry(reservationsKey + "\\" + address);
  const std::string globalKey = keyPath + "\\GlobalOptions";
  RegDeleteTree(globalKey.c_str());
  GlobalOptions.SaveToRegistry(globalKey);
}

// Merges into the present maps without clearing them; a loaded scope or reservation replaces any
// object already held under its key.
void CDHCPDatabase::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  OperatingMode = RegGetInt(key, "OperatingMode", kDHCPModeAutomatic);
  AutoOptions = RegGetInt(key, "AutoOptions", 0);
  CLockGuard<CLockableMap> scopes(Scopes);
  const std::string scopesKey = keyPath + "\\Scopes";
  for (const std::string& subkey : RegGetSubKeyNames(scopesKey)) {
    auto* pScope = new CDHCPScope;
    pScope->LoadFromRegistry(scopesKey + "\\" + subkey);
    AddScope(pScope);
  }
  const std::string reservationsKey = keyPath + "\\Reservations";
  for (const std::string& subkey : RegGetSubKeyNames(reservationsKey)) {
    auto* pReservation = new CDHCPReservation;
    pReservation->LoadFromRegistry(reservationsKey + "\\" + subkey);
    AddReservation(pReservation);
  }
  GlobalOptions.LoadFromRegistry(keyPath + "\\GlobalOptions");
}

void CDHCPDatabase::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // The field order written here is the order the loading branch below reads.
    ar << OperatingMode << AutoOptions;
    Scopes.Serialize(ar);
    Reservations.Serialize(ar);
    GlobalOptions.Serialize(ar);
    return;
  }
  DWORD mode = 0;
  DWORD autoOptions = 0;
  ar >> mode >> autoOptions;
  // The upload is read into a separate map first, so that a damaged archive leaves the live scopes
  // untouched.
  CLockableMap received(RUNTIME_CLASS(CDHCPScope));
  received.Serialize(ar);
  std::vector<CDHCPScope*> receivedScopes;
  for (auto& [key, pObject] : received) receivedScopes.push_back(ScopeOf(pObject));
  if (!received.GetSerializeError().empty()) {
    // A damaged upload changes nothing: the scopes it did carry are not merged, and none of
    // the present ones is deleted for want of it.
    for (CDHCPScope* pScope : receivedScopes) delete pScope;
    throw CArchiveException(CArchiveException::generic, received.GetSerializeError());
  }
  OperatingMode = mode;
  AutoOptions = autoOptions;
  {
    // The leases of dropped scopes go in one transaction, begun before the scope lock.
    RegTransaction transaction;
    CLockGuard<CLockableMap> guard(Scopes);
    std::vector<DWORD> dropped;
    // Scopes missing from the upload are collected first and deleted afterwards, because
    // DeleteScope removes entries from the map being walked.
    for (auto& [key, pObject] : Scopes) {
      CObject* pSame = nullptr;
      if (!received.Lookup(key, pSame)) dropped.push_back(ScopeOf(pObject)->ScopeID);
    }
    // DeleteScope also deletes each dropped scope's reservations and leases.
    for (DWORD id : dropped) DeleteScope(id);
    for (auto& [key, pObject] : received) {
      CObject* pPresent = nullptr;
      // A scope present in both is copied into the existing object, so pointers to it stay valid.
      if (Scopes.Lookup(key, pPresent)) {
        *ScopeOf(pPresent) = *ScopeOf(pObject);
      } else {
        auto* pScope = new CDHCPScope;
        *pScope = *ScopeOf(pObject);
        AddScope(pScope);
      }
    }
    transaction.Commit();
  }
  // The uploaded objects are only sources of copies, so they are freed once the merge is done.
  for (CDHCPScope* pScope : receivedScopes) delete pScope;
  // Reservations and global options are read straight into the live containers, without the
  // all-or-nothing check made for scopes.
  Reservations.Serialize(ar);
  GlobalOptions.Serialize(ar);
}

// --- Scopes and reservations -----------------------------------------------------------------

void CDHCPDatabase::AddScope(CDHCPScope* pScope) {
  CLockGuard<CLockableMap> guard(Scopes);
  // A zero ID takes the next free one: with scopes 3 and 7 present the new scope gets 8.
  if (pScope->ScopeID == 0) pScope->ScopeID = NextScopeID();
  const std::string key = ScopeKey(pScope->ScopeID);
  CObject* pOld = nullptr;
  // The pOld != pScope test keeps a scope that is added again from being deleted and then stored.
  if (Scopes.Lookup(key, pOld) && pOld != pScope) delete pOld;
  Scopes.SetAt(key, pScope);
}

// One more than the largest ID in use, and 1 when there are no scopes; gaps left by deleted scopes
// are never reused.
DWORD CDHCPDatabase::NextScopeID() {
  CLockGuard<CLockableMap> guard(Scopes);
  DWORD largest = 0;
  for (auto& [key, pObject] : Scopes) {
    if (ScopeOf(pObject)->ScopeID > largest) largest = ScopeOf(pObject)->ScopeID;
  }
  return largest + 1;
}

// The pointer is returned after the lock is released; it stays valid only until the scope is
// deleted or replaced.
CDHCPScope* CDHCPDatabase::FindScope(DWORD id) {
  CLockGuard<CLockableMap> guard(Scopes);
  CObject* pObject = nullptr;
  return Scopes.Lookup(ScopeKey(id), pObject) ? ScopeOf(pObject) : nullptr;
}

void CDHCPDatabase::DeleteScope(DWORD id) {
  // The leases' keys go in one transaction, begun before the scope lock.
  RegTransaction transaction;
  {
    CLockGuard<CLockableMap> guard(Scopes);
    CObject* pObject = nullptr;
    // A missing scope still has its reservations and leases deleted under the same ID below.
    if (Scopes.Lookup(ScopeKey(id), pObject)) {
      Scopes.RemoveKey(ScopeKey(id));
      delete pObject;
    }
    // Addresses are collected under the Reservations lock and deleted after it is released,
    // because DeleteReservation takes that lock itself.
    std::vector<std::string> reserved;
    {
      CLockGuard<CLockableMap> reservations(Reservations);
      for (auto& [address, pEntry] : Reservations) {
        if (ReservationOf(pEntry)->ScopeID == id) reserved.push_back(address);
      }
    }
    for (const std::string& address : reserved) DeleteReservation(address);
    NetServiceEngine().Leases().DeleteLeasesOfScope(id);
  }
  // Committed only after the Scopes lock is released.
  transaction.Commit();
}

void CDHCPDatabase::AddReservation(CDHCPReservation* pReservation, BOOL bCreateLease) {
  {
    CLockGuard<CLockableMap> guard(Reservations);
    CObject* pOld = nullptr;
    if (Reservations.Lookup(pReservation->IPAddress, pOld) && pOld != pReservation) delete pOld;
    Reservations.SetAt(pReservation->IPAddress, pReservation);
  }
  // No lease is made when bCreateLease is off or when any lease already holds the reserved
  // address.
  if (!bCreateLease || NetServiceEngine().Leases().FindLeaseByAddress(pReservation->IPAddress) != nullptr) return;
  const bool byName = pReservation->MatchOn == kMatchOnComputerName;
  const bool byMAC = pReservation->MatchOn == kMatchOnMACAddress;
  // The reserved lease never expires and carries the match data as a computer name or as a MAC,
  // according to MatchOn.
  NetServiceEngine().Leases().AddLease(new CDHCPLease(pReservation->IPAddress, pReservation->ScopeID,
                                   byName ? pReservation->MatchData : "",
                                   byMAC ? pReservation->MatchData : "", kLeaseNeverExpires,
                                   LEASESTATUS_RESERVED));
}

CDHCPReservation* CDHCPDatabase::FindReservation(const std::string& address) {
  CLockGuard<CLockableMap> guard(Reservations);
  CObject* pObject = nullptr;
  return Reservations.Lookup(address, pObject) ? ReservationOf(pObject) : nullptr;
}

CDHCPReservation* CDHCPDatabase::FindReservationFor(const std::string& computerName,
                                                    const std::string& macAddress) {
  CLockGuard<CLockableMap> guard(Reservations);
  for (auto& [address, pObject] : Reservations) {
    // The first match in the map's order wins when several reservations match the client.
    if (ReservationOf(pObject)->Matches(computerName, macAddress)) return ReservationOf(pObject);
  }
  return nullptr;
}

void CDHCPDatabase::DeleteReservation(const std::string& address) {
  CObject* pObject = nullptr;
  {
    CLockGuard<CLockableMap> guard(Reservations);
    // An unknown address changes nothing, and no lease is deleted.
    if (!Reservations.Lookup(address, pObject)) return;
    Reservations.RemoveKey(address);
  }
  // The lease at the reserved address is deleted whoever holds it, once the lock is released.
  NetServiceEngine().Leases().DeleteLease(address);
  delete pObject;
}

void CDHCPDatabase::ForgetClient(const std::string& computerName, const std::string& macAddress) {
  CDHCPLease* pLease = FindClientLease(computerName, macAddress);
  if (pLease != nullptr) NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
}

// --- Options ---------------------------------------------------------------------------------

CDHCPOption* CDHCPDatabase::GetOption(BYTE code, CDHCPScope* pScope,
                                      CDHCPReservation* pReservation) {
  // A reservation's option comes first, then the scope's, then the global one.
  if (pReservation != nullptr) {
    if (CDHCPOption* pOption = pReservation->Options.GetOption(code)) return pOption;
  }
  if (pScope != nullptr) {
    if (CDHCPOption* pOption = pScope->Options.GetOption(code)) return pOption;
  }
  return GlobalOptions.GetOption(code);
}

void CDHCPDatabase::BuildOptions(CDHCPOptionsContainer& out, const CDHCPLease& lease) {
  out.RemoveAll();
  CDHCPReservation* pReservation = FindReservation(lease.IPAddress);
  CDHCPScope* pScope = FindScope(lease.ScopeID);
  // GetOption's precedence, on one copy of each set (one lock each, not one per code).
  using Options = CDHCPOptionsContainer::Options;
  const Options none;
  const Options reserved = pReservation != nullptr ? pReservation->Options.GetOptions() : none;
  const Options scoped = pScope != nullptr ? pScope->Options.GetOptions() : none;
  const Options global = GlobalOptions.GetOptions();
  // Only codes 1 to 61 are built, in ascending order.
  for (int code = kFirstSentOption; code <= kLastSentOption; ++code) {
    CDHCPOption* pOption = nullptr;
    for (const Options* pSet : {&reserved, &scoped, &global}) {
      auto it = pSet->find(static_cast<BYTE>(code));
      // A null entry does not count, so the search goes on to the next set.
      if (it != pSet->end() && it->second != nullptr) {
        pOption = it->second;
        break;
      }
    }
    // The map is keyed by the code asked for, whatever code the stored option carries.
    if (pOption != nullptr && pOption->Option == code) out.AddOption(pOption);
  }
}

// --- Offers ----------------------------------------------------------------------------------

CDHCPLease* CDHCPDatabase::NewOffer(const std::string& address, const CDHCPScope& scope,
                                    const DHCPClient& client) {
  // An offered lease lasts the scope's lease duration and is entered in the lease table at once.
  auto* pLease = new CDHCPLease(address, scope.ScopeID, client.ComputerName, client.MACAddress,
                                scope.LeaseDuration, LEASESTATUS_OFFERED);
  NetServiceEngine().Leases().AddLease(pLease);
  return pLease;
}

CDHCPLease* CDHCPDatabase::OfferClientLease(const DHCPClient& client, CDHCPLease* pLease,
                                            CDHCPReservation* pReservation,
                                            bool* pGoOnWithReservation, bool* pNoOffer) {
  *pGoOnWithReservation = pReservation != nullptr;
  // Without a reservation, *pGoOnWithReservation stays false, so GetOffer goes on to the scopes.
  if (pReservation == nullptr) {
    // The client's own lease again, when it asks for it on the interface of its scope.
    CDHCPScope* pScope = FindScope(pLease->ScopeID);
    // The lease is renewed only when the client requests that same address, and its scope still
    // exists, is enabled and is bound to the interface the request came in on.
    if (pLease->IPAddress == client.RequestedAddress && pScope != nullptr &&
        pScope->BoundInterface == client.LocalAddress && pScope->Enabled) {
      const DWORD duration = pScope->LeaseDuration;
      NetServiceEngine().Leases().UpdateLease(pLease, [duration](CDHCPLease& lease) {
        lease.LeaseDuration = duration;
        lease.Renew(0);
      });
      return pLease;
    }
    // Otherwise the old lease is deleted, so its address can be offered anew.
    NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
    return nullptr;
  }
  // A lease at an address other than the reserved one is deleted, and the reservation is tried
  // next.
  if (pLease->IPAddress != pReservation->IPAddress) {
    NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
    return nullptr;
  }
  CDHCPScope* pScope = FindScope(pReservation->ScopeID);
  if (pScope == nullptr) {
    // A reservation whose scope is gone is deleted, and the reservation is no longer tried.
    DeleteReservation(pReservation->IPAddress);  // and this lease with it
    *pGoOnWithReservation = false;
    return nullptr;
  }
  // On the scope's own interface a disabled scope sets *pNoOffer, which stops GetOffer from trying
  // anything else.
  if (pScope->BoundInterface == client.LocalAddress) {
    *pNoOffer = !pScope->Enabled;
    return pScope->Enabled ? pLease : nullptr;
  }
  // On another interface the lease is deleted, but a disabled scope still sets *pNoOffer.
  NetServiceEngine().Leases().DeleteLease(pLease->IPAddress);
  *pNoOffer = !pScope->Enabled;
  return nullptr;
}

CDHCPLease* CDHCPDatabase::OfferReservation(const DHCPClient& client,
                                            CDHCPReservation* pReservation, bool* pNoOffer) {
  // A reservation whose scope is gone is deleted without setting *pNoOffer, so GetOffer goes on to
  // the scopes.
  CDHCPScope* pScope = FindScope(pReservation->ScopeID);
  if (pScope == nullptr) {
    DeleteReservation(pReservation->IPAddress);
    return nullptr;
  }
  if (!pScope->Enabled) {
    *pNoOffer = true;
    return nullptr;
  }
  // A request that came in on another interface gets no reserved offer here.
  if (pScope->BoundInterface != client.LocalAddress) return nullptr;
  // The reserved lease never expires and records the client's name and MAC as reported, not the
  // reservation's match data.
  auto* pLease = new CDHCPLease(pReservation->IPAddress, pScope->ScopeID, client.ComputerName,
                                client.MACAddress, kLeaseNeverExpires, LEASESTATUS_RESERVED);
  NetServiceEngine().Leases().AddLease(pLease);
  return pLease;
}

// Whether the requested address may go to this client: no reservation holds it, and no other
// client holds a lease of it that it has not given back.
static bool IsRequestedFree(CDHCPDatabase& database, const std::string& requested) {
  if (database.FindReservation(requested) != nullptr) return false;
  const CDHCPLease* pHolder = NetServiceEngine().Leases().FindLeaseByAddress(requested);
  // A lease the client has released frees its address for someone else.
  return pHolder == nullptr || pHolder->ClientStatus == LEASESTATUS_RELEASED;
}

CDHCPLease* CDHCPDatabase::OfferFromScopes(const DHCPClient& client, bool requestedTaken,
                                           bool* pNoOffer) {
  // The relay address, when there is one, picks the network to offer from; otherwise the server's
  // own interface address does.
  const std::string& gatewayText =
      HasAddress(client.RelayAddress) ? client.RelayAddress : client.LocalAddress;
  const DWORD gateway = ParseDottedAddress(gatewayText);
  const DWORD sender = ParseDottedAddress(client.SenderAddress);
  if (HasAddress(client.RequestedAddress) && !requestedTaken) {
    const DWORD requested = ParseDottedAddress(client.RequestedAddress);
    // Walks Scopes without locking it, relying on the Scopes lock that GetOffer holds.
    for (auto& [key, pObject] : Scopes) {
      CDHCPScope* pScope = ScopeOf(pObject);
      if (pScope->BoundInterface != client.LocalAddress) continue;
      // The first scope on the interface that accepts the requested address decides, whether or
      // not it is enabled.
      if (!pScope->CanOffer(requested, gateway, sender, PingBeforeOffer)) continue;
      *pNoOffer = !pScope->Enabled;
      return pScope->Enabled ? NewOffer(client.RequestedAddress, *pScope, client) : nullptr;
    }
  }
  // Otherwise the first enabled scope on the interface that finds a free address gives the offer.
  for (auto& [key, pObject] : Scopes) {
    CDHCPScope* pScope = ScopeOf(pObject);
    if (!pScope->Enabled || pScope->BoundInterface != client.LocalAddress) continue;
    std::string address;
    if (pScope->FindFreeAddress(gateway, address, PingBeforeOffer)) return NewOffer(address, *pScope, client);
  }
  return nullptr;
}

CDHCPScope* CDHCPDatabase::CreateAutomaticScope(const DHCPClient& client) {
  const bool relayed = HasAddress(client.RelayAddress);
  const DWORD anchor = ParseDottedAddress(relayed ? client.RelayAddress : client.LocalAddress);
  // The anchor's classful network, but never more than 256 addresses.
  const DWORD mask = GetClassfulMask(anchor) | 0xFFFFFF00;
  // Only one scope is made for an interface's network: a full scope does not make another.
  for (auto& [key, pObject] : Scopes) {
    CDHCPScope* pScope = ScopeOf(pObject);
    if (pScope->BoundInterface == client.LocalAddress &&
        pScope->InclusionRange.OverlapsNetwork(anchor, pScope->NetMask))
      return nullptr;
  }
  // The limit counts every scope, including those configured by hand.
  if (Scopes.GetCount() >= kMaxAutomaticScopes) return nullptr;
  auto* pScope = new CDHCPScope;
  pScope->ScopeID = NextScopeID();
  pScope->BoundInterface = client.LocalAddress;
  pScope->Enabled = TRUE;
  pScope->NetMask = mask;
  // A relayed client gets the relay as its router; a direct client gets the anchor only when the
  // engine has several interfaces.
  if (AutoRouterOption()) {
    if (relayed)
      pScope->Options.AddOption(NewAddressOption(kOptionRouter, anchor));
    else if (NetServiceEngine().HasMultipleInterfaces())
      pScope->Options.AddOption(NewAddressOption(kOptionRouter, anchor));
  }
  // The DNS server option gives the server's own interface address.
  if (AutoDNSOption())
    pScope->Options.AddOption(
        NewAddressOption(kOptionDNSServer, ParseDottedAddress(client.LocalAddress)));
  // The network and broadcast addresses are left out of the range.
  pScope->InclusionRange = CIPRange((anchor & mask) + 1, (anchor | ~mask) - 1);
  pScope->AddExclusion(CIPRange(anchor, 0));
  AddScope(pScope);
  // The new scope is written to the registry at once, under the same ten-digit key form that
  // SaveToRegistry uses.
  pScope->SaveToRegistry(ServiceKeyPath(Name) + "\\Database\\Scopes\\" + TenDigits(pScope->ScopeID));
  return pScope;
}

CDHCPLease* CDHCPDatabase::OfferFromAutomaticScope(const DHCPClient& client,
                                                   bool requestedTaken) {
  if (!AutoCreatesScopes()) return nullptr;
  // CreateAutomaticScope gives nothing when a scope on this interface already covers the network,
  // so offers come only from a freshly made scope.
  CDHCPScope* pScope = CreateAutomaticScope(client);
  if (pScope == nullptr) return nullptr;
  const bool relayed = HasAddress(client.RelayAddress);
  const DWORD anchor = ParseDottedAddress(relayed ? client.RelayAddress : client.LocalAddress);
  if (HasAddress(client.RequestedAddress) && !requestedTaken) {
    const DWORD requested = ParseDottedAddress(client.RequestedAddress);
    // The requested address is offered first, when the new scope accepts it.
    if (pScope->CanOffer(requested, anchor, ParseDottedAddress(client.SenderAddress),
                         PingBeforeOffer))
      return NewOffer(client.RequestedAddress, *pScope, client);
  }
  std::string address;
  if (pScope->FindFreeAddress(anchor, address, PingBeforeOffer))
    return NewOffer(address, *pScope, client);
  return nullptr;
}

CDHCPLease* CDHCPDatabase::GetOffer(const DHCPClient& client) {
  // Held through every step below, so the scopes cannot change between one step and the next.
  CLockGuard<CLockableMap> guard(Scopes);
  CDHCPLease* pLease = FindClientLease(client.ComputerName, client.MACAddress);
  CDHCPReservation* pReservation = FindReservationFor(client.ComputerName, client.MACAddress);
  const bool hadReservation = pReservation != nullptr;
  bool noOffer = false;
  if (pLease != nullptr) {
    bool goOnWithReservation = false;
    CDHCPLease* pOffer =
        OfferClientLease(client, pLease, pReservation, &goOnWithReservation, &noOffer);
    // A set noOffer ends the search even though no lease is returned.
    if (pOffer != nullptr || noOffer) return pOffer;
    // A reservation dropped by OfferClientLease is not tried again below.
    if (!goOnWithReservation) pReservation = nullptr;
  }
  if (pReservation != nullptr) {
    CDHCPLease* pOffer = OfferReservation(client, pReservation, &noOffer);
    if (pOffer != nullptr || noOffer) return pOffer;
  }
  // Any reservation, even one dropped above, keeps the requested address from being honored.
  const bool requestedTaken =
      hadReservation || (HasAddress(client.RequestedAddress) &&
                         !IsRequestedFree(*this, client.RequestedAddress));
  CDHCPLease* pOffer = OfferFromScopes(client, requestedTaken, &noOffer);
  if (pOffer != nullptr || noOffer) return pOffer;
  return OfferFromAutomaticScope(client, requestedTaken);
}
