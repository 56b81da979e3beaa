#include "framework/machine.h"

#include <exception>
#include <vector>

#include "access/user.h"
#include "access/group_member_database.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/machine_map.h"
#include "framework/session.h"
#include "platform/system_time.h"

IMPLEMENT_SERIAL(CMachine, CLockableObject, 1)

namespace {

CTime Now() { return CTime(static_cast<LONGLONG>(GetSystemTimeAsUnixSeconds())); }

// The text that tells the consoles a session's traffic: sent to and received from the client,
// then sent to and received from the server.
std::string TrafficText(CSession* pSession) {
  return FormatString("%u %u %u %u", pSession->GetClientBytesSent(),
                      pSession->GetClientBytesReceived(), pSession->GetServerBytesSent(),
                      pSession->GetServerBytesReceived());
}

// The account database's lock is held: the four byte counts of a finished session go to the
// user. A user that no longer exists (nullptr) gets nothing; a failure loses only the counts.
void AddSessionTraffic(CUser* pUser, CSession* pSession) {
  if (pUser == nullptr) return;
  try {
    pUser->AddTraffic(pSession->GetClientBytesSent(), pSession->GetClientBytesReceived(),
                      pSession->GetServerBytesSent(), pSession->GetServerBytesReceived());
  } catch (...) {
  }
}

}  // namespace

CMachine::CMachine() : m_StartTime(Now()) {}

CMachine::CMachine(const std::string& address) : m_Address(address), m_StartTime(Now()) {}

CMachine::~CMachine() = default;

void CMachine::Lock(DWORD) { mutex_.Lock(); }

void CMachine::Unlock() { mutex_.Unlock(); }

void CMachine::AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

void CMachine::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CMachine::AddSession(CSession* pSession) {
  CLockGuard<CMachine> guard(*this);
  pSession->leftMachine_.store(false, std::memory_order_relaxed);
  m_Sessions[pSession->m_SessionId] = pSession;
  CountSessions();
}

void CMachine::RemoveSession(DWORD id) {
  CLockGuard<CMachine> guard(*this);
  m_Sessions.erase(id);
  CountSessions();
}

CSession* CMachine::FindSession(DWORD id) {
  CLockGuard<CMachine> guard(*this);
  auto it = m_Sessions.find(id);
  return it == m_Sessions.end() ? nullptr : it->second;
}

void CMachine::RemoveAllSessions() {
  CLockGuard<CMachine> guard(*this);
  m_Sessions.clear();
  CountSessions();
}

size_t CMachine::GetSessionCount() { return sessions_.load(std::memory_order_acquire); }

void CMachine::CountSessions() { sessions_.store(m_Sessions.size(), std::memory_order_release); }

void CMachine::DropSession(DWORD id, const CSession* pSession) {
  CLockGuard<CMachine> guard(*this);
  if (Holds(id, pSession)) m_Sessions.erase(id);
  CountSessions();
}

BOOL CMachine::Holds(DWORD id, const CSession* pSession) const {
  auto it = m_Sessions.find(id);
  return it != m_Sessions.end() && it->second == pSession;
}

void CMachine::ForEachSession(const std::function<void(CSession&)>& visit) {
  CLockGuard<CMachine> guard(*this);
  for (auto& [id, pSession] : m_Sessions) visit(*pSession);
}

void CMachine::SetLoginState(DWORD state, BOOL notify) {
  {
    CLockGuard<CMachine> guard(*this);
    m_LoginState = state;
  }
  if (notify) SessionEngine().NotifyMachineLoginChanged(m_Address);
}

DWORD CMachine::GetOnlineSeconds() const {
  const LONGLONG seconds = Now() - m_StartTime;
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFLL) return 0xFFFFFFFF;
  return static_cast<DWORD>(seconds);
}

