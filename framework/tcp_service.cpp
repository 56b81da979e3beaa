#include "framework/tcp_service.h"

#include <exception>
#include <utility>

#include "engine/text_helpers.h"
#include "framework/accept_pause.h"
#include "framework/archive.h"
#include "framework/kept_connections.h"
#include "framework/service_settings.h"
#include "framework/session.h"
#include "net/ipv4_helpers.h"

IMPLEMENT_SERIAL(CTCPService, CService, 1)

namespace {

const CSettingRow<CTCPService> kTCPSettings[] = {
    {"ConnectMethod", &CTCPService::ConnectMethod, kConnectDirect},
    {"ProxyServer", &CTCPService::ProxyServer},
    {"ProxyPort", &CTCPService::ProxyPort, 0},
    {"SOCKS4Password", &CTCPService::SOCKS4Password},
    {"BypassProxyOnLocal", &CTCPService::BypassProxyOnLocal, 0},
    {"MaxSessionsPerClient", &CTCPService::MaxSessionsPerClient,
     CTCPService::kDefaultMaxSessionsPerClient},
};

// Accept failures that an immediate retry cannot mend: the process is out of descriptors or
// the system out of buffers or memory.
bool IsResourceShortage(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }

// Lets go of what an accept that failed part-way made: a session that was not started is
// deleted, and so the connection it never took over is closed here.
void Abandon(CSession* pSession, SOCKET accepted, bool started) {
  if (started) return;
  delete pSession;
  if (accepted != INVALID_SOCKET) closesocket(accepted);
}

}  // namespace

CTCPService::~CTCPService() {
  CloseListeners();
  CAcceptPause::Forget(this);
}

void CTCPService::Launch() {
  if (Enabled) Start();
}

void CTCPService::Destroy() {
  Stop();
  delete this;
}

void CTCPService::RouteListenerEvents(R4Socket& socket) {
  socket.SetCallback(&CTCPServiceSocketCallback, this);
}

CSession* CTCPService::CreateSession(SOCKET) { return nullptr; }

void CTCPService::Serialize(CArchive& ar) {
  CService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << ConnectMethod << ProxyServer << ProxyPort << SOCKS4Password << BypassProxyOnLocal;
  } else {
    ar >> ConnectMethod >> ProxyServer >> ProxyPort >> SOCKS4Password >> BypassProxyOnLocal;
  }
}

void CTCPService::SaveSettings(const std::string& keyPath) {
  CService::SaveSettings(keyPath);
  SaveSettingRows(*this, keyPath, kTCPSettings);
}

void CTCPService::LoadSettings(const std::string& keyPath) {
  CService::LoadSettings(keyPath);
  LoadSettingRows(*this, keyPath, kTCPSettings);
}

void CTCPService::SetUpstream(CTwoEndTCPSession& session) const {
  session.m_ConnectMethod = ConnectMethod;
  session.m_ProxyServer = ProxyServer;
  session.m_ProxyPort = ProxyPort;
  session.m_SOCKS4Password = SOCKS4Password;
  session.m_BypassProxyOnLocal = BypassProxyOnLocal;
}

void CTCPService::ConfigureSession(CSession& session) {
  session.InitFromService(this);
  session.SetRightFromService(this);
  session.SetLogFromService(this);
  session.SetInterfaceFromService(this);
  session.SetTimeout(TimeOutSessions, SessionTimeout);
  if (auto* pTwoEnd = dynamic_cast<CTwoEndTCPSession*>(&session)) SetUpstream(*pTwoEnd);
}

BOOL CTCPService::AdmitConnection(SOCKET accepted, CClientPlace& place) {
  DWORD address = 0;
  if (SocketGetPeerAddress(accepted, kNoSocketTag, &address, nullptr) != 0) address = 0;
  if (Clients.Take(address, MaxSessionsPerClient, 0, place) != kPlaceTaken) {
    LogRefusal(FormatString("Connection from %s refused - %u connections from that address "
                            "already",
                            DottedAddress(address).c_str(), MaxSessionsPerClient));
    return FALSE;
  }
  if (!MayKeepDescriptor(accepted, Clients.Total() - 1)) {
    place = CClientPlace();
    // Connections idle between their requests give their descriptors to the clients to come.
    CKeptConnections::Instance().Shed();
    LogRefusal(FormatString("Connection from %s refused - too few descriptors left",
                            DottedAddress(address).c_str()));
    return FALSE;
  }
  return TRUE;
}

void CTCPService::PauseAccepting(R4Socket* pListener) {
  try {
    pListener->SetAsyncEvents(0);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    return;
  }
  if (CAcceptPause::Schedule(this, pListener->SocketHandle)) return;
  // No thread to resume it later: accepting goes on at once rather than never.
  try {
    pListener->SetAsyncEvents(FD_ACCEPT);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
}

void CTCPService::ResumeAccepting(SOCKET listener) {
  CLockGuard<CLockableMap> guard(Bindings);  // the listeners do not change meanwhile
  R4Socket* pListener = FindSocket(listener);
  if (pListener == nullptr) return;
  try {
    pListener->SetAsyncEvents(FD_ACCEPT);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  }
}

namespace {

// Connections taken per accept notification at most, so that other listeners get their turn.
constexpr int kAcceptsPerNotice = 64;

// Accepts one waiting connection and starts its session; false when no connection waited or
// accepting cannot go on for now (a failure was logged, and the listener paused if need be).
bool AcceptOne(CTCPService* pService, R4Socket* pListener) {
  SOCKET accepted = INVALID_SOCKET;
  CSession* pSession = nullptr;
  bool started = false;
  try {
    accepted = pListener->AcceptIfWaiting();
    if (accepted == INVALID_SOCKET) return false;  // every connection that waited is taken
    CClientPlace place;
    if (!pService->AdmitConnection(accepted, place)) {
      closesocket(accepted);  // refused: the client sees the connection end at once
      return true;
    }
    pSession = pService->CreateSession(accepted);
    if (pSession == nullptr) {
      closesocket(accepted);  // no session takes it: the client sees the connection end
      return true;
    }
    pSession->m_ClientPlace = std::move(place);
    pService->ConfigureSession(*pSession);
    // From here the session owns the connection, whether its thread starts or not.
    started = true;
    pSession->Start();
    return true;
  } catch (R4SocketException* e) {
    const int code = TakeSocketException(e).ErrorCode;
    Abandon(pSession, accepted, started);
    pService->Log(kServiceLogError, "Caught CException in CTCPServiceSocketCallback()");
    if (IsResourceShortage(code)) {
      CKeptConnections::Instance().Shed();
      pService->PauseAccepting(pListener);
    }
  } catch (const std::exception&) {
    Abandon(pSession, accepted, started);
    pService->Log(kServiceLogError, "Caught CException in CTCPServiceSocketCallback()");
  } catch (...) {
    Abandon(pSession, accepted, started);
    pService->Log(kServiceLogError, "Caught unknown exception in CTCPServiceSocketCallback()");
  }
  return false;
}

}  // namespace

void CTCPServiceSocketCallback(void* data, R4Socket* pListener, DWORD event) {
  if (event != FD_ACCEPT) return;
  auto* pService = dynamic_cast<CTCPService*>(static_cast<CService*>(data));
  if (pService == nullptr) return;
  // Every connection that waits is taken in one notification, rather than one per wake-up.
  for (int i = 0; i < kAcceptsPerNotice && AcceptOne(pService, pListener); ++i) {
  }
}
