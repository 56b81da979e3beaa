/*
 * Judges whether a host can be reached from a given local address, using cheap address tests
 * before a real connection probe; CSystemInterfaceProbe forwards to these functions.
 */
#include "framework/interface_probe.h"

#include "engine/engine_interface.h"
#include "net/ipv4_helpers.h"
#include "platform/connect_probe.h"

BOOL CanReachFromInterface(const std::string& local, DWORD host, DWORD seconds, WORD port) {
  // A text that is not an address cannot be bound to.
  const DWORD localAddress = ParseDottedAddress(local);
  if (localAddress == kUnresolvedAddress) return FALSE;
  if (host == localAddress || IsSameClassfulNetwork(localAddress, host)) return TRUE;
  // When one of the two addresses is private and the other is not, the host is judged unreachable
  // without a probe.
  if (IsPrivateAddress(localAddress) != IsPrivateAddress(host)) return FALSE;
  // A refused or timed-out connect still counts as reachable; only the other results return FALSE.
  switch (ProbeConnectFrom(localAddress, host, port, seconds)) {
    case ConnectProbeResult::Connected:
    case ConnectProbeResult::Refused:
    case ConnectProbeResult::TimedOut:
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD CSystemInterfaceProbe::ResolveHost(const std::string& host) {
  return ParseDottedAddress(host);
}

BOOL CSystemInterfaceProbe::CanReachFromInterface(const std::string& local, DWORD host,
                                                  DWORD seconds, WORD port) {
  return ::CanReachFromInterface(local, host, seconds, port);
}
