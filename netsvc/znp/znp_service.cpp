/*
 * Answers ZNP discovery datagrams on the service's own thread. OnRead splits each datagram into
 * whole messages in Request and hands each to ProcessRequest. ProcessRequest checks the command,
 * the length, the sender's access right and the TOS. Answer then finds the matching service under
 * the service manager's lock and writes the reply into Request. With a nonzero delay the reply is
 * copied into a CZNPPendingReply on PendingReplies, and OnTimer, driven by the timer from
 * OnThreadStart, sends the due ones.
 */
#include "netsvc/znp/znp_service.h"

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/machine.h"
#include "framework/service_manager.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"
#include "netsvc/znp/znp_pending_reply.h"
#include "netsvc/znp/znp_request.h"
#include "platform/random.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CZNPService, CUDPService, 1)

namespace {

constexpr char kServiceName[] = "ZNP Service";
constexpr UINT kZNPPort = 368;
constexpr char kNoServiceFound[] = "[No available matching service found]";

// PendingReplies is made for CObject, so entries are cast back; the only add, in Answer, puts
// CZNPPendingReply objects there.
CZNPPendingReply* PendingOf(CObject* pObject) { return static_cast<CZNPPendingReply*>(pObject); }

// A draw from 0 to 1023.
DWORD DrawDelayStep() {
  WORD value = 0;
  if (!FillRandom(&value, sizeof value)) return 0;
  // Masking to 15 bits and shifting by 5 leaves 10 bits: 0x7FFF >> 5 = 1023 and 0x001F >> 5 = 0. A
  // failed random fill gives 0, which makes the delay 0 and sends the answer at once.
  return (value & 0x7FFF) >> 5;
}

// Whether the tick count has passed the due tick (wrap-safe).
bool IsDue(DWORD now, DWORD due) {
  const DWORD late = TickDiff(now, due);
  // A difference of zero is not yet due, and one of 2^31 or more counts as not due, which keeps
  // the test right across a wrap of the 32-bit tick count.
  return late != 0 && late < 0x80000000u;
}

}  // namespace

CZNPService::CZNPService() : PendingReplies(RUNTIME_CLASS(CObject)) {
  Name = kServiceName;
  Description = kServiceName;
  PortNumber = kZNPPort;
  BindingOption = kBindSpecific;
  ServiceTypeId = kServiceTypeZNP;
  ReceivesBroadcasts = TRUE;
}

CZNPService::~CZNPService() { DeletePendingReplies(); }

void CZNPService::DeletePendingReplies() {
  // The list owns its entries, so each one is deleted before the list is emptied; runs from the
  // destructor and at thread exit.
  for (CObject* pObject : PendingReplies) delete pObject;
  PendingReplies.RemoveAll();
}

// --- Settings ----------------------------------------------------------------------------------

void CZNPService::SaveSettings(const std::string& keyPath) {
  CUDPService::SaveSettings(keyPath);
  RegSetInt(keyPath.c_str(), "Priority", Priority);
  RegSetInt(keyPath.c_str(), "DelayRange", DelayRange);
}

void CZNPService::LoadSettings(const std::string& keyPath) {
  CUDPService::LoadSettings(keyPath);
  // The defaults Priority 1 and DelayRange 0 make DelayFor give 0, so answers go out at once.
  Priority = RegGetInt(keyPath.c_str(), "Priority", 1);
  DelayRange = RegGetInt(keyPath.c_str(), "DelayRange", 0);
}

void CZNPService::Serialize(CArchive& ar) {
  CUDPService::Serialize(ar);
  // Priority then DelayRange after the base's fields; storing and loading must keep the same
  // order.
  if (ar.IsStoring())
    ar << Priority << DelayRange;
  else
    ar >> Priority >> DelayRange;
}

BOOL CZNPService::CanBindToInterface(const CInterface& candidate) {
  return CUDPService::CanBindToInterface(candidate) &&
         candidate.InterfaceType != INTERFACE_TYPE_DIALUP;
}

void CZNPService::ValidateBindings() {
  // Only the all-interfaces option calls BindToInternalInterfaces; any other binding option goes
  // straight to the base validation.
  if (BindingOption == kBindAllInterfaces) BindToInternalInterfaces();
  CUDPService::ValidateBindings();
}

// --- The service thread ------------------------------------------------------------------------

void CZNPService::OnThreadStart() { TimerId = SetTimer(0, kTimerIntervalMs); }

