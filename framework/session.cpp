/*
 * Implements the base client session. A session is stamped with its start time when built, then
 * gets an id and the user's state from the machine it attaches to, and its settings from a
 * service. While it runs, CheckTimeouts is called over and over and ends it on idle, on an overdue
 * exchange or past its allowed time. Terminate ends it once, either through the machine or through
 * DeliverEnd, whose OnEnd writes the closing log and audit lines and the history record.
 * fieldsLock_ guards the description and the allowed-until time; log and audit lines are built
 * from the row tables below.
 */
#include "framework/session.h"

#include "access/request_variable.h"

#include "access/kv_data_object.h"
#include "access/right.h"
#include "access/user.h"
#include "access/group_member_database.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"
#include "framework/machine.h"
#include "framework/service.h"
#include "net/ipv4_helpers.h"
#include "net/r4_socket.h"
#include "platform/system_time.h"
#include "platform/thread_messages.h"

IMPLEMENT_SERIAL(CSession, CObject, 1)

// What follows the common start of one line of the log or audit table.
enum class LineBody { None, Text, Description, Traffic };
// EventText uses the first row whose event matches: it writes the label, then the body the row
// names.
struct SessionLineRow {
  DWORD event;
  const char* label;  // written before the body
  LineBody body;
};

namespace {

// The last session id given out in this process.
std::atomic<DWORD> g_lastSessionId{0};

// Every fifth pass of the checks asks the session whether to run it.
constexpr DWORD kPassesPerTick = 5;

// A right's level that no session reaches.
constexpr DWORD kNoLevelSuffices = 3;

// Service-log lines; each starts "time\tclient\tuser\tid\t" and ends "\r\n".
constexpr SessionLineRow kLogLines[] = {
    {kLogFailedAuthorisation, "Failed authorisation:\t", LineBody::Text},
    {kLogCreated, "Created:\t", LineBody::Description},
    {kLogRequested, "Requested:\t", LineBody::Description},
    {kLogTraffic, "Traffic\t", LineBody::Traffic},
    {kLogTerminated, "Terminated ", LineBody::Text},
    {kLogError, "Error:\t", LineBody::Text},
    {kLogDebug, "Debug:\t", LineBody::Text},
};

// Audit lines; each starts "time\tclient\tid\t" (no user: the file is the user's) and ends
// "\r\n".
constexpr SessionLineRow kAuditLines[] = {
    {kAuditLoggedIn, "Logged in", LineBody::None},
    {kAuditLoggedOut, "Logged out", LineBody::None},
    {kAuditText, "", LineBody::Text},
    {kAuditFailedAuthorisation, "Failed authorisation:\t", LineBody::Text},
    {kAuditCreated, "Created\t", LineBody::Description},
    {kAuditRequested, "Requested\t", LineBody::Description},
    {kAuditTraffic, "Traffic\t", LineBody::Traffic},
    {kAuditTerminated, "Terminated ", LineBody::Text},
};

// Texts that a client sent (request lines, user names) must not be able to break a line or
// its columns: CR, LF and TAB are written as \r, \n and \t.
std::string EscapeLineBreaks(const std::string& text) {
  std::string out;
  // The output is at least as long as the input; each escaped character adds one, so "a\tb" (3
  // chars) becomes "a\\tb" (4).
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The columns that open every log and audit line: the time, the client's address, for the log
// its user, and the session id as ten digits, each followed by a tab. Built by hand: a line is
// written for nearly every request.
std::string LinePrefix(const std::string& address, const std::string* userName, DWORD sessionId) {
  // "%c" gives the date and time in the locale's own form.
  std::string line = GetCurrentLocalTime().Format("%c");
  line += '\t';
  line.append(address.c_str());
  line += '\t';
  if (userName != nullptr) {
    line.append(EscapeLineBreaks(*userName).c_str());
    line += '\t';
  }
  // The id is always ten digits, padded with zeros: 42 gives "0000000042". The largest DWORD,
  // 4294967295, has ten digits, so none is lost. The buffer has no terminator, so it is appended
  // by length.
  char digits[10];
  for (int i = 9; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + sessionId % 10);
    sessionId /= 10;
  }
  line.append(digits, sizeof digits);
  line += '\t';
  return line;
}

// Whole seconds since the Unix epoch, so two values subtract to a duration in seconds.
CTime Now() { return CTime(static_cast<LONGLONG>(GetSystemTimeAsUnixSeconds())); }

// Request variables of the base.
enum : DWORD {
  // Indices 6 through 11 (kVarFirstUserCounter to kVarUserBalance) are read from the user's
  // account in GetVariable.
  kVarClientAddress = 0,
  kVarClientPort = 1,
  kVarServerHost = 2,
  kVarServerPort = 3,
  kVarUserName = 4,
  kVarAuthLevel = 5,
  kVarFirstUserCounter = 6,
  kVarUserBalance = 11,
  kVarDescription = 26,
  kVarNetBIOSName = 27,
  kVarMACAddress = 28,
  kVarNonProxyRequest = 29,
  kVarDHCPClient = 30,
  kVarServerIP = 34,
};

}  // namespace

