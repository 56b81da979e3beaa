// CDHCPReservation: a fixed address for one client, known by its computer name (MatchOn 0) or
// its MAC address text (MatchOn 1), with options for that client only. Its key in the database
// is its IPAddress.
//
// Registry form: strings "IPAddress", "MatchData", DWORDs "MatchOn", "ScopeID", the options
// under "<key>\Options". Serialized form: IPAddress, MatchData (texts), MatchOn, ScopeID
// (DWORDs), the options.
#pragma once

#include <string>

#include "netsvc/dhcp/dhcp_options_container.h"

// MatchOn values; any other value matches nobody.
constexpr DWORD kMatchOnComputerName = 0;
constexpr DWORD kMatchOnMACAddress = 1;

class CDHCPReservation : public CObject {
  DECLARE_SERIAL(CDHCPReservation)

 public:
  // Whether the client is the one reserved for (compared without regard to case).
  BOOL Matches(const std::string& computerName, const std::string& macAddress) const;

  void SaveToRegistry(const std::string& keyPath);
  void LoadFromRegistry(const std::string& keyPath);
  void Serialize(CArchive& ar) override;

  CDHCPOptionsContainer Options;
  std::string IPAddress;
  std::string MatchData;
  DWORD MatchOn = kMatchOnComputerName;
  DWORD ScopeID = 0;
};
