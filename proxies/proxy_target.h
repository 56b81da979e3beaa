// Whether a destination that a proxy connects to on a client's behalf leads back into the
// engine: one of the engine's own listeners (a loop through the proxy, or a way around another
// service's right), an address of 0.0.0.0/8 (a connection to 0.0.0.0 reaches this machine's
// loopback), or, for a client on another machine, anything on this machine's loopback network
// or on the engine's own addresses (services that only local programs were meant to reach, and
// that would take the proxied client for one of them). A client on this machine itself reaches
// what it could reach anyway. Every check is of the resolved address, so that no name of this
// machine ("localhost", its computer name, a name that resolves to 0.0.0.0) gets past it.
#pragma once

#include <string>

#include "platform/win_types.h"

// address: the resolved destination (host order; kUnresolvedAddress is never refused here, the
// connection fails on its own). clientAddress: the client's address; clientLocalAddress: the
// engine's address on which the client came in.
//
// The rule without the listeners, for a caller whose own listeners are a matter of its own (a
// mapping): 0.0.0.0/8, and this machine's addresses for a client on another machine.
bool AddressLeadsToEngine(DWORD address, const std::string& clientAddress,
                          const std::string& clientLocalAddress);

// Whether the address is in 0.0.0.0/8, which reaches this machine's loopback or nowhere: the
// one rule for a mapping's target, which the owner chose and which may well be a service on this
// machine. (The WWW service's forward host, also the owner's, is not checked at all.)
bool IsZeroNetworkAddress(DWORD address);

// The rule with the engine's TCP listeners.
bool TargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                         const std::string& clientLocalAddress);

class CService;
class CTwoEndTCPSession;

// The same for a datagram relay: the destination leads back into the engine when it is the
// relaying service's own port on one of the engine's addresses (each relayed datagram would
// make a new session there, and so on without end), 0.0.0.0/8, or, for a client on another
// machine, anything on the engine's own addresses.
bool DatagramTargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                                 const std::string& clientLocalAddress, CService& relay);

// The check before a session connects straight to its server (m_ServerIP, m_ServerPort): true
// when the target leads back into the engine, with the failed-authorisation line written.
// Through an upstream proxy nothing is refused here: the proxy makes the connection.
bool RefuseEngineTarget(CTwoEndTCPSession& session);

// RefuseEngineTarget, and for a refused target the session's access-denied answer and its end
// (reason 1): true when the session was refused.
bool AnswerEngineTarget(CTwoEndTCPSession& session);

// What the checks before a line proxy connects straight to its server decided.
enum class TargetCheck {
  kGo,
  kRefusedByRight,  // the right refused the target; the check has answered the client
  kLeadsToEngine,   // a target back into the engine: the caller answers and ends
};

// Resolves the session's m_ServerHost (an empty host stays unresolved), checks the session's
// right with the target, then refuses a target back into the engine (RefuseEngineTarget).
TargetCheck CheckServerTarget(CTwoEndTCPSession& session);

// Brings the Internet connection up for the session (dial on demand). A host that could not be
// resolved before is resolved and checked again (CheckServerTarget), since the dial may be what
// makes it resolvable.
TargetCheck GoOnlineAndRecheck(CTwoEndTCPSession& session);

// The checks, then the connection, for a line proxy that names its server in a login (FTP,
// POP3): CheckServerTarget and GoOnlineAndRecheck; a target back into the engine gets the
// session's access-denied text and ends the session (reason 1); a target that passes is
// connected (ConnectServerEnd; its failures are thrown). False when the session was refused.
bool ConnectCheckedServer(CTwoEndTCPSession& session);

// Both checks for a session that connects straight to the server it was given, whatever the
// service's upstream settings: false when the session was refused (it has ended).
bool AdmitDirectTarget(CTwoEndTCPSession& session);
