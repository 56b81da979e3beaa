// CAdminNotifier: the list of registered consoles and the notifications posted to them. The
// engine keeps one for the whole process; each notification goes to every registered console
// (an IAdminConsole) through the console's own queue, so a slow console never holds up the
// poster. The list holds the consoles, never owns them. A session's start and change carry a
// copy of its record, taken once for all consoles and only when one is registered.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "engine/admin_console.h"
#include "framework/lockable_list.h"
#include "platform/win_types.h"

class CSession;

// The notification codes that the framework and the engine send by themselves.
enum AdminNotificationCode : WORD {
  kNotifyDialerProfileStatus = 63,
  kNotifyMachineAdded = 71,
  kNotifyMachineLoginChanged = 72,
  kNotifyMachineRemoved = 73,
  kNotifySessionStarted = 74,
  kNotifySessionChanged = 75,
  kNotifySessionEnded = 76,
  kNotifyConsoleMessage = 90,
};

class CAdminNotifier {
 public:
  // Registers a console once; an object that is no IAdminConsole is ignored.
  void Register(CObject* pConsole);
  void Unregister(CObject* pConsole);
  // Forgets every console (shutdown).
  void UnregisterAll();

  // Posts to every registered console; one that fails misses it, the others still get it.
  void NotifyAll(WORD code, const std::string& text1, const std::string& text2,
                 const std::string& text3);
  // The same, only to the consoles whose own machine has that address (with case).
  void NotifyOnMachine(const std::string& address, WORD code, const std::string& text1,
                       const std::string& text2, const std::string& text3);

  // The fixed notifications.
  void NotifyMachineAdded(const std::string& address);
  void NotifyMachineLoginChanged(const std::string& address);
  void NotifyMachineRemoved(const std::string& address, const std::string& seconds);
  void NotifySessionStarted(CSession* pSession);
  void NotifySessionChanged(CSession* pSession);
  void NotifySessionEnded(const std::string& address, DWORD id, const std::string& traffic);
  void ShowConsoleMessage(const std::string& title, const std::string& text);
  void NotifyDialerProfileStatus(const std::string& profile, DWORD state,
                                 const std::string& status);

  CLockableList m_AdminSessions;  // the registered consoles (not owned)

 private:
  // How many consoles the list holds, kept under its lock: a notification with none to hear it
  // (the usual case, posted at every session's start and end) takes no lock.
  std::atomic<size_t> consoles_{0};
  // Whether any console is registered; the notifications posted for every session ask it
  // before they format their texts.
  bool HasConsoles() const { return consoles_.load(std::memory_order_acquire) != 0; }

  // Posts to each registered console that the filter admits (all when address is nullptr), with
  // the record when there is one.
  void Post(const std::string* address, WORD code, const std::string& text1,
            const std::string& text2, const std::string& text3,
            const ConsoleRecord& record = nullptr);
  // A session's start or change, with its record taken here on the raising thread: a session
  // that ends before a console writes the message still reaches that console whole.
  void NotifySession(WORD code, CSession& session);
};
