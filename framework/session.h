// CSession: the base of every session of the engine, one client connection of a TCP service or
// one client address and port of a UDP service. It carries what every session shares: its id,
// start time and description, the client's address and port, the session type, the user and
// authentication level taken from its client machine, the idle time-out (with the time an
// exchange its client has begun has to be whole) and the end of the allowed time window that
// the engine's timer checks through the machine, the right that admits it, where it logs, and
// the request variables it answers for request criteria.
//
// A session is attached to at most one machine record and keeps that record alive (see
// framework/machine.h) until the session object is deleted. A session must have ended
// (Terminate) or be one that never started before it is deleted: the machine calls its virtual
// operations for as long as it holds it.
//
// Serialized form (the console's view): SessionId (DWORD), SessionStart (time), SessionType
// (DWORD), Description, ApplicationName (texts).
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "access/request_session.h"
#include "framework/client_places.h"
#include "framework/interface.h"
#include "framework/serializable.h"
#include "platform/log_file.h"
#include "platform/ole_types.h"
#include "platform/win_thread.h"
#include "platform/win_types.h"

class CMachine;
class CRight;
class CService;
class R4Socket;

// The reason a record gives the sessions it ends when it is deleted.
constexpr DWORD kSessionEndMachineDeleted = 0xFFFFFFFF;

// Why a session ended: the wParam of the quit message of a TCP session's thread and the number
// in its "exit code %u" lines.
enum SessionEndReason : DWORD {
  kSessionEndNormal = 0,
  kSessionEndError = 1,             // an error, or the session was refused
  kSessionEndIdle = 2,              // idle time-out
  kSessionEndRedirector = 4,
  kSessionEndTimeWindow = 5,        // end of the allowed time window (and a refused console login)
  kSessionEndNoJavaClientPage = 7,  // the WWW proxy's login page has no file to send
  kSessionEndOutOfMemory = 8,       // a WWW header could not be held (no memory, or past its cap)
};

// What a session is; stored in the history table and sent to consoles.
enum SessionType : DWORD {
  kSessionTypeNone = 0,
  kSessionTypeRemoteAdmin = 1,
  kSessionTypeDNS = 2,
  kSessionTypeRedirector = 3,
  kSessionTypeMapping = 4,  // TCP or UDP mapping
  kSessionTypeWWW = 5,
  kSessionTypeFTP = 6,
  kSessionTypePOP3 = 7,
  kSessionTypeSMTP = 8,  // a TCP link of the redirector
  kSessionTypeNNTP = 9,  // a TCP link of the redirector
  kSessionTypeTelnet = 10,
  kSessionTypeRealAudio = 11,
  kSessionTypeVDOLive = 12,
  kSessionTypeSOCKS = 14,
  kSessionTypeXDMA = 15,
};

// Bits of LogOptions: which lines a session writes to its service's log.
enum SessionLogEvent : DWORD {
  kLogFailedAuthorisation = 0x2,
  kLogCreated = 0x4,
  kLogRequested = 0x8,
  kLogTraffic = 0x10,
  kLogTerminated = 0x20,
  kLogError = 0x80,
  kLogDebug = 0x200,
};

// Bits of a user's "AuditOptions": which lines a session writes to its user's audit file.
enum SessionAuditEvent : DWORD {
  kAuditLoggedIn = 0x1,
  kAuditLoggedOut = 0x2,
  kAuditText = 0x4,
  kAuditFailedAuthorisation = 0x8,
  kAuditCreated = 0x10,
  kAuditRequested = 0x20,
  kAuditTraffic = 0x40,
  kAuditTerminated = 0x100,
};

// The longest description a session gives out.
constexpr size_t kMaxSessionDescription = 1024;

class CSession : public CWinThread, public CObject, public IRequestSession {
  DECLARE_SERIAL(CSession)

 public:
  CSession();
  // Lets go of the machine record; a session the record still holds is taken out of it first.
  ~CSession() override;

  // Arms the deadline; the TCP session also starts its thread.
  virtual void Start();

  // Joins the machine record: copies its user, login state, DHCP-client flag, computer name,
  // hardware address and Windows user name, takes the next session id when the session has
  // none, and registers the session with the record. Called by the engine under the lock of
  // its machine map.
  void AttachMachine(CMachine* pMachine);

