// The engine: one global object, theEngine, that owns every long-lived part of the system and
// runs the engine thread (its start-up, its 2-second timer and its orderly shutdown).
#pragma once

#include <atomic>
#include <mutex>
#include <condition_variable>

#include <string>

#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/right.h"
#include "admin/dialer.h"
#include "admin/dialer_monitor.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "engine/consumer_adv_opt.h"
#include "engine/engine_interface.h"
#include "engine/log_file_scheme.h"
#include "engine/log_manager.h"
#include "engine/sys_info.h"
#include "framework/admin_notifier.h"
#include "framework/lockable_list.h"
#include "framework/lockable_string_map.h"
#include "framework/machine_map.h"
#include "framework/service_manager.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dns/dns_cache.h"
#include "proxies/cache/www_cache.h"
#include "platform/icmp.h"
#include "platform/kernel_objects.h"
#include "platform/win_thread.h"

class CDHCPLease;

// Thread message asking the engine thread to restart the dialer.
constexpr UINT WM_RESTART_DIALER = WM_USER + 11;

class CKorvaneEngine : public CWinThread,
                       public IEngine,
                       public ISessionEngine,
                       public INetServiceEngine,
                       public IConsoleEngine {
 public:
  // The engine installs itself as the process's engine in every role when constructed, and
  // gives back the ones it replaced when destroyed.
  CKorvaneEngine();
  ~CKorvaneEngine() override;

  // The interfaces' plain accessors.
  CGroupMemberDatabase& Accounts() override { return m_UserDatabase; }
  CRight& GlobalRight(int type) override { return m_Rights[type]; }
  CLockableMap& Interfaces() override;
  CServiceManager& Services() override { return m_Services; }
  BOOL HasMultipleInterfaces() override { return m_bMultiInterface; }
  std::string ComputerName() override { return m_SysInfo.m_strComputerName; }
  CMachineMap& Machines() override { return m_Machines; }
  CLocationArray& Locations() override { return m_Locations; }
  CLockableStringMap& DHCPAssumptions() override { return m_DHCPAssumptions; }
  CObject& SystemInfo() override { return m_SysInfo; }
  CObject& ConsumerOptions() override { return m_ConsumerOptions; }
  // Under the service manager's lock, the DHCP and DNS services follow EnableDHCP and
  // EnableDNS: enabled and started (when stopped), or stopped (when running) and disabled.
  void ApplyConsumerOptions() override;
  void SaveConsumerOptions() override { m_ConsumerOptions.SaveToRegistry(kConsumerOptionsKey); }
  // The whole configuration read again while the engine runs (a console's command): then, as
  // at the start, the built-in accounts and the default rights that the store does not hold
  // are made again and every user's audit file opened; the services are reloaded running
  // (CServiceManager::LoadFromRegistry).
  BOOL ReloadConfiguration() override;
  void ShutdownEngine() override { Shutdown(TRUE); }
  CService* FindTCPServiceListeningOn(const std::string& address, UINT port) override;
  void LogText(const LogFileHandle& file, const std::string& text) override;

  // Chooses the configuration root, loads the configuration and creates the engine thread;
  // returns whether the thread was created. Called once, by the service thread.
  BOOL Start();
  // The first step of Start: picks the product key that the configuration is read from and
  // written to. When only the older product's key exists, its tree is copied into the current
  // key (the older key is only read) and TRUE is returned: the caller loads and saves the
  // configuration under the current key. Should the copy fail, the older key is loaded and the
  // root set to the current key, so that the save writes what was loaded.
  BOOL ChooseConfigurationRoot();
  // Orderly stop; returns (or, with bExitProcess TRUE, ends the process with exit code 0) once
  // the engine thread has returned from Run, unless it is called on that thread.
  void Shutdown(BOOL bExitProcess);
  // Saves every user's counters and balances; failures are ignored.
  void SaveUserStatistics();

  BOOL InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  void OnThreadMessage(const MSG& msg) override;

  void OnTimer(WPARAM nIDEvent, LPARAM lParam);
  void OnRestartDialer(WPARAM wParam, LPARAM lParam);

  // The history table (engine_history.cpp).
  void RecordSessionHistory(CSession* pSession) override;
  CHistoryDatabase& History() override { return m_History; }
  // Opens the history table at start-up; a failure is written to the event log.
  void OpenHistory();
  CScheduler& Scheduler() override { return m_Scheduler; }

  // TRUE once start-up (InitInstance) has finished, whatever its outcome.
  BOOL IsStartupFinished() const;

  // Client machines (engine_machines.cpp).
  // Joins a starting session to the record of its client address, creating the record when
  // there is none; FALSE when that failed.
  BOOL FindOrCreateMachine(CSession* pSession) override;
  // Fills in what is known of a new record and the user it runs as.
  void AssignMachineUser(CMachine* pMachine, const std::string& address) override;
  // Removes the record of that address and deletes it, which ends its sessions.
  void RemoveMachine(const std::string& address) override;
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

  // Accounts (engine_names.cpp).
  // Checks a login of pSession: a plain password (bUseChallenge FALSE) or the upper-case hex
  // MD5 digest of challenge followed by the password (bUseChallenge TRUE). On success the
  // session and its machine take the user name and the level reached (1 plain, 2 digest).
  BOOL AuthenticateUser(CSession* pSession, const std::string& userName,
                        const std::string& text, const std::string& challenge,
                        BOOL bUseChallenge) override;
  BOOL CachedNameOf(DWORD address, std::string& hostName) override;
  // The account of that exact name when it is a group (bGroup TRUE) or a user, else nullptr.
  // The pointer stays valid while the caller holds the account database's lock.
  CFilterComponent* FindUserOrGroup(const std::string& name, BOOL bGroup);
  // Deletes the user of that name with its registry key, the DHCP assumptions and locations
  // that assume it, and every machine record running as it (which ends their sessions).
  // Nothing happens when the name is not a user.
  void DeleteUser(const std::string& name) override;
  // Deletes the group of that name with its registry key and the DHCP assumptions and
  // locations that name it. Nothing happens when the name is not a group.
  void DeleteGroup(const std::string& name) override;

  // Name resolution and dial on demand (engine_names.cpp).
  // The IPv4 address (host order) of a dotted address or host name; kUnresolvedAddress when it
  // cannot be resolved now. Never throws.
  DWORD ResolveHost(const std::string& host) override;
  // As ResolveHost, but looks the name up even when that could dial; a failure throws an
  // R4SocketException* with code 10022 and the "HostnameLookupFailed" text.
  DWORD ResolveHostOrThrow(const std::string& host);
  // The sockets' resolver: theEngine.ResolveHostOrThrow.
  static DWORD ResolveHostForSockets(const std::string& host);
  // FALSE only when a name lookup could start an unwanted dial.
  BOOL CanLookUpHostNames();
  // The system's lookup of a name; what it finds is added to the DNS cache.
  DWORD LookUpAndCache(const std::string& host);
  // Called by a session just before it connects out: brings the Internet connection up when
  // it is needed, with the session's idle checks suspended meanwhile.
  void EnsureOnline(CSession* pSession) override;
  CDNSCache& DNSCache() override { return m_DNSCache; }
  CWWWCache& Cache() override { return m_Cache; }
  // "KORVANE" or the computer name, without regard to case.
  BOOL IsEngineName(const std::string& name) override;
  BOOL NameOfAddress(DWORD address, BOOL reverseLookup, std::string& name) override;

  // Consoles (engine_consoles.cpp), through m_Consoles.
  // Registers a console session (an IAdminConsole) for every notification, once.
  void RegisterAdminSession(CObject* pSession) override;
  void UnregisterAdminSession(CObject* pSession) override;
  // Posts the notification to every registered console; one that fails does not keep it from
  // the others.
  void NotifyAdminSessions(WORD code, const std::string& text1, const std::string& text2,
                           const std::string& text3) override;
  // The same, only to the consoles whose own machine has that address (with case).
  void NotifyAdminSessionsOnMachine(const std::string& address, WORD code,
                                    const std::string& text1, const std::string& text2,
                                    const std::string& text3) override;
  // A console's request relayed to every registered console.
  void BroadcastAdminMessage(const CKVRCPMessage& message) override;
  // The fixed notifications.
  void NotifyMachineAdded(const std::string& address);
  void NotifyMachineLoginChanged(const std::string& address) override;
  void NotifyMachineRemoved(const std::string& address, const std::string& seconds) override;
  void NotifySessionStarted(CSession* pSession) override;
  void NotifySessionChanged(CSession* pSession) override;
  void NotifySessionEnded(const std::string& address, DWORD id,
                          const std::string& traffic) override;
  void ShowConsoleMessage(const std::string& title, const std::string& text) override;
  void NotifyDialerProfileStatus(const std::string& profile, DWORD state,
                                 const std::string& status);

  // DHCP lease indexes (m_Leases).
  CDHCPLeaseIndexes& Leases() override { return m_Leases; }
  void ExpireLeases() { m_Leases.ExpireLeases(); }
  void DeleteAllLeases() { m_Leases.DeleteAllLeases(); }

  // The dialer (engine_dialer.cpp).
  CDialer& Dialer() override { return m_Dialer; }
  // Only with dial-up networking: the dial-up state monitor bound to the internal interfaces
  // and launched, and the dialer's progress sent to it.
  void LaunchDialerMonitor();
  // Its end, at shutdown.
  void DestroyDialerMonitor();
  // Posts WM_RESTART_DIALER to the engine thread.
  void RequestDialerRestart() override;
  BOOL IsDialerProfileOnline(const std::string& name) override;
  // Whether the dialer holds a live connection of that dial-up entry.
  BOOL IsDialupEntryConnected(const std::string& entryName) override;
  BOOL GetDialupEntryAddress(const std::string& entry, std::string& address) override;

  // ICMP echo (engine_icmp.cpp).
  // Loads the echo library; without it every probe answers no.
  void LoadIcmp();
  // Whether the address (host order) answers one echo request within 2000 ms.
  BOOL Ping(DWORD address) override;

  // The global rights (engine_rights.cpp).
  // Gives each global right that has no description its type, default description and
  // default recipient; a right that has a description is left as it is.
  void CreateDefaultRights();

  // The configuration (configuration.cpp).
  // Reads the whole configuration in its fixed order and ends with "Settings" "Version" 0x300.
  // TRUE when every step ran; a load that stops part-way is written to the event log and blocks
  // every save until a load succeeds, so that a partial configuration never overwrites a whole
  // one.
  BOOL LoadConfiguration();
  // Writes the whole configuration in its fixed order, as one transaction of the store. Saves
  // wait for each other; a save while shutdown holds the started mutex, or after a failed load,
  // writes nothing. TRUE when everything was written; a failure is reported to the event log
  // and the consoles, and the store keeps the previous configuration.
  BOOL SaveConfiguration() override;
  BOOL IsAutoSaveEnabled() override { return m_bAutoSaveChanges; }
  // The parts of the configuration that consoles save by themselves, each as the whole save
  // writes it.
  void SaveGlobalRights() override;
  void SaveLocationsAndAssumptions() override;
  // Creates the services that "Setup" asks for and adds them to the service manager.
  void InstallDefaultServices();
  // The part of InstallDefaultServices for the XDMA proxy and the log-file server.
  void InstallExtraDefaultServices();
  // Copies the key fromPath of HKEY_LOCAL_MACHINE with everything below it into toPath, as one
  // transaction; fromPath itself is only read. FALSE (nothing copied) when the store failed.
  BOOL CopyConfigurationTree(const char* fromPath, const char* toPath);

  // The interface list (engine_interface_list.cpp).
  // Rebuilds the list and the computer name in m_SysInfo from the machine and the registry,
  // and sets m_bMultiInterface. Run once by the engine thread before any service is launched.
  void BuildInterfaceList();
  // TRUE for the computer name (without regard to case) and for the current address of any
  // interface of the list that is not a dial-up entry.
  BOOL IsLocalAddress(const std::string& text) override;
  BOOL IsOnAttachedNetwork(DWORD address) override { return m_SysInfo.IsOnAttachedNetwork(address); }
  // The local address to use towards host among the interfaces whose type is in mask;
  // FALSE when there is none.
  BOOL ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                          DWORD mask) override;

  CMachineMap m_Machines;
  CAdminNotifier m_Consoles;  // the consoles registered for notifications
  CGroupMemberDatabase m_UserDatabase;
  CLocationArray m_Locations{[this](const std::string& name) {
    return m_UserDatabase.FindUserOrGroup(name, FALSE) != nullptr ? TRUE : FALSE;
  }};
  CLockableStringMap m_DHCPAssumptions;  // computer name -> user name
  CServiceManager m_Services;
  CScheduler m_Scheduler;
  CDNSCache m_DNSCache;
  CWWWCache m_Cache;
  CLogManager m_LogManager;
  CLogRetention m_LogRetention;  // deletes old log and audit files at start and each day's change
  CDialer m_Dialer;
  CSysInfo m_SysInfo;
  CDHCPLeaseIndexes m_Leases;
  CConsumerAdvOpt m_ConsumerOptions;
  CHistoryDatabase m_History;

  std::atomic<UINT> m_nTimerID{0};
  BOOL m_bMultiInterface = FALSE;
  std::atomic<BOOL> m_bQuitPosted{FALSE};
  CRight m_Rights[kRightTypeCount];  // the global rights, by right type
  DWORD m_DownstreamSOCKSConnectTimeout = 0;
  BOOL m_bAutoSaveChanges = FALSE;
  // The ICMP echo library and whether it was loaded; tests may put their own entry points in.
  IcmpLibrary m_Icmp;
  BOOL m_bIcmpLoaded = FALSE;
  HANDLE m_hStartedMutex = nullptr;

  // Timer bookkeeping: how many ticks were processed; exposed for the engine's tests.
  LONG m_nTickCount = 0;

 private:
  void MarkStartupFinished();
  void WaitForStartupFinished();

  EngineRoles previousEngine_;  // installed before this one
  mutable std::mutex startupLock_;
  std::condition_variable startupDone_;
  bool startupFinished_ = false;
  bool threadStarted_ = false;
  CDialerMonitor* dialerMonitor_ = nullptr;  // exists while dial-up networking is loaded
  // Set by a load that stopped part-way, cleared by one that completed: saves are refused
  // meanwhile. Saves wait for each other on configurationSaveLock_.
  std::atomic<BOOL> configurationLoadFailed_{FALSE};
  std::mutex configurationSaveLock_;
  // The tick count at the end of the last processed tick.
  DWORD lastTickEnd_ = 0;
};

extern CKorvaneEngine theEngine;
