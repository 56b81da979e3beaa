#include "netsvc/dhcp/dhcp_options_container.h"

#include <set>

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CDHCPOptionsContainer, CObject, 1)

CDHCPOptionsContainer::~CDHCPOptionsContainer() { RemoveAll(); }

void CDHCPOptionsContainer::DeleteOption(CDHCPOption* pOption) {
  if (!m_bBorrowing) delete pOption;
}

CDHCPOptionsContainer& CDHCPOptionsContainer::operator=(const CDHCPOptionsContainer& other) {
  if (&other == this) return *this;
  CLockGuard<CRecursiveMutex> mine(m_mutex);
  CLockGuard<CRecursiveMutex> theirs(const_cast<CRecursiveMutex&>(other.m_mutex));
  for (auto it = m_options.begin(); it != m_options.end();) {
    if (other.m_options.count(it->first) == 0) {
      DeleteOption(it->second);
      it = m_options.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [code, pSource] : other.m_options) {
    CDHCPOption*& pOwn = m_options[code];
    if (pOwn == nullptr) pOwn = new CDHCPOption;
    *pOwn = *pSource;
  }
  return *this;
}

void CDHCPOptionsContainer::AddOption(CDHCPOption* pOption) {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  CDHCPOption*& pEntry = m_options[pOption->Option];
  if (pEntry != nullptr && pEntry != pOption) DeleteOption(pEntry);
  pEntry = pOption;
}

CDHCPOption* CDHCPOptionsContainer::GetOption(BYTE code) {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  auto it = m_options.find(code);
  return it != m_options.end() ? it->second : nullptr;
}

void CDHCPOptionsContainer::RemoveAll() {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  for (const auto& [code, pOption] : m_options) DeleteOption(pOption);
  m_options.clear();
}

size_t CDHCPOptionsContainer::GetCount() {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  return m_options.size();
}

CDHCPOptionsContainer::Options CDHCPOptionsContainer::GetOptions() {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  return m_options;
}

void CDHCPOptionsContainer::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  for (const auto& [code, pOption] : m_options)
    pOption->SaveToRegistry(keyPath + "\\" + std::to_string(code));
}

void CDHCPOptionsContainer::LoadFromRegistry(const std::string& keyPath) {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
    auto* pOption = new CDHCPOption;
    pOption->LoadFromRegistry(keyPath + "\\" + subkey);
    AddOption(pOption);
  }
}

void CDHCPOptionsContainer::Serialize(CArchive& ar) {
  CLockGuard<CRecursiveMutex> guard(m_mutex);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(m_options.size());
    for (const auto& [code, pOption] : m_options) {
      ar << code;
      pOption->Serialize(ar);
    }
    return;
  }
  DWORD count = 0;
  ar >> count;
  std::set<BYTE> read;
  // A count beyond the 256 codes is a damaged stream: the reads run out and throw first.
  for (DWORD i = 0; i < count; ++i) {
    BYTE code = 0;
    ar >> code;
    CDHCPOption*& pOption = m_options[code];
    if (pOption == nullptr) pOption = new CDHCPOption;
    pOption->Serialize(ar);
    pOption->Option = code;
    read.insert(code);
  }
  for (auto it = m_options.begin(); it != m_options.end();) {
    if (read.count(it->first) == 0) {
      DeleteOption(it->second);
      it = m_options.erase(it);
    } else {
      ++it;
    }
  }
}