// The start time is taken when the object is built, not in Start, and GetDuration counts from it.
CSession::CSession() : m_SessionStart(Now()) {}

// Unregisters from the machine unless leftMachine_ says it already left, then gives back the
// reference that AttachMachine took.
CSession::~CSession() {
  if (m_Machine == nullptr) return;
  if (!leftMachine_.load(std::memory_order_acquire)) m_Machine->DropSession(m_SessionId, this);
  m_Machine->Release();
}

DWORD CSession::NextSessionId() {
  // The atomic increment gives concurrent callers different ids. After 4294967295 the counter
  // wraps to 0, and the loop moves on to 1.
  DWORD id = ++g_lastSessionId;
  // 0 means "no id": after a wrap of the counter it is skipped.
  while (id == 0) id = ++g_lastSessionId;
  return id;
}

void CSession::ResetSessionIdsForTests() { g_lastSessionId = 0; }

void CSession::Start() { ResetDeadline(); }

void CSession::AttachMachine(CMachine* pMachine) {
  if (pMachine != m_Machine) {
    // The new machine is referenced before the old one is dropped. When it is the same machine, no
    // extra reference is taken.
    pMachine->AddRef();
    if (m_Machine != nullptr) {
      m_Machine->DropSession(m_SessionId, this);
      m_Machine->Release();
    }
    m_Machine = pMachine;
  }
  // The user's state is copied under the machine's lock, so the fields all come from one moment of
  // the machine.
  CLockGuard<CMachine> guard(*pMachine);
  m_UserName = pMachine->m_UserName;
  m_AuthLevel = pMachine->m_LoginState;
  m_IsDHCPClient = pMachine->m_DHCPClient != 0;
  m_NetBIOSName = pMachine->m_ComputerName;
  m_MACAddress = pMachine->m_MACAddress;
  m_OSUserName = pMachine->m_WindowsUserName;
  // The id is given out only once, so attaching again keeps the id that the log and audit lines
  // already show.
  if (m_SessionId == 0) m_SessionId = NextSessionId();
  pMachine->AddSession(this);
}

void CSession::Terminate(DWORD reason) {
  // Only the first call goes on; every later call, concurrent or not, returns at once.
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
  // endDelivered_ makes OnEnd run at most once, even when the machine and Terminate both try to
  // deliver the end.
  if (endDelivered_.exchange(true)) return;
  OnEnd(reason);
}

void CSession::OnEnd(DWORD reason) {
  // Traffic comes before the terminated line. The "%s" with an empty text only fills the format
  // argument: a Traffic body ignores it.
  Audit(kAuditTraffic, "%s", "");
  Audit(kAuditTerminated, "exit code %u", static_cast<unsigned>(reason));
  Log(kLogTraffic, "%s", "");
  Log(kLogTerminated, "exit code %u", static_cast<unsigned>(reason));
  WriteHistory();
}

void CSession::WriteHistory() {
  try {
    SessionEngine().RecordSessionHistory(this);
  } catch (...) {
    // A record that cannot be written does not keep the session from ending.
  }
}

void CSession::CheckTimeouts() {
  try {
    if (m_ChecksSuspended) return;
    // The counter is read before it is incremented, so passes 0, 5, 10 and so on call OnTick. A
    // false result skips the rest of that pass.
    const DWORD pass = m_CheckCounter++;
    if (pass % kPassesPerTick == 0 && !OnTick()) return;
    const bool exchangeOverdue = exchangeBegun_ && IsPast(exchangeDeadline_);
    // The idle deadline and an unfinished exchange both end the session, but only when timeouts
    // are enabled.
    if (IsTimeoutEnabled() && (IsPast(m_Deadline) || exchangeOverdue)) {
      Terminate(kSessionEndIdle);
      return;
    }
    COleDateTime until;
    // The allowed-until window is compared in local time and is checked whether or not timeouts
    // are enabled.
    if (GetAllowedUntil(until) && GetCurrentLocalTime() >= until) Terminate(kSessionEndTimeWindow);
  } catch (...) {
    // A failing check leaves the session to end in some other way.
  }
}

// The base session treats no address as its own.
BOOL CSession::IsOwnAddress(const std::string&) { return FALSE; }

void CSession::SetLog(DWORD options, const LogFileHandle& file) {
  m_LogOptions = options;
  m_LogFile = file;
}

void CSession::InitFromService(CService* pService) {
  m_NonProxyRequestAction = pService->NonProxyRequestAction;
  m_NonProxyRequestHost = pService->NonProxyRequestHost;
  m_NonProxyRequestPort = pService->NonProxyRequestPort;
}

