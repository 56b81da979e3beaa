#include "framework/session.h"

#include "framework/machine.h"
#include "platform/thread_messages.h"

namespace {

// The last session id given out in this process.
std::atomic<DWORD> g_lastSessionId{0};

// Terminate reasons used here.
constexpr DWORD kEndIdleTimeout = 2;

// Every fifth pass of the checks asks the session whether to run it.
constexpr DWORD kPassesPerTick = 5;

}  // namespace

CSession::CSession() = default;

CSession::~CSession() {
  if (m_Machine == nullptr) return;
  m_Machine->DropSession(m_SessionId, this);
  m_Machine->Release();
}

DWORD CSession::NextSessionId() {
  DWORD id = ++g_lastSessionId;
  // 0 means "no id": after a wrap of the counter it is skipped.
  while (id == 0) id = ++g_lastSessionId;
  return id;
}

void CSession::ResetSessionIdsForTests() { g_lastSessionId = 0; }

void CSession::AttachMachine(CMachine* pMachine) {
  if (pMachine != m_Machine) {
    pMachine->AddRef();
    if (m_Machine != nullptr) {
      m_Machine->DropSession(m_SessionId, this);
      m_Machine->Release();
    }
    m_Machine = pMachine;
  }
  CLockGuard<CMachine> guard(*pMachine);
  m_UserName = pMachine->m_UserName;
  m_AuthLevel = pMachine->m_LoginState;
  m_IsDHCPClient = pMachine->m_DHCPClient != 0;
  m_NetBIOSName = pMachine->m_ComputerName;
  m_MACAddress = pMachine->m_MACAddress;
  m_OSUserName = pMachine->m_WindowsUserName;
  if (m_SessionId == 0) m_SessionId = NextSessionId();
  pMachine->AddSession(this);
}

void CSession::Terminate(DWORD reason) {
  if (m_TerminateCount.fetch_add(1) != 0) return;
  CMachine* pMachine = m_Machine;
  if (pMachine == nullptr) {
    DeliverEnd(reason);
    return;
  }
  // The session may be deleted while its machine ends it: then nothing of it is used again.
  if (pMachine->EndSession(m_SessionId, reason)) return;
  DeliverEnd(reason);
}

void CSession::DeliverEnd(DWORD reason) {
  if (m_bEndDelivered.exchange(true)) return;
  OnEnd(reason);
}

void CSession::OnEnd(DWORD) {}

void CSession::CheckTimeouts() {
  try {
    if (m_ChecksSuspended) return;
    const DWORD pass = m_CheckCounter++;
    if (pass % kPassesPerTick == 0 && !OnTick()) return;
    // Measured on the wrapping tick, so that a deadline just past a wrap is not taken as gone.
    if (IsTimeoutEnabled() && static_cast<LONG>(TickDiff(GetTickCount(), m_Deadline)) > 0) {
      Terminate(kEndIdleTimeout);
      return;
    }
  } catch (...) {
    // A failing check leaves the session to end in some other way.
  }
}

void CSession::SetTimeout(BOOL enabled, DWORD seconds) {
  m_TimeOutSessions = enabled;
  m_TimeoutSeconds = seconds;
  ResetDeadline();
}

void CSession::ResetDeadline() { m_Deadline = GetTickCount() + m_TimeoutSeconds * 1000; }
