// The engine's name resolution for every subsystem, and dial on demand.
#include "engine/korvane_engine.h"
#include "engine/text_helpers.h"
#include "framework/session.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_api.h"

namespace {

// The name that every engine answers to, besides its computer name.
constexpr char kEngineName[] = "KORVANE";

// The dotted text or the system's lookup of a name; kUnresolvedAddress when neither gives an address.
DWORD ParseDotted(const std::string& host) { return SocketParseAddress(host.c_str()); }

// Returns kUnresolvedAddress when the system lookup fails, and the looked-up address otherwise.
DWORD LookUpWithSystem(const std::string& host) {
  DWORD address = 0;
  return SocketLookupHost(host.c_str(), &address) ? address : kUnresolvedAddress;
}

}  // namespace

// Tries the cache, then dotted text, then the system, the last only while CanLookUpHostNames
// allows it. Any exception becomes kUnresolvedAddress, so a caller never sees a throw.
DWORD CKorvaneEngine::ResolveHost(const std::string& host) {
  try {
    DWORD address = 0;
    if (m_DNSCache.AddressOf(host, address)) return address;
    const DWORD dotted = ParseDotted(host);
    if (dotted != kUnresolvedAddress) return dotted;
    if (!CanLookUpHostNames()) return kUnresolvedAddress;
    return LookUpAndCache(host);
  } catch (...) {
    return kUnresolvedAddress;
  }
}

// Reads only the cache and never asks the system; an exception gives FALSE.
BOOL CKorvaneEngine::CachedNameOf(DWORD address, std::string& hostName) {
  try {
    return m_DNSCache.NameOf(address, hostName);
  } catch (...) {
    return FALSE;
  }
}

// Follows ResolveHost's order but skips the CanLookUpHostNames check, and hands a failed lookup to
// ThrowHostLookupFailed.
DWORD CKorvaneEngine::ResolveHostOrThrow(const std::string& host) {
  DWORD address = 0;
  if (m_DNSCache.AddressOf(host, address)) return address;
  const DWORD dotted = ParseDotted(host);
  if (dotted != kUnresolvedAddress) return dotted;
  address = LookUpAndCache(host);
  if (address == kUnresolvedAddress) ThrowHostLookupFailed(host);
  return address;
}

// Only a successful lookup is cached, so a name that failed is asked of the system again on the
// next call.
DWORD CKorvaneEngine::LookUpAndCache(const std::string& host) {
  const DWORD address = LookUpWithSystem(host);
  if (address != kUnresolvedAddress) m_DNSCache.Add(host, address);
  return address;
}

// Compares case-insensitively, and an empty computer name is skipped so that it cannot match.
BOOL CKorvaneEngine::IsEngineName(const std::string& name) {
  return TextEqualsNoCase(name, kEngineName) ||
         (!m_SysInfo.m_strComputerName.empty() && TextEqualsNoCase(name, m_SysInfo.m_strComputerName));
}

// The reverse lookup runs only when the cache misses and reverseLookup is TRUE; its result is not
// cached.
BOOL CKorvaneEngine::NameOfAddress(DWORD address, BOOL reverseLookup, std::string& name) {
  if (m_DNSCache.NameOf(address, name)) return TRUE;
  return reverseLookup && SocketLookupAddressName(address, name);
}

// Goes through theEngine rather than this, so it can serve as the plain function pointer that
// InitInstance gives to R4Socket.
DWORD CKorvaneEngine::ResolveHostForSockets(const std::string& host) {
  return theEngine.ResolveHostOrThrow(host);
}
