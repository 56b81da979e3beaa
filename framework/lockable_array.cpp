#include "framework/lockable_array.h"

#include <stdexcept>

#include "framework/archive.h"

IMPLEMENT_SERIAL(CLockableArray, CObject, 1)

namespace {
// Each element takes at least its WORD tag.
constexpr size_t kMinBytesPerElement = 2;
}  // namespace

CLockableArray::CLockableArray(const CRuntimeClass* pExpectedClass)
    : m_pExpectedClass(pExpectedClass != nullptr ? pExpectedClass : RUNTIME_CLASS(CObject)) {}

void CLockableArray::Lock(DWORD) { m_mutex.Lock(); }

void CLockableArray::Unlock() { m_mutex.Unlock(); }

size_t CLockableArray::Add(CObject* pObject) {
  m_elements.push_back(pObject);
  return m_elements.size() - 1;
}

void CLockableArray::InsertAt(size_t index, CObject* pObject) {
  if (index > m_elements.size()) throw std::out_of_range("array index out of range");
  m_elements.insert(m_elements.begin() + static_cast<ptrdiff_t>(index), pObject);
}

void CLockableArray::RemoveAt(size_t index) {
  if (index >= m_elements.size()) throw std::out_of_range("array index out of range");
  m_elements.erase(m_elements.begin() + static_cast<ptrdiff_t>(index));
}

void CLockableArray::Serialize(CArchive& ar) {
  CLockGuard<CLockableArray> guard(*this);
  if (ar.IsStoring()) {
    ar.WriteCount(m_elements.size());
    for (const CObject* pObject : m_elements) ar.WriteObject(pObject);
    return;
  }
  DWORD count = ar.ReadCountBounded(kMinBytesPerElement);
  Elements loaded(count, nullptr);
  try {
    for (CObject*& pSlot : loaded) pSlot = ar.ReadNewObject(m_pExpectedClass);
  } catch (...) {
    for (CObject* pObject : loaded) delete pObject;
    throw;
  }
  m_elements.swap(loaded);
}
