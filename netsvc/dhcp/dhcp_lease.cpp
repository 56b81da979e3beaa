/*
 * Implements the lease record: the expiry test, renewal, the age since a lease ran out, and saving
 * and loading under a registry subkey. Times are 32-bit Unix seconds, set at construction and by
 * Renew and compared with now on each call. Saving writes all seven values under one registry
 * transaction. Loading reads each value separately with a default.
 */
#include "netsvc/dhcp/dhcp_lease.h"

#include "engine/registry_helpers.h"
#include "platform/registry.h"
#include "platform/system_time.h"

IMPLEMENT_DYNAMIC(CDHCPLease, CObject)

namespace {
DWORD NowSeconds() { return static_cast<DWORD>(GetSystemTimeAsUnixSeconds()); }
}  // namespace

CDHCPLease::CDHCPLease(const std::string& address, DWORD scopeId, const std::string& computerName,
                       const std::string& macAddress, DWORD duration, DWORD status)
    : IPAddress(address),
      MACAddress(macAddress),
      ComputerName(computerName),
      ClientStatus(status),
      ScopeID(scopeId),
      TimeStamp(NowSeconds()),
      LeaseDuration(duration) {}

BOOL CDHCPLease::IsExpired() const {
  // A released lease counts as expired whatever its times, so this test comes before the
  // never-expires check.
  if (ClientStatus == LEASESTATUS_RELEASED) return TRUE;
  if (LeaseDuration == kLeaseNeverExpires) return FALSE;
  // TimeStamp 1000 and LeaseDuration 600 give 1600, so the lease is expired once now reaches 1601.
  return static_cast<DWORD>(TimeStamp + LeaseDuration) < NowSeconds() ? TRUE : FALSE;
}

void CDHCPLease::Renew(DWORD duration) {
  TimeStamp = NowSeconds();
  // A zero duration restarts the lease with the length it already had.
  if (duration != 0) LeaseDuration = duration;
}

DWORD CDHCPLease::AgeSinceEnd() const {
  if (ClientStatus != LEASESTATUS_RELEASED) return 0;
  // TimeStamp 1000, LeaseDuration 600 and now 1700 give 100.
  return NowSeconds() - TimeStamp - LeaseDuration;
}

void CDHCPLease::SaveToRegistry(const std::string& keyPath) const {
  // The values land together, with one sync (one each when no transaction can be had).
  // The key is opened (or made) once for all of them.
  RegTransaction transaction;
  HKEY key = RegOpenSubKey(keyPath.c_str());
  if (key != nullptr) {
    RegKeySetString(key, nullptr, "IPAddress", IPAddress.c_str());
    RegKeySetString(key, nullptr, "MACAddress", MACAddress.c_str());
    RegKeySetString(key, nullptr, "ComputerName", ComputerName.c_str());
    RegKeySetInt(key, nullptr, "ClientStatus", ClientStatus);
    RegKeySetInt(key, nullptr, "ScopeID", ScopeID);
    RegKeySetInt(key, nullptr, "TimeStamp", TimeStamp);
    RegKeySetInt(key, nullptr, "LeaseDuration", LeaseDuration);
    RegCloseKey(key);
  }
  transaction.Commit();
}

void CDHCPLease::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  IPAddress = RegGetString(key, "IPAddress", "");
  MACAddress = RegGetString(key, "MACAddress", "");
  ComputerName = RegGetString(key, "ComputerName", "");
  // A missing status loads as 0, which is LEASESTATUS_LAPSED.
  ClientStatus = RegGetInt(key, "ClientStatus", 0);
  ScopeID = RegGetInt(key, "ScopeID", 0);
  TimeStamp = RegGetInt(key, "TimeStamp", 0);
  LeaseDuration = RegGetInt(key, "LeaseDuration", 0);
}

std::string CDHCPLease::RegistryKey(const std::string& address) {
  return "DHCP\\Leases\\" + address;
}
