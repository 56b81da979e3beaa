/*
 * Out-of-line methods of the fake engine's roles, all working on one CFakeEngineParts. The session
 * role finds or makes machine records, checks logins against the shared account database and notes
 * ended sessions. The network-service role answers pings, assumed users and engine names from
 * fields the tests set. The console role edits the account database and forwards broadcasts to the
 * console notifier. The lists tests read back are each guarded by their own mutex and handed out
 * as copies, and FakeEngine() builds the single process-wide fake that the installers put in
 * place.
 */
#include "support/fake_engine.h"

#include "admin/dialer.h"

#include "engine/text_helpers.h"
#include "admin/kvrcp_message.h"
#include "framework/interface_probe.h"
#include "framework/session.h"
#include "framework/session_login.h"
#include "platform/socket_api.h"

// --- The shared parts ----------------------------------------------------------------------------

void CFakeEngineParts::LogText(const LogFileHandle& file, const std::string& text) {
  m_LogManager.LogText(file, text);
}

// Notes the request text and the calling thread, then returns the answer the test chose; the base
// dialer's PostDialRequest is not called.
BOOL CFakeDialer::PostDialRequest(const std::string& profile, BOOL dial) {
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  m_Requests.push_back((dial ? "dial " : "hang up ") + profile);
  m_LastRequestThread = GetCurrentThreadId();
  return m_bAnswers;
}

std::vector<std::string> CFakeDialer::DialRequests() {
  // A copy taken under the lock, so a test can read it while other threads keep posting.
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  return m_Requests;
}

void CFakeDialer::ForgetDialRequests() {
  std::lock_guard<std::mutex> guard(m_RequestsLock);
  m_Requests.clear();
}

// --- Sessions ------------------------------------------------------------------------------------

BOOL CFakeSessionEngine::FindOrCreateMachine(CSession* pSession) {
  // Set only when this call made the record, so a second session from a known address sends no
  // added-machine notice.
  bool created = false;
  {
    CLockGuard<CMachineMap> guard(m_Parts.m_Machines);
    CMachine* pMachine = m_Parts.m_Machines.Lookup(pSession->m_ClientAddress);
    if (pMachine == nullptr) {
      pMachine = new CMachine(pSession->m_ClientAddress);
      m_Parts.m_Machines.Add(pMachine);
      created = true;
    }
    pSession->AttachMachine(pMachine);
  }
  // The notice goes out after the map's lock is released.
  if (created) m_Parts.m_Consoles.NotifyMachineAdded(pSession->m_ClientAddress);
  return TRUE;
}

BOOL CFakeSessionEngine::AuthenticateUser(CSession* pSession, const std::string& userName,
                                          const std::string& text, const std::string& challenge,
                                          BOOL bUseChallenge) {
  return AuthenticateSessionUser(m_Parts.m_UserDatabase, pSession, userName, text, challenge,
                                 bUseChallenge);
}

void CFakeSessionEngine::RecordSessionHistory(CSession* pSession) {
  {
    std::lock_guard<std::mutex> guard(m_EndedLock);
    // The tests' copy is taken under its own lock, which is released before the record is posted
    // to history.
    m_EndedSessions.push_back(
        {pSession->m_SessionId, pSession->m_SessionType, pSession->GetDescription()});
  }
  m_Parts.m_History.PostRecord(CHistoryRecord::FromSession(*pSession));
}

std::vector<CFakeSessionEngine::EndedSession> CFakeSessionEngine::EndedSessions() {
  std::lock_guard<std::mutex> guard(m_EndedLock);
  return m_EndedSessions;
}

void CFakeSessionEngine::ForgetEndedSessions() {
  std::lock_guard<std::mutex> guard(m_EndedLock);
  m_EndedSessions.clear();
}

DWORD CFakeSessionEngine::ResolveHost(const std::string& host) {
  // A dotted address parses directly; the system lookup is tried only when parsing gives
  // kUnresolvedAddress, and a failed lookup also gives kUnresolvedAddress.
  const DWORD dotted = SocketParseAddress(host.c_str());
  if (dotted != kUnresolvedAddress) return dotted;
  DWORD address = 0;
  return SocketLookupHost(host.c_str(), &address) ? address : kUnresolvedAddress;
}

