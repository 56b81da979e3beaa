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
  if (ClientStatus == LEASESTATUS_RELEASED) return TRUE;
  if (LeaseDuration == kLeaseNeverExpires) return FALSE;
  return static_cast<DWORD>(TimeStamp + LeaseDuration) < NowSeconds() ? TRUE : FALSE;
}

void CDHCPLease::Renew(DWORD duration) {
  TimeStamp = NowSeconds();
  if (duration != 0) LeaseDuration = duration;
}

DWORD CDHCPLease::AgeSinceEnd() const {
  if (ClientStatus != LEASESTATUS_RELEASED) return 0;
  return NowSeconds() - TimeStamp - LeaseDuration;
}

void CDHCPLease::SaveToRegistry(const std::string& keyPath) const {
  // The values land together, with one sync (one each when no transaction can be had).
  RegTransaction transaction;
  const char* key = keyPath.c_str();
  RegSetString(key, "IPAddress", IPAddress.c_str());
  RegSetString(key, "MACAddress", MACAddress.c_str());
  RegSetString(key, "ComputerName", ComputerName.c_str());
  RegSetInt(key, "ClientStatus", ClientStatus);
  RegSetInt(key, "ScopeID", ScopeID);
  RegSetInt(key, "TimeStamp", TimeStamp);
  RegSetInt(key, "LeaseDuration", LeaseDuration);
  transaction.Commit();
}

void CDHCPLease::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  IPAddress = RegGetString(key, "IPAddress", "");
  MACAddress = RegGetString(key, "MACAddress", "");
  ComputerName = RegGetString(key, "ComputerName", "");
  ClientStatus = RegGetInt(key, "ClientStatus", 0);
  ScopeID = RegGetInt(key, "ScopeID", 0);
  TimeStamp = RegGetInt(key, "TimeStamp", 0);
  LeaseDuration = RegGetInt(key, "LeaseDuration", 0);
}

std::string CDHCPLease::RegistryKey(const std::string& address) {
  return "DHCP\\Leases\\" + address;
}
