/*
 * Matches a reservation against a client and stores it in the registry or an archive; each stored
 * form writes the reservation's fields and then the options container's own form.
 */
#include "netsvc/dhcp/dhcp_reservation.h"

#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CDHCPReservation, CObject, 1)

BOOL CDHCPReservation::Matches(const std::string& computerName,
                               const std::string& macAddress) const {
  switch (MatchOn) {
    case kMatchOnComputerName: return TextEqualsNoCase(MatchData, computerName);
    case kMatchOnMACAddress: return TextEqualsNoCase(MatchData, macAddress);
    default: return FALSE;
  }
}

void CDHCPReservation::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetString(key, "IPAddress", IPAddress.c_str());
  RegSetString(key, "MatchData", MatchData.c_str());
  RegSetInt(key, "MatchOn", MatchOn);
  RegSetInt(key, "ScopeID", ScopeID);
  Options.SaveToRegistry(keyPath + "\\Options");
}

void CDHCPReservation::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  IPAddress = RegGetString(key, "IPAddress", "");
  MatchData = RegGetString(key, "MatchData", "");
  MatchOn = RegGetInt(key, "MatchOn", 0);
  ScopeID = RegGetInt(key, "ScopeID", 0);
  // Loaded options go on top of those already in the set: a code the registry does not hold keeps
  // its old option.
  Options.LoadFromRegistry(keyPath + "\\Options");
}

void CDHCPReservation::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << IPAddress << MatchData << MatchOn << ScopeID;
  } else {
    ar >> IPAddress >> MatchData >> MatchOn >> ScopeID;
  }
  // Both directions handle the four fields and then the options, so the order on load matches the
  // order on store.
  Options.Serialize(ar);
}
