/*
 * Runs one console connection on its own session thread. InitInstance attaches the accepted
 * socket, completes the secure handshake, takes over the machine record's login and lets
 * Initialize decide whether the user may stay. OnRead then handles one request per read
 * notification: it drains the outgoing queue, then answers refused or accepted, the command's
 * frames and done. Other threads only append to outgoing_ under outgoingLock_ through
 * PostMessageWithRecord, and the session thread writes that queue in batches when woken by
 * WM_RCP_OUTGOING. Socket failures go through TakeSocketException and, while replies are being
 * written, end the session.
 */
#include "admin/remote_control_session.h"

#include "access/group_member_database.h"
#include "access/right.h"
#include "access/user.h"
#include "admin/console_commands.h"
#include "admin/console_outgoing.h"
#include "admin/console_rights.h"
#include "admin/scheduler.h"
#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/machine.h"
#include "net/login_throttle.h"
#include "net/secure_channel.h"
#include "platform/socket_messages.h"
#include "platform/thread_messages.h"

IMPLEMENT_SERIAL(CRemoteControlSession, CTCPSession, 1)

namespace {

constexpr char kLoginDescription[] = "Korvane Remote Control Login";
constexpr DWORD kRefusedLoginPauseMs = 200;
// Queued messages written per wake-up, so that requests get their turn between them.
constexpr size_t kOutgoingBatch = 32;

}  // namespace

CLoginThrottle& ConsoleLoginThrottle() {
  // Never destroyed: a session thread may still log in while the process ends.
  static CLoginThrottle* const pThrottle = new CLoginThrottle;
  return *pThrottle;
}

CRemoteControlSession::CRemoteControlSession() { SetDescription(kLoginDescription); m_SessionType = kSessionTypeRemoteAdmin; }

CRemoteControlSession::CRemoteControlSession(SOCKET accepted) : CTCPSession(accepted) {
  SetDescription(kLoginDescription);
  m_SessionType = kSessionTypeRemoteAdmin;
}

// --- Login -----------------------------------------------------------------------------------

BOOL CRemoteControlSession::InitInstance() {
  // started is set only by the lambda's last statement, so an exception at any earlier step leaves
  // the return value FALSE.
  BOOL started = FALSE;
  // A failure ends the session, which closes the client end.
  RunGuarded("CRemoteControlSession::InitInstance()", [&] {
    m_ClientSocket.Attach(m_ClientSocketHandle);
    m_ClientAddress = m_ClientSocket.GetPeerAddress();
    m_ClientPort = m_ClientSocket.GetPeerPort();
    m_ClientLocalAddress = m_ClientSocket.GetLocalAddress();
    m_ClientSocket.EnableSecureChannel(kSecureClientConsole, FALSE, FALSE, "", "");
    // The process-wide throttle is attached before ServerHandshake, so the handshake's login
    // attempts can be counted against this client address.
    m_ClientSocket.LoginThrottle = &ConsoleLoginThrottle();
    m_ClientSocket.ServerHandshake();

    // A session that already has an id keeps its machine and is announced as changed; a new one
    // first gets its machine found or created and is announced as started.
    const BOOL hadId = m_SessionId != 0;
    if (!hadId) SessionEngine().FindOrCreateMachine(this);
    TakeMachineLogin();
    if (hadId)
      SessionEngine().NotifySessionChanged(this);
    else
      SessionEngine().NotifySessionStarted(this);
    Audit(kAuditCreated, "%s", "");
    Log(kLogCreated, "%s", "");
    m_ClientSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    m_ClientSocket.EnableAsync();
    Initialize();
    started = TRUE;
  });
  return started;
}