void CSession::SetRightFromService(CService* pService) { SetRight(&pService->AccessRight); }

void CSession::SetLogFromService(CService* pService) {
  SetLog(pService->LogOptions, pService->GetLogFile());
}

void CSession::SetInterfaceFromService(CService* pService) {
  pService->ChooseOutgoingInterface(m_OutgoingInterface);
  m_InterfaceMethod = pService->InterfaceMethod;
}

std::string CSession::GetDescription() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  // The stored text itself is cut to kMaxSessionDescription, so every later read gets the
  // shortened value.
  if (m_Description.size() > kMaxSessionDescription) m_Description.resize(kMaxSessionDescription);
  return m_Description;
}

void CSession::SetDescription(const std::string& text) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  m_Description = text;
}

void CSession::SetAllowedUntil(const COleDateTime& until) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  m_HasEndTime = TRUE;
  m_AllowedUntil = until;
}

void CSession::ClearAllowedUntil() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  m_HasEndTime = FALSE;
}

bool CSession::GetAllowedUntil(COleDateTime& until) {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  if (!m_HasEndTime) return false;
  until = m_AllowedUntil;
  return true;
}

void CSession::GetHeaderField(const std::string&, CKVDataObject&) {}

void CSession::GetVariable(DWORD index, CKVDataObject& value) {
  switch (index) {
    case kVarClientAddress: value.SetString(m_ClientAddress); return;
    case kVarClientPort: value.SetDWORD(m_ClientPort); return;
    case kVarUserName: value.SetString(m_UserName); return;
    case kVarAuthLevel: value.SetInt(static_cast<LONG>(m_AuthLevel)); return;
    case kVarDescription: value.SetString(GetDescription()); return;
    case kVarNetBIOSName: value.SetString(m_NetBIOSName); return;
    case kVarMACAddress: value.SetString(m_MACAddress); return;
    case kVarNonProxyRequest: value.SetInt(m_IsNonProxyRequest); return;
    case kVarDHCPClient: value.SetInt(m_IsDHCPClient); return;
    // The base always reports the broadcast address for the server IP.
    case kVarServerIP: value.SetString("255.255.255.255"); return;
    default: break;
  }
  // Server host and port (2 and 3) fall through to 0 here, like any other unknown index.
  if (index >= kVarFirstUserCounter && index <= kVarUserBalance) {
    // The account's counters and balance; nothing for a user that no longer exists.
    GetUserAccountVariable(m_UserName, index, value);
    return;
  }
  value.SetInt(0);
}

BOOL CSession::IsLocalAddressOf(R4Socket& socket, std::string& cached, const std::string& address,
                                const std::string* towardsHost) {
  if (!socket.Connected) return FALSE;
  // The socket's local address is looked up only while the cache is empty. A failed choice leaves
  // it empty, so the next call tries again.
  if (cached.empty()) {
    std::string local = socket.GetLocalAddress();
    // A socket bound to any interface gets the local address the engine would use towards
    // towardsHost.
    if (towardsHost != nullptr && local == kAnyInterfaceName) {
      // Any kind of interface will do: an address, a dial-up entry or the loopback.
      constexpr DWORD kAnyInterfaceType =
          INTERFACE_TYPE_ADDRESS | INTERFACE_TYPE_DIALUP | INTERFACE_TYPE_LOOPBACK;
      if (!SessionEngine().ChooseLocalAddress(*towardsHost, 0, local, kAnyInterfaceType)) local.clear();
    }
    cached = local;
  }
  // An empty cache never matches, even an empty address.
  return !cached.empty() && cached == address ? TRUE : FALSE;
}

bool CSession::GetServerEndVariable(DWORD index, const std::string& host, DWORD port, DWORD ip,
                                    CKVDataObject& value) {
  switch (index) {
    case kVarServerHost: value.SetString(host); return true;
    case kVarServerPort: value.SetDWORD(port); return true;
    case kVarServerIP: {
      std::string dotted;
      FormatDottedAddress(ip, dotted);
      value.SetString(dotted);
      return true;
    }
    default: return false;
  }
}

BOOL CSession::RightAdmits(BOOL skipFilters) {
  try {
    // With no right, the level is 3. No session reaches that level, because required <
    // kNoLevelSuffices then fails. For example, required 1 with auth level 0 but login level 1
    // admits.
    const DWORD required = m_SessionRight != nullptr
                               ? static_cast<DWORD>(m_SessionRight->GetRequiredLevel(*this, skipFilters))
                               : kNoLevelSuffices;
    // The required level is kept in m_RequiredLevel even when the check refuses.
    m_RequiredLevel = required;
    return required < kNoLevelSuffices && (m_AuthLevel >= required || GetLoginLevel() >= required);
  } catch (...) {
    return FALSE;  // a check that fails refuses
  }
}

