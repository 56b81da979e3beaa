/*
 * Routes each datagram that arrives on the service's sockets to one CTwoEndUDPSession per sender,
 * found by "<address>:<port>" in ClientSessions. A new sender's first non-empty datagram starts a
 * session: a place in Clients under the address and service limits, then the session's server
 * socket, whose descriptor the service must be allowed to keep, and only then registration, its
 * machine, its creation lines and its relay. A readable handle that is not a service socket is
 * looked up as a session's server socket and handed to that session, or closed if no session has
 * it. Every read overwrites the shared Datagram and DatagramLength, which OnClientData is given.
 */
#include "framework/two_end_udp_service.h"

#include <utility>

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/service_settings.h"
#include "framework/two_end_udp_session.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_error_codes.h"
#include "platform/socket_messages.h"

IMPLEMENT_SERIAL(CTwoEndUDPService, CUDPService, 1)

namespace {

// LoadSettings and SaveSettings handle these rows after the base settings; each row names a
// registry value, the member it fills and the default used when the value is not set.
const CSettingRow<CTwoEndUDPService> kTwoEndUDPSettings[] = {
    {"MaxSessions", &CTwoEndUDPService::MaxSessions, CTwoEndUDPService::kDefaultMaxSessions},
    {"MaxSessionsPerClient", &CTwoEndUDPService::MaxSessionsPerClient,
     CTwoEndUDPService::kDefaultMaxSessionsPerClient},
};

std::string ClientKey(const std::string& address, UINT port) {
  return FormatString("%s:%u", address.c_str(), port);
}

}  // namespace

CTwoEndUDPService::CTwoEndUDPService() : ClientSessions(RUNTIME_CLASS(CTwoEndUDPSession)) {
  ServiceTypeId = 1;
}

CTwoEndUDPSession* CTwoEndUDPService::CreateSession(CTwoEndUDPService*, SOCKET) { return nullptr; }

void CTwoEndUDPService::SaveSettings(const std::string& keyPath) {
  CUDPService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kTwoEndUDPSettings);
}

void CTwoEndUDPService::LoadSettings(const std::string& keyPath) {
  CUDPService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kTwoEndUDPSettings);
}

void CTwoEndUDPService::AddSession(CUDPSession* pSession) {
  {
    CLockGuard<CLockableMap> guard(ClientSessions);
    // SetAt replaces any session already stored under this key.
    ClientSessions.SetAt(ClientKey(pSession->m_ClientAddress, pSession->m_ClientPort), pSession);
  }
  CUDPService::AddSession(pSession);
}

void CTwoEndUDPService::RemoveSession(CUDPSession* pSession) {
  {
    CLockGuard<CLockableMap> guard(ClientSessions);
    const std::string key = ClientKey(pSession->m_ClientAddress, pSession->m_ClientPort);
    CObject* pHeld = nullptr;
    // The key is removed only while it still maps to this session, so removing an older session
    // cannot drop a newer one that AddSession stored under the same key.
    if (ClientSessions.Lookup(key, pHeld) && pHeld == pSession) ClientSessions.RemoveKey(key);
  }
  CUDPService::RemoveSession(pSession);
}

CTwoEndUDPSession* CTwoEndUDPService::FindClientSession(const std::string& address, UINT port) {
  CLockGuard<CLockableMap> guard(ClientSessions);
  CObject* pObject = nullptr;
  return ClientSessions.Lookup(ClientKey(address, port), pObject)
             ? static_cast<CTwoEndUDPSession*>(pObject)
             : nullptr;
}

void CTwoEndUDPService::OnThreadMessage(const MSG& msg) {
  CUDPService::OnThreadMessage(msg);
  // The base handles the message first, then every WM_SOCKET_READ is also routed to this service's
  // OnRead.
  if (msg.message == WM_SOCKET_READ) OnRead(static_cast<SOCKET>(msg.wParam));
}

void CTwoEndUDPService::OnRead(SOCKET handle) {
  try {
    ReadWaiting(handle);
  } catch (R4SocketException* e) {
    // A datagram longer than the buffer is dropped (its receive took it out) without a line:
    // anyone may send one, as often as they like.
    if (e->ErrorCode != WSAEMSGSIZE) throw;
    TakeSocketException(e);
  }
}

