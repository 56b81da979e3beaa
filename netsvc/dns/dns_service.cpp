/*
 * Runs the DNS service's UDP side on the service thread. OnThreadMessage passes each message to
 * CUDPService first, then routes WM_SOCKET_READ to OnRead and WM_DNS_LOOKUP_DONE to
 * OnAsyncGetHostByName. OnRead takes waiting datagrams through TakeDatagram, which screens each
 * one and builds a CDNSSession. That session either has its reply sent at once or is added to wait
 * for its resolver lookup. OnAsyncGetHostByName finds the waiting session by the handle it is
 * given, has it build its reply, sends it and ends it. AllowAutodial is kept after CService's own
 * settings in both the archive and the registry.
 */
#include "netsvc/dns/dns_service.h"

#include "engine/engine_interface.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/service_manager.h"
#include "net/r4_socket_exception.h"
#include "netsvc/dns/dns_session.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CDNSService, CUDPService, 1)

namespace {
constexpr char kAllowAutodialValue[] = "AllowAutodial";
}  // namespace

CDNSService::CDNSService() {
  Name = "DNS Service";
  Description = "DNS Service";
  PortNumber = kDNSPort;
  BindingOption = kBindSpecific;
  ServiceTypeId = kServiceTypeDNS;
  AllowAutodial = TRUE;
}

void CDNSService::Serialize(CArchive& ar) {
  CService::Serialize(ar);
  // AllowAutodial goes into the archive as a 32-bit DWORD.
  DWORD allow = AllowAutodial;
  if (ar.IsStoring()) {
    ar << allow;
  } else {
    ar >> allow;
    AllowAutodial = allow;
  }
}

BOOL CDNSService::CanBindToInterface(const CInterface& candidate) {
  // Both the base rule and an address-type interface are required.
  return CService::CanBindToInterface(candidate) &&
         candidate.InterfaceType == INTERFACE_TYPE_ADDRESS;
}

void CDNSService::SaveSettings(const std::string& keyPath) {
  CService::SaveSettings(keyPath);
  RegSetInt(keyPath.c_str(), kAllowAutodialValue, AllowAutodial ? 1 : 0);
}

void CDNSService::LoadSettings(const std::string& keyPath) {
  CService::LoadSettings(keyPath);
  AllowAutodial = RegGetInt(keyPath.c_str(), kAllowAutodialValue, 1) != 0;
}

void CDNSService::OnThreadMessage(const MSG& msg) {
  CUDPService::OnThreadMessage(msg);
  if (msg.message == WM_SOCKET_READ)
    OnRead(static_cast<SOCKET>(msg.wParam));
  else if (msg.message == WM_DNS_LOOKUP_DONE)
    OnAsyncGetHostByName(static_cast<DWORD>(msg.wParam), msg.lParam);
}

void CDNSService::OnRead(SOCKET handle) {
  // The body is empty because the condition does the work. It stops after 32 datagrams or at the
  // first false from TakeDatagram.
  for (int i = 0; i < kDatagramsPerNotice && TakeDatagram(handle); ++i) {
  }
}

bool CDNSService::TakeDatagram(SOCKET handle) {
  R4Socket* pSocket = FindSocket(handle);
  if (pSocket == nullptr) return false;
  BYTE datagram[CDNSMessage::kMaxSize];
  std::string address;
  UINT port = 0;
  int length = 0;
  try {
    length = pSocket->ReceiveFrom(datagram, sizeof datagram, address, port);
  } catch (R4SocketException* e) {
    // A datagram longer than a request can be, or a failed receive: dropped without a line,
    // before anything else, so that no sender can grow the log with them.
    TakeSocketException(e);
    // Returning true lets OnRead go on to the next waiting datagram.
    return true;
  }
  if (address.empty()) return false;  // nothing was waiting
  CDNSMessage request(datagram, length);
  // A datagram too short for what it claims, or a reply (which answered would let two servers
  // answer each other for ever), gets nothing and makes no session.
  if (!request.HasPlausibleCounts() || (request.Data()[2] & 0x80) != 0) return true;

  // The session is made only after screening, so a dropped datagram never costs a session.
  CDNSSession* pSession = new CDNSSession(this, handle);
  try {
    pSession->SetRightFromService(this);
    pSession->SetLogFromService(this);
    pSession->SetTimeout(TimeOutSessions, SessionTimeout);
    // The screened request is copied into the session's own Message, which ProcessRequest then
    // rewrites into the reply.
    pSession->Message = request;
    pSession->ClientBytesReceived += static_cast<DWORD>(length);
    pSession->m_ClientAddress = address;
    pSession->m_ClientPort = port;
    SessionEngine().FindOrCreateMachine(pSession);
    pSession->Audit(kAuditCreated, "%s", "");
    pSession->Log(kLogCreated, "%s", "");
    if (!pSession->CheckRight(FALSE)) return true;  // refused: ended, and no reply
    // This is copied before ProcessRequest, because LookUp reads the session's AllowAutodial to
    // decide whether to bring the connection up.
    pSession->AllowAutodial = AllowAutodial;
    if (pSession->ProcessRequest()) {
      AddSession(pSession);  // waits for its lookup
      return true;
    }
    // ProcessRequest left the reply in Message. SendReply sends nothing when its length is 0.
    SendReply(*pSession);
    pSession->Terminate(kSessionEndNormal);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    pSession->Terminate(kSessionEndError);
  } catch (...) {
    Log(kServiceLogError, "Caught unknown exception in CDNSService::OnRead() - Ignoring");
    pSession->Terminate(kSessionEndError);
  }
  return true;
}

void CDNSService::OnAsyncGetHostByName(DWORD handle, LPARAM reply) {
  auto* pSession = dynamic_cast<CDNSSession*>(FindSession(handle));
  if (pSession == nullptr) return;  // ended already
  try {
    // WSAGetAsyncError takes the error from the high word of the result, and it is 0 on success.
    pSession->CompleteLookup(WSAGetAsyncError(reply));
    SendReply(*pSession);
    pSession->Terminate(kSessionEndNormal);
  } catch (R4SocketException* e) {
    // The error text is copied out before it is logged.
    const std::string text = TakeSocketException(e).ErrorText;
    Log(kServiceLogError,
        "Caught Socket exception in CDNSService::OnAsyncGetHostByName() %s - Ignoring",
        text.c_str());
    pSession->Terminate(kSessionEndError);
  } catch (...) {
    Log(kServiceLogError,
        "Caught unknown exception in CDNSService::OnAsyncGetHostByName() - Ignoring");
    pSession->Terminate(kSessionEndError);
  }
}

void CDNSService::SendReply(CDNSSession& session) {
  const int length = session.Message.Length();
  // Length 0 covers a refused message and an answer that MakeAnswer could not build.
  if (length <= 0) return;
  R4Socket* pSocket = session.GetServiceSocket();
  if (pSocket == nullptr) return;
  const int sent = pSocket->SendTo(session.Message.Data(), length, session.m_ClientPort,
                                   session.m_ClientAddress);
  // This adds what SendTo reports as sent, not the length asked for.
  session.ClientBytesSent += static_cast<DWORD>(sent);
}
