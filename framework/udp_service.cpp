#include "framework/udp_service.h"

#include <tuple>
#include <utility>

#include "framework/session.h"
#include "framework/udp_session.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_error_codes.h"

IMPLEMENT_SERIAL(CUDPService, CService, 1)

namespace {
constexpr DWORD kEndPollMs = 10;
constexpr int kExitAbandoned = -1;
}  // namespace

CUDPService::CUDPService() : StartedEvent(CreateEvent(TRUE, FALSE, nullptr)) {}

CUDPService::~CUDPService() {
  std::vector<CUDPSession*> left;
  {
    CLockGuard<CRecursiveMutex> guard(SessionsMutex);
    for (const auto& [key, pSession] : Sessions) left.push_back(pSession);
    Sessions.clear();
    left.insert(left.end(), endedSessions_.begin(), endedSessions_.end());
    endedSessions_.clear();
    askedEnds_.clear();
  }
  for (CUDPSession* pSession : left) {
    pSession->OwningService = nullptr;
    delete pSession;
  }
  if (StartedEvent != nullptr) CloseHandle(StartedEvent);
}

bool CUDPService::InServiceThread() const { return CWinThread::GetCurrent() == this; }

void CUDPService::Launch() {
  ResetEvent(StartedEvent);
  if (!CreateThread()) return;
  WaitForSingleObject(StartedEvent, kStartWaitMs);
}

void CUDPService::Destroy() {
  if (PostThreadMessage(WM_QUIT, 0, 0)) return;  // the thread's end deletes the object
  // No thread runs: it never started, or its loop gave up and left the object to its owner.
  WaitForExit(INFINITE);
  delete this;
}

void CUDPService::BindListener(R4Socket& socket, const std::string& address) {
  const bool loopback = (ParseDottedAddress(address) >> 24) == 127;
  if (!ReceivesBroadcasts || address == kAnyInterfaceName || loopback) {
    CService::BindListener(socket, address);
    return;
  }
  socket.BindToDeviceOf(address);
  socket.Bind(PortNumber);
}

int CUDPService::ReceiveUnlessTooLong(R4Socket& socket, void* buffer, int length,
                                      std::string& address, UINT& port) {
  try {
    return socket.ReceiveFrom(buffer, length, address, port);
  } catch (R4SocketException* e) {
    if (e->ErrorCode != WSAEMSGSIZE) throw;
    TakeSocketException(e);
    return -1;
  }
}

std::string CUDPService::ListenerAddressOf(R4Socket& socket) {
  if (BindingOption == kBindSpecific) return SpecificBinding;
  if (BindingOption == kBindPerInterface) {
    CLockGuard<CLockableMap> guard(Bindings);
    for (const auto& [name, pObject] : Bindings) {
      CBinding* pBinding = static_cast<CBinding*>(pObject);
      if (&pBinding->ListenSocket == &socket) return pBinding->BindingInterface.GetIP();
    }
  }
  return socket.GetLocalAddress();
}

void CUDPService::AddSession(CUDPSession* pSession) {
  CLockGuard<CRecursiveMutex> guard(SessionsMutex);
  Sessions[pSession->SessionKey] = pSession;
}

void CUDPService::RemoveSession(CUDPSession* pSession) {
  {
    CLockGuard<CRecursiveMutex> guard(SessionsMutex);
    auto it = Sessions.find(pSession->SessionKey);
    if (it != Sessions.end() && it->second == pSession) Sessions.erase(it);
    std::erase_if(askedEnds_, [pSession](const auto& asked) { return asked.first == pSession; });
    if (!InServiceThread()) {
      // Posted under the lock: once the map is empty and the lock is free, no other thread
      // touches the service any more (EndAllSessions relies on it).
      endedSessions_.push_back(pSession);
      PostThreadMessage(WM_UDP_SESSION_ENDED, 0, 0);
      return;
    }
  }
  delete pSession;
}