void CTwoEndUDPService::ReadWaiting(SOCKET handle) {
  R4Socket* pSocket = FindSocket(handle);
  if (pSocket == nullptr) {
    // Not a socket of the service: the server end of one of its sessions, or an orphan.
    if (auto* pSession = dynamic_cast<CTwoEndUDPSession*>(FindSession(static_cast<DWORD>(handle))))
      pSession->OnServerData();
    else
      closesocket(handle);
    return;
  }
  std::string address;
  UINT port = 0;
  DatagramLength = static_cast<DWORD>(pSocket->ReceiveFrom(Datagram, kDatagramSize, address, port));
  if (address.empty()) return;  // nothing was waiting
  CTwoEndUDPSession* pSession = FindClientSession(address, port);
  if (pSession == nullptr) {
    // An empty datagram from an unknown sender starts nothing, so it takes neither a place nor a
    // descriptor.
    if (DatagramLength == 0) return;
    pSession = StartClientSession(handle, address, port);
    if (pSession == nullptr) return;
  }
  pSession->OnClientData(Datagram, DatagramLength);
}

CTwoEndUDPSession* CTwoEndUDPService::StartClientSession(SOCKET serviceSocket,
                                                         const std::string& address, UINT port) {
  CClientPlace place;
  if (!TakeClientPlace(address, port, place)) return nullptr;
  CTwoEndUDPSession* pSession = CreateSession(this, serviceSocket);
  if (pSession == nullptr) return nullptr;
  // Moving the place into the session keeps it held for as long as the session lives.
  pSession->m_ClientPlace = std::move(place);
  try {
    pSession->SetRightFromService(this);
    pSession->SetLogFromService(this);
    pSession->SetInterfaceFromService(this);
    pSession->SetTimeout(TimeOutSessions, SessionTimeout);
    pSession->m_ClientAddress = address;
    pSession->m_ClientPort = port;
    pSession->OpenServerSocket();
    if (!KeepsServerDescriptor(*pSession)) {
      delete pSession;  // neither registered nor attached yet: it closes its server end
      return nullptr;
    }
    // Registration comes only after the descriptor check, so a dropped session never appears in
    // either map.
    AddSession(pSession);
    SessionEngine().FindOrCreateMachine(pSession);
    pSession->Audit(kAuditCreated, "%s", "");
    pSession->Log(kLogCreated, "%s", "");
    SessionEngine().NotifySessionStarted(pSession);
    // A refused relay keeps the session registered, unrelayed, until its time-out.
    return pSession->InitializeRelay() ? pSession : nullptr;
  } catch (R4SocketException* e) {
    pSession->Log(kLogDebug, "%s", TakeSocketException(e).ErrorText.c_str());
    // A failure after registration ends the session through Terminate, like one that happens
    // earlier.
    pSession->Terminate(kSessionEndError);
  } catch (...) {
    pSession->Terminate(kSessionEndError);
  }
  return nullptr;
}

BOOL CTwoEndUDPService::TakeClientPlace(const std::string& address, UINT port,
                                        CClientPlace& place) {
  // Take fills place only with kPlaceTaken; the other two results name the limit that refused the
  // client.
  switch (Clients.Take(ParseDottedAddress(address), MaxSessionsPerClient, MaxSessions, place)) {
    case kPlaceTaken:
      return TRUE;
    case kPlaceClientFull:
      LogRefusal(FormatString("Datagram from %s:%u dropped - %u sessions from that address "
                              "already",
                              address.c_str(), port, MaxSessionsPerClient));
      break;
    case kPlaceServiceFull:
      LogRefusal(FormatString("Datagram from %s:%u dropped - %u sessions on the service already",
                              address.c_str(), port, MaxSessions));
      break;
  }
  return FALSE;
}

BOOL CTwoEndUDPService::KeepsServerDescriptor(CTwoEndUDPSession& session) {
  // Clients.Total() already counts the place just taken for this client, so one is subtracted
  // before asking whether the descriptor may be kept.
  if (MayKeepDescriptor(session.ServerSocket.SocketHandle, Clients.Total() - 1)) return TRUE;
  LogRefusal(FormatString("Datagram from %s:%u dropped - too few descriptors left",
                          session.m_ClientAddress.c_str(), session.m_ClientPort));
  return FALSE;
}
