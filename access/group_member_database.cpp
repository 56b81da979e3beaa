/*
 * Keeps the engine's users and groups in a lockable map keyed by account name, owns each entry,
 * and mirrors them to the registry with one subkey per account. Add, Lookup, FindUserOrGroup and
 * Remove each take the map's lock, and Add and Remove write or delete the account's registry key
 * at once. Every way in applies one set of name rules: IsValidAccountName for form, RefusalFor for
 * case-only clashes with other entries, and CheckIncoming for a stream read aside. Registry loads
 * skip refused accounts and remember their subkeys so that SaveToRegistry leaves them in place.
 * Stream loads pass through Load, CheckIncoming and TakeIncoming, so a refused stream changes
 * nothing.
 */
#include "access/group_member_database.h"

#include <map>
#include <memory>

#include "access/group.h"
#include "engine/registry_helpers.h"
#include "access/user.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CGroupMemberDatabase, CLockableMap, 1)

namespace {

// Where Add and Remove keep each account at once.
const char kUserDatabaseKey[] = "UserDatabase";
// The longest name that a registry key can bear.
constexpr size_t kMaxAccountName = 255;

// The accounts that every engine has; each group's members exist before it.
struct BuiltInAccount {
  const char* name;
  bool isGroup;
  const char* description;
  // Unused slots are null and CreateBuiltIns skips them; a built-in group with more than two
  // members needs a larger array.
  const char* members[2];
  BOOL mustChangePassword;
};

// Users come before the groups that list them, because CreateBuiltIns looks each member up by name
// while building a group, and AddMember ignores the nullptr that a member not yet entered would
// give.
constexpr BuiltInAccount kBuiltInAccounts[] = {
    {"Administrator", false, "Built in account for administering this server", {}, TRUE},
    {"Guest", false, "Built in account for guest access to this server", {}, FALSE},
    {"Administrators", true, "Members can administer this server", {"Administrator"}, FALSE},
    {"Users", true, "Ordinary users", {"Administrator", "Guest"}, FALSE},
};

std::string AccountKey(const std::string& keyPath, const std::string& name) {
  return keyPath + "\\" + name;
}

// An unchecked cast, used only on map entries (which Add, LoadFromRegistry and TakeIncoming fill
// with users and groups) or after IsAccount has passed.
CFilterComponent* AccountOf(CObject* pObject) { return static_cast<CFilterComponent*>(pObject); }

bool IsAccount(const CObject* pObject) {
  return pObject->IsKindOf(RUNTIME_CLASS(CUser)) || pObject->IsKindOf(RUNTIME_CLASS(CGroup));
}

// A name as the registry compares key names: ASCII letters in lower case.
std::string Folded(const std::string& name) {
  // Only A to Z change, so "Bob" and "BOB" both fold to "bob" and clash, while other bytes are
  // compared as they are.
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::string CaseClash(const std::string& name, const std::string& other) {
  return "account name \"" + name + "\" differs from the account \"" + other + "\" only in case";
}

// Deletes the objects of a map that never became the database's.
void DeleteEntries(CLockableMap& map) {
  // Deletes first and then empties, so the map is left holding no pointers to objects already
  // deleted.
  for (auto& [key, pObject] : map) delete pObject;
  map.RemoveAll();
}

// The fields of one account given to another of the same class.
void CopyFields(CObject& from, CObject& to) {
  // A round trip through a byte buffer: the storing archive is destroyed at the end of its block
  // before the loading archive reads the same bytes, and each class's Serialize decides which
  // fields travel.
  std::vector<BYTE> bytes;
  {
    CArchive out = CArchive::ForStoring(bytes);
    from.Serialize(out);
  }
  CArchive in = CArchive::ForLoading(bytes);
  to.Serialize(in);
}

}  // namespace

CGroupMemberDatabase::CGroupMemberDatabase() : CLockableMap(RUNTIME_CLASS(CFilterComponent)) {}

CGroupMemberDatabase::~CGroupMemberDatabase() { DeleteAll(); }

BOOL CGroupMemberDatabase::IsValidAccountName(const std::string& name, std::string* why) {
  const char* problem = nullptr;
  if (name.empty()) {
    problem = "is empty";
  } else if (name.size() > kMaxAccountName) {
    problem = "is longer than 255 characters";
  } else if (name.find_first_of(std::string("\\/\0", 3)) != std::string::npos) {
    problem = "contains \"\\\", \"/\" or NUL";
  } else if (name[0] == '.') {
    problem = "begins with \".\"";
  }
  // For ".cfg" this gives: account name ".cfg" begins with ".".
  if (problem != nullptr && why != nullptr) *why = "account name \"" + name + "\" " + problem;
  return problem == nullptr;
}

std::string CGroupMemberDatabase::RefusalFor(const std::string& name) {
  std::string why;
  if (!IsValidAccountName(name, &why)) return why;
  const std::string folded = Folded(name);
  // The entry of exactly that name is skipped because Enter replaces it: with "Guest" present,
  // "GUEST" is refused but "Guest" is not.
  for (const auto& [key, pObject] : *this) {
    if (key != name && Folded(key) == folded) return CaseClash(name, key);
  }
  return why;
}

void CGroupMemberDatabase::Enter(CFilterComponent* pAccount) {
  CObject* pOld = nullptr;
  // The old object is deleted only when it is a different one, so entering the same account twice
  // keeps it alive.
  if (CLockableMap::Lookup(pAccount->Name, pOld) && pOld != pAccount) delete pOld;
  SetAt(pAccount->Name, pAccount);
}

BOOL CGroupMemberDatabase::Add(CFilterComponent* pAccount, std::string* why) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  std::string refusal;
  // Checked before the name, so RefusalFor never reads a null pointer.
  if (pAccount == nullptr || !IsAccount(pAccount)) {
    refusal = "only a user or a group can be an account";
  } else {
    refusal = RefusalFor(pAccount->Name);
  }
  if (!refusal.empty()) {
    if (why != nullptr) *why = refusal;
    return FALSE;
  }
  Enter(pAccount);
  // Saved under the fixed UserDatabase key, not under a key path a caller chooses as with
  // SaveToRegistry.
  pAccount->SaveToRegistry(AccountKey(kUserDatabaseKey, pAccount->Name));
  return TRUE;
}

