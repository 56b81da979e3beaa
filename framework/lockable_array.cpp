/*
 * Implements the array's index operations and its serialization under the array's own lock, using
 * the base's shared sequence steps; a failed load is not recorded but thrown on to the caller.
 */
#include "framework/lockable_array.h"

#include <stdexcept>

IMPLEMENT_SERIAL(CLockableArray, CObject, 1)

size_t CLockableArray::Add(CObject* pObject) {
  collection_.push_back(pObject);
  return collection_.size() - 1;
}

void CLockableArray::InsertAt(size_t index, CObject* pObject) {
  // An index equal to the size is allowed and appends, as Add does.
  if (index > collection_.size()) throw std::out_of_range("array index out of range");
  collection_.insert(collection_.begin() + static_cast<ptrdiff_t>(index), pObject);
}

void CLockableArray::RemoveAt(size_t index) {
  if (index >= collection_.size()) throw std::out_of_range("array index out of range");
  collection_.erase(collection_.begin() + static_cast<ptrdiff_t>(index));
}

void CLockableArray::Serialize(CArchive& ar) {
  CLockGuard<CLockableArray> guard(*this);
  if (ar.IsStoring())
    StoreSequence(ar);
  else
    LoadSequence(ar);  // the objects it replaces stay with their owner
}
