/*
 * Keeps one option object per code in a map under a recursive mutex, which lets LoadFromRegistry
 * call AddOption while it already holds the lock. Every removed or replaced option goes through
 * DeleteOption, so a borrowing set never frees options that belong to the sets it was filled from.
 * Assignment and loading from an archive reuse the object already under a code and copy the values
 * into it.
 */
#include "netsvc/dhcp/dhcp_options_container.h"

#include <set>

#include "engine/registry_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CDHCPOptionsContainer, CObject, 1)

CDHCPOptionsContainer::~CDHCPOptionsContainer() { RemoveAll(); }

void CDHCPOptionsContainer::DeleteOption(CDHCPOption* pOption) {
  // A borrowing set only drops its pointer.
  if (!borrowing_) delete pOption;
}

CDHCPOptionsContainer& CDHCPOptionsContainer::operator=(const CDHCPOptionsContainer& other) {
  if (&other == this) return *this;
  // The set's own lock first, then the source's.
  CLockGuard<CRecursiveMutex> mine(mutex_);
  CLockGuard<CRecursiveMutex> theirs(const_cast<CRecursiveMutex&>(other.mutex_));
  for (auto it = options_.begin(); it != options_.end();) {
    if (other.options_.count(it->first) == 0) {
      DeleteOption(it->second);
      it = options_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [code, pSource] : other.options_) {
    CDHCPOption*& pOwn = options_[code];
    // An existing object is overwritten in place, so a pointer to it taken earlier through
    // GetOption still sees the new value.
    if (pOwn == nullptr) pOwn = new CDHCPOption;
    *pOwn = *pSource;
  }
  return *this;
}

void CDHCPOptionsContainer::AddOption(CDHCPOption* pOption) {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  CDHCPOption*& pEntry = options_[pOption->Option];
  // Adding the pointer already stored under its code keeps that pointer and deletes nothing.
  if (pEntry != nullptr && pEntry != pOption) DeleteOption(pEntry);
  pEntry = pOption;
}

CDHCPOption* CDHCPOptionsContainer::GetOption(BYTE code) {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  auto it = options_.find(code);
  return it != options_.end() ? it->second : nullptr;
}

void CDHCPOptionsContainer::RemoveAll() {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  for (const auto& [code, pOption] : options_) DeleteOption(pOption);
  options_.clear();
}

size_t CDHCPOptionsContainer::GetCount() {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  return options_.size();
}

CDHCPOptionsContainer::Options CDHCPOptionsContainer::GetOptions() {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  return options_;
}

void CDHCPOptionsContainer::SaveToRegistry(const std::string& keyPath) {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  for (const auto& [code, pOption] : options_)
    pOption->SaveToRegistry(keyPath + "\\" + std::to_string(code));
}

void CDHCPOptionsContainer::LoadFromRegistry(const std::string& keyPath) {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  for (const std::string& subkey : RegGetSubKeyNames(keyPath)) {
    auto* pOption = new CDHCPOption;
    pOption->LoadFromRegistry(keyPath + "\\" + subkey);
    AddOption(pOption);
  }
}

void CDHCPOptionsContainer::Serialize(CArchive& ar) {
  CLockGuard<CRecursiveMutex> guard(mutex_);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(options_.size());
    for (const auto& [code, pOption] : options_) {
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
    // A code read twice is serialized into the same object again, and the later value wins.
    CDHCPOption*& pOption = options_[code];
    if (pOption == nullptr) pOption = new CDHCPOption;
    pOption->Serialize(ar);
    // The code in the set's stream decides, whatever code the option's own form carried.
    pOption->Option = code;
    read.insert(code);
  }
  // Codes the stream did not name are removed last, after every listed option was read.
  for (auto it = options_.begin(); it != options_.end();) {
    if (read.count(it->first) == 0) {
      DeleteOption(it->second);
      it = options_.erase(it);
    } else {
      ++it;
    }
  }
}