void CRemoteControlSession::TakeMachineLogin() {
  const std::string user = m_ClientSocket.LoginUser;
  if (m_Machine != nullptr) {
    {
      CLockGuard<CMachine> guard(*m_Machine);
      // The earlier user and login state are copied under the machine lock before being
      // overwritten, and machineLoginTaken_ tells RestoreMachineLogin there is something to put
      // back.
      machineUserBefore_ = m_Machine->m_UserName;
      machineLoginStateBefore_ = m_Machine->m_LoginState;
      machineLoginTaken_ = TRUE;
      m_Machine->m_UserName = user;
      // The Windows user and computer names come from the peer only when the record has none, so
      // names already known are kept.
      if (m_Machine->m_WindowsUserName.empty())
        m_Machine->m_WindowsUserName = m_ClientSocket.PeerUserName;
      if (m_Machine->m_ComputerName.empty())
        m_Machine->m_ComputerName = m_ClientSocket.PeerComputerName;
    }
    m_Machine->SetLoginState(2, TRUE);
  }
  // The session's rights are tested with the user that logged in here, whatever the machine's
  // record says later.
  m_UserName = user;
  m_AuthLevel = 2;
  m_OSUserName = m_ClientSocket.PeerUserName;
}

void CRemoteControlSession::RestoreMachineLogin() {
  if (!machineLoginTaken_ || m_Machine == nullptr) return;
  // The flag is cleared first, so OnClose and Cleanup, which both call this, restore the machine
  // at most once.
  machineLoginTaken_ = FALSE;
  {
    CLockGuard<CMachine> guard(*m_Machine);
    // Another login on the machine since this one keeps its user.
    if (m_Machine->m_UserName != m_UserName) return;
    m_Machine->m_UserName = machineUserBefore_;
  }
  m_Machine->SetLoginState(machineLoginStateBefore_, TRUE);
}

void CRemoteControlSession::Initialize() {
  // A session with no m_SessionRight is refused like one whose right denies it; the refusal is
  // written directly with SendMessage, not through the outgoing queue.
  if (m_SessionRight == nullptr || !m_SessionRight->IsAllowed(*this, FALSE)) {
    SendMessage(kReplyMessageBox, "Access Denied", "You are not allowed to log in");
    Sleep(kRefusedLoginPauseMs);
    Log(kLogFailedAuthorisation, "User %s cannot log in - Access denied", m_UserName.c_str());
    Terminate(kSessionEndTimeWindow);
    return;
  }
  // Only the existence of the account and its must-change flag are copied out, so the database
  // lock is released before any reply is queued.
  BOOL found = FALSE;
  BOOL mustChange = FALSE;
  {
    CGroupMemberDatabase& accounts = Engine().Accounts();
    CLockGuard<CGroupMemberDatabase> guard(accounts);
    CUser* pUser = accounts.FindUser(m_UserName);
    if (pUser != nullptr) {
      found = TRUE;
      mustChange = pUser->UserMustChangePassword;
    }
  }
  if (!found) {
    Log(kLogFailedAuthorisation, "%s", "User cannot log in - no such user");
    Terminate(kSessionEndTimeWindow);
    return;
  }
  // The reply is queued, not sent: LoggedIn becomes TRUE only when ProcessOutgoingMessage writes
  // kReplyLoggedIn, and with kReplyMustChangePassword it stays FALSE, which IsCommandAllowed then
  // sees.
  PostMessage(mustChange ? kReplyMustChangePassword : kReplyLoggedIn, "", "", "");
  Audit(kAuditLoggedIn, "%s", "");
}

void CRemoteControlSession::OnClose(WPARAM wParam, LPARAM) {
  if (static_cast<SOCKET>(wParam) != m_ClientSocket.SocketHandle) return;
  ConsoleEngine().UnregisterAdminSession(this);
  RestoreMachineLogin();
  Terminate(kSessionEndNormal);
}

void CRemoteControlSession::Cleanup() {
  // Every exception is swallowed so teardown goes on; if OnClose already ran these steps,
  // RestoreMachineLogin does nothing the second time because of its flag.
  try {
    ConsoleEngine().UnregisterAdminSession(this);
    RestoreMachineLogin();
    Audit(kAuditLoggedOut, "%s", "");
  } catch (...) {
  }
}

void CRemoteControlSession::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_RCP_OUTGOING: OnOutgoingMessage(); break;
    case WM_TIMER: OnTimer(); break;
    default: CTCPSession::OnThreadMessage(msg); break;
  }
}

// --- The request loop ----------------------------------------------------------------------

BOOL CRemoteControlSession::IsCommandAllowed(const CKVRCPMessage& request) {
  return IsConsoleCommandAllowed(*this, LoggedIn, request);
}

