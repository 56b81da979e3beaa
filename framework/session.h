// CSession: the base of every session of the engine, one client connection of a TCP service or
// one client address and port of a UDP service. This file holds what a session shares with its
// client machine: its id, user and authentication level taken from the machine record, the
// idle time-out that the engine's timer checks through the machine, the way a session ends
// (once, through its machine), and the traffic counts that its subclasses answer.
//
// A session is attached to at most one machine record and keeps that record alive (see
// framework/machine.h) until the session object is deleted. A session must have ended
// (Terminate) or be one that never started before it is deleted: the machine calls its virtual
// operations for as long as it holds it.
#pragma once

#include <atomic>
#include <string>

#include "framework/serializable.h"
#include "platform/win_thread.h"
#include "platform/win_types.h"

class CMachine;

// The reason a record gives the sessions it ends when it is deleted.
constexpr DWORD kSessionEndMachineDeleted = 0xFFFFFFFF;

class CSession : public CWinThread, public CObject {
 public:
  CSession();
  // Lets go of the machine record; a session the record still holds is taken out of it first.
  ~CSession() override;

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
  // What a session does when it has ended; called once, through DeliverEnd. It runs under its
  // record's lock (and, from the timer, under the machine map's): it must not wait for the map.
  virtual void OnEnd(DWORD reason);
  // Calls OnEnd unless the session was given its end already. Terminate and the machine both
  // end a session through it, so that a session that its machine ended when the record was
  // deleted does not end twice, and one that the record let go without ending still ends when
  // it terminates. The session may be deleted by the time this returns.
  void DeliverEnd(DWORD reason);
  // One pass of the engine timer over the session, under its record's lock: ends it (reason 2)
  // when it has been idle past its deadline. Passes are skipped while checks are suspended; every fifth pass asks
  // OnTick first, and an answer of FALSE skips that pass. Never throws.
  virtual void CheckTimeouts();
  virtual BOOL IsTimeoutEnabled() { return m_TimeOutSessions; }
  virtual BOOL OnTick() { return TRUE; }

  // Traffic counts; the base has none.
  virtual DWORD GetClientBytesSent() { return 0; }      // bytes sent to the client
  virtual DWORD GetClientBytesReceived() { return 0; }  // bytes received from the client
  virtual DWORD GetServerBytesSent() { return 0; }      // bytes sent to the server
  virtual DWORD GetServerBytesReceived() { return 0; }  // bytes received from the server

  // Idle time-out on or off and its length; arms the deadline.
  void SetTimeout(BOOL enabled, DWORD seconds);
  // The session is idle from TimeoutSeconds after now; called on every piece of traffic.
  void ResetDeadline();

  // Starts the process-wide session ids again from 1; for tests only.
  static void ResetSessionIdsForTests();

  DWORD m_SessionId = 0;  // unique in the process; 0 until attached to a machine
  std::string m_ClientAddress;
  std::string m_UserName;
  DWORD m_AuthLevel = 0;  // 0 no known user, 1 assumed or plain password, 2 digest or console
  CMachine* m_Machine = nullptr;
  BOOL m_TimeOutSessions = FALSE;
  std::atomic<DWORD> m_Deadline{0};  // tick count after which the session is idle
  DWORD m_TimeoutSeconds = 0;
  DWORD m_CheckCounter = 1;  // passes of CheckTimeouts; the engine thread alone uses it
  std::atomic<DWORD> m_TerminateCount{0};
  std::atomic<bool> m_bEndDelivered{false};
  BOOL m_IsDHCPClient = FALSE;
  std::string m_NetBIOSName;
  std::string m_MACAddress;
  std::string m_OSUserName = "N/A";
  std::atomic<BOOL> m_ChecksSuspended{FALSE};  // set while the session waits for the dialer

 private:
  static DWORD NextSessionId();
};
