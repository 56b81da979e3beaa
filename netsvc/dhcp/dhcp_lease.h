// CDHCPLease: that a client (known by computer name and MAC address text) holds, was offered,
// gave back or has reserved one address. A plain object: it is never carried in an object
// stream; it is kept in the engine's three lease indexes (the address index owns it) and saved
// under "DHCP\Leases\<address>" of the product key.
#pragma once

#include <string>

#include "framework/serializable.h"

// ClientStatus values.
enum LeaseStatus : DWORD {
  LEASESTATUS_LAPSED = 0,    // an offer whose time ran out; the address stays with its client
  LEASESTATUS_OFFERED = 1,   // offered, not yet acknowledged
  LEASESTATUS_BOUND = 2,     // acknowledged; saved in the registry
  LEASESTATUS_RELEASED = 3,  // given back, or bound and run out; the address may go elsewhere
  LEASESTATUS_RESERVED = 4,  // made for a reservation; never expires
};

// A LeaseDuration that never runs out.
constexpr DWORD kLeaseNeverExpires = 0xFFFFFFFF;

class CDHCPLease : public CObject {
  DECLARE_DYNAMIC(CDHCPLease)

 public:
  // Empty texts, every number 0.
  CDHCPLease() = default;
  // TimeStamp is now.
  CDHCPLease(const std::string& address, DWORD scopeId, const std::string& computerName,
             const std::string& macAddress, DWORD duration, DWORD status);

  // TRUE for a released lease; FALSE for one that never expires; otherwise whether
  // TimeStamp + LeaseDuration (32-bit, wrapping) is before now.
  BOOL IsExpired() const;
  // Starts the lease again now; a duration other than 0 replaces LeaseDuration.
  void Renew(DWORD duration);
  // For a released lease, the seconds since its time ran out (now - TimeStamp - LeaseDuration,
  // 32-bit, wrapping); 0 in every other state.
  DWORD AgeSinceEnd() const;

  // The strings "IPAddress", "MACAddress", "ComputerName" and the DWORDs "ClientStatus",
  // "ScopeID", "TimeStamp", "LeaseDuration" under the subkey keyPath of the product key.
  // Loading defaults missing strings to empty and missing numbers to 0. Saving writes them in
  // one registry transaction.
  void SaveToRegistry(const std::string& keyPath) const;
  void LoadFromRegistry(const std::string& keyPath);

  // The registry key of a lease of that address: "DHCP\Leases\<address>".
  static std::string RegistryKey(const std::string& address);

  std::string IPAddress;     // dotted; the key of the address index
  std::string MACAddress;    // or empty
  std::string ComputerName;  // or empty
  DWORD ClientStatus = LEASESTATUS_LAPSED;
  DWORD ScopeID = 0;
  DWORD TimeStamp = 0;  // seconds since 1970-01-01 00:00 UTC of the last (re)start
  DWORD LeaseDuration = 0;
};