void CZNPService::OnThreadExit() {
  // TimerId 0 means no timer, which OnTimer and Answer both test, so it is reset after the kill;
  // queued replies are deleted unsent.
  if (TimerId != 0) KillTimer(TimerId);
  TimerId = 0;
  DeletePendingReplies();
}

void CZNPService::OnThreadMessage(const MSG& msg) {
  CUDPService::OnThreadMessage(msg);
  if (msg.message == WM_TIMER) OnTimer(static_cast<UINT>(msg.wParam));
  if (msg.message == WM_SOCKET_READ) OnRead(static_cast<SOCKET>(msg.wParam));
}

void CZNPService::OnTimer(UINT id) {
  // Other timers are ignored, and id 0 never matches since a TimerId of 0 means none is running.
  if (id == 0 || id != TimerId) return;
  const DWORD now = GetTickCount();
  for (auto it = PendingReplies.begin(); it != PendingReplies.end();) {
    CZNPPendingReply* pReply = PendingOf(*it);
    // Entries not yet due stay where they are, and the loop goes on past them: delays are random,
    // so the list is not in due order.
    if (!IsDue(now, pReply->DueTick)) {
      ++it;
      continue;
    }
    // The socket is looked up again: the service may have been restarted meanwhile.
    if (R4Socket* pSocket = FindSocket(pReply->Socket)) {
      try {
        pSocket->SendTo(pReply->Reply.GetOutData(), pReply->Reply.GetOutLength(), pReply->Port,
                        pReply->Address);
      } catch (R4SocketException* e) {
        TakeSocketException(e);
      }
    }
    // A due entry is removed whether its socket was gone, the send threw or it went out; no reply
    // is retried.
    it = PendingReplies.erase(it);
    delete pReply;
  }
}

void CZNPService::OnRead(SOCKET handle) {
  R4Socket* pSocket = FindSocket(handle);
  if (pSocket == nullptr) return;
  std::string sender;
  UINT senderPort = 0;
  // One longer than the buffer (-1) is dropped without a line, as one that is not a request.
  ReceiveCount =
      ReceiveUnlessTooLong(*pSocket, ReceiveBuffer, sizeof ReceiveBuffer, sender, senderPort);
  // Each datagram on its own: what an earlier one left unfinished is not joined to this one.
  Request.Reset();
  size_t at = 0;
  // ReceiveCount counts the bytes left and `at` marks where they start. A count of 0, or the -1 of
  // an overlong datagram, ends the loop before the first pass.
  while (ReceiveCount > 0) {
    size_t taken = 0;
    BOOL complete = FALSE;
    try {
      complete = Request.AddReceivedData(ReceiveBuffer + at, static_cast<size_t>(ReceiveCount),
                                         &taken);
    } catch (const CBinaryMessageException&) {
      break;  // not this protocol: the rest of the datagram is dropped
    }
    // No progress means no further message can be read, so the loop ends rather than spinning.
    if (taken == 0) break;
    at += taken;
    ReceiveCount -= static_cast<int>(taken);
    if (!complete) break;  // a piece of a request: dropped with the datagram
    // Only requests are processed; any other complete message is passed over, and Request is
    // cleared for the next one.
    if (Request.IsRequest()) ProcessRequest(*pSocket, sender, senderPort);
    Request.Reset();
  }
  // Cleared again so nothing of this datagram stays in Request, however the loop ended.
  Request.Reset();
  ReceiveCount = 0;
}

// --- Requests ----------------------------------------------------------------------------------

DWORD CZNPService::DelayFor(DWORD draw) const {
  // Example: Priority 3 and DelayRange 2 give a factor of 5, so a draw of 1023 waits 4 × 1023 =
  // 4092 ms and a draw of 0 none. The defaults give (1 − 1) × draw = 0.
  const DWORD factor = Priority + DelayRange;
  return factor > 0 ? (factor - 1) * draw : 0;
}

