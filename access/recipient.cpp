/*
 * Decides whether one entry of a right covers a request session, and at which authentication
 * level, and persists the entry. GetRequiredLevel and Matches wrap AssessLevel and AssessMatch,
 * which run the account, location, time, ban and request tests in that order and report the
 * grant's time window; the wrappers then give that window to the session. Account lookups hold the
 * engine's account database lock only for the lookup. The five Specify flags are read and written
 * through the member-pointer table kFlags, so its order fixes their order in the stream and the
 * registry.
 */
#include "access/recipient.h"

#include <algorithm>

#include "access/group_member_database.h"
#include "access/ip_filter.h"
#include "access/owned_list.h"
#include "engine/registry_helpers.h"
#include "access/request_session.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CRecipient, CObject, 1)

namespace {


// The Specify flags and the minimum level, in the order of the stream and the registry.
constexpr BOOL CRecipient::*kFlags[] = {
    &CRecipient::SpecifyUser, &CRecipient::SpecifyLocation, &CRecipient::SpecifyTime,
    &CRecipient::SpecifyBan, &CRecipient::SpecifyRequest,
};
// Each name belongs to the member at the same position of kFlags; the registry loops index both
// arrays together.
constexpr const char* kFlagValues[] = {
    "SpecifyUser", "SpecifyLocation", "SpecifyTime", "SpecifyBan", "SpecifyRequest",
};

// A pattern takes at least its length byte in the stream.
constexpr size_t kMinBytesPerPattern = 1;

bool AnyPatternMatches(const std::vector<std::string>& patterns, const std::string& address) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    // A fresh filter per pattern means every test compiles its pattern again.
    CIPFilter filter;
    filter.Filter = pattern;
    filter.Compile();
    return filter.Match(address) != FALSE;
  });
}

void WritePatterns(CArchive& ar, const std::vector<std::string>& patterns) {
  ar.WriteCount(patterns.size());
  for (const std::string& pattern : patterns) ar << pattern;
}

std::vector<std::string> ReadPatterns(CArchive& ar) {
  const DWORD count = ar.ReadCountBounded(kMinBytesPerPattern);
  // The vector is sized from the count before any pattern is read, then each element is read in
  // place.
  std::vector<std::string> patterns(count);
  for (std::string& pattern : patterns) ar >> pattern;
  return patterns;
}

// Replaces the subkey with one DWORD value 0 per pattern, named by the pattern.
void SavePatterns(const std::string& keyPath, const std::vector<std::string>& patterns) {
  // Deleting first drops patterns removed since the last save; each value's data is 0 and only its
  // name carries the pattern.
  RegDeleteTree(keyPath.c_str());
  for (const std::string& pattern : patterns) RegSetInt(keyPath.c_str(), pattern.c_str(), 0);
}

}  // namespace

CAllowedWindow CAllowedWindow::Either(const CAllowedWindow& a, const CAllowedWindow& b) {
  // An unlimited grant makes the either-window unlimited; otherwise the later end wins, so ends
  // 10:00 and 12:00 give 12:00.
  if (!a.limited || !b.limited) return CAllowedWindow{};
  return a.until < b.until ? b : a;
}

CAllowedWindow CAllowedWindow::Both(const CAllowedWindow& a, const CAllowedWindow& b) {
  // An unlimited side imposes nothing, so the other decides; with two ends the earlier wins, 10:00
  // and 12:00 giving 10:00, and a tie keeps a.
  if (!a.limited) return b;
  if (!b.limited) return a;
  return b.until < a.until ? b : a;
}

void CAllowedWindow::ApplyTo(IRequestSession& session, bool clearWhenUnlimited) const {
  if (limited) {
    session.SetAllowedUntil(until);
  } else if (clearWhenUnlimited) {
    session.ClearAllowedUntil();
  }
}

CRecipient::CRecipient() = default;

CRecipient::CRecipient(const std::string& name) : UserName(name), SpecifyUser(TRUE) {}