BOOL CRemoteControlSession::EndsThisSession(const CKVRCPMessage& request) {
  // Example: kCommandTerminateSession with Text2 "12" ends this session only when m_SessionId is
  // 12, and a Text2 that ParseDecimalId rejects never matches.
  DWORD id = 0;
  // A forced event runs on the scheduler's thread, where its actions may end every session
  // (this one too) before this thread could answer; only a scheduler that is not running
  // refuses it.
  return (request.Code == kCommandTerminateMachine && request.Text1 == m_ClientAddress) ||
         (request.Code == kCommandTerminateSession && ParseDecimalId(request.Text2, id) &&
          id == m_SessionId) ||
         (request.Code == kCommandForceEvent && ConsoleEngine().Scheduler().IsRunning());
}

void CRemoteControlSession::OnRead(WPARAM wParam, LPARAM) {
  if (static_cast<SOCKET>(wParam) != m_ClientSocket.SocketHandle) return;
  ResetDeadline();
  // Nothing waiting: a notification for bytes that an earlier exchange took already. (The read
  // below waits for a frame that has only begun to arrive.)
  try {
    if (m_ClientSocket.BytesAvailable() == 0) return;
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    return;
  }
  // What was queued before this request goes out before its replies, however long the queue
  // (the records of an activity listing): a console knows by a reply that what came before it
  // is whole.
  WriteQueuedMessages(QueuedMessageCount());
  CKVRCPMessage request;
  try {
    FrameRead outcome = FrameRead::kComplete;
    // A request that did not read whole is no request: what did arrive of it (a code, the
    // first texts) is never carried out with the rest left empty.
    if (!ReceiveObject(request, &outcome)) request = CKVRCPMessage();
    const std::string description = DescribeConsoleCommand(request);
    // The description is built before the rights test, so a refused request is audited and logged
    // with the same text an accepted one would have.
    if (!IsCommandAllowed(request)) {
      SendMessage(kReplyRefused);
      Audit(kAuditFailedAuthorisation, "%s", description.c_str());
      Log(kLogFailedAuthorisation, "%s", description.c_str());
      // The bytes of a frame too long to be read are still on their way: what follows them
      // can no longer be told apart, so the connection ends.
      if (outcome == FrameRead::kTooLong) Terminate(kSessionEndError);
      return;
    }
    SendMessage(kReplyAccepted);
    // Once this session has begun to end, SendPayload writes nothing (m_TerminateCount is
    // nonzero), so for a command that ends it, done must go out before Dispatch; for any other
    // command it follows the command's own frames.
    const BOOL endsThisSession = EndsThisSession(request);
    if (endsThisSession) SendMessage(kReplyDone);
    Dispatch(request);
    if (!endsThisSession) SendMessage(kReplyDone);
    Audit(kAuditRequested, "%s", description.c_str());
    Log(kLogRequested, "%s", description.c_str());
    AfterCommand(request);
    SessionEngine().NotifySessionChanged(this);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    AnswerFailure();
  } catch (...) {
    AnswerFailure();
  }
}

void CRemoteControlSession::AnswerFailure() {
  // Wrapped in RunGuarded, like InitInstance, so a failure to send the failure reply is handled
  // there instead of escaping OnRead.
  RunGuarded("CRemoteControlSession::OnRead()", [&] {
    SendMessage(kReplyFailed, "Internal server error");
    Log(kLogError, "%s", "Internal server error - ignoring");
  });
}

void CRemoteControlSession::Dispatch(const CKVRCPMessage& request) {
  RunConsoleCommand(*this, request);
}

void CRemoteControlSession::AfterCommand(const CKVRCPMessage& request) {
  FinishConsoleCommand(*this, request);
}

BOOL CRemoteControlSession::MayReadPasswords() {
  return Engine().GlobalRight(RightUserAdd).IsAllowed(*this, FALSE);
}

// --- The outgoing queue --------------------------------------------------------------------

void CRemoteControlSession::PostMessage(WORD code, const std::string& text1,
                                        const std::string& text2, const std::string& text3) {
  PostMessageWithRecord(code, text1, text2, text3, nullptr);
}

