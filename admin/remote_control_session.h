// CRemoteControlSession: one administration console's connection. The console logs in over the
// secure channel; the engine then decides whether the user may administer, and the session
// reads one request at a time, tests it (console_rights.h), carries it out
// (console_commands.h) and answers:
//
//   request -> reply 2 (refused; nothing more is read for it)
//           -> reply 1, [reply 3 first when the command ends this very session], the command's
//              own frames (uploads read, objects sent), reply 3 (or 4 when it failed)
//
// Everything else the console receives (notifications, relays of other consoles' changes, the
// replies 5 and 120, message boxes, the activity listing) goes through the session's outgoing
// queue and is written by the session's own thread between exchanges, never inside one.
//
// Other threads never write to the console: PostMessage only queues (a bounded queue: a console
// that stops reading loses notifications, never holds up the engine), and the objects a queued
// message carries are written into a buffer under their container's lock and sent after it is
// released.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "admin/console_frame.h"
#include "admin/kvrcp_message.h"
#include "engine/admin_console.h"
#include "framework/tcp_session.h"

class CLoginThrottle;

// The back-off of failed console logins by client address (net/login_throttle.h), shared by
// every console session of the process.
CLoginThrottle& ConsoleLoginThrottle();

// Thread message that wakes the session's thread for its outgoing queue.
constexpr UINT WM_RCP_OUTGOING = WM_USER + 7;

class CRemoteControlSession : public CTCPSession, public IAdminConsole {
  DECLARE_SERIAL(CRemoteControlSession)

 public:
  // Messages, and bytes of their texts and records, that the outgoing queue holds at most;
  // further ones are dropped.
  static constexpr size_t kMaxQueuedMessages = 4096;
  static constexpr size_t kMaxQueuedTextBytes = 32 * 1024 * 1024;

  CRemoteControlSession();
  explicit CRemoteControlSession(SOCKET accepted);

  // --- The session's life (its own thread)
  // Attach, secure login, the machine record, the created lines, notifications on, Initialize.
  BOOL InitInstance() override;
  DWORD GetLoginLevel() override { return 2; }
  BOOL OnTick() override { return TRUE; }
  // The login decision: the service's Access right, then the account; reply 5 or 120 queued.
  void Initialize() override;
  // The registration ends and the machine gets its earlier user back.
  void Cleanup() override;
  // One whole exchange per request.
  void OnRead(WPARAM wParam, LPARAM lParam) override;
  void OnClose(WPARAM wParam, LPARAM lParam) override;
  void OnThreadMessage(const MSG& msg) override;

  // --- IAdminConsole: any thread
  void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                   const std::string& text3) override;
  void PostMessageWithRecord(WORD code, const std::string& text1, const std::string& text2,
                             const std::string& text3, const ConsoleRecord& record) override;
  std::string GetConsoleMachineAddress() override { return m_ClientAddress; }

  // --- Steps of an exchange
  BOOL IsCommandAllowed(const CKVRCPMessage& request);
  void Dispatch(const CKVRCPMessage& request);
  void AfterCommand(const CKVRCPMessage& request);
  // Writes one queued message and the objects its code carries (the record's copy posted with
  // it, when there is one).
  void ProcessOutgoingMessage(const CKVRCPMessage& message, const ConsoleRecord& record);
  // Writes a batch of the queue, and wakes the thread again for the rest.
  void OnOutgoingMessage();
  void OnTimer() {}

  // --- Frames (the session's own thread only)
  // One object in plain form. Nothing once the session has begun to end. A socket failure is
  // logged and thrown again as a new R4SocketException* with its code.
  void SendObject(CObject& object);
  void SendMessage(WORD code, const std::string& text1 = "", const std::string& text2 = "",
                   const std::string& text3 = "");
  // One frame of a payload built already (same rules as SendObject).
  void SendPayload(const std::vector<BYTE>& payload);
  // One object in tagged form; failures are dropped.
  void SendUnknownObject(const CObject& object);
  // Reads one frame into the object; a failure is logged, never thrown, and leaves the object
  // as far as it was loaded. TRUE only when the frame came whole and the object read all of
  // itself from it; *pOutcome (when given) says how the read of the frame went.
  BOOL ReceiveObject(CObject& object, FrameRead* pOutcome = nullptr);
  // Reads one frame of an upload; FALSE (logged) when it did not come whole.
  BOOL ReceivePayload(std::vector<BYTE>& payload);
  // Reads one frame in tagged form and creates the object it names, which must be of
  // pExpected; nullptr (logged at the debug level) on any failure. The caller owns the object.
  CObject* ReceiveUnknownObject(const CRuntimeClass* pExpected);

  // Whether this console's user may see passwords (the right to change accounts).
  BOOL MayReadPasswords();

  std::atomic<BOOL> LoggedIn{FALSE};

 private:
  // Reads from the client end as the frame reader wants.
  FrameRead ReadFrame(std::vector<BYTE>& payload);
  // Login steps 4 and 5: the machine record and the session take the console's user; the
  // machine's earlier user is kept for the end.
  void TakeMachineLogin();
  void RestoreMachineLogin();
  // Whether the command ends this very session (73 for its address, 76 for its id), or may (152
  // while the scheduler runs): its done reply goes out before it is carried out.
  BOOL EndsThisSession(const CKVRCPMessage& request);
  // The failure of a request: reply 4, or the end of the session when that cannot be sent.
  void AnswerFailure();
  // Writes up to count messages from the front of the outgoing queue.
  void WriteQueuedMessages(size_t count);
  size_t QueuedMessageCount();

  // A queued message and the copy of its record posted with it (none for most codes).
  struct QueuedMessage {
    CKVRCPMessage message;
    ConsoleRecord record;
    size_t Bytes() const;
  };

  std::mutex outgoingLock_;
  std::deque<QueuedMessage> outgoing_;
  size_t outgoingTextBytes_ = 0;  // of the queued messages' texts and records
  BOOL machineLoginTaken_ = FALSE;
  std::string machineUserBefore_;
  DWORD machineLoginStateBefore_ = 0;
};