void CRecipient::CheckAccounts(const std::string& userName, bool& covered,
                               bool& canBecomeCovered) const {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  const CUser* pOwnAccount = accounts.FindUser(userName);
  // Coverage starts from the session's own account, which must exist and be enabled whatever
  // SpecifyUser says.
  covered = pOwnAccount != nullptr && pOwnAccount->AccountEnabled;
  canBecomeCovered = true;
  // Without SpecifyUser the own-account result stands and the session can always become covered by
  // a higher login.
  if (!SpecifyUser) return;
  CFilterComponent* pNamed = accounts.Lookup(UserName);
  // A UserName that names no account can never cover anyone, so no login can help either.
  if (pNamed == nullptr) {
    covered = false;
    canBecomeCovered = false;
  } else if (!pNamed->Includes(userName)) {
    // The named account exists but does not include this user: not covered now, though a higher
    // login is still possible.
    covered = false;
  }
}

bool CRecipient::NamedAccountIncludes(const std::string& userName) const {
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  CFilterComponent* pNamed = accounts.Lookup(UserName);
  return pNamed != nullptr && pNamed->Includes(userName);
}

bool CRecipient::LocationAllows(const std::string& address) const {
  return AnyPatternMatches(IncludedLocations, address) &&
         !AnyPatternMatches(ExcludedLocations, address);
}

bool CRecipient::PassesLocationTimeAndBan(IRequestSession& session, BOOL skipFilters) {
  if (SpecifyLocation && !LocationAllows(session.GetClientAddress())) return false;
  if (SpecifyTime && !TimeFilter.Match(GetCurrentLocalTime())) return false;
  if (SpecifyBan && !skipFilters && BanFilter.Evaluate(session, FALSE)) return false;
  return true;
}

CAllowedWindow CRecipient::WindowNow() {
  CAllowedWindow window;
  if (SpecifyTime) {
    window.limited = true;
    window.until = TimeFilter.NextChange();
  }
  return window;
}

int CRecipient::AssessLevel(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window) {
  LONG current = static_cast<LONG>(session.GetAuthLevel());
  bool covered = false;
  bool canBecomeCovered = false;
  CheckAccounts(session.GetSessionUserName(), covered, canBecomeCovered);

  // A session that is not covered as it is may become covered by logging in.
  bool raise = false;
  if (!covered && canBecomeCovered) {
    const LONG login = static_cast<LONG>(session.GetLoginLevel());
    // When the session's protocol can log in above its current level, the entry asks for a higher
    // level instead of refusing.
    if (login > current) {
      raise = true;
    } else if (current == 1 && login == 1) {
      // Level 1 with a login that reaches only 1 is lowered to 0, so that the level asked for
      // below, current + 1, is 1 and within the login's reach.
      current = 0;
      session.SetAuthLevel(0);
      raise = true;
    }
  }
  // Neither covered nor able to log in higher: no level will do.
  if (!covered && !raise) return kNoLevel;

  if (!PassesLocationTimeAndBan(session, skipFilters)) return kNoLevel;
  int requested = 0;
  if (SpecifyRequest && !skipFilters) {
    requested = RequestFilter.MinRequiredLevel(session);
    // A request filter that answers kNoLevel or more refuses outright.
    if (requested >= kNoLevel) return kNoLevel;
  }
  // The window is taken only after every test has passed, so a refused session leaves window as
  // the caller gave it.
  window = WindowNow();

  // The answer is the highest of the request filter's level, the minimum level and, when raising,
  // one above the current level, capped at kNoLevel: requested 0, minimum 0, current 0 with a
  // higher login gives 1.
  LONG level = std::max<LONG>(requested, MinimumSecurityLevel);
  if (raise && level < current + 1) level = current + 1;
  return std::min<LONG>(level, kNoLevel);
}

