#include "framework/lockable_array.h"

#include <stdexcept>

IMPLEMENT_SERIAL(CLockableArray, CObject, 1)

size_t CLockableArray::Add(CObject* pObject) {
  m_collection.push_back(pObject);
  return m_collection.size() - 1;
}

void CLockableArray::InsertAt(size_t index, CObject* pObject) {
  if (index > m_collection.size()) throw std::out_of_range("array index out of range");
  m_collection.insert(m_collection.begin() + static_cast<ptrdiff_t>(index), pObject);
}

void CLockableArray::RemoveAt(size_t index) {
  if (index >= m_collection.size()) throw std::out_of_range("array index out of range");
  m_collection.erase(m_collection.begin() + static_cast<ptrdiff_t>(index));
}

void CLockableArray::Serialize(CArchive& ar) {
  CLockGuard<CLockableArray> guard(*this);
  if (ar.IsStoring())
    StoreSequence(ar);
  else
    LoadSequence(ar);  // the objects it replaces stay with their owner
}
