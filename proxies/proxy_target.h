// Whether a destination that a proxy client names leads back into the engine: one of the
// engine's own listeners (a loop through the proxy, or a way around another service's right),
// the address 0.0.0.0, or, for a client on another machine, anything on this machine's
// loopback network or on the engine's own addresses (services that only local programs were
// meant to reach). A client on this machine itself reaches what it could reach anyway.
#pragma once

#include <string>

#include "platform/win_types.h"

// address: the resolved destination (host order; kUnresolvedAddress is never refused here, the
// connection fails on its own). clientAddress: the client's address; clientLocalAddress: the
// engine's address on which the client came in.
bool TargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                         const std::string& clientLocalAddress);

class CTwoEndTCPSession;

// The check before a session connects straight to its server (m_ServerIP, m_ServerPort): true
// when the target leads back into the engine, with the failed-authorisation line written.
// Through an upstream proxy nothing is refused here: the proxy makes the connection.
bool RefuseEngineTarget(CTwoEndTCPSession& session);
