// The target checks of a port mapping: a target that is the mapping's own endpoint would have
// every connection (or datagram) come back to the mapping, which forwards it again without end;
// and a target in 0.0.0.0/8 reaches this machine's loopback or nowhere. The owner chose the
// target, so a mapping to a service on this machine itself stays allowed.
#pragma once

#include <functional>
#include <string>

#include "platform/win_types.h"

// Whether the target (address in host order, port) is an endpoint on which the mapping itself
// takes traffic: the address is one of this machine's (the loopback network, 0.0.0.0, an
// interface of the engine, or arrivalAddress, the local address on which the client came in)
// and listensOn(dotted address, port) says the mapping serves it. An unresolved address never
// is.
bool IsMappingsOwnEndpoint(DWORD address, UINT port, const std::string& arrivalAddress,
                           const std::function<bool(const std::string&, UINT)>& listensOn);

class CSession;

// The failed-authorisation line of a session for which no rule and no default gave a target.
inline constexpr char kNoMappingText[] = "No mapping or default not allowed - terminating";

// The steps between a mapping session's target and its connection: ip := the host's address;
// the session's right with the target known; the dial on demand; when the host had no address
// before the dial, its address and the right once more. ip is the session's own field, so that
// the right sees it. FALSE when the right refused (the session has ended).
BOOL ResolveCheckAndDial(CSession& session, const std::string& host, DWORD& ip);

// Whether a mapping session's target is refused: its own endpoint (ownEndpoint, from
// IsMappingsOwnEndpoint), or an address of 0.0.0.0/8. The failed-authorisation line is written
// for a refused target.
bool RefuseMappingTarget(CSession& session, DWORD address, UINT port, bool ownEndpoint);
