/*
 * Pairs an address filter with a user name and persists both in one fixed order, filter first and
 * Username second, in the stream as in the registry; matching is left to the filter.
 */
#include "access/location.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CLocation, CLockableObject, 1)

BOOL CLocation::IsMatch(const std::string& address) const { return IPFilter.Match(address); }

void CLocation::Serialize(CArchive& ar) {
  CLockableObject::Serialize(ar);
  IPFilter.Serialize(ar);
  if (ar.IsStoring()) {
    ar << Username;
  } else {
    ar >> Username;
  }
}

void CLocation::SaveToRegistry(const std::string& keyPath) {
  IPFilter.SaveToRegistry(keyPath);
  RegSetString(keyPath.c_str(), "Username", Username.c_str());
}

void CLocation::LoadFromRegistry(const std::string& keyPath) {
  IPFilter.LoadFromRegistry(keyPath);
  Username = RegGetString(keyPath.c_str(), "Username", "Guest");
}
