// CMachineMap: the engine's client-machine records (CMachine) by address text. Its serialized
// form is that of CLockableMap: every entry is named "CMachine".
//
// How records and sessions stay safe together:
//
// - Lock order: this map, then one record, then the account database. Every path below keeps
//   it; a record's lock is never held while waiting for the map.
// - A record is "deleted" only by the map (DeleteMachine, the timer walk, DeleteAll,
//   DeleteAllMachines, a load that drops it), always after its key was removed, under the map's
//   lock, through CMachine::Destroy. Only one thread can remove a key, so a record is destroyed
//   once. Its memory lives on while any session (or a call in progress) refers to it, so a
//   session may call its machine at any time (see framework/machine.h).
// - Ending a session (CMachine::EndSession) takes the record's lock to end the session, lets it
//   go, and only then, when the record has no sessions left, takes the map and the record again
//   to remove it (a record that still has sessions is left without taking the map's lock: the
//   thread that ends its last one finds it empty). That last step looks the address up again:
//   it removes the record only when the map still holds this very record and the record still
//   has no sessions. So when two sessions of
//   one machine end at once in two threads, the second one to get there finds the record gone
//   (or still in use) and does nothing, and neither touches freed memory.
// - The timer walk (CheckAllSessions) holds the map's lock throughout and runs over a pinned
//   copy of the entries, skipping any record that left the map meanwhile. A session that the
//   walk ends (idle time-out) ends through EndSession in the walking thread; a record it leaves
//   empty is not removed there but noted, and the walk removes the noted records that are
//   still empty once it has finished. So the walk never deletes the record it is walking nor
//   changes the map under its own feet.
// - Session ids are handed out while the map's lock is held (FindOrCreateMachine), one at a
//   time.
#pragma once

#include <string>
#include <vector>

#include "framework/lockable_map.h"
#include "framework/machine.h"

class CMachineMap : public CLockableMap {
  DECLARE_SERIAL(CMachineMap)

 public:
  CMachineMap();

  // Each of these takes the lock. The caller makes sure that no other record stands under the
  // machine's address (the engine looks first, under the same lock).
  void Add(CMachine* pMachine);
  // Removes the machine's entry when it is this machine; the record is not deleted.
  BOOL Remove(CMachine* pMachine);
  // The record of that address or nullptr. It stays valid while the caller holds the lock.
  CMachine* Lookup(const std::string& address);

  // Empties each record's sessions (without ending them), deletes every record and empties the
  // map.
  virtual void DeleteAll();
  // Removes the record of that address and deletes it, which ends its sessions; FALSE when
  // there is none.
  BOOL DeleteMachine(const std::string& address);
  // Deletes every record, which ends its sessions with reason 0xFFFFFFFF, and empties the map.
  void DeleteAllMachines();
  // The timer's pass: CMachine::CheckSessions on every record. A record whose check throws is
  // removed and deleted; the walk goes on with the next.
  void CheckAllSessions();

  // As CLockableMap; records that a load creates belong to this map like added ones.
  void Serialize(CArchive& ar) override;

 protected:
  void DeleteObject(CObject* pObject) override;

 private:
  friend class CMachine;

  // The last step of ending a session: removes and deletes the record when this map still
  // holds it and it has no sessions; during a walk, leaves that to the end of the walk.
  void RemoveIfEmpty(CMachine* pMachine);
  // Under the lock: whether the record is this map's entry under its address.
  BOOL Holds(CMachine* pMachine);
  void RemoveEmptiedDuringWalk();

  BOOL walking_ = FALSE;
  std::vector<CMachinePin> emptiedDuringWalk_;
};