void CRemoteControlSession::PostMessageWithRecord(WORD code, const std::string& text1,
                                                  const std::string& text2,
                                                  const std::string& text3,
                                                  const ConsoleRecord& record) {
  QueuedMessage queued{CKVRCPMessage(code, text1, text2, text3), record};
  // The size is taken before the move, and WriteQueuedMessages subtracts the same Bytes() when it
  // takes the message off, keeping outgoingTextBytes_ equal to the sum over the queue.
  const size_t bytes = queued.Bytes();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(outgoingLock_);
    // Example: with 4096 messages queued, or with the queue's texts at 32 MiB minus 5 bytes and a
    // 10-byte message arriving, the message is dropped and the caller is not told.
    if (outgoing_.size() >= kMaxQueuedMessages || outgoingTextBytes_ + bytes > kMaxQueuedTextBytes)
      return;
    // Only the message that makes the queue non-empty posts WM_RCP_OUTGOING, and OnOutgoingMessage
    // posts again while messages remain, so a long queue costs one wake-up per batch, not one per
    // message.
    wake = outgoing_.empty();
    outgoing_.push_back(std::move(queued));
    outgoingTextBytes_ += bytes;
  }
  if (wake) PostThreadMessage(WM_RCP_OUTGOING, 0, 0);
}

size_t CRemoteControlSession::QueuedMessage::Bytes() const {
  // Only the three texts and the record's size count, so a message with empty texts and no record
  // adds 0 bytes and is limited only by kMaxQueuedMessages.
  return message.Text1.size() + message.Text2.size() + message.Text3.size() +
         (record != nullptr ? record->size() : 0);
}

void CRemoteControlSession::OnOutgoingMessage() {
  // Example: with 100 messages queued, this wake-up writes 32 and posts again; the rest follow as
  // 32, 32 and 4 on later wake-ups, with OnRead able to run in between.
  WriteQueuedMessages(kOutgoingBatch);
  std::lock_guard<std::mutex> lock(outgoingLock_);
  if (!outgoing_.empty()) PostThreadMessage(WM_RCP_OUTGOING, 0, 0);
}

void CRemoteControlSession::WriteQueuedMessages(size_t count) {
  for (size_t n = 0; n < count; ++n) {
    // Each message is taken off under the lock and written after the lock is released, so threads
    // calling PostMessage never wait on a socket write.
    QueuedMessage queued;
    {
      std::lock_guard<std::mutex> lock(outgoingLock_);
      if (outgoing_.empty()) return;
      queued = std::move(outgoing_.front());
      outgoing_.pop_front();
      outgoingTextBytes_ -= queued.Bytes();
    }
    try {
      // A failure on one message is swallowed so the rest of the batch still goes out.
      ProcessOutgoingMessage(queued.message, queued.record);
    } catch (...) {
    }
  }
}

size_t CRemoteControlSession::QueuedMessageCount() {
  std::lock_guard<std::mutex> lock(outgoingLock_);
  return outgoing_.size();
}

void CRemoteControlSession::ProcessOutgoingMessage(const CKVRCPMessage& message,
                                                   const ConsoleRecord& record) {
  // LoggedIn is set before the payloads are built, so it becomes TRUE even when writing this very
  // reply fails.
  if (message.Code == kReplyLoggedIn) LoggedIn = TRUE;
  std::vector<std::vector<BYTE>> payloads;
  try {
    // A FALSE result drops the message without sending anything.
    if (!BuildOutgoingPayloads(message, record, *this, payloads)) return;
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    return;
  } catch (...) {
    return;  // the record could not be written: the message goes with it
  }
  try {
    // A socket failure here ends the session, since earlier frames of the same message may already
    // have gone out and the console's stream would stay incomplete.
    for (const std::vector<BYTE>& payload : payloads) SendPayload(payload);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Log(kLogError, "%s",
        "Caught unknown exception in CRemoteControlSession::ProcessOutgoingMessage() - terminating");
    Terminate(kSessionEndError);
  }
}

// --- Frames --------------------------------------------------------------------------------

void CRemoteControlSession::SendObject(CObject& object) {
  if (m_TerminateCount != 0) return;
  std::vector<BYTE> payload;
  try {
    // Storing errors happen before any byte is sent, so they are logged and dropped while the
    // connection stays in step with its frames.
    payload = StorePlainPayload(object);
  } catch (const std::exception&) {
    Log(kLogError, "%s", "Caught CException in CRemoteControlSession::SendObject() - ignoring");
    return;
  } catch (...) {
    Log(kLogError, "%s", "Caught unknown exception in CRemoteControlSession::SendObject() - ignoring");
    return;
  }
  SendPayload(payload);
}

