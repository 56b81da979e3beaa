// CFakeEngine: a small engine for tests of the libraries below the engine object. It holds the
// real parts those libraries reach (the account database, the global rights, machine records,
// the interface list, services, the log thread, the console notifier) without the engine's
// start-up, its thread or its configuration. Like the engine's interfaces it comes in parts:
// the shared parts (CFakeEngineParts, IEngine) and one fake per role on them (sessions, the
// network services, the consoles). The tests' main installs one for every test binary that has
// no real engine; FakeEngine() gives it to the tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/group_member_database.h"
#include "access/location_array.h"
#include "access/right.h"
#include "admin/dialer.h"
#include "admin/history_database.h"
#include "admin/scheduler.h"
#include "engine/consumer_adv_opt.h"
#include "engine/engine_interface.h"
#include "engine/log_manager.h"
#include "engine/sys_info.h"
#include "framework/admin_notifier.h"
#include "framework/lockable_string_map.h"
#include "framework/machine_map.h"
#include "framework/service_manager.h"
#include "netsvc/dhcp/dhcp_lease_indexes.h"
#include "netsvc/dns/dns_cache.h"
#include "proxies/cache/www_cache.h"

// The fake's dialer: a real one, but a dial or hang-up request is only noted and answered with
// m_bAnswers (FALSE: no dialer took it).
class CFakeDialer : public CDialer {
 public:
  BOOL PostDialRequest(const std::string& profile, BOOL dial) override;
  std::vector<std::string> DialRequests();  // "dial <profile>" or "hang up <profile>"
  void ForgetDialRequests();

  std::atomic<BOOL> m_bAnswers{FALSE};
  std::atomic<DWORD> m_LastRequestThread{0};  // the thread of the last request

 private:
  std::mutex m_RequestsLock;
  std::vector<std::string> m_Requests;  // guarded by m_RequestsLock
};

// The fake's cache: a real one that counts the purges it is asked to start.
class CFakeCache : public CWWWCache {
 public:
  void StartPurge() override {
    ++m_nPurges;
    CWWWCache::StartPurge();
  }
  std::atomic<int> m_nPurges{0};
};

// The parts of the engine that every library shares (IEngine), and the state the fake's roles
// share.
class CFakeEngineParts : public IEngine {
 public:
  CGroupMemberDatabase& Accounts() override { return m_UserDatabase; }
  CRight& GlobalRight(int type) override { return m_Rights[type]; }
  CMachineMap& Machines() override { return m_Machines; }
  CServiceManager& Services() override { return m_Services; }
  CLockableMap& Interfaces() override { return m_SysInfo.m_Interfaces; }
  void LogText(const LogFileHandle& file, const std::string& text) override;
  void NotifyAdminSessions(WORD code, const std::string& text1, const std::string& text2,
                           const std::string& text3) override {
    m_Consoles.NotifyAll(code, text1, text2, text3);
  }
  CWWWCache& Cache() override { return m_Cache; }

  CGroupMemberDatabase m_UserDatabase;
  CRight m_Rights[kRightTypeCount];
  CMachineMap m_Machines;
  CSysInfo m_SysInfo;
  CServiceManager m_Services;
  CLogManager m_LogManager;
  CAdminNotifier m_Consoles;
  CDNSCache m_DNSCache;
  CFakeCache m_Cache;
  // Closed unless a test opens it.
  CHistoryDatabase m_History;
  // The dialer is a real one but for its dial requests (CFakeDialer).
  CFakeDialer m_Dialer;
};

// What a session asks (ISessionEngine), on the shared parts.
class CFakeSessionEngine : public ISessionEngine {
 public:
  explicit CFakeSessionEngine(CFakeEngineParts& parts) : m_Parts(parts) {}

