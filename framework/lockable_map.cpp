/*
 * Serializes the map by naming each entry's class: a store writes key, class name and fields; a
 * load reads into existing objects in place, creates new ones by registered class, and only after
 * the last entry deletes those the stream did not name. Load failures are recorded; store failures
 * are thrown.
 */
#include "framework/lockable_map.h"

#include <memory>

#include "framework/archive.h"

IMPLEMENT_SERIAL(CLockableMap, CObject, 1)

namespace {
// Each entry takes at least the length bytes of its key and of its class name.
constexpr size_t kMinBytesPerEntry = 2;
}  // namespace

BOOL CLockableMap::Lookup(const std::string& key, CObject*& rValue) const {
  auto it = collection_.find(key);
  if (it == collection_.end()) return FALSE;
  rValue = it->second;
  return TRUE;
}

void CLockableMap::DeleteObject(CObject* pObject) { delete pObject; }

void CLockableMap::Serialize(CArchive& ar) {
  CLockGuard<CLockableMap> guard(*this);
  if (ar.IsStoring()) {
    Store(ar);
    return;
  }
  RecordFailureOf([&] { Load(ar); }, "an object of the map failed while reading its fields");
}

void CLockableMap::Store(CArchive& ar) const {
  // The count is a plain four-byte DWORD, matching the read in Load, unlike the count form the
  // sequences use.
  ar << static_cast<DWORD>(collection_.size());
  for (const auto& [key, pObject] : collection_) {
    // A null entry stops the store at that key, after the entries before it were already written.
    if (pObject == nullptr) {
      throw CArchiveException(CArchiveException::generic,
                              "map entry \"" + key + "\" holds no object to write");
    }
    ar << key << std::string(pObject->GetRuntimeClass()->m_lpszClassName);
    pObject->Serialize(ar);
  }
}

void CLockableMap::Load(CArchive& ar) {
  DWORD count = 0;
  ar >> count;
  ar.CheckCountFits(count, kMinBytesPerEntry, "map entries");
  std::set<std::string> keysRead;
  for (DWORD i = 0; i < count; ++i) {
    std::string key;
    std::string className;
    ar >> key >> className;
    auto it = collection_.find(key);
    // An existing object keeps its class: the class name read is not checked against it.
    if (it != collection_.end() && it->second != nullptr) {
      it->second->Serialize(ar);
    } else {
      // A new object joins the map only once it has read all its fields.
      std::unique_ptr<CObject> pObject(CreateEntryObject(key, className));
      pObject->Serialize(ar);
      // Released only after Serialize returned, so a throwing read frees the new object through
      // unique_ptr and the map never holds a half-read one.
      collection_[key] = pObject.release();
    }
    keysRead.insert(key);
  }
  // Reached only when every entry was read; a load that throws earlier skips this and so deletes
  // nothing.
  DeleteEntriesNotRead(keysRead);
}

CObject* CLockableMap::CreateEntryObject(const std::string& key,
                                         const std::string& className) const {
  const CRuntimeClass* pClass = CRuntimeClass::FromName(className);
  if (pClass == nullptr) {
    throw CArchiveException(CArchiveException::badClass,
                            "map entry \"" + key + "\" names class \"" + className +
                                "\", which no registered class bears");
  }
  if (!pClass->IsDerivedFrom(GetExpectedClass())) {
    throw CArchiveException(CArchiveException::badClass,
                            "map entry \"" + key + "\" names class \"" + className +
                                "\", which is not a " + GetExpectedClass()->m_lpszClassName);
  }
  CObject* pObject = pClass->CreateObject();
  if (pObject == nullptr) {
    throw CArchiveException(CArchiveException::generic,
                            "map entry \"" + key + "\": class \"" + className +
                                "\" cannot be created by name");
  }
  return pObject;
}

void CLockableMap::DeleteEntriesNotRead(const std::set<std::string>& keysRead) {
  for (auto it = collection_.begin(); it != collection_.end();) {
    if (keysRead.count(it->first) != 0) {
      ++it;
      continue;
    }
    CObject* pObject = it->second;
    it = collection_.erase(it);
    try {
      DeleteObject(pObject);
    } catch (...) {
      // One object that fails to go must not keep the others.
    }
  }
}
