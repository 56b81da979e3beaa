// CGroupMemberDatabase: the account database, every user (CUser) and group (CGroup) the engine
// knows, by name. The map owns its accounts. Its lock guards the set of accounts and, by
// convention, every user's counters and balances; it is taken after the machine map's and a
// machine's, and before any group's.
//
// Account names are the keys of the accounts in the registry ("UserDatabase\<name>") and name
// the users' audit files, so a name is refused when it is empty, longer than 255 characters,
// holds "\", "/" or NUL, begins with ".", or differs from another account's name only in case
// (registry keys compare without regard to case). Names are otherwise compared with case.
//
// Serialized form: that of CLockableMap (every entry with its class name, "CUser" or "CGroup").
#pragma once

#include <set>
#include <string>
#include <vector>

#include "framework/lockable_map.h"

class CFilterComponent;
class CGroup;
class CUser;

class CGroupMemberDatabase : public CLockableMap {
  DECLARE_SERIAL(CGroupMemberDatabase)

 public:
  CGroupMemberDatabase();
  // Deletes the accounts that are still in the map.
  ~CGroupMemberDatabase() override;

  // Whether the name can be an account's name at all (see the top of this file); when not,
  // *why (when given) says what is wrong with it.
  static BOOL IsValidAccountName(const std::string& name, std::string* why = nullptr);

  // Enters the account under its Name, replacing (and deleting) an account of that name, and
  // saves it at once under "UserDatabase\<name>". A name that is not valid, or that differs
  // from another account's only in case, is refused: FALSE, *why says why, and the caller
  // keeps the account.
  BOOL Add(CFilterComponent* pAccount, std::string* why = nullptr);
  // Removes the account of that name, deletes its registry key with all it holds and the
  // account itself; FALSE when there was none. Never throws.
  BOOL Remove(const std::string& name);
  // The account of that exact name, or nullptr.
  CFilterComponent* Lookup(const std::string& name);
  // The account of that name when it is a group (group TRUE) or a user (FALSE), else nullptr.
  CFilterComponent* FindUserOrGroup(const std::string& name, BOOL group);
  CUser* FindUser(const std::string& name);

  // Creates and adds, in this order, whichever of "Administrator", "Guest", "Administrators"
  // and "Users" is missing; each is saved at once.
  void CreateBuiltIns();
  // (Re)opens the audit file of every user.
  void OpenAuditFiles();
  // Deletes every account and empties the map.
  void DeleteAll();

  // Deletes the subkeys of keyPath that name no account (except the ones a load refused, which
  // are kept for their owner to mend), then saves every account under "<keyPath>\<name>".
  virtual void SaveToRegistry(const std::string& keyPath);
  // CUser::SaveStats of every user under "<keyPath>\<name>".
  virtual void SaveStatsToRegistry(const std::string& keyPath);
  // Every subkey of keyPath whose "Type" is "User" or "Group" (with case) becomes an account,
  // entered under the Name it loads (replacing an account of that name); other subkeys are
  // passed over. An account whose Name is refused is not entered: GetLoadErrors says why, and
  // its subkey is left alone by the next save.
  virtual void LoadFromRegistry(const std::string& keyPath);
  // Why accounts of the last LoadFromRegistry were refused; empty when none was.
  std::vector<std::string> GetLoadErrors();

  // Storing is CLockableMap's. Loading replaces the whole database from the stream, all or
  // nothing: the stream is read aside first and taken only when it reads completely, holds only
  // users and groups, every key is its account's Name and every name is valid and unique
  // without regard to case. Accounts that stay keep their objects (updated in place), accounts
  // the stream lacks are deleted, and an account that changes between user and group is
  // replaced. A refused stream changes nothing; GetSerializeError says why.
  // GetSerializeError (the map's) gives why the last load was refused; empty when it was taken.
  void Serialize(CArchive& ar) override;

 private:
  // Under the lock: why the name cannot join the database beside the other accounts (an
  // account of exactly that name does not count, it is replaced); empty when it can.
  std::string RefusalFor(const std::string& name);
  // Under the lock: enters the account under its Name, deleting an account it replaces.
  void Enter(CFilterComponent* pAccount);
  void Load(CArchive& ar);
  // The checks of a stream read aside; empty when it can be taken.
  static std::string CheckIncoming(CLockableMap& incoming);
  void TakeIncoming(CLockableMap& incoming);

  std::vector<std::string> loadErrors_;
  std::set<std::string> refusedSubkeys_;
};
