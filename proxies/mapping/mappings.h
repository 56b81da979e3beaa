// CMappings: the ordered rules of one mapping service, with the default target that a session
// no rule fits goes to when AllowDefault is set. The list owns its CMapping rules; its lock
// guards every walk, save, load and serialization (consoles replace the rules while sessions
// look them up). A rule's test takes the account database's lock inside the list's: mapping
// list, then account database.
//
// Serialized form, under the lock: AllowDefault (DWORD), the default's Host (text) and Port
// (DWORD), then the rules as CLockableList writes them.
// Registry form, in the key its owner names: DWORD "AllowDefault", the default's "Host" and
// "Port", and one subkey "Mapping<n>" per rule, numbered from 0 in list order.
#pragma once

#include <string>

#include "framework/lockable_list.h"
#include "proxies/mapping/host_port.h"
#include "proxies/mapping/mapping.h"

class IRequestSession;

class CMappings : public CLockableList {
  DECLARE_SERIAL(CMappings)

 public:
  CMappings();
  // Deletes every rule.
  ~CMappings() override;
  CMappings(const CMappings&) = delete;
  CMappings& operator=(const CMappings&) = delete;

  // The target of the first rule from the head that fits the session; else, with AllowDefault,
  // Default (even with an empty host). FALSE, target untouched, when neither gives one, and
  // also when a rule's test fails part-way: a walk that could not be finished refuses rather
  // than hand out the default.
  BOOL FindMapping(IRequestSession& session, CHostPort& target);
  // Appends the rule, which the list then owns, under the lock.
  void AddMapping(CMapping* pRule);
  // Deletes every rule, under the lock.
  void DeleteAll();

  // A load replaces the rules all or nothing: a stream that cannot be read to its end leaves
  // them as they were and throws CArchiveException.
  void Serialize(CArchive& ar) override;
  // Under the lock: deletes keyPath with everything below it, writes "AllowDefault" and the
  // default, then each rule into "<keyPath>\Mapping<n>", n from 0.
  virtual void SaveToRegistry(const std::string& keyPath);
  // Under the lock: "AllowDefault" (1 when missing) and the default; then the rules, replacing
  // those held: every subkey whose name begins with "Mapping" (with case) is one rule, in the
  // order of the number after "Mapping" (so Mapping2 comes before Mapping10), subkeys without
  // a number after the numbered ones in the store's order.
  virtual void LoadFromRegistry(const std::string& keyPath);

  BOOL AllowDefault = FALSE;
  CHostPort Default;
};
