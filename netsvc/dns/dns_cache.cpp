/*
 * Keeps the engine's host-name and address pairs in two maps under one mutex: m_ByAddress owns
 * each CDNSCacheEntry, and m_ByName holds a raw pointer to the newest entry added under a name.
 * AddAt inserts into both maps and PurgeAt erases from both. Lookups copy one field out while the
 * lock is held. Every operation but GetCount returns at once when Enabled is false, before it
 * locks.
 */
#include "netsvc/dns/dns_cache.h"

#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "platform/thread_messages.h"

IMPLEMENT_SERIAL(CDNSCache, CObject, 1)

namespace {
const char kSettingsKey[] = "Settings";
const char kEnabledValue[] = "DNSCacheEnabled";
}  // namespace

void CDNSCache::Add(const std::string& hostName, DWORD address) {
  AddAt(hostName, address, GetTickCount());
}

void CDNSCache::AddAt(const std::string& hostName, DWORD address, DWORD now) {
  if (!Enabled) return;
  std::lock_guard<std::mutex> lock(lock_);
  auto known = m_ByAddress.find(address);
  if (known != m_ByAddress.end()) {
    // A known address only gets a new expiry. hostName is dropped, so m_ByName keeps whatever name
    // already points at this entry.
    known->second->SetExpiry(now);
    return;
  }
  auto pEntry = std::make_unique<CDNSCacheEntry>(hostName, address, 0);
  pEntry->SetExpiry(now);
  // This overwrites any earlier pointer for the name. The older entry stays in m_ByAddress,
  // reachable by address only, until a purge finds it expired.
  m_ByName[hostName] = pEntry.get();
  m_ByAddress.emplace(address, std::move(pEntry));
}

BOOL CDNSCache::AddressOf(const std::string& hostName, DWORD& address) {
  if (!Enabled) return FALSE;
  std::lock_guard<std::mutex> lock(lock_);
  auto found = m_ByName.find(hostName);
  if (found == m_ByName.end()) return FALSE;
  address = found->second->Address;
  return TRUE;
}

BOOL CDNSCache::NameOf(DWORD address, std::string& hostName) {
  if (!Enabled) return FALSE;
  std::lock_guard<std::mutex> lock(lock_);
  auto found = m_ByAddress.find(address);
  if (found == m_ByAddress.end()) return FALSE;
  hostName = found->second->HostName;
  return TRUE;
}

void CDNSCache::Purge() { PurgeAt(GetTickCount()); }

void CDNSCache::PurgeAt(DWORD now) {
  if (!Enabled) return;
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = m_ByAddress.begin(); it != m_ByAddress.end();) {
    CDNSCacheEntry* pEntry = it->second.get();
    if (!pEntry->IsExpired(now)) {
      ++it;
      continue;
    }
    // A name that points at a newer entry keeps it: that entry is still live.
    auto named = m_ByName.find(pEntry->HostName);
    if (named != m_ByName.end() && named->second == pEntry) m_ByName.erase(named);
    // erase returns the next iterator, so the loop moves on without ++it. Destroying the
    // unique_ptr frees the entry, which is why its name pointer has to be dropped first.
    it = m_ByAddress.erase(it);
  }
}

size_t CDNSCache::GetCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return m_ByAddress.size();
}

void CDNSCache::Serialize(CArchive& ar) {
  CObject::Serialize(ar);
  // The archive holds Enabled as a 32-bit DWORD, and on load any nonzero value is taken as it
  // stands.
  DWORD enabled = Enabled;
  if (ar.IsStoring()) {
    ar << enabled;
  } else {
    ar >> enabled;
    Enabled = enabled;
  }
}

void CDNSCache::SaveToRegistry(const std::string&) {
  RegSetInt(kSettingsKey, kEnabledValue, Enabled ? 1 : 0);
}

void CDNSCache::LoadFromRegistry(const std::string&) {
  Enabled = RegGetInt(kSettingsKey, kEnabledValue, 1) != 0;
}
