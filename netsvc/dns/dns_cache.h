// CDNSCache: the engine's one table of host names and their IPv4 addresses (host order), kept
// for an hour after each lookup. The engine's name resolution and the DNS service look names up
// here before they ask the resolver and add what it answers; the SOCKS proxy and the
// redirector's links ask it for the name of an address. The engine timer purges expired
// entries about once a minute.
//
// By address is the authority: one entry per address, and Add of an address that is known only
// renews that entry. By name points at the newest entry added under each name (exact case).
// Lookups do not look at expiry: an expired entry answers until the next Purge.
//
// Every operation takes the cache's one lock; no entry leaves it, lookups copy out. With
// Enabled 0 every operation does nothing and every lookup misses.
//
// Serialized and registry forms: Enabled only (the DWORD "Settings" "DNSCacheEnabled").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/serializable.h"
#include "netsvc/dns/dns_cache_entry.h"

class CDNSCache : public CObject {
  DECLARE_SERIAL(CDNSCache)

 public:
  CDNSCache() = default;

  // A new entry for an address the cache does not know (the name then points at it); for a
  // known address only its expiry is renewed, and the name given is not recorded.
  void Add(const std::string& hostName, DWORD address);
  // The same as if made at tick now (for tests of expiry).
  void AddAt(const std::string& hostName, DWORD address, DWORD now);
  // The address of the name's entry (exact case).
  BOOL AddressOf(const std::string& hostName, DWORD& address);
  // The name of the address's entry.
  BOOL NameOf(DWORD address, std::string& hostName);
  // Deletes every entry that has expired now; its name goes too when it points at that entry.
  void Purge();
  // The same at a given tick (for tests of the wrapping tick).
  void PurgeAt(DWORD now);
  // How many entries there are.
  size_t GetCount();

  void Serialize(CArchive& ar) override;
  // Enabled as "Settings" "DNSCacheEnabled" (default 1), whatever key is passed.
  void SaveToRegistry(const std::string& keyPath);
  void LoadFromRegistry(const std::string& keyPath);

  BOOL Enabled = TRUE;

 private:
  std::mutex lock_;
  std::unordered_map<DWORD, std::unique_ptr<CDNSCacheEntry>> m_ByAddress;  // owns the entries
  std::unordered_map<std::string, CDNSCacheEntry*> m_ByName;
};