BOOL CGroupMemberDatabase::Remove(const std::string& name) {
  BOOL removed = FALSE;
  try {
    // The guard lives inside the try, so the lock is released before the catch runs; removed keeps
    // RemoveKey's answer even if the registry deletion or the account's destructor throws
    // afterwards.
    CLockGuard<CGroupMemberDatabase> guard(*this);
    CObject* pAccount = nullptr;
    // The pointer is fetched before RemoveKey so that the account can still be deleted once its
    // entry is gone.
    if (!CLockableMap::Lookup(name, pAccount)) return FALSE;
    removed = RemoveKey(name);
    RegDeleteTree(AccountKey(kUserDatabaseKey, name).c_str());
    delete pAccount;
  } catch (...) {
    // What was done stays done; the answer says whether the entry went.
  }
  return removed;
}

CFilterComponent* CGroupMemberDatabase::Lookup(const std::string& name) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  CObject* pAccount = nullptr;
  return CLockableMap::Lookup(name, pAccount) ? AccountOf(pAccount) : nullptr;
}

CFilterComponent* CGroupMemberDatabase::FindUserOrGroup(const std::string& name, BOOL group) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  // Lookup takes the lock again inside this guard; CreateBuiltIns nests the same lock through Add.
  CFilterComponent* pAccount = Lookup(name);
  if (pAccount == nullptr) return nullptr;
  // A name that exists as the other kind gives nullptr, as a missing one does; CGroup::Includes
  // then prunes such a member.
  return pAccount->IsKindOf(group ? RUNTIME_CLASS(CGroup) : RUNTIME_CLASS(CUser)) ? pAccount
                                                                                 : nullptr;
}