  // Ends the session; only the first call acts, whichever thread makes it. With a machine the
  // machine ends it (CMachine::EndSession), which calls OnEnd; without one, or when the machine
  // no longer holds the session, OnEnd is called here. The session may have been deleted by the
  // time this returns (a session that deletes itself in OnEnd).
  virtual void Terminate(DWORD reason);
  // What a session does when it has ended; called once, through DeliverEnd. The base writes the
  // traffic and terminated lines and the history record. It runs under its record's lock (and, from the timer, under
  // the machine map's): it must not wait for the map. Overrides call the base.
  virtual void OnEnd(DWORD reason);
  // Calls OnEnd unless the session was given its end already. Terminate and the machine both
  // end a session through it, so that a session that its machine ended when the record was
  // deleted does not end twice, and one that the record let go without ending still ends when
  // it terminates. The session may be deleted by the time this returns.
  void DeliverEnd(DWORD reason);
  // Hands the session's record to the engine's history table (the last step of OnEnd). A
  // session that serves several requests one after another writes one record per request.
  void WriteHistory();

  // The level the session's own protocol login can reach; the base has no login.
  DWORD GetLoginLevel() override { return 0; }

  // One pass of the engine timer over the session, under its record's lock: nothing while
  // checks are suspended; every fifth pass asks OnTick first (FALSE skips the pass); ends the
  // session with reason 2 when it is idle past its deadline or its client's exchange is still
  // unfinished past the time it had (BeginExchange), else with reason 5 when its allowed time
  // window has ended. Never throws.
  virtual void CheckTimeouts();
  virtual BOOL IsTimeoutEnabled() { return m_TimeOutSessions; }
  virtual BOOL OnTick() { return TRUE; }
  // Whether the address is one of the session's own local addresses; the base has none.
  virtual BOOL IsOwnAddress(const std::string& address);

  // Traffic counts; the base has none.
  virtual DWORD GetClientBytesSent() { return 0; }      // bytes sent to the client
  virtual DWORD GetClientBytesReceived() { return 0; }  // bytes received from the client
  virtual DWORD GetClientBytes() { return 0; }
  virtual DWORD GetServerBytesSent() { return 0; }      // bytes sent to the server
  virtual DWORD GetServerBytesReceived() { return 0; }  // bytes received from the server
  virtual DWORD GetServerBytes() { return 0; }
  virtual DWORD GetTotalBytes() { return 0; }

  // The right that admits the session, and where it logs.
  virtual void SetRight(CRight* pRight) { m_SessionRight = pRight; }
  virtual void SetLog(DWORD options, const LogFileHandle& file);
  // The service's settings, handed over when the service creates the session: its non-proxy
  // action; its access right; its log options and file; the outgoing interface the service
  // chooses for it (CService::ChooseOutgoingInterface) with the service's InterfaceMethod.
  virtual void InitFromService(CService* pService);
  virtual void SetRightFromService(CService* pService);
  virtual void SetLogFromService(CService* pService);
  virtual void SetInterfaceFromService(CService* pService);
  // The protocol's refusal, sent when the right check fails; the base sends nothing.
  virtual void SendAccessDenied() {}

  // The description cut to its first 1024 characters (the stored text is cut too).
  virtual std::string GetDescription();
  virtual void SetDescription(const std::string& text);

  // Request variables and header fields (see access/request_variable.h for the indexes).
  void GetHeaderField(const std::string& name, CKVDataObject& value) override;
  void GetVariable(DWORD index, CKVDataObject& value) override;
  std::string GetSessionUserName() override { return m_UserName; }
  DWORD GetAuthLevel() override { return m_AuthLevel; }
  void SetAuthLevel(DWORD level) override { m_AuthLevel = level; }
  std::string GetClientAddress() override { return m_ClientAddress; }
  void SetAllowedUntil(const COleDateTime& until) override;
  void ClearAllowedUntil() override;

  // The protocol's start, when the session starts; and its tidy-up when a TCP session's thread
  // ends. Both empty here.
  virtual void Initialize() {}
  virtual void Cleanup() {}

  // Whether the session's right admits it with its user and level. skipFilters leaves out the
  // right's ban and request filters (the request is not known yet). A refusal (or a check that
  // throws) sends the protocol's refusal, writes the failed-authorisation lines and ends the
  // session with reason 1.
  BOOL CheckRight(BOOL skipFilters);
  // The same judgement without its consequences: sets m_RequiredLevel and answers; nothing is
  // sent, written or ended.
  BOOL RightAdmits(BOOL skipFilters);

  // Idle time-out on or off and its length; arms the deadline.
  void SetTimeout(BOOL enabled, DWORD seconds);
  // The session is idle from TimeoutSeconds after now; called on every piece of traffic.
  void ResetDeadline();
  // An exchange the client has begun (a request head, a login, a handshake, a control message)
  // must be whole within TimeoutSeconds of its first byte, however its bytes trickle in: the
  // traffic that puts the idle deadline off does not put this one off. The first BeginExchange
  // fixes the time; further calls change nothing until FinishExchange says the exchange is whole
  // (the next BeginExchange then starts a new one). Called in the session's own thread.
  void BeginExchange();
  void FinishExchange();
  // Seconds since the session was made (0 when the clock was set back).
  DWORD GetDuration() const;

