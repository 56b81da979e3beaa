/*
 * Answers whether a session may use a right, either as the lowest authentication level one of its
 * owned recipients asks or as a yes/no, together with the allowed time window that decided it. By
 * IncludeDefaultRights a right can also consult the engine's global right for its type, combined
 * as either-grants (1) or both-grant (2). The default is always assessed with consultDefault
 * false, so inclusion goes one level deep. Only GetRequiredLevel and IsAllowed apply the resulting
 * window to the session; the Assess methods only compute it.
 */
#include "access/right.h"

#include <algorithm>
#include <list>

#include "access/group_member_database.h"
#include "access/owned_list.h"
#include "access/request_session.h"
#include "access/user.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CRight, CObject, 1)

namespace {

// Values of IncludeDefaultRights; any other value means that no default is consulted.
constexpr LONG kEitherGrants = 1;
constexpr LONG kBothGrant = 2;

CRecipient* RecipientOf(CObject* pObject) { return static_cast<CRecipient*>(pObject); }

// Whether the session's user is an account that is enabled; under the account database's lock.
bool SessionAccountEnabled(IRequestSession& session) {
  // A session user with no account, or with a disabled one, counts as not enabled.
  CGroupMemberDatabase& accounts = Engine().Accounts();
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  const CUser* pUser = accounts.FindUser(session.GetSessionUserName());
  return pUser != nullptr && pUser->AccountEnabled;
}

}  // namespace

CRight::CRight() : Recipients(RUNTIME_CLASS(CRecipient)) {}

CRight::~CRight() { DeleteOwned(Recipients); }

void CRight::AddRecipient(CRecipient* pRecipient) { AddOwnedOnce(Recipients, pRecipient); }

void CRight::AddRecipientCopy(const std::string& name) {
  // A freshly made recipient is never already listed, so this always appends.
  AddOwnedOnce(Recipients, new CRecipient(name));
}

CRight* CRight::IncludedDefault(LONG& combine) {
  LONG type = 0;
  {
    // The lock covers only these reads, and is released before the caller assesses the default
    // right, which takes the default's own lock.
    CLockGuard<CRight> guard(*this);
    type = RightType;
    combine = IncludeDefaultRights;
  }
  if (combine != kEitherGrants && combine != kBothGrant) return nullptr;
  // Types outside the range of global rights have no default to include.
  if (type < 0 || type >= kDefaultRightTypeCount) return nullptr;
  CRight* pDefault = &Engine().GlobalRight(type);
  // Compares addresses, to tell whether this right is itself the global right for its type.
  if (pDefault != this) return pDefault;
  // The global right itself: it stands alone.
  combine = 0;
  return nullptr;
}

int CRight::RecipientsLevel(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window) {
  // Starts at 3, so a right with no recipients refuses.
  int level = kNoLevel;
  CLockGuard<CRight> guard(*this);
  try {
    for (CObject* pObject : Recipients) {
      CAllowedWindow recipientWindow;
      const int recipientLevel = RecipientOf(pObject)->AssessLevel(session, skipFilters,
                                                                    recipientWindow);
      // A lower level replaces the window; an equal level below 3 merges its window with Either.
      // Recipients asking 2, 1 and 1 give 1 with the second and third windows merged.
      if (recipientLevel < level) {
        level = recipientLevel;
        window = recipientWindow;
      } else if (recipientLevel == level && level < kNoLevel) {
        window = CAllowedWindow::Either(window, recipientWindow);
      }
      // Level 0 cannot be beaten, so the remaining recipients are not asked.
      if (level == 0) break;
    }
  } catch (...) {
    // A recipient that fails ends the walk with what was found.
  }
  return level;
}

BOOL CRight::RecipientsAllow(IRequestSession& session, BOOL skipFilters, CAllowedWindow& window) {
  CLockGuard<CRight> guard(*this);
  try {
    for (CObject* pObject : Recipients) {
      // The first recipient that matches decides, and its window is what AssessMatch wrote.
      if (RecipientOf(pObject)->AssessMatch(session, skipFilters, window)) return TRUE;
    }
  } catch (...) {
    // A recipient that fails ends the walk: the right is not granted.
  }
  return FALSE;
}

int CRight::AssessLevel(IRequestSession& session, BOOL skipFilters, bool consultDefault,
                        CAllowedWindow& window) {
  LONG combine = 0;
  // With consultDefault false, combine stays 0 and only the right's own recipients count.
  CRight* pDefault = consultDefault ? IncludedDefault(combine) : nullptr;
  // Without a default to include, the default counts as refusing.
  int defaultLevel = kNoLevel;
  CAllowedWindow defaultWindow;
  if (pDefault != nullptr) {
    defaultLevel = pDefault->AssessLevel(session, skipFilters, false, defaultWindow);
    // With either-grants a default at level 0 already gives the lowest level, so the own
    // recipients are not asked.
    if (combine == kEitherGrants && defaultLevel == 0) {
      window = defaultWindow;
      return 0;
    }
    // With both-grant a refusing default refuses the whole right before the recipients are asked.
    if (combine == kBothGrant && defaultLevel == kNoLevel) return kNoLevel;
  }

  CAllowedWindow ownWindow;
  const int ownLevel = RecipientsLevel(session, skipFilters, ownWindow);
  if (combine == kEitherGrants) {
    // The lower level wins: default 2 and own 1 give 1 with the own window; on a tie the two
    // windows are merged.
    if (defaultLevel < ownLevel) {
      window = defaultWindow;
      return defaultLevel;
    }
    window = defaultLevel == ownLevel ? CAllowedWindow::Either(defaultWindow, ownWindow)
                                      : ownWindow;
    return ownLevel;
  }
  if (combine == kBothGrant) {
    // Both must grant, so the stricter level counts: default 1 and own 2 give 2, with the windows
    // combined by Both.
    window = CAllowedWindow::Both(defaultWindow, ownWindow);
    return std::max(defaultLevel, ownLevel);
  }
  // Reached when combine is neither 1 nor 2.
  window = ownWindow;
  return ownLevel;
}

