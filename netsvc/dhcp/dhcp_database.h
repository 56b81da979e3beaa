// CDHCPDatabase: the DHCP server's configuration, a member of the DHCP service: its scopes (by
// ScopeID), reservations (by address), the global options, and the operating mode that switches
// the automatic rules (scopes made on demand, router and DNS server options pointing at the
// engine). It decides which options a client gets (reservation, then scope, then global, for
// each code 1-61) and which lease it is offered.
//
// Locks: every path that needs more than one lock takes the scope map's first and keeps it (an
// offer holds it from start to end); the reservation map and the engine's lease indexes are
// taken under it as needed.
//
// Registry form, under the key the service passes ("<service key>\Database"): DWORDs
// "OperatingMode", "AutoOptions"; scopes under "<key>\Scopes\<ScopeID, ten digits>",
// reservations under "<key>\Reservations\<address>", the global options under
// "<key>\GlobalOptions". Serialized form: OperatingMode, AutoOptions, the scope map and the
// reservation map in the lockable map's form, the global options.
#pragma once

#include <string>

#include "framework/lockable_map.h"
#include "netsvc/dhcp/dhcp_options_container.h"
#include "netsvc/dhcp/dhcp_reservation.h"
#include "netsvc/dhcp/dhcp_scope.h"

class CDHCPLease;

// OperatingMode values; any other value is manual (no automatic rule).
constexpr DWORD kDHCPModeAutomatic = 0;
constexpr DWORD kDHCPModeCustom = 1;
// AutoOptions bits, consulted in custom mode.
constexpr DWORD DHCPAUTO_SCOPES = 1;
constexpr DWORD DHCPAUTO_ROUTER = 2;
constexpr DWORD DHCPAUTO_DNS = 4;

// What a client message says about its sender, for an offer. Addresses are dotted texts;
// empty or "0.0.0.0" stands for none.
struct DHCPClient {
  std::string LocalAddress;      // the engine's address on which the message arrived
  std::string RequestedAddress;  // option 50, else ciaddr
  std::string ComputerName;      // option 12, or empty
  std::string MACAddress;        // the MAC address text
  std::string RelayAddress;      // giaddr of a trusted relay agent
  std::string SenderAddress;     // where the datagram came from
};

class CDHCPDatabase : public CObject {
  DECLARE_SERIAL(CDHCPDatabase)

 public:
  // The most scopes that the automatic rule makes; beyond it, no scope is made on demand.
  static constexpr size_t kMaxAutomaticScopes = 32;

  CDHCPDatabase();
  // Deletes the scopes and reservations (their leases stay with the engine).
  ~CDHCPDatabase() override;
  CDHCPDatabase(const CDHCPDatabase&) = delete;
  CDHCPDatabase& operator=(const CDHCPDatabase&) = delete;

  void SaveToRegistry(const std::string& keyPath);
  // Adds what the key holds to what the database has.
  void LoadFromRegistry(const std::string& keyPath);
  // Loading merges the scopes by ScopeID (a scope the stream lacks is deleted with its
  // reservations and leases) and reads the reservations by the map's own rule.
  void Serialize(CArchive& ar) override;

  // A scope with ScopeID 0 is numbered first; the database owns it.
  void AddScope(CDHCPScope* pScope);
  // The largest ScopeID present plus 1.
  DWORD NextScopeID();
  CDHCPScope* FindScope(DWORD id);
  // Deletes the scope, its reservations and every lease of it.
  void DeleteScope(DWORD id);

  // The database owns it. A reservation whose address has no lease gets a reserved one that
  // never expires (bCreateLease FALSE: a console's upload, which makes none).
  void AddReservation(CDHCPReservation* pReservation, BOOL bCreateLease = TRUE);
  CDHCPReservation* FindReservation(const std::string& address);
  // The first reservation, in map order, that matches the client.
  CDHCPReservation* FindReservationFor(const std::string& computerName,
                                       const std::string& macAddress);
  // Deletes the reservation and the lease of its address.
  void DeleteReservation(const std::string& address);
  // Deletes the lease that the engine finds for that client.
  void ForgetClient(const std::string& computerName, const std::string& macAddress);

  // The option of that code: the reservation's, else the scope's, else the global one.
  CDHCPOption* GetOption(BYTE code, CDHCPScope* pScope, CDHCPReservation* pReservation);
  // Fills the borrowing set with the option of each code 1-61 for the lease's reservation and
  // scope. The options stay valid while the caller holds the scope lock.
  void BuildOptions(CDHCPOptionsContainer& out, const CDHCPLease& lease);

  BOOL AutoCreatesScopes() const { return IsAutomatic(DHCPAUTO_SCOPES); }
  BOOL AutoRouterOption() const { return IsAutomatic(DHCPAUTO_ROUTER); }
  BOOL AutoDNSOption() const { return IsAutomatic(DHCPAUTO_DNS); }

  // The lease to offer the client, entered in the engine's indexes, or nullptr. Holds the
  // scope lock for the whole run; may probe addresses with ICMP echoes (2 s each).
  CDHCPLease* GetOffer(const DHCPClient& client);

  // The scope map's lock, which the DHCP service holds around the handling of one message.
  CLockableMap& ScopeLock() { return Scopes; }

  std::string Name;
  CLockableMap Reservations;  // IPAddress -> CDHCPReservation, owned
  CLockableMap Scopes;        // ScopeID in decimal -> CDHCPScope, owned
  CDHCPOptionsContainer GlobalOptions;
  DWORD OperatingMode = kDHCPModeAutomatic;
  DWORD AutoOptions = DHCPAUTO_SCOPES | DHCPAUTO_ROUTER | DHCPAUTO_DNS;
  // Whether an address is probed with an ICMP echo before it is offered. The service's setting
  // (its DWORD "PingBeforeOffer"), in neither of the database's own forms.
  BOOL PingBeforeOffer = TRUE;

 private:
  BOOL IsAutomatic(DWORD bit) const;
  // The steps of GetOffer.
  CDHCPLease* OfferClientLease(const DHCPClient& client, CDHCPLease* pLease,
                               CDHCPReservation* pReservation, bool* pGoOnWithReservation,
                               bool* pNoOffer);
  CDHCPLease* OfferReservation(const DHCPClient& client, CDHCPReservation* pReservation,
                               bool* pNoOffer);
  CDHCPLease* OfferFromScopes(const DHCPClient& client, bool requestedTaken, bool* pNoOffer);
  CDHCPLease* OfferFromAutomaticScope(const DHCPClient& client, bool requestedTaken);
  // A new offered lease of the scope for the client, entered in the engine's indexes.
  CDHCPLease* NewOffer(const std::string& address, const CDHCPScope& scope,
                       const DHCPClient& client);
  // Makes, adds and saves the scope for the anchor's network; nullptr past the cap.
  CDHCPScope* CreateAutomaticScope(const DHCPClient& client);
  void DeleteAllScopes();
  void DeleteAllReservations();
};

// The lease of the client known by that computer name and MAC text: the name's lease unless it
// carries another MAC text (then it is another machine's), else the MAC text's lease.
CDHCPLease* FindClientLease(const std::string& computerName, const std::string& macAddress);
