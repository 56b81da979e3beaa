/*
 * Decides whether a server target leads back into the engine itself, and answers sessions whose
 * target does. CheckServerTarget resolves the host, checks the session's right, then runs the loop
 * check. GoOnlineAndRecheck dials and checks again when the name could not be resolved earlier.
 * ConnectCheckedServer and AdmitDirectTarget chain these steps. The first sends access-denied for
 * a loop and then connects; the second only ends the session.
 */
#include "proxies/proxy_target.h"

#include "engine/engine_interface.h"
#include "framework/service.h"
#include "framework/two_end_tcp_session.h"
#include "net/ipv4_helpers.h"

namespace {

bool IsLoopbackNetwork(DWORD address) { return (address >> 24) == 127; }

// 0.0.0.0/8: a connection to any of them reaches this machine or nowhere.
bool IsZeroNetwork(DWORD address) { return (address >> 24) == 0; }

std::string DottedText(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// Whether the dotted address is one of this machine's: the loopback network, the address the
// client came in on, or an interface of the engine.
bool IsThisMachine(DWORD address, const std::string& dotted,
                   const std::string& clientLocalAddress) {
  // The address the client connected to belongs to this machine, even if the engine does not list
  // it.
  return IsLoopbackNetwork(address) || dotted == clientLocalAddress ||
         SessionEngine().IsLocalAddress(dotted);
}

bool IsClientOnThisMachine(const std::string& clientAddress,
                           const std::string& clientLocalAddress) {
  return IsLoopbackNetwork(ParseDottedAddress(clientAddress)) ||
         clientAddress == clientLocalAddress || SessionEngine().IsLocalAddress(clientAddress);
}

// The rule of every kind of destination; isOwnListener tells whether the engine listens at the
// dotted address for that kind.
template <typename OwnListener>
bool LeadsToEngine(DWORD address, const std::string& clientAddress,
                   const std::string& clientLocalAddress, OwnListener isOwnListener) {
  // The zero network, or this machine reached by a client from elsewhere, leads to the engine
  // whatever listens there.
  if (AddressLeadsToEngine(address, clientAddress, clientLocalAddress)) return true;
  if (address == kUnresolvedAddress) return false;
  const std::string dotted = DottedText(address);
  // Otherwise this machine's address leads to the engine only when the engine listens there for
  // this kind of traffic.
  return IsThisMachine(address, dotted, clientLocalAddress) && isOwnListener(dotted);
}

// The answer to a target back into the engine: the session's access-denied text, and its end.
void DenyAndEnd(CTwoEndTCPSession& session) {
  session.SendAccessDenied();
  session.Terminate(kSessionEndError);
}

}  // namespace

bool IsZeroNetworkAddress(DWORD address) {
  return address != kUnresolvedAddress && IsZeroNetwork(address);
}

bool AddressLeadsToEngine(DWORD address, const std::string& clientAddress,
                          const std::string& clientLocalAddress) {
  if (address == kUnresolvedAddress) return false;
  if (IsZeroNetwork(address)) return true;
  // A client on this machine may reach this machine itself. Only a remote client is turned away
  // here.
  return IsThisMachine(address, DottedText(address), clientLocalAddress) &&
         !IsClientOnThisMachine(clientAddress, clientLocalAddress);
}

bool TargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                         const std::string& clientLocalAddress) {
  return LeadsToEngine(address, clientAddress, clientLocalAddress, [&](const std::string& dotted) {
    // A TCP target loops when any TCP service of the engine listens on that address and port.
    return SessionEngine().FindTCPServiceListeningOn(dotted, port) != nullptr;
  });
}

bool DatagramTargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                                 const std::string& clientLocalAddress, CService& relay) {
  return LeadsToEngine(address, clientAddress, clientLocalAddress,
                       [&](const std::string&) { return port == relay.PortNumber; });
}

bool RefuseEngineTarget(CTwoEndTCPSession& session) {
  // Only direct connections are checked, because with an upstream method the session connects
  // somewhere else.
  if (session.m_ConnectMethod != kConnectDirect) return false;
  if (!TargetLeadsToEngine(session.m_ServerIP, session.m_ServerPort, session.m_ClientAddress,
                           session.m_ClientLocalAddress))
    return false;
  session.Log(kLogFailedAuthorisation, "Connection to %s:%u refused - it leads back into the engine",
              DottedText(session.m_ServerIP).c_str(), static_cast<unsigned>(session.m_ServerPort));
  return true;
}

TargetCheck CheckServerTarget(CTwoEndTCPSession& session) {
  // An empty host, as with an upstream POP3 login, stays unresolved.
  session.m_ServerIP = session.m_ServerHost.empty() ? kUnresolvedAddress
                                                    : SessionEngine().ResolveHost(session.m_ServerHost);
  // The right is checked first, so a target refused by the right never reaches the loop check.
  if (!session.CheckRight(FALSE)) return TargetCheck::kRefusedByRight;
  if (RefuseEngineTarget(session)) return TargetCheck::kLeadsToEngine;
  return TargetCheck::kGo;
}

TargetCheck GoOnlineAndRecheck(CTwoEndTCPSession& session) {
  SessionEngine().EnsureOnline(&session);
  // A target that is already resolved, or that names no host, needs no second check.
  if (session.m_ServerIP != kUnresolvedAddress || session.m_ServerHost.empty())
    return TargetCheck::kGo;
  return CheckServerTarget(session);
}

bool AnswerEngineTarget(CTwoEndTCPSession& session) {
  if (!RefuseEngineTarget(session)) return false;
  DenyAndEnd(session);
  return true;
}

bool ConnectCheckedServer(CTwoEndTCPSession& session) {
  TargetCheck check = CheckServerTarget(session);
  if (check == TargetCheck::kGo) check = GoOnlineAndRecheck(session);
  // Only a loop is answered here. When the right refuses, the function just returns false.
  if (check == TargetCheck::kLeadsToEngine) DenyAndEnd(session);
  if (check != TargetCheck::kGo) return false;
  session.ConnectServerEnd();
  return true;
}

bool AdmitDirectTarget(CTwoEndTCPSession& session) {
  // Forces a direct connection, so the loop check always applies. A loop ends the session without
  // the access-denied text.
  session.m_ConnectMethod = kConnectDirect;
  TargetCheck check = CheckServerTarget(session);
  if (check == TargetCheck::kGo) check = GoOnlineAndRecheck(session);
  if (check == TargetCheck::kLeadsToEngine) session.Terminate(kSessionEndError);
  return check == TargetCheck::kGo;
}
