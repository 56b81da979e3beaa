// CLockableList: an ordered list of objects with its own lock.
//
// Serialized form: the count (count form), then each element from head to tail as an object
// reference (with class records and back references).
#pragma once

#include <list>
#include <string>

#include "framework/lockable_object.h"

class CLockableList : public CObject {
  DECLARE_SERIAL(CLockableList)

 public:
  using Elements = std::list<CObject*>;

  // Elements read by a load must be of pExpectedClass or derive from it.
  explicit CLockableList(const CRuntimeClass* pExpectedClass = RUNTIME_CLASS(CObject));
  // Deletes none of the elements: their owner does.
  ~CLockableList() override = default;

  // The list's lock: recursive, waited on without limit (the time-out is not used).
  void Lock(DWORD timeout = kLockTimeout);
  void Unlock();

  // The collection; the caller holds the lock around any sequence that must be consistent.
  // Removing an element never deletes it.
  void AddHead(CObject* pObject) { m_elements.push_front(pObject); }
  void AddTail(CObject* pObject) { m_elements.push_back(pObject); }
  CObject* GetHead() const { return m_elements.front(); }  // the list must not be empty
  CObject* GetTail() const { return m_elements.back(); }   // the list must not be empty
  CObject* RemoveHead();                                   // nullptr when empty
  CObject* RemoveTail();                                   // nullptr when empty
  // Removes the first element that is pObject; FALSE when there is none.
  BOOL Remove(const CObject* pObject);
  BOOL Contains(const CObject* pObject) const;
  Elements::iterator erase(Elements::iterator it) { return m_elements.erase(it); }
  void RemoveAll() { m_elements.clear(); }
  size_t GetCount() const { return m_elements.size(); }
  BOOL IsEmpty() const { return m_elements.empty(); }
  Elements::iterator begin() { return m_elements.begin(); }
  Elements::iterator end() { return m_elements.end(); }
  Elements::const_iterator begin() const { return m_elements.begin(); }
  Elements::const_iterator end() const { return m_elements.end(); }

  const CRuntimeClass* GetExpectedClass() const { return m_pExpectedClass; }

  // Under the lock. Loading replaces the elements with the objects read, in order, and deletes
  // the ones it replaces. The list owns what it loads, so every element must be a new object
  // (a back reference to an object already read is refused) of the expected class. A stream
  // that cannot be read to its end leaves the list as it was and deletes what it created.
  // Nothing is thrown: a failure is recorded in GetSerializeError.
  void Serialize(CArchive& ar) override;
  // Why the last Serialize failed; empty when it completed.
  std::string GetSerializeError() const;

 private:
  mutable CRecursiveMutex m_mutex;
  Elements m_elements;
  const CRuntimeClass* m_pExpectedClass;
  std::string m_serializeError;
};
