/*
 * Holds the steps a mapping session takes between choosing a target and connecting to it.
 * ResolveCheckAndDial resolves the host, checks the session's right and dials on demand.
 * IsMappingsOwnEndpoint and RefuseMappingTarget then decide whether the address would loop back
 * into the mapping, and log a refusal.
 */
#include "proxies/mapping/mapping_target_check.h"

#include "engine/engine_interface.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"
#include "proxies/proxy_target.h"

namespace {

std::string DottedText(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

}  // namespace

bool IsMappingsOwnEndpoint(DWORD address, UINT port, const std::string& arrivalAddress,
                           const std::function<bool(const std::string&, UINT)>& listensOn) {
  if (address == kUnresolvedAddress) return false;
  // A connection to 0.0.0.0 reaches this machine's loopback.
  const std::string dotted = address == 0 ? std::string("127.0.0.1") : DottedText(address);
  const bool local = (address >> 24) == 127 || address == 0 || dotted == arrivalAddress ||
                     SessionEngine().IsLocalAddress(dotted);
  return local && listensOn(dotted, port);
}

BOOL ResolveCheckAndDial(CSession& session, const std::string& host, DWORD& ip) {
  // The address is resolved before the right is checked so that the right sees it; if resolving
  // failed, it is tried again after EnsureOnline, and the right is checked once more.
  ip = SessionEngine().ResolveHost(host);
  if (!session.CheckRight(FALSE)) return FALSE;
  SessionEngine().EnsureOnline(&session);
  if (ip != kUnresolvedAddress) return TRUE;
  ip = SessionEngine().ResolveHost(host);
  return session.CheckRight(FALSE);
}

bool RefuseMappingTarget(CSession& session, DWORD address, UINT port, bool ownEndpoint) {
  const char* why = nullptr;
  if (ownEndpoint)
    why = "it is the mapping's own endpoint";
  else if (IsZeroNetworkAddress(address))
    why = "it leads back into the engine";
  // A null reason means neither case applied, so nothing is logged and the target stands.
  if (why == nullptr) return false;
  session.Log(kLogFailedAuthorisation, "Mapping to %s:%u refused - %s",
              DottedText(address).c_str(), static_cast<unsigned>(port), why);
  return true;
}
