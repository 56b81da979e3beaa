// CGroup: a named set of accounts of the account database, users and other groups. Each member
// is kept by name with a flag, 1 for a group and 0 for a user; the set has a lock of its own.
//
// Serialized form (after the base's Name and Description): the member count (count form), then
// per member in name order its name (text) and flag (DWORD). A group named "Administrators"
// read from a stream always has the user "Administrator" among its members.
//
// Registry form under the group's key: "Name", "Description", "Type" = "Group", and the subkey
// "Members" with one DWORD value per member, named by the member and holding its flag.
#pragma once

#include <map>
#include <string>

#include "access/filter_component.h"
#include "framework/lockable_object.h"

class CGroup : public CFilterComponent {
  DECLARE_SERIAL(CGroup)

 public:
  using Members = std::map<std::string, DWORD>;

  static constexpr DWORD kUserMember = 0;
  static constexpr DWORD kGroupMember = 1;

  CGroup() = default;
  CGroup(const std::string& name, const std::string& description);
  CGroup(const CGroup&) = delete;
  CGroup& operator=(const CGroup&) = delete;

  // The member set's lock: recursive, waited on without limit.
  void Lock(DWORD timeout = kLockTimeout);
  void Unlock();

  // Records the account by name as a group or a user member (a name already there only has its
  // flag updated), unless the account is a group that includes this group already, which
  // would close a cycle. Runs under the account database's lock, so that no other change can
  // close the cycle meanwhile.
  void AddMember(CFilterComponent* pAccount);
  void RemoveMember(const std::string& name);
  // A copy of the member set, taken under the lock.
  Members GetMembers();

  // TRUE when the name is this group's, or that of a user or group in it at any depth. Members
  // are looked up in the engine's account database by their recorded kind; one that names no
  // such account any more is dropped on the way. A group met twice on the walk (a cycle that
  // came in with loaded data) is not searched again, so the walk always ends.
  BOOL Includes(const std::string& name) override;

  void Serialize(CArchive& ar) override;
  // The base's values, "Type" = "Group", then "<key>\Members" deleted and written anew.
  void SaveToRegistry(const std::string& keyPath) override;
  // The base's values, then every DWORD value of "<key>\Members" as a member (names up to 512
  // characters); the subkey is created empty when it is missing.
  void LoadFromRegistry(const std::string& keyPath) override;

 private:
  // Takes the member out when it still carries that flag.
  void PruneMember(const std::string& name, DWORD flag);

  CRecursiveMutex mutex_;
  Members m_Members;
};