  // Joins the session to the record of its address, made when missing (no user is assumed:
  // a new record runs as the guest).
  BOOL FindOrCreateMachine(CSession* pSession) override;
  // The Winsock redirector's: the engine's own login check on the account database.
  BOOL AuthenticateUser(CSession* pSession, const std::string& userName, const std::string& text,
                        const std::string& challenge, BOOL bUseChallenge) override;
  // Each session's end is noted in m_EndedSessions and handed to the history table.
  void RecordSessionHistory(CSession* pSession) override;
  // Dotted addresses, else the system's lookup (which the test host table answers).
  DWORD ResolveHost(const std::string& host) override;
  void EnsureOnline(CSession* pSession) override;
  BOOL CachedNameOf(DWORD address, std::string& hostName) override;
  // The DNS cache's name only: tests never reach the system's resolver.
  BOOL NameOfAddress(DWORD address, BOOL, std::string& name) override {
    return m_Parts.m_DNSCache.NameOf(address, name);
  }
  // Whether m_ConnectedEntries holds the name (upper case).
  BOOL IsDialupEntryConnected(const std::string& entryName) override;
  BOOL IsDialerProfileOnline(const std::string& name) override {
    return m_Parts.m_Dialer.IsProfileOnline(name);
  }
  BOOL GetDialupEntryAddress(const std::string& entry, std::string& address) override {
    return m_Parts.m_Dialer.GetConnectionAddress(entry, address);
  }
  BOOL IsLocalAddress(const std::string& text) override {
    return m_Parts.m_SysInfo.IsLocalAddress(text);
  }
  BOOL ChooseLocalAddress(const std::string& host, WORD port, std::string& out,
                          DWORD mask) override;
  CService* FindTCPServiceListeningOn(const std::string& address, UINT port) override {
    return m_Parts.m_Services.FindTCPServiceListeningOn(address, port);
  }
  void NotifyMachineLoginChanged(const std::string& address) override {
    m_Parts.m_Consoles.NotifyMachineLoginChanged(address);
  }
  void NotifyMachineRemoved(const std::string& address, const std::string& seconds) override {
    m_Parts.m_Consoles.NotifyMachineRemoved(address, seconds);
  }
  void NotifySessionStarted(CSession* pSession) override {
    m_Parts.m_Consoles.NotifySessionStarted(pSession);
  }
  void NotifySessionChanged(CSession* pSession) override {
    m_Parts.m_Consoles.NotifySessionChanged(pSession);
  }
  void NotifySessionEnded(const std::string& address, DWORD id,
                          const std::string& traffic) override {
    m_Parts.m_Consoles.NotifySessionEnded(address, id, traffic);
  }

  struct EndedSession {
    DWORD id;
    DWORD type;
    std::string description;
  };
  std::vector<EndedSession> EndedSessions();
  void ForgetEndedSessions();

  std::set<std::string> m_ConnectedEntries;  // dial-up entries up, upper case; tests only
  std::mutex m_EntriesLock;

 private:
  CFakeEngineParts& m_Parts;
  std::mutex m_EndedLock;
  std::vector<EndedSession> m_EndedSessions;  // guarded by m_EndedLock
};

// What the DHCP, DNS and ZNP services ask (INetServiceEngine), on the shared parts.
class CFakeNetServiceEngine : public INetServiceEngine {
 public:
  explicit CFakeNetServiceEngine(CFakeEngineParts& parts) : m_Parts(parts) {}

  CDHCPLeaseIndexes& Leases() override { return m_Leases; }
  CDNSCache& DNSCache() override { return m_Parts.m_DNSCache; }
  // "KORVANE" or the shared CSysInfo's computer name, without regard to case.
  BOOL IsEngineName(const std::string& name) override;
  std::string ComputerName() override { return m_ComputerName; }
  // The shared CSysInfo's, from the adapters its last BuildInterfaceList was given.
  BOOL IsOnAttachedNetwork(DWORD address) override {
    return m_Parts.m_SysInfo.IsOnAttachedNetwork(address);
  }
  BOOL HasMultipleInterfaces() override { return m_bMultiInterface; }
  // The addresses in m_PingAnswers answer; every ping is counted in m_PingCount.
  BOOL Ping(DWORD address) override;
  // The record runs as the guest unless m_AssumedUsers names a user for its address.
  void AssignMachineUser(CMachine* pMachine, const std::string& address) override;

  CDHCPLeaseIndexes m_Leases;
  std::set<DWORD> m_PingAnswers;
  int m_PingCount = 0;
  BOOL m_bMultiInterface = FALSE;
  std::string m_ComputerName = "FAKEENGINE";
  std::map<std::string, std::string> m_AssumedUsers;  // address -> user name

 private:
  CFakeEngineParts& m_Parts;
};

// What the consoles, the scheduler and the dialer ask (IConsoleEngine), on the shared parts.
// Saves, reloads, shutdowns and dialer restarts are only counted.
class CFakeConsoleEngine : public IConsoleEngine {
 public:
  explicit CFakeConsoleEngine(CFakeEngineParts& parts) : m_Parts(parts) {}

