// CDNSCacheEntry: one pair of the engine's DNS cache, a host name and its IPv4 address, with the
// tick at which it expires. It belongs to the cache (dns_cache.h) and never leaves it.
#pragma once

#include <string>

#include "platform/win_types.h"

class CDNSCacheEntry {
 public:
  // How long an entry lives after its last Add: one hour.
  static constexpr DWORD kLifetimeMs = 3600000;

  CDNSCacheEntry(const std::string& hostName, DWORD address, DWORD expiryTick)
      : HostName(hostName), Address(address), ExpiryTick(expiryTick) {}

  // Expires kLifetimeMs after now.
  void SetExpiry(DWORD now) { ExpiryTick = now + kLifetimeMs; }
  // Whether now has reached ExpiryTick, on the wrapping tick: right across a wrap of the
  // counter, since an entry's expiry is never more than kLifetimeMs away.
  BOOL IsExpired(DWORD now) const { return static_cast<LONG>(now - ExpiryTick) >= 0; }

  std::string HostName;  // as it was given to Add, case kept
  DWORD Address;         // host order
  DWORD ExpiryTick;
};
