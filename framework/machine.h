// CMachine: the record of one client machine that has sessions: its address (its key in the
// engine's machine map), the user its sessions run as, its login state, what it reported about
// itself, and its live sessions by id.
//
// Serialized form: Address, UserName, WindowsUserName (texts), LoginState (DWORD), StartTime
// (DWORD seconds), DHCPClient (DWORD), ComputerName, MACAddress (texts). Sessions are not
// written.
//
// Lifetime. A record is deleted with Destroy(), never with delete: Destroy does what deleting
// a record means (its sessions end with reason 0xFFFFFFFF) at once, but the memory stays until
// no one refers to the record any more. References are held by the record's own existence
// (until Destroy), by every session attached to it (until the session object is deleted) and,
// for the length of a call, by EndSession, EndAllSessions and CheckSessions themselves and by
// the machine map's timer walk. So a session may always call its machine, even after another
// thread deleted the record or while the session itself is deleted inside OnEnd.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "framework/lockable_object.h"
#include "platform/ole_types.h"

class CMachineMap;
class CSession;

// The user a machine runs as when nobody is known for it.
inline constexpr const char* kGuestUserName = "Guest";

class CMachine : public CLockableObject {
  DECLARE_SERIAL(CMachine)

 public:
  // Both start the record now, as "Guest" with login state 0 and no sessions.
  CMachine();
  explicit CMachine(const std::string& address);

  // The record's lock: recursive, waited on without limit (the time-out is not used).
  void Lock(DWORD timeout = kLockTimeout);
  void Unlock();

  // The live sessions, each under the lock. Removing one never ends it.
  void AddSession(CSession* pSession);  // replaces a session with the same id
  void RemoveSession(DWORD id);
  CSession* FindSession(DWORD id);  // nullptr when there is none
  void RemoveAllSessions();
  size_t GetSessionCount();  // read without the lock: the count as of the last change
  // Calls visit for every live session in id order, under the lock.
  void ForEachSession(const std::function<void(CSession&)>& visit);
  // Takes the session out when the record still holds exactly that session under its id.
  void DropSession(DWORD id, const CSession* pSession);

  // LoginState := state. (Telling the consoles is not done yet.)
  void SetLoginState(DWORD state, BOOL notify);
  // Seconds from StartTime to now (0 when the clock was set back before StartTime).
  DWORD GetOnlineSeconds() const;

  // Ends the session with that id (if the record holds it): takes it out of the record and
  // gives it its end (OnEnd) once it has let go of the record's lock. Then, when the record is
  // left with no sessions, its map removes and deletes it. An unknown id changes nothing but the
  // removal of an empty record. TRUE when the record held the session. Safe while another thread
  // ends the record's other session or deletes the record.
  BOOL EndSession(DWORD id, DWORD reason);
  // Gives every session its end (OnEnd with the reason) and empties the record; one session's
  // failure does not keep the others.
  void EndAllSessions(DWORD reason);
  // The timer's pass over the record: CheckTimeouts of every session it holds, under its lock.
  // A session whose check throws is taken out of the record without being ended.
  void CheckSessions();

  // Deletes the record: its sessions end with reason 0xFFFFFFFF. The memory goes once no
  // session refers to the record. Call it once, after the record left its map.
  void Destroy();
  // References to the record's memory (see the top of this file).
  void AddRef();
  void Release();

  void Serialize(CArchive& ar) override;

  std::string m_Address;
  std::string m_UserName = kGuestUserName;
  std::string m_WindowsUserName;
  DWORD m_LoginState = 0;  // 0 "Guest", 1 assumed or plain password, 2 digest or console
  CTime m_StartTime;
  DWORD m_DHCPClient = 0;
  std::string m_ComputerName;
  std::string m_MACAddress;

 protected:
  // Only Release deletes a record.
  ~CMachine() override;

 private:
  friend class CMachineMap;

  BOOL Holds(DWORD id, const CSession* pSession) const;
  // Under the lock, after every change of m_Sessions: the count that GetSessionCount reads.
  void CountSessions();

  CRecursiveMutex mutex_;
  std::map<DWORD, CSession*> m_Sessions;
  std::atomic<size_t> sessions_{0};
  // The map the record was added to; it outlives every record. Set under the map's lock.
  CMachineMap* owner_ = nullptr;
  std::atomic<LONG> refs_{1};
  std::atomic<bool> destroyed_{false};
};

// Holds a reference to a record for the life of the pin.
class CMachinePin {
 public:
  explicit CMachinePin(CMachine* pMachine) : machine_(pMachine) { machine_->AddRef(); }
  CMachinePin(CMachinePin&& other) noexcept
      : machine_(std::exchange(other.machine_, nullptr)) {}
  CMachinePin(const CMachinePin&) = delete;
  CMachinePin& operator=(const CMachinePin&) = delete;
  CMachinePin& operator=(CMachinePin&&) = delete;
  ~CMachinePin() {
    if (machine_ != nullptr) machine_->Release();
  }

  CMachine* get() const { return machine_; }

 private:
  CMachine* machine_;
};