  void DeleteUser(const std::string& name) override;
  void DeleteGroup(const std::string& name) override;
  void SaveGlobalRights() override { ++m_nRightsSaves; }
  CLocationArray& Locations() override { return m_Locations; }
  CLockableStringMap& DHCPAssumptions() override { return m_DHCPAssumptions; }
  void SaveLocationsAndAssumptions() override { ++m_nLocationSaves; }
  CObject& SystemInfo() override { return m_Parts.m_SysInfo; }
  CObject& ConsumerOptions() override { return m_ConsumerOptions; }
  void ApplyConsumerOptions() override { ++m_nConsumerOptionsApplied; }
  void SaveConsumerOptions() override { ++m_nConsumerOptionsSaves; }
  BOOL IsAutoSaveEnabled() override { return m_bAutoSave; }
  BOOL SaveConfiguration() override {
    ++m_nSaves;
    return TRUE;
  }
  BOOL ReloadConfiguration() override {
    ++m_nReloads;
    return TRUE;
  }
  void ShutdownEngine() override { ++m_nShutdowns; }
  void RemoveMachine(const std::string& address) override {
    m_Parts.m_Machines.DeleteMachine(address);
  }
  void RegisterAdminSession(CObject* pSession) override { m_Parts.m_Consoles.Register(pSession); }
  void UnregisterAdminSession(CObject* pSession) override {
    m_Parts.m_Consoles.Unregister(pSession);
  }
  void NotifyAdminSessionsOnMachine(const std::string& address, WORD code,
                                    const std::string& text1, const std::string& text2,
                                    const std::string& text3) override {
    m_Parts.m_Consoles.NotifyOnMachine(address, code, text1, text2, text3);
  }
  void BroadcastAdminMessage(const CKVRCPMessage& message) override;
  void ShowConsoleMessage(const std::string& title, const std::string& text) override {
    m_Parts.m_Consoles.ShowConsoleMessage(title, text);
  }
  CHistoryDatabase& History() override { return m_Parts.m_History; }
  CScheduler& Scheduler() override { return m_Scheduler; }
  CDialer& Dialer() override { return m_Parts.m_Dialer; }
  void RequestDialerRestart() override { ++m_nDialerRestarts; }

  CScheduler m_Scheduler;
  CLocationArray m_Locations;
  CLockableStringMap m_DHCPAssumptions;
  CConsumerAdvOpt m_ConsumerOptions;
  std::atomic<BOOL> m_bAutoSave{FALSE};
  std::atomic<int> m_nSaves{0};
  std::atomic<int> m_nReloads{0};
  std::atomic<int> m_nShutdowns{0};
  std::atomic<int> m_nRightsSaves{0};
  std::atomic<int> m_nLocationSaves{0};
  std::atomic<int> m_nConsumerOptionsApplied{0};
  std::atomic<int> m_nConsumerOptionsSaves{0};
  std::atomic<int> m_nDialerRestarts{0};

 private:
  CFakeEngineParts& m_Parts;
};

// The fake in every role: the shared parts and the three role fakes on them.
class CFakeEngine : public CFakeEngineParts,
                    public CFakeSessionEngine,
                    public CFakeNetServiceEngine,
                    public CFakeConsoleEngine {
 public:
  // Each role fake is given the shared parts, which are constructed first (the first base).
  CFakeEngine()
      : CFakeSessionEngine(static_cast<CFakeEngineParts&>(*this)),
        CFakeNetServiceEngine(static_cast<CFakeEngineParts&>(*this)),
        CFakeConsoleEngine(static_cast<CFakeEngineParts&>(*this)) {}
};

// The process's fake (made at the first call).
CFakeEngine& FakeEngine();
// Installs the fake unless an engine is installed already (called by the tests' main).
void InstallFakeEngineUnlessEngine();

// Installs the fake for as long as it lives, whatever engine the binary has (the concurrency
// tests share one binary with the engine's own).
class CFakeEngineScope {
 public:
  CFakeEngineScope();
  ~CFakeEngineScope();
  CFakeEngineScope(const CFakeEngineScope&) = delete;
  CFakeEngineScope& operator=(const CFakeEngineScope&) = delete;

 private:
  EngineRoles m_Previous;
};
