// CLockableMap: a map from text to object with its own lock, whose serialized form names each
// entry's class so that a whole collection of mixed classes can be sent and loaded back into
// the live objects in place.
//
// Serialized form:
//   DWORD number of entries (four bytes, not the count form), then per entry in key order:
//   key (text), the class name of the entry's object (text), the object's own fields.
//
// Entries are kept sorted by key (byte order, case-sensitive), so iteration and the serialized
// order are the same on every run and every machine.
#pragma once

#include <map>
#include <set>
#include <string>

#include "framework/lockable_object_collection.h"

class CLockableMap : public CLockableObjectCollection<std::map<std::string, CObject*>> {
  DECLARE_SERIAL(CLockableMap)

 public:
  using Entries = std::map<std::string, CObject*>;

  // Objects created by a load must be of pExpectedClass or derive from it.
  explicit CLockableMap(const CRuntimeClass* pExpectedClass = RUNTIME_CLASS(CObject))
      : CLockableObjectCollection(pExpectedClass) {}

  // The collection beside the shared operations.
  BOOL Lookup(const std::string& key, CObject*& rValue) const;
  void SetAt(const std::string& key, CObject* pValue) { collection_[key] = pValue; }
  // Removes the key; the object is not deleted.
  BOOL RemoveKey(const std::string& key) { return collection_.erase(key) != 0; }

  // Storing writes every entry under the lock; a failure is passed on. Loading updates the map
  // in place under the lock:
  //   - a key already in the map: its object reads the fields, whatever class the stream names;
  //   - a new key: an object of the named registered class is created, reads its fields and is
  //     entered; a name that no registered class bears, or a class that is not the expected
  //     one, stops the load before anything is created for that key;
  //   - once every entry was read, the entries whose keys the stream did not name are removed
  //     and their objects deleted.
  // A load that stops (unknown or unexpected class, short or damaged stream, an object that
  // fails) keeps what it read so far, deletes nothing, and records why in GetSerializeError; it
  // throws nothing.
  void Serialize(CArchive& ar) override;
  // Why the last load stopped; empty when it completed (a failed store is passed on instead).
  using CLockableObjectCollection::GetSerializeError;

 protected:
  // Deletes an object whose key a load did not read. Records that must end in their own way
  // override it.
  virtual void DeleteObject(CObject* pObject);

 private:
  void Store(CArchive& ar) const;
  void Load(CArchive& ar);
  CObject* CreateEntryObject(const std::string& key, const std::string& className) const;
  void DeleteEntriesNotRead(const std::set<std::string>& keysRead);
};
