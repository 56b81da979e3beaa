#include "framework/lockable_list.h"

#include <algorithm>
#include <exception>

#include "framework/archive.h"

IMPLEMENT_SERIAL(CLockableList, CObject, 1)

namespace {
// Each element takes at least its WORD tag.
constexpr size_t kMinBytesPerElement = 2;

void DeleteAll(std::list<CObject*>& objects) {
  for (CObject* pObject : objects) delete pObject;
  objects.clear();
}
}  // namespace

CLockableList::CLockableList(const CRuntimeClass* pExpectedClass)
    : m_pExpectedClass(pExpectedClass != nullptr ? pExpectedClass : RUNTIME_CLASS(CObject)) {}

void CLockableList::Lock(DWORD) { m_mutex.Lock(); }

void CLockableList::Unlock() { m_mutex.Unlock(); }

CObject* CLockableList::RemoveHead() {
  if (m_elements.empty()) return nullptr;
  CObject* pObject = m_elements.front();
  m_elements.pop_front();
  return pObject;
}

CObject* CLockableList::RemoveTail() {
  if (m_elements.empty()) return nullptr;
  CObject* pObject = m_elements.back();
  m_elements.pop_back();
  return pObject;
}

BOOL CLockableList::Remove(const CObject* pObject) {
  auto it = std::find(m_elements.begin(), m_elements.end(), pObject);
  if (it == m_elements.end()) return FALSE;
  m_elements.erase(it);
  return TRUE;
}

BOOL CLockableList::Contains(const CObject* pObject) const {
  return std::find(m_elements.begin(), m_elements.end(), pObject) != m_elements.end();
}

std::string CLockableList::GetSerializeError() const {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  return m_serializeError;
}

void CLockableList::Serialize(CArchive& ar) {
  CLockGuard<CLockableList> guard(*this);
  m_serializeError.clear();
  Elements loaded;
  try {
    if (ar.IsStoring()) {
      ar.WriteCount(m_elements.size());
      for (const CObject* pObject : m_elements) ar.WriteObject(pObject);
      return;
    }
    DWORD count = ar.ReadCountBounded(kMinBytesPerElement);
    for (DWORD i = 0; i < count; ++i) {
      // Entered at once, so that a failure further on deletes it with the others.
      loaded.push_back(nullptr);
      loaded.back() = ar.ReadNewObject(m_pExpectedClass);
    }
    m_elements.swap(loaded);
    DeleteAll(loaded);
  } catch (const std::exception& e) {
    m_serializeError = e.what();
    DeleteAll(loaded);
  } catch (...) {
    m_serializeError = "an element of the list failed while reading its fields";
    DeleteAll(loaded);
  }
}
