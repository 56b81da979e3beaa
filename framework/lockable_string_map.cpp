#include "framework/lockable_string_map.h"

#include <exception>

#include "framework/archive.h"

IMPLEMENT_SERIAL(CLockableStringMap, CObject, 1)

namespace {
// Each pair takes at least the length bytes of its two texts.
constexpr size_t kMinBytesPerPair = 2;
}  // namespace

void CLockableStringMap::Lock(DWORD) { m_mutex.Lock(); }

void CLockableStringMap::Unlock() { m_mutex.Unlock(); }

BOOL CLockableStringMap::Lookup(const std::string& key, std::string& rValue) const {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return FALSE;
  rValue = it->second;
  return TRUE;
}

void CLockableStringMap::SetAt(const std::string& key, const std::string& value) {
  m_entries[key] = value;
}

BOOL CLockableStringMap::RemoveKey(const std::string& key) { return m_entries.erase(key) != 0; }

void CLockableStringMap::RemoveAll() { m_entries.clear(); }

std::string CLockableStringMap::GetSerializeError() const {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  return m_serializeError;
}

void CLockableStringMap::Serialize(CArchive& ar) {
  CLockGuard<CLockableStringMap> guard(*this);
  m_serializeError.clear();
  try {
    if (ar.IsStoring()) {
      ar.WriteCount(m_entries.size());
      for (const auto& [key, value] : m_entries) ar << key << value;
      return;
    }
    Entries loaded;
    DWORD count = ar.ReadCountBounded(kMinBytesPerPair);
    for (DWORD i = 0; i < count; ++i) {
      std::string key;
      std::string value;
      ar >> key >> value;
      loaded[key] = std::move(value);
    }
    m_entries.swap(loaded);
  } catch (const std::exception& e) {
    m_serializeError = e.what();
  } catch (...) {
    m_serializeError = "the string map could not be serialized";
  }
}
