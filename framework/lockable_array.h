// CLockableArray: an indexed array of objects with its own lock.
//
// Serialized form: the count (count form), then each element from index 0 as an object
// reference (with class records and back references; an empty slot is the NULL reference).
#pragma once

#include <vector>

#include "framework/lockable_object_collection.h"

class CLockableArray : public CLockableObjectCollection<std::vector<CObject*>> {
  DECLARE_SERIAL(CLockableArray)

 public:
  using Elements = std::vector<CObject*>;

  // Elements read by a load must be of pExpectedClass or derive from it.
  explicit CLockableArray(const CRuntimeClass* pExpectedClass = RUNTIME_CLASS(CObject))
      : CLockableObjectCollection(pExpectedClass) {}

  // The collection beside the shared operations; indices out of range throw
  // std::out_of_range. Removing an element never deletes it.
  size_t GetSize() const { return collection_.size(); }
  void SetSize(size_t size) { collection_.resize(size, nullptr); }  // new slots are empty
  CObject* GetAt(size_t index) const { return collection_.at(index); }
  void SetAt(size_t index, CObject* pObject) { collection_.at(index) = pObject; }
  CObject*& operator[](size_t index) { return collection_.at(index); }
  // Appends the object; returns its index.
  size_t Add(CObject* pObject);
  void InsertAt(size_t index, CObject* pObject);
  void RemoveAt(size_t index);

  // Under the lock. Loading gives the array as many slots as the count read, each holding the
  // object read for it (or none); the objects that were in the array are not deleted. Every
  // element must be a new object of the expected class (a back reference to an object already
  // read is refused, since the array's owner deletes each element once). A failure is passed
  // on to the caller; the array is then as it was and the objects created for it are deleted.
  void Serialize(CArchive& ar) override;
};