CUDPSession* CUDPService::FindSession(DWORD key) {
  CLockGuard<CRecursiveMutex> guard(SessionsMutex);
  auto it = Sessions.find(key);
  return it != Sessions.end() ? it->second : nullptr;
}

BOOL CUDPService::EndInServiceThread(CUDPSession* pSession, DWORD reason) {
  if (InServiceThread()) return FALSE;
  CLockGuard<CRecursiveMutex> guard(SessionsMutex);
  auto held = Sessions.find(pSession->SessionKey);
  if (held == Sessions.end() || held->second != pSession) return FALSE;
  for (const auto& asked : askedEnds_)
    if (asked.first == pSession) return TRUE;
  if (!PostThreadMessage(WM_UDP_SESSION_END_ASKED, 0, 0)) return FALSE;
  askedEnds_.emplace_back(pSession, reason);
  return TRUE;
}

void CUDPService::EndAskedSessions() {
  for (;;) {
    CUDPSession* pSession = nullptr;
    DWORD reason = 0;
    {
      // One at a time: an end may remove (and so forget) others that were asked for.
      CLockGuard<CRecursiveMutex> guard(SessionsMutex);
      if (askedEnds_.empty()) return;
      std::tie(pSession, reason) = askedEnds_.front();
      askedEnds_.erase(askedEnds_.begin());
    }
    pSession->Terminate(reason);
  }
}

size_t CUDPService::GetSessionCount() {
  CLockGuard<CRecursiveMutex> guard(SessionsMutex);
  return Sessions.size();
}

void CUDPService::DeleteEndedSessions() {
  std::vector<CUDPSession*> ended;
  {
    CLockGuard<CRecursiveMutex> guard(SessionsMutex);
    ended.swap(endedSessions_);
  }
  for (CUDPSession* pSession : ended) delete pSession;
}

BOOL CUDPService::InitInstance() {
  OnThreadStart();
  if (Enabled) Start();
  SetEvent(StartedEvent);
  return TRUE;
}

int CUDPService::Run() {
  try {
    for (;;) {
      try {
        if (!PumpMessage()) break;
      } catch (R4SocketException* e) {
        const std::string text = TakeSocketException(e).ErrorText;
        Log(kServiceLogError, "Caught socket exception in CUDPService::Run() %s - ignoring",
            text.c_str());
      } catch (...) {
        Log(kServiceLogError, "Caught unknown exception in CUDPService::Run() - ignoring");
      }
    }
  } catch (...) {
    try {
      Log(kServiceLogError, "Caught unknown exception in CUDPService::Run() - terminating");
    } catch (...) {
    }
    // The service is still registered with its owner: the object stays until Destroy.
    m_bAutoDelete = FALSE;
    return kExitAbandoned;
  }
  return ExitInstance();
}

int CUDPService::ExitInstance() {
  OnThreadExit();
  Stop();
  EndAllSessions();
  return 0;
}

void CUDPService::OnThreadMessage(const MSG& msg) {
  // Every message first lets go of the sessions that ended elsewhere, so that none of their
  // sockets is mistaken for a live one.
  DeleteEndedSessions();
  EndAskedSessions();
  CService::OnThreadMessage(msg);
}

void CUDPService::EndAllSessions() {
  const DWORD start = GetTickCount();
  for (;;) {
    std::vector<CUDPSession*> live;
    {
      CLockGuard<CRecursiveMutex> guard(SessionsMutex);
      for (const auto& [key, pSession] : Sessions) live.push_back(pSession);
    }
    if (live.empty()) break;
    // Ended here, each one removes and deletes itself; one that another thread is ending
    // already is handed over by that thread.
    for (CUDPSession* pSession : live) pSession->Terminate(kSessionEndNormal);
    DeleteEndedSessions();
    if (GetSessionCount() == 0) break;
    if (TickDiff(GetTickCount(), start) >= kEndWaitMs) {
      // A session whose end never comes keeps pointing here: the object is kept for it.
      m_bAutoDelete = FALSE;
      return;
    }
    Sleep(kEndPollMs);
  }
  DeleteEndedSessions();
}