BOOL CSession::CheckRight(BOOL skipFilters) {
  // A refusal sends the denial, writes the audit and log lines with the description, and ends the
  // session with an error.
  if (RightAdmits(skipFilters)) return TRUE;
  SendAccessDenied();
  const std::string description = GetDescription();
  Audit(kAuditFailedAuthorisation, "%s", description.c_str());
  Log(kLogFailedAuthorisation, "%s", description.c_str());
  Terminate(kSessionEndError);
  return FALSE;
}

void CSession::SetTimeout(BOOL enabled, DWORD seconds) {
  m_TimeOutSessions = enabled;
  m_TimeoutSeconds = seconds;
  ResetDeadline();
}

// Example: with a 300-second timeout, the deadline is 300000 ticks from now. IsPast compares it
// against the current tick count.
void CSession::ResetDeadline() { m_Deadline = GetTickCount() + m_TimeoutSeconds * 1000; }

void CSession::BeginExchange() {
  if (exchangeBegun_) return;
  // Only the first BeginExchange sets the deadline, so repeated calls before FinishExchange do not
  // extend it.
  exchangeDeadline_ = GetTickCount() + m_TimeoutSeconds * 1000;
  exchangeBegun_ = true;
}

void CSession::FinishExchange() { exchangeBegun_ = false; }

bool CSession::IsPast(DWORD deadline) {
  // The TickDiff result is read as a signed LONG, and only a positive value counts as past.
  return static_cast<LONG>(TickDiff(GetTickCount(), deadline)) > 0;
}

DWORD CSession::GetDuration() const {
  const LONGLONG seconds = Now() - m_SessionStart;
  // A clock set back before the start gives 0, not a huge unsigned value.
  return seconds > 0 ? static_cast<DWORD>(seconds) : 0;
}

std::string CSession::EventText(const SessionLineRow* rows, size_t count, DWORD event,
                                const char* format, va_list args) {
  // An event with no row gives an empty text, which the writers treat as nothing to write.
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].event != event) continue;
    std::string text = rows[i].label;
    switch (rows[i].body) {
      case LineBody::None: break;
      case LineBody::Text: {
        std::string body;
        // The format arguments are used only for Text bodies.
        FormatString(body, format, args);
        text += EscapeLineBreaks(body);
        break;
      }
      case LineBody::Description: text += EscapeLineBreaks(GetDescription()); break;
      case LineBody::Traffic:
        // Example: " 120\t4096\t8192\t300\t37s", giving client sent, client received, server sent,
        // server received and seconds.
        text += FormatString(" %u\t%u\t%u\t%u\t%us", GetClientBytesSent(), GetClientBytesReceived(),
                             GetServerBytesSent(), GetServerBytesReceived(), GetDuration());
        break;
    }
    return text + "\r\n";
  }
  return std::string();
}

void CSession::Log(DWORD event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLine(event, format, args);
  va_end(args);
}

void CSession::Audit(DWORD event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteAuditLine(event, format, args);
  va_end(args);
}

void CSession::WriteLogLine(DWORD event, const char* format, va_list args) {
  // A line is written only when a log file is set and the event's bit is in m_LogOptions.
  const LogFileHandle file = m_LogFile;
  if (!file || (m_LogOptions & event) == 0) return;
  const std::string text = EventText(kLogLines, std::size(kLogLines), event, format, args);
  if (text.empty()) return;
  Engine().LogText(file, LinePrefix(m_ClientAddress, &m_UserName, m_SessionId) + text);
}

void CSession::WriteAuditLine(DWORD event, const char* format, va_list args) {
  LogFileHandle file;
  {
    // The user's audit settings are read under the accounts lock. The file is copied out, so the
    // line is written after the lock is released. A session with no known user audits nothing.
    CLockGuard<CGroupMemberDatabase> accounts(Engine().Accounts());
    CUser* pUser = Engine().Accounts().FindUser(m_UserName);
    if (pUser == nullptr || !pUser->AuditUser || (pUser->AuditOptions & event) == 0) return;
    file = pUser->AuditFile;
  }
  if (!file) return;
  const std::string text = EventText(kAuditLines, std::size(kAuditLines), event, format, args);
  if (text.empty()) return;
  Engine().LogText(file, LinePrefix(m_ClientAddress, nullptr, m_SessionId) + text);
}

void CSession::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // Both branches use the same field order. The description goes through Get and SetDescription,
    // so the lock and the length limit apply.
    ar << m_SessionId << m_SessionStart << m_SessionType << GetDescription() << m_ApplicationName;
  } else {
    std::string description;
    ar >> m_SessionId >> m_SessionStart >> m_SessionType >> description >> m_ApplicationName;
    SetDescription(description);
  }
}
