#include "framework/lockable_list.h"

#include <algorithm>

IMPLEMENT_SERIAL(CLockableList, CObject, 1)

CObject* CLockableList::RemoveHead() {
  if (m_collection.empty()) return nullptr;
  CObject* pObject = m_collection.front();
  m_collection.pop_front();
  return pObject;
}

CObject* CLockableList::RemoveTail() {
  if (m_collection.empty()) return nullptr;
  CObject* pObject = m_collection.back();
  m_collection.pop_back();
  return pObject;
}

BOOL CLockableList::Remove(const CObject* pObject) {
  auto it = std::find(m_collection.begin(), m_collection.end(), pObject);
  if (it == m_collection.end()) return FALSE;
  m_collection.erase(it);
  return TRUE;
}

BOOL CLockableList::Contains(const CObject* pObject) const {
  return std::find(m_collection.begin(), m_collection.end(), pObject) != m_collection.end();
}

void CLockableList::Serialize(CArchive& ar) {
  CLockGuard<CLockableList> guard(*this);
  RecordFailureOf(
      [&] {
        if (ar.IsStoring()) {
          StoreSequence(ar);
        } else {
          Elements replaced = LoadSequence(ar);
          DeleteObjects(replaced);
        }
      },
      "an element of the list failed while reading its fields");
}