BOOL CRecipient::AssessMatch(IRequestSession& session, BOOL skipFilters,
                             CAllowedWindow& window) {
  // The session is tested as it stands: a level below the minimum refuses, with no login raise as
  // in AssessLevel.
  if (static_cast<LONG>(session.GetAuthLevel()) < MinimumSecurityLevel) return FALSE;
  if (SpecifyUser && !NamedAccountIncludes(session.GetSessionUserName())) return FALSE;
  if (!PassesLocationTimeAndBan(session, skipFilters)) return FALSE;
  if (SpecifyRequest && !skipFilters && !RequestFilter.AnyMatches(session)) return FALSE;
  window = WindowNow();
  return TRUE;
}

int CRecipient::GetRequiredLevel(IRequestSession& session, BOOL skipFilters) {
  CAllowedWindow window;
  const int level = AssessLevel(session, skipFilters, window);
  // The window is given only when some level will do, and an unlimited one removes any end time
  // the session already had.
  if (level < kNoLevel) window.ApplyTo(session, true);
  return level;
}

BOOL CRecipient::Matches(IRequestSession& session, BOOL skipFilters) {
  CAllowedWindow window;
  if (!AssessMatch(session, skipFilters, window)) return FALSE;
  // Unlike GetRequiredLevel, an unlimited window leaves the session's existing end time in place.
  window.ApplyTo(session, false);
  return TRUE;
}

void CRecipient::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  if (ar.IsStoring()) {
    ar << UserName << Description;
    // Flags go out in kFlags order with MinimumSecurityLevel after them; the read branch must keep
    // the same order.
    for (BOOL CRecipient::*flag : kFlags) ar << this->*flag;
    ar << MinimumSecurityLevel;
    WritePatterns(ar, IncludedLocations);
    WritePatterns(ar, ExcludedLocations);
  } else {
    ar >> UserName >> Description;
    for (BOOL CRecipient::*flag : kFlags) ar >> this->*flag;
    ar >> MinimumSecurityLevel;
    IncludedLocations = ReadPatterns(ar);
    ExcludedLocations = ReadPatterns(ar);
  }
  // The three filters use one path for storing and loading, each taking its direction from the
  // archive.
  TimeFilter.Serialize(ar);
  BanFilter.Serialize(ar);
  // The request filter goes through SerializeOwned so that a failed load surfaces as an archive
  // exception instead of stored error text.
  SerializeOwned(ar, RequestFilter);
}

void CRecipient::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  RegSetString(key, "UserName", UserName.c_str());
  RegSetString(key, "Description", Description.c_str());
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    // A BOOL is stored as its DWORD value, so TRUE writes 1.
    RegSetInt(key, kFlagValues[i], static_cast<DWORD>(this->*kFlags[i]));
  }
  RegSetInt(key, "MinimumSecurityLevel", static_cast<DWORD>(MinimumSecurityLevel));
  SavePatterns(keyPath + "\\IncludedLocations", IncludedLocations);
  SavePatterns(keyPath + "\\ExcludedLocations", ExcludedLocations);
  TimeFilter.SaveToRegistry(keyPath + "\\TimeFilter");
  BanFilter.SaveToRegistry(keyPath + "\\BanFilter");
  RequestFilter.SaveToRegistry(keyPath + "\\RequestFilter");
}

void CRecipient::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  UserName = RegGetString(key, "UserName", "");
  Description = RegGetString(key, "Description", "");
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    this->*kFlags[i] = static_cast<BOOL>(RegGetInt(key, kFlagValues[i], 0));
  }
  MinimumSecurityLevel = static_cast<LONG>(RegGetInt(key, "MinimumSecurityLevel", 0));
  // Patterns come back as value names, so a pattern saved twice reloads once.
  IncludedLocations = RegGetValueNames(keyPath + "\\IncludedLocations");
  ExcludedLocations = RegGetValueNames(keyPath + "\\ExcludedLocations");
  TimeFilter.LoadFromRegistry(keyPath + "\\TimeFilter");
  BanFilter.LoadFromRegistry(keyPath + "\\BanFilter");
  RequestFilter.LoadFromRegistry(keyPath + "\\RequestFilter");
}
