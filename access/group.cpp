#include "access/group.h"

#include <set>
#include <utility>
#include <vector>

#include "access/group_member_database.h"
#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CGroup, CFilterComponent, 1)

namespace {

const char kAdministratorsGroup[] = "Administrators";
const char kAdministratorUser[] = "Administrator";

// A member in the stream takes at least its name's length byte and its flag.
constexpr size_t kMinBytesPerMember = 1 + 4;

std::string MembersKey(const std::string& keyPath) { return keyPath + "\\Members"; }

// One group of a membership walk: its members as they were when the walk reached it, and the
// next one to look at.
struct WalkStep {
  CGroup* pGroup;
  std::vector<std::pair<std::string, DWORD>> members;
  size_t next = 0;
};

WalkStep StepInto(CGroup* pGroup) {
  const CGroup::Members members = pGroup->GetMembers();
  return WalkStep{pGroup, {members.begin(), members.end()}};
}

}  // namespace

CGroup::CGroup(const std::string& name, const std::string& description) {
  Name = name;
  Description = description;
}

void CGroup::Lock(DWORD) { mutex_.Lock(); }

void CGroup::Unlock() { mutex_.Unlock(); }

void CGroup::AddMember(CFilterComponent* pAccount) {
  if (pAccount == nullptr) return;
  CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
  const bool isGroup = pAccount->IsKindOf(RUNTIME_CLASS(CGroup));
  if (isGroup && pAccount->Includes(Name)) return;
  CLockGuard<CGroup> guard(*this);
  m_Members[pAccount->Name] = isGroup ? kGroupMember : kUserMember;
}

void CGroup::RemoveMember(const std::string& name) {
  CLockGuard<CGroup> guard(*this);
  m_Members.erase(name);
}

CGroup::Members CGroup::GetMembers() {
  CLockGuard<CGroup> guard(*this);
  return m_Members;
}

void CGroup::PruneMember(const std::string& name, DWORD flag) {
  CLockGuard<CGroup> guard(*this);
  auto it = m_Members.find(name);
  if (it != m_Members.end() && it->second == flag) m_Members.erase(it);
}

BOOL CGroup::Includes(const std::string& name) {
  if (Name == name) return TRUE;
  CGroupMemberDatabase& accounts = Engine().Accounts();
  // The database's lock is held for the whole walk and taken before any group's: no two walks
  // then wait for each other's groups, whatever shape the groups have.
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  std::set<const CGroup*> reached{this};
  // Depth first, members in name order, as the recursion through each member's Includes
  // would go; kept on a list of its own so that deep nesting cannot exhaust the stack.
  std::vector<WalkStep> path;
  path.push_back(StepInto(this));
  while (!path.empty()) {
    WalkStep& step = path.back();
    if (step.next == step.members.size()) {
      path.pop_back();
      continue;
    }
    const auto [memberName, flag] = step.members[step.next++];
    CFilterComponent* pMember = accounts.FindUserOrGroup(memberName, flag != kUserMember);
    if (pMember == nullptr) {
      step.pGroup->PruneMember(memberName, flag);
      continue;
    }
    CGroup* pGroup = dynamic_cast<CGroup*>(pMember);
    if (pGroup == nullptr) {
      if (pMember->Includes(name)) return TRUE;
      continue;
    }
    if (pGroup->Name == name) return TRUE;
    // A group reached before has been searched, or is being searched further up the path.
    if (reached.insert(pGroup).second) path.push_back(StepInto(pGroup));
  }
  return FALSE;
}

void CGroup::Serialize(CArchive& ar) {
  CFilterComponent::Serialize(ar);
  CLockGuard<CGroup> guard(*this);
  if (ar.IsStoring()) {
    ar.WriteCount(m_Members.size());
    for (const auto& [memberName, flag] : m_Members) ar << memberName << flag;
    return;
  }
  // Read aside first: a damaged stream leaves the members as they were.
  Members members;
  const DWORD count = ar.ReadCountBounded(kMinBytesPerMember);
  for (DWORD i = 0; i < count; ++i) {
    std::string memberName;
    DWORD flag = kUserMember;
    ar >> memberName >> flag;
    members[memberName] = flag;
  }
  m_Members.swap(members);
  if (Name == kAdministratorsGroup) m_Members[kAdministratorUser] = kUserMember;
}

void CGroup::SaveToRegistry(const std::string& keyPath) {
  CFilterComponent::SaveToRegistry(keyPath);
  RegSetString(keyPath.c_str(), "Type", "Group");
  CLockGuard<CGroup> guard(*this);
  const std::string membersKey = MembersKey(keyPath);
  RegDeleteTree(membersKey.c_str());
  // Written anew even when there are no members.
  if (HKEY key = RegOpenSubKey(membersKey.c_str())) RegCloseKey(key);
  for (const auto& [memberName, flag] : m_Members) {
    RegSetInt(membersKey.c_str(), memberName.c_str(), flag);
  }
}

void CGroup::LoadFromRegistry(const std::string& keyPath) {
  CFilterComponent::LoadFromRegistry(keyPath);
  CLockGuard<CGroup> guard(*this);
  const std::string membersKey = MembersKey(keyPath);
  for (const std::string& memberName : RegGetValueNames(membersKey)) {
    if (memberName.empty()) continue;  // the key's default value names no member
    m_Members[memberName] = RegGetInt(membersKey.c_str(), memberName.c_str(), kUserMember);
  }
}