CUser* CGroupMemberDatabase::FindUser(const std::string& name) {
  return static_cast<CUser*>(FindUserOrGroup(name, FALSE));
}

void CGroupMemberDatabase::CreateBuiltIns() {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  for (const BuiltInAccount& builtIn : kBuiltInAccounts) {
    // Present accounts are left as they are, so calling this again, or after a load, adds only the
    // missing ones.
    if (Lookup(builtIn.name) != nullptr) continue;
    // The unique_ptr keeps ownership until Add accepts the account; a refused one is deleted at
    // the end of the iteration.
    std::unique_ptr<CFilterComponent> pAccount;
    if (builtIn.isGroup) {
      auto pGroup = std::make_unique<CGroup>(builtIn.name, builtIn.description);
      for (const char* member : builtIn.members) {
        if (member != nullptr) pGroup->AddMember(Lookup(member));
      }
      pAccount = std::move(pGroup);
    } else {
      auto pUser = std::make_unique<CUser>(builtIn.name, "", "", builtIn.description);
      pUser->UserMustChangePassword = builtIn.mustChangePassword;
      pAccount = std::move(pUser);
    }
    // Refused only beside an account whose name differs in case alone, which then stands in.
    if (Add(pAccount.get())) pAccount.release();
  }
}

void CGroupMemberDatabase::OpenAuditFiles() {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  for (auto& [name, pAccount] : *this) {
    // The dynamic_cast picks out users; groups are skipped.
    if (CUser* pUser = dynamic_cast<CUser*>(pAccount)) pUser->OpenAuditFile();
  }
}

void CGroupMemberDatabase::DeleteAll() {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  std::vector<CObject*> accounts;
  // Pointers are gathered and the map emptied before any delete, so no entry points at a deleted
  // account even when a destructor throws partway.
  for (auto& [name, pAccount] : *this) accounts.push_back(pAccount);
  RemoveAll();
  for (CObject* pAccount : accounts) {
    try {
      delete pAccount;
    } catch (...) {
      // One account that fails to go must not keep the others.
    }
  }
}

void CGroupMemberDatabase::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
    CObject* pAccount = nullptr;
    // A subkey stays when an account bears exactly that name or the last load refused it; all
    // others, such as those of removed accounts, are deleted with their contents.
    if (CLockableMap::Lookup(subkey, pAccount) || refusedSubkeys_.count(subkey) != 0) continue;
    RegDeleteTree(AccountKey(keyPath, subkey).c_str());
  }
  // Each account then writes its values over its kept subkey.
  for (auto& [name, pAccount] : *this) AccountOf(pAccount)->SaveToRegistry(AccountKey(keyPath, name));
}

void CGroupMemberDatabase::SaveStatsToRegistry(const std::string& keyPath) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  for (auto& [name, pAccount] : *this) {
    if (CUser* pUser = dynamic_cast<CUser*>(pAccount)) pUser->SaveStats(AccountKey(keyPath, name));
  }
}

void CGroupMemberDatabase::LoadFromRegistry(const std::string& keyPath) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  // Both lists are cleared first, so they describe only this load.
  loadErrors_.clear();
  refusedSubkeys_.clear();
  for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
    const std::string key = AccountKey(keyPath, subkey);
    const std::string type = RegGetString(key.c_str(), "Type", "");
    std::unique_ptr<CFilterComponent> pAccount;
    if (type == "User") {
      pAccount = std::make_unique<CUser>();
    } else if (type == "Group") {
      pAccount = std::make_unique<CGroup>();
    } else {
      // Type is compared with case: a subkey whose Type is "user" is passed over without being
      // recorded as refused, so the next SaveToRegistry deletes it unless an account has that
      // exact name.
      continue;
    }
    pAccount->LoadFromRegistry(key);
    // The loaded Name is checked, not the subkey, so a subkey "a" whose Name is "b" is entered as
    // "b".
    const std::string refusal = RefusalFor(pAccount->Name);
    if (!refusal.empty()) {
      loadErrors_.push_back(key + ": " + refusal);
      refusedSubkeys_.insert(subkey);
      continue;
    }
    // The map takes ownership; an account of a name already present replaces the old one, which
    // Enter deletes.
    Enter(pAccount.release());
  }
}

