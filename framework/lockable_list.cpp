/*
 * Implements the list's removals and lookups by pointer, which compare addresses only and never
 * delete, and its serialization, which records any failure instead of throwing it.
 */
#include "framework/lockable_list.h"

#include <algorithm>

IMPLEMENT_SERIAL(CLockableList, CObject, 1)

CObject* CLockableList::RemoveHead() {
  if (collection_.empty()) return nullptr;
  CObject* pObject = collection_.front();
  collection_.pop_front();
  return pObject;
}

CObject* CLockableList::RemoveTail() {
  if (collection_.empty()) return nullptr;
  CObject* pObject = collection_.back();
  collection_.pop_back();
  return pObject;
}

BOOL CLockableList::Remove(const CObject* pObject) {
  auto it = std::find(collection_.begin(), collection_.end(), pObject);
  if (it == collection_.end()) return FALSE;
  collection_.erase(it);
  return TRUE;
}

BOOL CLockableList::Contains(const CObject* pObject) const {
  return std::find(collection_.begin(), collection_.end(), pObject) != collection_.end();
}

void CLockableList::Serialize(CArchive& ar) {
  CLockGuard<CLockableList> guard(*this);
  RecordFailureOf(
      [&] {
        if (ar.IsStoring()) {
          StoreSequence(ar);
        } else {
          // LoadSequence has already swapped the loaded elements in; what it returns are the old
          // ones, which the list owns and so deletes here.
          Elements replaced = LoadSequence(ar);
          DeleteObjects(replaced);
        }
      },
      "an element of the list failed while reading its fields");
}