void CRemoteControlSession::SendMessage(WORD code, const std::string& text1,
                                        const std::string& text2, const std::string& text3) {
  CKVRCPMessage message(code, text1, text2, text3);
  SendObject(message);
}

void CRemoteControlSession::SendPayload(const std::vector<BYTE>& payload) {
  if (m_TerminateCount != 0) return;
  const std::vector<BYTE> frame = FrameOf(payload);
  try {
    m_ClientSocket.Send(frame.data(), static_cast<int>(frame.size()), 0);
  } catch (R4SocketException* e) {
    // TakeSocketException consumes the caught exception and a new one with the same error code is
    // thrown, so OnRead's handler or ProcessOutgoingMessage still sees the failure.
    const int code = TakeSocketException(e).ErrorCode;
    Log(kLogError, "%s", "Caught SocketException in CRemoteControlSession::SendObject() - terminating");
    throw new R4SocketException(code);
  }
}

void CRemoteControlSession::SendUnknownObject(const CObject& object) {
  try {
    // Unlike SendPayload, this does not check m_TerminateCount, and any failure, socket or
    // otherwise, is dropped without a log line.
    const std::vector<BYTE> frame = FrameOf(StoreTaggedPayload(object));
    m_ClientSocket.Send(frame.data(), static_cast<int>(frame.size()), 0);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
  } catch (...) {
  }
}

FrameRead CRemoteControlSession::ReadFrame(std::vector<BYTE>& payload) {
  return ReadConsoleFrame(
      [this](void* buffer, int length) {
        return m_ClientSocket.ReceiveWithTimeout(buffer, length, 0);
      },
      payload);
}

BOOL CRemoteControlSession::ReceiveObject(CObject& object, FrameRead* pOutcome) {
  // The outcome starts at kShortHeader, so an exception thrown by ReadFrame itself, before it
  // returns an outcome, is reported as a short header.
  FrameRead outcome = FrameRead::kShortHeader;
  BOOL whole = FALSE;
  try {
    std::vector<BYTE> payload;
    outcome = ReadFrame(payload);
    // An incomplete frame is turned into a socket exception so it takes the same logging path as a
    // failed read, with whole left FALSE.
    if (outcome != FrameRead::kComplete) ThrowSocketException(0, FrameReadFailureText(outcome));
    LoadPlainPayload(payload, object);
    whole = TRUE;
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Log(kLogError, "%s", "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
  } catch (const std::exception&) {
    Log(kLogError, "%s", "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
  } catch (...) {
    Log(kLogError, "%s",
        "Caught unknown exception in CRemoteControlSession::ReceiveObject() - ignoring");
  }
  if (pOutcome != nullptr) *pOutcome = outcome;
  return whole;
}

BOOL CRemoteControlSession::ReceivePayload(std::vector<BYTE>& payload) {
  try {
    const FrameRead outcome = ReadFrame(payload);
    if (outcome == FrameRead::kComplete) return TRUE;
    ThrowSocketException(0, FrameReadFailureText(outcome));
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Log(kLogError, "%s", "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
  }
  // Whatever arrived of a frame that did not come whole is discarded: the caller gets an empty
  // payload, never a partial one.
  payload.clear();
  return FALSE;
}

CObject* CRemoteControlSession::ReceiveUnknownObject(const CRuntimeClass* pExpected) {
  try {
    std::vector<BYTE> payload;
    const FrameRead outcome = ReadFrame(payload);
    if (outcome != FrameRead::kComplete)
      ThrowSocketException(0, FrameReadFailureText(outcome, true));
    // The created object passes to the caller only on success; the failure paths below return
    // nullptr.
    return LoadTaggedPayload(payload, pExpected);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    Log(kLogDebug, "%s", "Caught exception in ReceiveUnknownObject\n");
  } catch (const std::exception&) {
    Log(kLogDebug, "%s", "Caught exception in ReceiveUnknownObject\n");
  } catch (...) {
    Log(kLogDebug, "%s", "Caught unknown exception in ReceiveUnknownObject");
  }
  return nullptr;
}
