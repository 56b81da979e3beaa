#include "proxies/proxy_target.h"

#include "engine/engine_interface.h"
#include "framework/service.h"
#include "framework/two_end_tcp_session.h"
#include "net/ipv4_helpers.h"

namespace {

bool IsLoopbackNetwork(DWORD address) { return (address >> 24) == 127; }

std::string DottedText(DWORD address) {
  std::string text;
  FormatDottedAddress(address, text);
  return text;
}

// The rule of both kinds of destination; isOwnListener tells whether the engine listens at the
// dotted address for that kind.
template <typename OwnListener>
bool LeadsToEngine(DWORD address, const std::string& clientAddress,
                   const std::string& clientLocalAddress, OwnListener isOwnListener) {
  if (address == kUnresolvedAddress) return false;
  if (address == 0) return true;
  const std::string dotted = DottedText(address);
  const bool ownAddress = IsLoopbackNetwork(address) || dotted == clientLocalAddress ||
                          Engine().IsLocalAddress(dotted);
  if (!ownAddress) return false;
  if (isOwnListener(dotted)) return true;
  const DWORD client = ParseDottedAddress(clientAddress);
  const bool clientIsLocal = IsLoopbackNetwork(client) || clientAddress == clientLocalAddress ||
                             Engine().IsLocalAddress(clientAddress);
  return !clientIsLocal;
}

}  // namespace

bool TargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                         const std::string& clientLocalAddress) {
  return LeadsToEngine(address, clientAddress, clientLocalAddress, [&](const std::string& dotted) {
    return Engine().FindTCPServiceListeningOn(dotted, port) != nullptr;
  });
}

bool DatagramTargetLeadsToEngine(DWORD address, UINT port, const std::string& clientAddress,
                                 const std::string& clientLocalAddress, CService& relay) {
  return LeadsToEngine(address, clientAddress, clientLocalAddress,
                       [&](const std::string&) { return port == relay.PortNumber; });
}

bool RefuseEngineTarget(CTwoEndTCPSession& session) {
  if (session.m_ConnectMethod != kConnectDirect) return false;
  if (!TargetLeadsToEngine(session.m_ServerIP, session.m_ServerPort, session.m_ClientAddress,
                           session.m_ClientLocalAddress))
    return false;
  session.Log(kLogFailedAuthorisation, "Connection to %s:%u refused - it leads back into the engine",
              DottedText(session.m_ServerIP).c_str(), static_cast<unsigned>(session.m_ServerPort));
  return true;
}

TargetCheck CheckServerTarget(CTwoEndTCPSession& session) {
  session.m_ServerIP = session.m_ServerHost.empty() ? kUnresolvedAddress
                                                    : Engine().ResolveHost(session.m_ServerHost);
  if (!session.CheckRight(FALSE)) return TargetCheck::kRefusedByRight;
  if (RefuseEngineTarget(session)) return TargetCheck::kLeadsToEngine;
  return TargetCheck::kGo;
}

TargetCheck GoOnlineAndRecheck(CTwoEndTCPSession& session) {
  Engine().EnsureOnline(&session);
  if (session.m_ServerIP != kUnresolvedAddress || session.m_ServerHost.empty())
    return TargetCheck::kGo;
  return CheckServerTarget(session);
}

bool ConnectCheckedServer(CTwoEndTCPSession& session) {
  TargetCheck check = CheckServerTarget(session);
  if (check == TargetCheck::kGo) check = GoOnlineAndRecheck(session);
  if (check == TargetCheck::kLeadsToEngine) {
    session.SendAccessDenied();
    session.Terminate(kSessionEndError);
  }
  if (check != TargetCheck::kGo) return false;
  session.ConnectServerEnd();
  return true;
}

bool AdmitDirectTarget(CTwoEndTCPSession& session) {
  session.m_ConnectMethod = kConnectDirect;
  TargetCheck check = CheckServerTarget(session);
  if (check == TargetCheck::kGo) check = GoOnlineAndRecheck(session);
  if (check == TargetCheck::kLeadsToEngine) session.Terminate(kSessionEndError);
  return check == TargetCheck::kGo;
}
