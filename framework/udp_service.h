// CUDPService: the base of every datagram service (DNS, DHCP, ZNP, the dial-up state monitor,
// UDP mappings, XDMA). It runs a thread of its own: its sockets are created there and their
// WM_SOCKET_READ messages come there. It keeps the service's UDP sessions, which have no
// threads, by their session key.
//
// A session's end asked for in another thread (the engine's time-out checks) is carried out by
// the service thread, between two messages, since that thread may be handing the session a
// datagram just then. A session that ends in another thread all the same (its machine record
// deleted) is taken out of the service's maps at once and deleted by the service thread.
//
// Serialized and registry forms: those of CService.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/lockable_object.h"
#include "framework/service.h"
#include "platform/kernel_objects.h"

class CUDPSession;

// To the service thread: a session that ended in another thread waits to be deleted.
// wParam 0, lParam 0.
constexpr UINT WM_UDP_SESSION_ENDED = WM_USER + 40;
// To the service thread: another thread asked for the end of sessions (EndInServiceThread).
// wParam 0, lParam 0.
constexpr UINT WM_UDP_SESSION_END_ASKED = WM_USER + 41;

class CUDPService : public CService {
  DECLARE_SERIAL(CUDPService)

 public:
  // How long Launch waits for the service thread to have started the service.
  static constexpr DWORD kStartWaitMs = 2000;
  // How long the thread's end waits for sessions that another thread is ending.
  static constexpr DWORD kEndWaitMs = 2000;

  CUDPService();
  // Deletes the sessions it still holds.
  ~CUDPService() override;

  int GetSocketType() override { return SOCKET_DATAGRAM; }
  // Starts the service thread and waits up to kStartWaitMs for it to start the service; the
  // outcome of the wait changes nothing.
  void Launch() override;
  // Ends the service thread, which stops the service and deletes the object. A service whose
  // thread does not run is deleted here.
  void Destroy() override;

  // Sessions by their key; an older entry with the same key is replaced (not deleted).
  virtual void AddSession(CUDPSession* pSession);
  // Takes the session out of the maps and deletes it: at once in the service thread, else
  // handed to the service thread.
  virtual void RemoveSession(CUDPSession* pSession);
  virtual CUDPSession* FindSession(DWORD key);
  // Called by CUDPSession::Terminate outside the service thread: hands the end (with the
  // reason) to the service thread, which ends the session if it still holds it; a second ask
  // before then changes nothing. FALSE when it cannot be handed over (the service thread does
  // not run, or the service no longer holds the session): the caller ends it itself.
  BOOL EndInServiceThread(CUDPSession* pSession, DWORD reason);
  size_t GetSessionCount();
  // Hooks called first when the thread starts and first when it ends; empty here.
  virtual void OnThreadStart() {}
  virtual void OnThreadExit() {}

  // In the service thread: OnThreadStart; Start when Enabled; StartedEvent set.
  BOOL InitInstance() override;
  // Pumps messages until WM_QUIT; a failure of one message is logged and the loop goes on.
  int Run() override;
  // OnThreadExit, Stop, then every session held is ended.
  int ExitInstance() override;
  void OnThreadMessage(const MSG& msg) override;

  // The interface address that a listener of the service serves: its binding's, the specific
  // binding, else the socket's own local address.
  std::string ListenerAddressOf(R4Socket& socket);

  std::unordered_map<DWORD, CUDPSession*> Sessions;
  CRecursiveMutex SessionsMutex;  // guards Sessions and the sessions waiting to be deleted
  HANDLE StartedEvent = nullptr;  // manual reset, set once the thread has started the service

 protected:
  // With ReceivesBroadcasts set, a listener on an interface's address (not the loopback) is
  // bound to every address on the device that holds it, so that broadcasts arrive too; the
  // interface it serves is then known from its binding (ListenerAddressOf).
  void BindListener(R4Socket& socket, const std::string& address) override;
  BOOL ReceivesBroadcasts = FALSE;

  // One datagram from the socket, as R4Socket::ReceiveFrom, for a service that drops a datagram
  // longer than its buffer without a log line (anyone may send one, as often as they like): that
  // datagram is taken out and -1 returned. Other failures are thrown.
  static int ReceiveUnlessTooLong(R4Socket& socket, void* buffer, int length,
                                  std::string& address, UINT& port);

  // Deletes the sessions whose end came from another thread; in the service thread.
  void DeleteEndedSessions();
  // Ends the sessions whose end another thread asked for; in the service thread.
  void EndAskedSessions();
  // Whether the calling thread is the service's own.
  bool InServiceThread() const;

 private:
  // Ends every session held, and waits up to kEndWaitMs for those another thread is ending.
  void EndAllSessions();

  std::vector<CUDPSession*> endedSessions_;
  std::vector<std::pair<CUDPSession*, DWORD>> askedEnds_;  // under SessionsMutex
};
