// CDialerMonitor: the dial-up state monitor. Once a second it reads the active dial-up
// connections and broadcasts every change, and every step of a dial in progress, to UDP 369
// (admin/dial_state_message.h); a client may ask it to hang a link up. It is a UDP service of
// its own thread that the service manager does not hold: no registry key, no console form.
//
// Where it sends: only through its per-interface bindings, which the engine makes for the
// internal (client-side) interfaces, and there only to the directed broadcast address of the
// interface's own network; with no such binding nothing is sent, so the state never leaves by
// the Internet side. Hang-up requests are obeyed only from a sender on the network of the
// interface they came in on.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "admin/ras_connection.h"
#include "framework/udp_service.h"

class CDialerMonitor : public CUDPService {
  DECLARE_SERIAL(CDialerMonitor)

 public:
  CDialerMonitor();
  ~CDialerMonitor() override;

  void SaveSettings(const std::string&) override {}
  void LoadSettings(const std::string&) override {}
  void Serialize(CArchive&) override {}
  BOOL HandlesNonProxyRequests() override { return FALSE; }
  BOOL IsProxyService() override { return FALSE; }
  // The base start, then broadcast mode on every binding's socket.
  void Start() override;
  void OnThreadStart() override;
  // Kills the timer; every known link is announced as disconnected and forgotten.
  void OnThreadExit() override;
  void OnThreadMessage(const MSG& msg) override;

  // One tick: the connections read, changes announced, vanished links announced and dropped.
  void OnTimer();
  // A datagram waits on the socket: a hang-up request is obeyed or refused.
  void OnRead(SOCKET handle);
  // Sends the record's state message through every binding.
  void Broadcast(const CRasConnection& record);
  // From the dial callback's thread: a record with those values, broadcast at once.
  void BroadcastDialState(DWORD state, DWORD error, const std::string& entry);

  // Forget and re-announce every connection at the next tick.
  std::atomic<BOOL> RescanRequested{0};

 private:
  // Where a binding's socket sends, and which senders it hears.
  struct Network {
    DWORD address = 0;
    DWORD mask = 0;
  };
  std::string ErrorTextOf(DWORD error);
  bool IsInternalSender(R4Socket& socket, const std::string& sender);
  // Whether a client machine other than the sender uses the link.
  bool InUseByOthers(HRASCONN handle, const std::string& sender);

  std::map<HRASCONN, CRasConnection> KnownConnections;  // the monitor thread's only
  UINT timer_ = 0;
  DWORD ticks_ = 0;
  std::mutex networksLock_;
  std::map<std::string, Network> networks_;  // by binding address, made by Start
};