void CFakeSessionEngine::EnsureOnline(CSession* pSession) {
  EnsureOnlineThrough(m_Parts.m_Dialer, pSession);
}

BOOL CFakeSessionEngine::CachedNameOf(DWORD address, std::string& hostName) {
  return m_Parts.m_DNSCache.NameOf(address, hostName);
}

BOOL CFakeSessionEngine::IsDialupEntryConnected(const std::string& entryName) {
  std::lock_guard<std::mutex> lock(m_EntriesLock);
  // Stored names are upper case, so "isp" and "ISP" both match an entry stored as "ISP".
  return m_ConnectedEntries.count(TextUpperCase(entryName)) != 0 ? TRUE : FALSE;
}

BOOL CFakeSessionEngine::ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                                            DWORD mask) {
  // A fresh probe of the system's interfaces for each call.
  CSystemInterfaceProbe probe;
  return m_Parts.m_SysInfo.ChooseLocalAddress(host, port, out, mask, probe);
}

// --- Network services ----------------------------------------------------------------------------

BOOL CFakeNetServiceEngine::IsEngineName(const std::string& name) {
  const std::string& computerName = m_Parts.m_SysInfo.m_strComputerName;
  // The computer name is compared only when set, so an empty one never matches.
  return TextEqualsNoCase(name, "KORVANE") ||
         (!computerName.empty() && TextEqualsNoCase(name, computerName));
}

BOOL CFakeNetServiceEngine::Ping(DWORD address) {
  // Counted whether or not the address answers.
  ++m_PingCount;
  return m_PingAnswers.count(address) != 0 ? TRUE : FALSE;
}

void CFakeNetServiceEngine::AssignMachineUser(CMachine* pMachine, const std::string& address) {
  auto it = m_AssumedUsers.find(address);
  // With no assumed user for the address the record is left as it was.
  if (it == m_AssumedUsers.end()) return;
  // The user name and the login state are set together under the machine's own lock.
  CLockGuard<CMachine> guard(*pMachine);
  pMachine->m_UserName = it->second;
  pMachine->m_LoginState = 1;
}

// --- Consoles ------------------------------------------------------------------------------------

void CFakeConsoleEngine::DeleteUser(const std::string& name) {
  CGroupMemberDatabase& accounts = m_Parts.m_UserDatabase;
  // The lock covers both the lookup and the removal; a name not found leaves the database
  // untouched.
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  if (accounts.FindUserOrGroup(name, FALSE) != nullptr) accounts.Remove(name);
}

void CFakeConsoleEngine::DeleteGroup(const std::string& name) {
  CGroupMemberDatabase& accounts = m_Parts.m_UserDatabase;
  CLockGuard<CGroupMemberDatabase> guard(accounts);
  // Same as DeleteUser except that TRUE is passed to the lookup.
  if (accounts.FindUserOrGroup(name, TRUE) != nullptr) accounts.Remove(name);
}

void CFakeConsoleEngine::BroadcastAdminMessage(const CKVRCPMessage& message) {
  m_Parts.m_Consoles.NotifyAll(message.Code, message.Text1, message.Text2, message.Text3);
}

// --- Installation --------------------------------------------------------------------------------

CFakeEngine& FakeEngine() {
  // Never deleted: services, sessions and the log thread may still reach it at exit.
  static CFakeEngine* const pFake = new CFakeEngine;
  return *pFake;
}

void InstallFakeEngineUnlessEngine() {
  // An engine already installed stays in place, so a binary with a real engine keeps it.
  if (!IsEngineInstalled()) InstallEngine(RolesOf(FakeEngine()));
}

// Keeps what InstallEngine returns and gives it back to InstallEngine in the destructor.
CFakeEngineScope::CFakeEngineScope() : m_Previous(InstallEngine(RolesOf(FakeEngine()))) {}

CFakeEngineScope::~CFakeEngineScope() { InstallEngine(m_Previous); }
