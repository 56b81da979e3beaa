// The engine: one global object, theEngine, that owns every long-lived part of the system and
// runs the engine thread (its start-up, its 2-second timer and its orderly shutdown).
#pragma once

#include <atomic>
#include <mutex>
#include <condition_variable>

#include <string>

#include "access/group_member_database.h"
#include "access/location_array.h"
#include "engine/log_manager.h"
#include "engine/sys_info.h"
#include "framework/machine_map.h"
#include "platform/kernel_objects.h"
#include "platform/win_thread.h"

// Thread message asking the engine thread to restart the dialer.
constexpr UINT WM_RESTART_DIALER = WM_USER + 11;

class CKorvaneEngine : public CWinThread {
 public:
  CKorvaneEngine();
  ~CKorvaneEngine() override;

  // Chooses the configuration root, loads the configuration and creates the engine thread;
  // returns whether the thread was created. Called once, by the service thread.
  BOOL Start();
  // The first step of Start: picks the product key that the configuration is read from and
  // written to, taking over the older product's key when only that one exists.
  void ChooseConfigurationRoot();
  // Orderly stop; with bExitProcess TRUE the process then ends with exit code 0.
  void Shutdown(BOOL bExitProcess);
  // Saves every user's counters and balances; failures are ignored.
  void SaveUserStatistics();

  BOOL InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  void OnThreadMessage(const MSG& msg) override;

  void OnTimer(WPARAM nIDEvent, LPARAM lParam);
  void OnRestartDialer(WPARAM wParam, LPARAM lParam);

  // TRUE once start-up (InitInstance) has finished, whatever its outcome.
  BOOL IsStartupFinished() const;

  // Client machines (engine_machines.cpp).
  // Joins a starting session to the record of its client address, creating the record when
  // there is none; FALSE when that failed.
  BOOL FindOrCreateMachine(CSession* pSession);
  // Fills in what is known of a new record and the user it runs as.
  void AssignMachineUser(CMachine* pMachine, const std::string& address);
  // Removes the record of that address and deletes it, which ends its sessions.
  void RemoveMachine(const std::string& address);
  // The timer's pass over every record's sessions (OnTimer).
  void CheckMachineSessions();
  // Deletes every record, ending its sessions, and empties the map (Shutdown).
  void DeleteAllMachines();

  // The account database's start-up and shutdown steps (engine_accounts.cpp).
  // Creates the built-in accounts that are missing.
  void CreateBuiltInAccounts();
  // Opens the audit file of every user.
  void OpenAuditFiles();
  // Deletes every user and group.
  void DeleteAccounts();

  // The interface list (engine_interfaces.cpp).
  // Rebuilds the list and the computer name in m_SysInfo from the machine and the registry,
  // and sets m_bMultiInterface. Run once by the engine thread before any service is launched.
  void BuildInterfaceList();
  // TRUE for the computer name (without regard to case) and for the current address of any
  // interface of the list that is not a dial-up entry.
  BOOL IsLocalAddress(const std::string& text);
  // The local address to use towards host among the interfaces whose type is in mask;
  // FALSE when there is none.
  BOOL ChooseLocalAddress(const std::string& host, WORD port, std::string& out, DWORD mask);

  CMachineMap m_Machines;
  CGroupMemberDatabase m_UserDatabase;
  CLocationArray m_Locations{[this](const std::string& name) {
    return m_UserDatabase.FindUserOrGroup(name, FALSE) != nullptr ? TRUE : FALSE;
  }};
  CLogManager m_LogManager;
  CSysInfo m_SysInfo;

  std::atomic<UINT> m_nTimerID{0};
  BOOL m_bMultiInterface = FALSE;
  std::atomic<BOOL> m_bQuitPosted{FALSE};
  DWORD m_DownstreamSOCKSConnectTimeout = 0;
  BOOL m_bAutoSaveChanges = FALSE;
  HANDLE m_hStartedMutex = nullptr;

  // Timer bookkeeping: tick count at the end of the last processed tick, and how many ticks
  // were processed; exposed for the engine's tests.
  DWORD m_dwLastTickEnd = 0;
  LONG m_nTickCount = 0;

 private:
  void MarkStartupFinished();
  void WaitForStartupFinished();

  mutable std::mutex m_startupLock;
  std::condition_variable m_startupDone;
  bool m_bStartupFinished = false;
  bool m_bThreadStarted = false;
};

extern CKorvaneEngine theEngine;
