/*
 * Decides whether one mapping rule fits a session and stores and restores the rule. Matches runs
 * its tests in a fixed order and stops at the first that fails; UserFits looks the user up in the
 * account database, and LocationFits checks the client address against the two pattern lists.
 * Archives take the values in a fixed order followed by the two counted lists. The registry holds
 * the values in the rule's key and each pattern list as value names in a subkey.
 */
#include "proxies/mapping/mapping.h"

#include "access/filter_component.h"
#include "access/group_member_database.h"
#include "access/ip_filter.h"
#include "access/request_session.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CMapping, CObject, 1)

namespace {

const char kIncludedKey[] = "IncludedLocations";
const char kExcludedKey[] = "ExcludedLocations";

// Each pattern is compiled afresh on every call; the first match ends the walk.
bool AnyPatternMatches(const std::vector<std::string>& patterns, const std::string& address) {
  for (const std::string& pattern : patterns) {
    CIPFilter filter;
    filter.Filter = pattern;
    filter.Compile();
    if (filter.Match(address)) return true;
  }
  return false;
}

void StorePatterns(CArchive& ar, const std::vector<std::string>& patterns) {
  ar.WriteCount(patterns.size());
  for (const std::string& pattern : patterns) ar << pattern;
}

void LoadPatterns(CArchive& ar, std::vector<std::string>& patterns) {
  // Each text takes at least its one-byte length.
  const DWORD count = ar.ReadCountBounded(1);
  // The new texts go into a separate vector and replace the list only once every one has been
  // read.
  std::vector<std::string> read(count);
  for (std::string& pattern : read) ar >> pattern;
  patterns.swap(read);
}

void SavePatterns(const std::string& keyPath, const std::vector<std::string>& patterns) {
  // The subkey is cleared first so that patterns removed since the last save do not linger; since
  // patterns are value names, duplicates collapse into one value.
  RegDeleteTree(keyPath.c_str());
  for (const std::string& pattern : patterns) RegSetInt(keyPath.c_str(), pattern.c_str(), 0);
}

}  // namespace

BOOL CMapping::Matches(IRequestSession& session) {
  if (!Enabled) return FALSE;
  // Each test stops the walk when it fails, so the account database's lock in UserFits is only
  // taken for an enabled rule whose dial-up condition holds.
  if (DialerDependent && !SessionEngine().IsDialupEntryConnected(DUNConnectoid)) return FALSE;
  if (SpecifyUser && !UserFits(session.GetSessionUserName())) return FALSE;
  if (SpecifyLocation && !LocationFits(session.GetClientAddress())) return FALSE;
  return TRUE;
}

bool CMapping::UserFits(const std::string& sessionUser) const {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  // The lock covers both the lookup and Includes, because pAccount points into the database; an
  // unknown UserName gives no fit.
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  CFilterComponent* pAccount = accounts.Lookup(UserName);
  return pAccount != nullptr && pAccount->Includes(sessionUser);
}

bool CMapping::LocationFits(const std::string& clientAddress) const {
  return AnyPatternMatches(IncludedLocations, clientAddress) &&
         !AnyPatternMatches(ExcludedLocations, clientAddress);
}

void CMapping::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // The target goes in inline as host then port, not through CHostPort::Serialize.
    ar << Enabled << SpecifyUser << SpecifyLocation << UserName << DialerDependent << DUNConnectoid
       << Target.Host << Target.Port;
    StorePatterns(ar, IncludedLocations);
    StorePatterns(ar, ExcludedLocations);
  } else {
    ar >> Enabled >> SpecifyUser >> SpecifyLocation >> UserName >> DialerDependent >>
        DUNConnectoid >> Target.Host >> Target.Port;
    LoadPatterns(ar, IncludedLocations);
    LoadPatterns(ar, ExcludedLocations);
  }
}

void CMapping::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetInt(key, "Enabled", static_cast<DWORD>(Enabled));
  RegSetInt(key, "SpecifyUser", static_cast<DWORD>(SpecifyUser));
  RegSetInt(key, "SpecifyLocation", static_cast<DWORD>(SpecifyLocation));
  RegSetString(key, "UserName", UserName.c_str());
  RegSetInt(key, "DialerDependent", static_cast<DWORD>(DialerDependent));
  RegSetString(key, "DUNConnectoid", DUNConnectoid.c_str());
  // The target's Host and Port land in the rule's own key beside its other values.
  Target.SaveToRegistry(keyPath);
  SavePatterns(keyPath + "\\" + kIncludedKey, IncludedLocations);
  SavePatterns(keyPath + "\\" + kExcludedKey, ExcludedLocations);
}

void CMapping::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // Enabled defaults to 1 while every other flag defaults to 0.
  Enabled = static_cast<BOOL>(RegGetInt(key, "Enabled", 1));
  SpecifyUser = static_cast<BOOL>(RegGetInt(key, "SpecifyUser", 0));
  SpecifyLocation = static_cast<BOOL>(RegGetInt(key, "SpecifyLocation", 0));
  UserName = RegGetString(key, "UserName", "");
  DialerDependent = static_cast<BOOL>(RegGetInt(key, "DialerDependent", 0));
  DUNConnectoid = RegGetString(key, "DUNConnectoid", "");
  Target.LoadFromRegistry(keyPath);
  // Only the value names are read; the stored DWORDs are ignored.
  IncludedLocations = RegGetValueNames(keyPath + "\\" + kIncludedKey);
  ExcludedLocations = RegGetValueNames(keyPath + "\\" + kExcludedKey);
}
