// CLockableList: an ordered list of objects with its own lock.
//
// Serialized form: the count (count form), then each element from head to tail as an object
// reference (with class records and back references).
#pragma once

#include <list>
#include <string>

#include "framework/lockable_object_collection.h"

class CLockableList : public CLockableObjectCollection<std::list<CObject*>> {
  DECLARE_SERIAL(CLockableList)

 public:
  using Elements = std::list<CObject*>;

  // Elements read by a load must be of pExpectedClass or derive from it.
  explicit CLockableList(const CRuntimeClass* pExpectedClass = RUNTIME_CLASS(CObject))
      : CLockableObjectCollection(pExpectedClass) {}

  // The collection beside the shared operations. Removing an element never deletes it.
  void AddHead(CObject* pObject) { collection_.push_front(pObject); }
  void AddTail(CObject* pObject) { collection_.push_back(pObject); }
  CObject* GetHead() const { return collection_.front(); }  // the list must not be empty
  CObject* GetTail() const { return collection_.back(); }   // the list must not be empty
  CObject* RemoveHead();                                     // nullptr when empty
  CObject* RemoveTail();                                     // nullptr when empty
  // Removes the first element that is pObject; FALSE when there is none.
  BOOL Remove(const CObject* pObject);
  BOOL Contains(const CObject* pObject) const;
  Elements::iterator erase(Elements::iterator it) { return collection_.erase(it); }

  // Under the lock. Loading replaces the elements with the objects read, in order, and deletes
  // the ones it replaces. The list owns what it loads, so every element must be a new object
  // (a back reference to an object already read is refused) of the expected class. A stream
  // that cannot be read to its end leaves the list as it was and deletes what it created.
  // Nothing is thrown: a failure is recorded in GetSerializeError.
  void Serialize(CArchive& ar) override;
  // Why the last Serialize failed; empty when it completed.
  using CLockableObjectCollection::GetSerializeError;
};