std::vector<std::string> CGroupMemberDatabase::GetLoadErrors() {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  return loadErrors_;
}

void CGroupMemberDatabase::Serialize(CArchive& ar) {
  CLockGuard<CGroupMemberDatabase> guard(*this);
  if (ar.IsStoring()) {
    // Storing runs under the database lock, like every change to the map.
    CLockableMap::Serialize(ar);
    return;
  }
  RecordFailureOf([&] { Load(ar); }, "the account database could not be taken from the stream");
}

void CGroupMemberDatabase::Load(CArchive& ar) {
  // Every entry of the stream is read into a new object, none into the live accounts.
  CLockableMap incoming(RUNTIME_CLASS(CFilterComponent));
  // Whatever incoming holds when reading fails, throws or fails the checks is deleted, so a
  // partial stream leaks nothing and the live accounts stay untouched.
  try {
    incoming.Serialize(ar);
    std::string error = incoming.GetSerializeError();
    // The checks run only when the stream read without error, so the first error found is the one
    // recorded.
    if (error.empty()) error = CheckIncoming(incoming);
    if (!error.empty()) {
      DeleteEntries(incoming);
      RecordSerializeError(error);
      return;
    }
    TakeIncoming(incoming);
  } catch (...) {
    DeleteEntries(incoming);
    throw;
  }
}

std::string CGroupMemberDatabase::CheckIncoming(CLockableMap& incoming) {
  std::map<std::string, std::string> byFoldedName;
  // Stops at the first problem: "Bob" and "bob" each pass on their own, but the second finds "bob"
  // already in byFoldedName and returns the case-clash text.
  for (const auto& [key, pObject] : incoming) {
    if (!IsAccount(pObject)) {
      return "entry \"" + key + "\" is a " + pObject->GetRuntimeClass()->m_lpszClassName +
             ", not a user or a group";
    }
    const std::string& name = AccountOf(pObject)->Name;
    // Key and Name must agree, since TakeIncoming enters each account under its Name.
    if (name != key) return "entry \"" + key + "\" holds the account \"" + name + "\"";
    std::string why;
    if (!IsValidAccountName(name, &why)) return why;
    const auto [it, isNew] = byFoldedName.emplace(Folded(name), name);
    if (!isNew) return CaseClash(name, it->second);
  }
  return std::string();
}

void CGroupMemberDatabase::TakeIncoming(CLockableMap& incoming) {
  std::vector<std::string> gone;
  // Accounts absent from the stream are collected first and removed afterwards, so the map is not
  // changed while it is being iterated.
  for (const auto& [name, pAccount] : *this) {
    CObject* pIncoming = nullptr;
    if (!incoming.Lookup(name, pIncoming)) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    CObject* pAccount = nullptr;
    CLockableMap::Lookup(name, pAccount);
    RemoveKey(name);
    delete pAccount;
  }
  for (auto& [name, pIncoming] : incoming) {
    CObject* pAccount = nullptr;
    CObject* pTaken = pIncoming;
    pIncoming = nullptr;  // from here on the database owns it
    // Reused only when the class matches; a user that became a group, or the reverse, falls
    // through to Enter, which deletes the old object.
    if (CLockableMap::Lookup(name, pAccount) &&
        pAccount->GetRuntimeClass() == pTaken->GetRuntimeClass()) {
      // The account stays the same object, so that its open audit file stays with it.
      try {
        CopyFields(*pTaken, *pAccount);
        delete pTaken;
        continue;
      } catch (...) {
        // The account read from the stream takes its place instead.
      }
    }
    Enter(AccountOf(pTaken));
  }
  // Every pointer has by now passed to the database or been deleted, so incoming is emptied and
  // holds nothing for DeleteEntries or its own cleanup.
  incoming.RemoveAll();
}