  // Writes one line of the event to the service's log, when the log is open and LogOptions has
  // the event's bit; Audit writes one to the user's audit file when the user audits the event.
  // The printf-style text is what the event's line shows (see session.cpp for each line).
  void Log(DWORD event, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Audit(DWORD event, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void Serialize(CArchive& ar) override;

  // Starts the process-wide session ids again from 1; for tests only.
  static void ResetSessionIdsForTests();

  DWORD m_SessionId = 0;  // unique in the process; 0 until attached to a machine
  CTime m_SessionStart;
  std::string m_ClientAddress;
  DWORD m_ClientPort = 0;
  DWORD m_SessionType = kSessionTypeNone;
  std::string m_UserName;
  DWORD m_AuthLevel = 0;  // 0 no known user, 1 assumed or plain password, 2 digest or console
  CMachine* m_Machine = nullptr;
  CInterface m_OutgoingInterface{INTERFACE_TYPE_ADDRESS, kAnyInterfaceName};
  DWORD m_InterfaceMethod = 0;  // the service's at creation; 0: outgoing sockets are not bound
  BOOL m_TimeOutSessions = FALSE;
  std::atomic<DWORD> m_Deadline{0};  // tick count after which the session is idle
  DWORD m_TimeoutSeconds = 0;
  DWORD m_CheckCounter = 1;  // passes of CheckTimeouts; the engine thread alone uses it
  DWORD m_RequiredLevel = 0;  // what the last right check required
  std::atomic<DWORD> m_TerminateCount{0};
  std::atomic<bool> endDelivered_{false};
  // Set by the machine record as its EndSession takes the session out, cleared as it is added.
  std::atomic<bool> leftMachine_{false};
  BOOL m_IsNonProxyRequest = FALSE;
  DWORD m_NonProxyRequestAction = 0;
  std::string m_NonProxyRequestHost;
  DWORD m_NonProxyRequestPort = 0;
  BOOL m_IsDHCPClient = FALSE;
  std::string m_NetBIOSName;
  std::string m_MACAddress;
  std::string m_OSUserName = "N/A";
  std::string m_ApplicationName = "N/A";
  CRight* m_SessionRight = nullptr;
  DWORD m_LogOptions = 0;
  LogFileHandle m_LogFile;
  std::atomic<BOOL> m_ChecksSuspended{FALSE};  // set while the session waits for the dialer
  // The place of the client's address among its service's sessions, given back as the session
  // object goes (see client_places.h); empty for a session no service limit counts.
  CClientPlace m_ClientPlace;

 protected:
  // The end of the allowed time window: set by the right check in the session's thread, read
  // by the timer in the engine thread.
  bool GetAllowedUntil(COleDateTime& until);
  // Whether socket is connected and its local address, filled once into cached, is address.
  // A socket that reports no single local address (0.0.0.0) is given, when towardsHost is
  // passed, the local address the engine would use towards that host; when the engine has
  // none the cache stays empty (to be tried again) and the answer is FALSE.
  static BOOL IsLocalAddressOf(R4Socket& socket, std::string& cached, const std::string& address,
                               const std::string* towardsHost = nullptr);
  // The request variables of a server end (2 host, 3 port, 34 address as dotted text), which
  // two-ended sessions answer; FALSE for any other index.
  static bool GetServerEndVariable(DWORD index, const std::string& host, DWORD port, DWORD ip,
                                   CKVDataObject& value);

 private:
  static DWORD NextSessionId();
  // Builds and queues one line of the log or audit table.
  void WriteLogLine(DWORD event, const char* format, va_list args);
  void WriteAuditLine(DWORD event, const char* format, va_list args);
  // The text of the event's line after its common start, or empty when the table has no line
  // for the event.
  std::string EventText(const struct SessionLineRow* rows, size_t count, DWORD event,
                        const char* format, va_list args);

  // Whether the tick count has passed the deadline, measured on the wrapping tick so that a
  // deadline just past a wrap is not taken as gone.
  static bool IsPast(DWORD deadline);

  // The client's unfinished exchange and when it must be whole; written by the session's thread,
  // read by the timer.
  std::atomic<bool> exchangeBegun_{false};
  std::atomic<DWORD> exchangeDeadline_{0};
  mutable std::mutex fieldsLock_;  // Description and the time window, shared with the timer
  std::string m_Description;
  BOOL m_HasEndTime = FALSE;
  COleDateTime m_AllowedUntil;
};