BOOL CMachine::EndSession(DWORD id, DWORD reason) {
  // The session ended here may delete itself in OnEnd and let go of the record with it.
  CMachinePin self(this);
  CSession* pSession = nullptr;
  std::string userName;
  {
    CLockGuard<CMachine> guard(*this);
    auto it = m_Sessions.find(id);
    if (it != m_Sessions.end()) {
      pSession = it->second;
      userName = m_UserName;
      m_Sessions.erase(it);
      CountSessions();
      // Its destructor need not look for it here again.
      pSession->leftMachine_.store(true, std::memory_order_release);
    }
  }
  // The record's lock is not held for the traffic and the consoles: every session of a machine
  // ends through it, and none of them should wait for the account database or the consoles.
  if (pSession != nullptr) {
    try {
      {
        CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
        AddSessionTraffic(Engine().Accounts().FindUser(userName), pSession);
      }
      SessionEngine().NotifySessionEnded(m_Address, id, TrafficText(pSession));
    } catch (...) {
      // Only the counts or the consoles' notice are lost; the session still ends below.
    }
  }
  // The session's own end (its log lines, its history record, its sockets closed) runs without
  // the record's lock: the session has left the record, so nothing finds it through the machine
  // any more, and the other sessions of the machine do not wait for its files.
  std::exception_ptr failure;
  if (pSession != nullptr) {
    try {
      pSession->DeliverEnd(reason);
    } catch (...) {
      // The record is still tidied up below; the failure goes back to the caller.
      failure = std::current_exception();
    }
  }
  const BOOL held = pSession != nullptr ? TRUE : FALSE;
  if (owner_ != nullptr) owner_->RemoveIfEmpty(this);
  if (failure) std::rethrow_exception(failure);
  return held;
}

void CMachine::EndAllSessions(DWORD reason) {
  CMachinePin self(this);
  CLockGuard<CMachine> guard(*this);
  // Taken out first: a session that deletes itself in OnEnd leaves the record alone.
  std::map<DWORD, CSession*> sessions;
  sessions.swap(m_Sessions);
  CountSessions();
  {
    // Every session's traffic reaches the user before any of them ends.
    CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
    CUser* pUser = Engine().Accounts().FindUser(m_UserName);
    for (const auto& [id, pSession] : sessions) AddSessionTraffic(pUser, pSession);
  }
  for (const auto& [id, pSession] : sessions) {
    try {
      SessionEngine().NotifySessionEnded(m_Address, id, TrafficText(pSession));
      pSession->DeliverEnd(reason);
    } catch (...) {
      // One session's failure must not keep the others from ending.
    }
  }
}

void CMachine::CheckSessions() {
  CMachinePin self(this);
  CLockGuard<CMachine> guard(*this);
  // A check may end its session, which then leaves the map (and may be deleted): the pass runs
  // over a copy and skips every session that is no longer held.
  const std::vector<std::pair<DWORD, CSession*>> sessions(m_Sessions.begin(), m_Sessions.end());
  for (const auto& [id, pSession] : sessions) {
    if (!Holds(id, pSession)) continue;
    try {
      pSession->CheckTimeouts();
    } catch (...) {
      if (Holds(id, pSession)) m_Sessions.erase(id);
      CountSessions();
    }
  }
}

void CMachine::Destroy() {
  if (destroyed_.exchange(true)) return;
  EndAllSessions(kSessionEndMachineDeleted);
  const DWORD seconds = GetOnlineSeconds();
  {
    // The time the record existed goes to its user.
    CLockGuard<CMachine> guard(*this);
    CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
    if (CUser* pUser = Engine().Accounts().FindUser(m_UserName)) {
      pUser->AddTimeOnLine(seconds);
    }
  }
  try {
    SessionEngine().NotifyMachineRemoved(m_Address, FormatString("%u", seconds));
  } catch (...) {
    // The consoles' news never keeps a record from going.
  }
  Release();
}

void CMachine::Serialize(CArchive& ar) {
  CLockableObject::Serialize(ar);
  CLockGuard<CMachine> guard(*this);
  if (ar.IsStoring()) {
    ar << m_Address << m_UserName << m_WindowsUserName << m_LoginState << m_StartTime
       << m_DHCPClient << m_ComputerName << m_MACAddress;
  } else {
    ar >> m_Address >> m_UserName >> m_WindowsUserName >> m_LoginState >> m_StartTime >>
        m_DHCPClient >> m_ComputerName >> m_MACAddress;
  }
}