BOOL CRight::AssessAllowed(IRequestSession& session, BOOL skipFilters, bool consultDefault,
                           CAllowedWindow& window) {
  LONG combine = 0;
  CRight* pDefault = consultDefault ? IncludedDefault(combine) : nullptr;
  CAllowedWindow defaultWindow;
  if (pDefault != nullptr) {
    const BOOL defaultAllows = pDefault->AssessAllowed(session, skipFilters, false, defaultWindow);
    if (combine == kEitherGrants && defaultAllows) {
      window = defaultWindow;
      return TRUE;
    }
    if (combine == kBothGrant && !defaultAllows) return FALSE;
  }
  CAllowedWindow ownWindow;
  if (!RecipientsAllow(session, skipFilters, ownWindow)) return FALSE;
  // The windows are combined only when a default was consulted under both-grant; otherwise the own
  // window stands alone.
  window = pDefault != nullptr && combine == kBothGrant
               ? CAllowedWindow::Both(defaultWindow, ownWindow)
               : ownWindow;
  return TRUE;
}

int CRight::GetRequiredLevel(IRequestSession& session, BOOL skipFilters) {
  CAllowedWindow window;
  const int level = AssessLevel(session, skipFilters, true, window);
  // A window is applied only when some level will do.
  if (level < kNoLevel) window.ApplyTo(session, true);
  return level;
}

BOOL CRight::IsAllowed(IRequestSession& session, BOOL skipFilters) {
  // The account check comes first, so a disabled or unknown account is refused without any
  // recipient being asked.
  if (!SessionAccountEnabled(session)) return FALSE;
  CAllowedWindow window;
  if (!AssessAllowed(session, skipFilters, true, window)) return FALSE;
  window.ApplyTo(session, false);
  return TRUE;
}

void CRight::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  CLockGuard<CRight> guard(*this);
  if (ar.IsStoring()) {
    // Fields are stored before the recipients, and a load must read them in the same order.
    ar << RightType << Description << IncludeDefaultRights;
    SerializeOwned(ar, Recipients);
    return;
  }
  LONG type = 0;
  std::string description;
  LONG include = 0;
  ar >> type >> description >> include;
  SerializeOwned(ar, Recipients);
  // The fields are assigned only after SerializeOwned returns, so an exception leaves RightType,
  // Description and IncludeDefaultRights unchanged.
  RightType = type;
  Description = description;
  IncludeDefaultRights = include;
}

void CRight::SaveToRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  // Deleting first removes Recipient<i> subkeys left over from a longer list.
  RegDeleteTree(key);
  CLockGuard<CRight> guard(*this);
  // Signed values are stored through a DWORD cast and cast back on load, so -1 is saved as
  // 0xFFFFFFFF and read back as -1.
  RegSetInt(key, "RightType", static_cast<DWORD>(RightType));
  RegSetString(key, "Description", Description.c_str());
  RegSetInt(key, "IncludeDefaultRights", static_cast<DWORD>(IncludeDefaultRights));
  unsigned index = 0;
  for (CObject* pObject : Recipients) {
    RecipientOf(pObject)->SaveToRegistry(keyPath + "\\Recipient" + std::to_string(index++));
  }
}

void CRight::LoadFromRegistry(const std::string& keyPath) {
  const char* key = keyPath.c_str();
  const LONG type = static_cast<LONG>(RegGetInt(key, "RightType", 0));
  const std::string description = RegGetString(key, "Description", "");
  // A missing value counts as 1, either-grants.
  const LONG include = static_cast<LONG>(RegGetInt(key, "IncludeDefaultRights", 1));
  std::list<CObject*> loaded;
  // The recipients are read without the lock, which is taken only to swap them in with the new
  // fields.
  for (const std::string& name : RegGetSubKeyNames(keyPath)) {
    auto* pRecipient = new CRecipient;
    pRecipient->LoadFromRegistry(keyPath + "\\" + name);
    loaded.push_back(pRecipient);
  }
  CLockGuard<CRight> guard(*this);
  RightType = type;
  Description = description;
  IncludeDefaultRights = include;
  ReplaceOwned(Recipients, loaded);
}

void CreateDefaultRights(CRight* rights) {
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    const GlobalRightInfo* pInfo = FindGlobalRight(type);
    CRight& right = rights[type];
    CLockGuard<CRight> guard(right);
    // A right that already has a description, for example one loaded before, keeps its recipients
    // and is not reset.
    if (!right.Description.empty()) continue;
    right.RightType = type;
    right.Description = pInfo->defaultDescription;
    // A global right gets either one recipient named by its table entry or one built with the
    // default constructor.
    if (pInfo->defaultRecipient != nullptr) {
      right.AddRecipientCopy(pInfo->defaultRecipient);
    } else {
      right.AddRecipient(new CRecipient);
    }
  }
}