BOOL CZNPService::IsAllowedFor(const std::string& address) {
  // The machine is built for the sender's address to gather its user and login state; the single
  // Release after the try runs whether the check passed, failed or threw.
  CMachine* pMachine = new CMachine(address);
  BOOL allowed = FALSE;
  try {
    NetServiceEngine().AssignMachineUser(pMachine, address);
    // A session that stands for the client in the test only.
    CSession session;
    session.m_ClientAddress = address;
    {
      // The machine's fields are copied under its lock, and the access check then runs on the copy
      // without holding it.
      CLockGuard<CMachine> guard(*pMachine);
      session.m_UserName = pMachine->m_UserName;
      session.m_AuthLevel = pMachine->m_LoginState;
      session.m_IsDHCPClient = pMachine->m_DHCPClient != 0;
      session.m_NetBIOSName = pMachine->m_ComputerName;
      session.m_MACAddress = pMachine->m_MACAddress;
      session.m_OSUserName = pMachine->m_WindowsUserName;
    }
    allowed = AccessRight.IsAllowed(session, FALSE);
  } catch (...) {
    allowed = FALSE;
  }
  pMachine->Release();
  return allowed;
}

void CZNPService::ProcessRequest(R4Socket& socket, const std::string& sender, UINT senderPort) {
  const WORD flags = Request.GetFlags();
  // A wrong version is only logged; the request is still handled.
  if (flags != CZNPRequest::kProtocolVersion) {
    Log(kServiceLogDebug, "Invalid ZNP protocol version in request - received %u from %s",
        static_cast<unsigned>(flags), sender.c_str());
  }
  const WORD type = Request.GetType();
  if (type != CZNPRequest::kCommandFindService) {
    Log(kServiceLogDebug, "Invalid ZNP Command in request - received %u from %s",
        static_cast<unsigned>(type), sender.c_str());
    return;
  }
  CZNPRequest request;
  if (!request.Read(Request)) {
    Log(kServiceLogDebug, "Short ZNP request from %s dropped", sender.c_str());
    return;
  }
  // Refused senders are dropped without a log line, and since this comes before the TOS check,
  // their bad TOS is not logged either.
  if (!IsAllowedFor(sender)) return;
  if (request.TOS != CZNPRequest::kTOSDefault) {
    Log(kServiceLogDebug, "Invalid ZNP TOS in request - received %u from %s",
        static_cast<unsigned>(request.TOS), sender.c_str());
    return;
  }
  const std::string found = Answer(request, socket, sender, senderPort);
  Log(kServiceLogDebug, "Request processed [TOS %u protocol %u version %u from %s] sent %s",
      static_cast<unsigned>(request.TOS), static_cast<unsigned>(request.ServiceCode),
      static_cast<unsigned>(request.Version), sender.c_str(),
      found.empty() ? kNoServiceFound : found.c_str());
}

std::string CZNPService::Answer(const CZNPRequest& request, R4Socket& socket,
                                const std::string& sender, UINT senderPort) {
  CServiceManager& services = Engine().Services();
  // The service manager stays locked through the lookup and through sending or queueing the
  // answer.
  CLockGuard<CServiceManager> guard(services);
  try {
    // The lookup uses the sender's parsed address; the address and port inside the request play no
    // part.
    CService* pService = services.FindServiceForZNP(ParseDottedAddress(sender),
                                                    request.ServiceCode, &request.Version);
    if (pService == nullptr) return "";
    const std::string name = pService->GetName();
    // The engine's address is the listener address of the socket that took the request.
    const DWORD engineAddress = ParseDottedAddress(ListenerAddressOf(socket));
    // The answer is written into Request itself, which then holds the reply for sending or
    // copying.
    if (!request.WriteAnswer(Request, engineAddress, static_cast<WORD>(pService->PortNumber),
                             static_cast<BYTE>(Priority), NetServiceEngine().ComputerName(), name))
      return name;  // too long for a message: nothing is sent
    const DWORD delay = DelayFor(DrawDelayStep());
    // Sent at once with no delay or no running timer, since without the timer a queued answer
    // would never go out.
    if (delay == 0 || TimerId == 0) {
      socket.SendTo(Request.GetOutData(), Request.GetOutLength(), senderPort, sender);
      return name;
    }
    auto* pReply = new CZNPPendingReply;
    pReply->DueTick = GetTickCount() + delay;
    // Copied out because OnRead resets Request for the next message.
    pReply->Reply.CopyFrom(Request);
    // Only the handle is kept; OnTimer looks the socket up again when the answer is due.
    pReply->Socket = socket.SocketHandle;
    pReply->Address = sender;
    pReply->Port = senderPort;
    PendingReplies.AddTail(pReply);
    return name;
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  } catch (...) {
  }
  // Also reached after a socket exception; both paths return empty, which the caller logs as no
  // match.
  Log(kServiceLogDebug, "Caught unknown exception in CZNPService::ProcessRequest");
  return "";
}
