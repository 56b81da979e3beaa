#include "support/fake_engine.h"

#include "admin/dialer.h"

#include "engine/text_helpers.h"
#include "admin/kvrcp_message.h"
#include "framework/interface_probe.h"
#include "framework/session.h"
#include "framework/session_login.h"
#include "platform/socket_api.h"

BOOL CFakeEngine::FindOrCreateMachine(CSession* pSession) {
  bool created = false;
  {
    CLockGuard<CMachineMap> guard(m_Machines);
    CMachine* pMachine = m_Machines.Lookup(pSession->m_ClientAddress);
    if (pMachine == nullptr) {
      pMachine = new CMachine(pSession->m_ClientAddress);
      m_Machines.Add(pMachine);
      created = true;
    }
    pSession->AttachMachine(pMachine);
  }
  if (created) m_Consoles.NotifyMachineAdded(pSession->m_ClientAddress);
  return TRUE;
}

DWORD CFakeEngine::ResolveHost(const std::string& host) {
  const DWORD dotted = SocketParseAddress(host.c_str());
  if (dotted != kUnresolvedAddress) return dotted;
  DWORD address = 0;
  return SocketLookupHost(host.c_str(), &address) ? address : kUnresolvedAddress;
}

BOOL CFakeEngine::AuthenticateUser(CSession* pSession, const std::string& userName,
                                   const std::string& text, const std::string& challenge,
                                   BOOL bUseChallenge) {
  return AuthenticateSessionUser(m_UserDatabase, pSession, userName, text, challenge,
                                 bUseChallenge);
}

BOOL CFakeEngine::CachedNameOf(DWORD address, std::string& hostName) {
  return m_DNSCache.NameOf(address, hostName);
}

void CFakeEngine::EnsureOnline(CSession* pSession) { EnsureOnlineThrough(m_Dialer, pSession); }

BOOL CFakeEngine::IsEngineName(const std::string& name) {
  return TextEqualsNoCase(name, "KORVANE") ||
         (!m_SysInfo.m_strComputerName.empty() &&
          TextEqualsNoCase(name, m_SysInfo.m_strComputerName));
}

BOOL CFakeEngine::IsLocalAddress(const std::string& text) { return m_SysInfo.IsLocalAddress(text); }

BOOL CFakeEngine::ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                     DWORD mask) {
  CSystemInterfaceProbe probe;
  return m_SysInfo.ChooseLocalAddress(host, port, out, mask, probe);
}

CService* CFakeEngine::FindTCPServiceListeningOn(const std::string& address, UINT port) {
  return m_Services.FindTCPServiceListeningOn(address, port);
}

void CFakeEngine::LogText(const LogFileHandle& file, const std::string& text) {
  m_LogManager.LogText(file, text);
}

BOOL CFakeEngine::Ping(DWORD address) {
  ++m_PingCount;
  return m_PingAnswers.count(address) != 0 ? TRUE : FALSE;
}

BOOL CFakeEngine::IsDialupEntryConnected(const std::string& entryName) {
  std::lock_guard<std::mutex> lock(m_EntriesLock);
  return m_ConnectedEntries.count(TextUpperCase(entryName)) != 0 ? TRUE : FALSE;
}

void CFakeEngine::RecordSessionHistory(CSession* pSession) {
  {
    std::lock_guard<std::mutex> guard(m_EndedLock);
    m_EndedSessions.push_back(
        {pSession->m_SessionId, pSession->m_SessionType, pSession->GetDescription()});
  }
  m_History.PostRecord(CHistoryRecord::FromSession(*pSession));
}

std::vector<CFakeEngine::EndedSession> CFakeEngine::EndedSessions() {
  std::lock_guard<std::mutex> guard(m_EndedLock);
  return m_EndedSessions;
}

BOOL CFakeDialer::PostDialRequest(const std::string& profile, BOOL dial) {
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  m_Requests.push_back((dial ? "dial " : "hang up ") + profile);
  m_LastRequestThread = GetCurrentThreadId();
  return m_bAnswers;
}

std::vector<std::string> CFakeDialer::DialRequests() {
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  return m_Requests;
}

void CFakeDialer::ForgetDialRequests() {
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  m_Requests.clear();
}

void CFakeEngine::ForgetEndedSessions() {
  std::lock_guard<std::mutex> guard(m_EndedLock);
  m_EndedSessions.clear();
}

void CFakeEngine::AssignMachineUser(CMachine* pMachine, const std::string& address) {
  auto it = m_AssumedUsers.find(address);
  if (it == m_AssumedUsers.end()) return;
  CLockGuard<CMachine> guard(*pMachine);
  pMachine->m_UserName = it->second;
  pMachine->m_LoginState = 1;
}

void CFakeEngine::DeleteUser(const std::string& name) {
  CLockGuard<CGroupMemberDatabase> guard(m_UserDatabase);
  if (m_UserDatabase.FindUserOrGroup(name, FALSE) != nullptr) m_UserDatabase.Remove(name);
}

void CFakeEngine::DeleteGroup(const std::string& name) {
  CLockGuard<CGroupMemberDatabase> guard(m_UserDatabase);
  if (m_UserDatabase.FindUserOrGroup(name, TRUE) != nullptr) m_UserDatabase.Remove(name);
}

void CFakeEngine::BroadcastAdminMessage(const CKVRCPMessage& message) {
  m_Consoles.NotifyAll(message.Code, message.Text1, message.Text2, message.Text3);
}

CFakeEngine& FakeEngine() {
  // Never deleted: services, sessions and the log thread may still reach it at exit.
  static CFakeEngine* const pFake = new CFakeEngine;
  return *pFake;
}

void InstallFakeEngineUnlessEngine() {
  if (!IsEngineInstalled()) InstallEngine(&FakeEngine());
}

CFakeEngineScope::CFakeEngineScope() : m_pPrevious(InstallEngine(&FakeEngine())) {}

CFakeEngineScope::~CFakeEngineScope() { InstallEngine(m_pPrevious); }
