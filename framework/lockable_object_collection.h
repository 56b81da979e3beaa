// CLockableObjectCollection: the base of the lockable containers of objects (map, list,
// array). Beside what every lockable container has, it knows the class that the objects its
// loads create must be or derive from, and, for the sequences (list and array), their one
// serialized form:
//   the count (count form), then each element in order as an object reference (with class
//   records and back references; an empty slot is the NULL reference).
#pragma once

#include "framework/archive.h"
#include "framework/lockable_collection.h"

template <class Collection>
class CLockableObjectCollection : public CLockableCollection<Collection> {
 public:
  const CRuntimeClass* GetExpectedClass() const { return expectedClass_; }

 protected:
  // Objects read by a load must be of pExpectedClass or derive from it (CObject when null).
  explicit CLockableObjectCollection(const CRuntimeClass* pExpectedClass)
      : expectedClass_(pExpectedClass != nullptr ? pExpectedClass : RUNTIME_CLASS(CObject)) {}

  // Writes the sequence's form; a failure is passed on. The caller holds the lock.
  void StoreSequence(CArchive& ar) const {
    ar.WriteCount(this->collection_.size());
    for (const CObject* pObject : this->collection_) ar.WriteObject(pObject);
  }

  // Reads the sequence's form whole, as LoadWhole does, and returns what the sequence held.
  // Every element must be a new object of the expected class: a back reference to an object
  // already read is refused, since the owner deletes each element once. A failure deletes the
  // objects read so far and is passed on. The caller holds the lock.
  Collection LoadSequence(CArchive& ar) {
    const DWORD count = ar.ReadCountBounded(kMinBytesPerElement);
    return this->LoadWhole(
        [&](Collection& scratch) {
          for (DWORD i = 0; i < count; ++i) {
            // Entered at once, so that a failure further on deletes it with the others.
            scratch.push_back(nullptr);
            scratch.back() = ar.ReadNewObject(expectedClass_);
          }
        },
        DeleteObjects);
  }

  static void DeleteObjects(Collection& objects) {
    for (CObject* pObject : objects) delete pObject;
    objects.clear();
  }

 private:
  // Each element takes at least its WORD tag.
  static constexpr size_t kMinBytesPerElement = 2;

  const CRuntimeClass* expectedClass_;
};
