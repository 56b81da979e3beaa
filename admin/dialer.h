// CDialer: brings the engine's Internet connection up and down through dial-up networking. It
// keeps one profile (CDialerProfile) per phonebook entry, runs a thread of its own that checks
// the profiles every second and hangs idle links up, carries out dial and hang-up requests in
// worker threads, decides dial on demand for sessions (CheckDialFirst), and answers which
// connections are active, which address a link has and whether a profile is on line.
//
// Locks, in the only order allowed: the profile map (recursive), then LockPhonebook;
// LockConnections and LockDialerRequests are taken alone. The map holds shared references:
// whoever works on a profile outside the map's lock holds its own reference.
//
// Serialized form: the number of profiles (32-bit), then per profile its key and the profile;
// PhonebookEntries and LocalSites (count form, then the texts); LoggingEnabled, LogOptions,
// TimerInterval, UseSynchronousRasdial, RasdialTimeout, TimeBetweenRetries, EnablePrimary,
// EnableSecondary (32-bit); Primary, Secondary (texts); EnableRemoteDisconnect (32-bit).
// Registry form under its key: "<key>\Profiles\<name>" per profile, "<key>\LocalSites" (one
// DWORD 0 per site, named by it), and the values LoggingEnabled, LogOptions, TimerInterval,
// RasdialTimeout, TimeBetweenRetries, UseSynchronousRasdial, EnablePrimary, EnableSecondary,
// Primary, Secondary, EnableRemoteDisconnect.
//
//   ConsoleEngine().Dialer().PostDialRequest("Provider", TRUE);   // dial it in a worker
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/dialer_profile.h"
#include "framework/serializable.h"
#include "platform/log_file.h"
#include "platform/ras_api.h"
#include "platform/win_thread.h"
#include "platform/worker_thread.h"

class CSession;

// Thread message to the dialer thread: wParam 1 dial, 0 hang up; lParam a heap-allocated
// std::string naming the profile, which the thread deletes.
constexpr UINT WM_DIALER_REQUEST = WM_USER + 63;

// The dialer's time: the millisecond tick and its pauses. Tests put a fake one in.
class IDialerClock {
 public:
  virtual ~IDialerClock() = default;
  virtual DWORD Tick() = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
};

// The dialer's key under the product key.
inline constexpr char kDialerKey[] = "Dialer";

using ProfilePtr = std::shared_ptr<CDialerProfile>;

// What the engine does just before a session connects out: the session's idle checks are
// suspended while the dialer decides (and perhaps dials); the dialer's refusal or failure is
// passed on as a new R4SocketException* with the same code and text; anything else it throws
// is dropped.
void EnsureOnlineThrough(CDialer& dialer, CSession* pSession);

class CDialer : public CObject {
  DECLARE_SERIAL(CDialer)

 public:
  CDialer();
  ~CDialer() override;

  // --- Lifecycle (engine thread)
  // Loads dial-up networking; when it loaded, reads the phonebook and matches the profiles to
  // it; then starts the dialer thread (which ends at once without dial-up networking).
  void Start();
  // Kills the timer, hangs up what the engine dialled, drops every profile, unloads dial-up
  // networking and ends the thread.
  void Stop();
  BOOL LoadRasApi();
  BOOL IsRasLoaded() const { return m_RasLoaded; }
  // The dial-up entry points (valid while IsRasLoaded).
  const RasLibrary& Ras() const { return ras_; }

  // --- Settings
  void SaveToRegistry(const std::string& keyPath);
  void LoadFromRegistry(const std::string& keyPath);
  // After a restart: the profiles that the phonebook made take their stored settings again.
  void ReloadProfiles(const std::string& keyPath);
  void Serialize(CArchive& ar) override;

  // --- Log
  void OpenLog();
  // Mask 1 normal lines, 2 debug lines; written when the log is open and LogOptions has it.
  void Log(DWORD mask, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // --- Phonebook and connections
  void RefreshPhonebookEntries();
  void SyncProfiles();
  std::vector<std::string> GetPhonebookEntries();
  DWORD EnumConnections();
  // The active connection of that entry (case-insensitive); FALSE when none.
  BOOL FindConnection(const std::string& entry, RASCONN& connection);
  // The active connections, as the last enumeration read them.
  std::vector<RASCONN> GetConnections();
  BOOL IsEntryOnline(const std::string& entry);
  // Whether the profile of that name is on line (request variable 33).
  BOOL IsProfileOnline(const std::string& name);
  BOOL GetPppAddress(HRASCONN connection, std::string& address);
  // The address of the entry's link, "0.0.0.0" when off line; FALSE when it has none.
  BOOL GetConnectionAddress(const std::string& entry, std::string& address);
  // Whether dial on demand could start a dial: RAS loaded, EnablePrimary, no profile
  // connected and at least one with AutoConnect. Never waits: while another thread holds the
  // profile map (a dial on demand in progress) the answer is TRUE with EnablePrimary.
  BOOL CouldDialOnDemand();

  // --- Profiles
  // The profile of that name, or none; the reference keeps it alive after a removal.
  ProfilePtr FindProfile(const std::string& name);
  // Adds (or replaces) the profile under its Name.
  void AddProfile(const ProfilePtr& profile);
  std::vector<ProfilePtr> GetProfiles();
  // A new profile belonging to this dialer.
  ProfilePtr NewProfile(const std::string& name);

  // --- Requests
  // Posts a dial (bDial TRUE) or hang-up request for the profile of that name to the dialer
  // thread, which runs it in a worker; FALSE when the thread is not running.
  // (Virtual so that the tests' fake engine can note the requests instead.)
  virtual BOOL PostDialRequest(const std::string& profileName, BOOL bDial);
  void OnDialRequest(WPARAM wParam, const std::string& profileName);
  // Waits until every worker started so far has ended (tests, Stop).
  void JoinWorkers();

  // --- Dial on demand: returns when the link is up or not needed; throws R4SocketException*
  // (code 0) when no usable profile could be dialled or none came on line.
  void CheckDialFirst(CSession* pSession);

  // --- The dial callback and the state monitor
  void RegisterConnection(HRASCONN connection, const ProfilePtr& profile);
  void UnregisterConnection(HRASCONN connection);
  // Guards RasDial and the registration of its handle against the callback.
  std::mutex& ConnectionOwnersLock() { return ownersLock_; }
  static void RasDialCallback(void* context, HRASCONN connection, DWORD state, DWORD error,
                              DWORD extendedError);
  // Who hears every dial's progress (the dial-up state monitor); empty for nobody.
  using DialStateListener = std::function<void(DWORD state, DWORD error, const std::string& entry)>;
  void SetDialStateListener(DialStateListener listener);
  void BroadcastDialState(DWORD state, DWORD error, const std::string& entry);

  // --- The dialer thread
  void OnTimer();
  // Asks the engine to restart the dialer (WM_RESTART_DIALER to the engine thread).
  void RequestRestart();

  IDialerClock& Clock() { return *clock_; }
  // Puts another clock in (tests); nullptr gives the real one back.
  void SetClockForTests(IDialerClock* pClock);
  // Puts other dial-up entry points in, as if they were loaded (tests).
  void SetRasLibraryForTests(const RasLibrary& library) {
    ras_ = library;
    m_RasLoaded = TRUE;
  }

  // Settings, guarded by the profile map's lock.
  std::atomic<BOOL> EnablePrimary{0};
  BOOL EnableSecondary = 0;
  std::string Primary;
  std::string Secondary;
  std::atomic<BOOL> EnableRemoteDisconnect{1};
  std::atomic<BOOL> UseSynchronousRasdial{0};
  std::vector<std::string> LocalSites;
  DWORD TimerInterval = 2;
  std::atomic<DWORD> RasdialTimeout{180000};
  std::atomic<DWORD> TimeBetweenRetries{1000};
  BOOL LoggingEnabled = 1;
  DWORD LogOptions = 1;

  // The profile map's lock (recursive), and LockDialerRequests.
  std::recursive_mutex& ProfilesLock() { return profilesLock_; }
  std::mutex& DialerRequestsLock() { return requestsLock_; }

 private:
  class CDialerThread;
  friend class CDialerThread;
  void OnThreadStart();
  void StopThread();
  void StartWorker(std::function<void()> work);
  // Loads the profile of a stream entry in place, or makes it.
  void LoadProfiles(CArchive& ar);
  void LoadProfilesFromRegistry(const std::string& keyPath);
  // The steps of CheckDialFirst once the profile map is locked.
  struct DialChoice;
  void ChooseAndDial(CSession* pSession, const std::string& boundName, bool binds,
                     DialChoice& choice);
  bool IsUsable(CDialerProfile& profile, CSession* pSession);
  bool DialAndCheck(const ProfilePtr& profile, const std::string& logName);

  RasLibrary ras_;
  std::atomic<BOOL> m_RasLoaded{0};
  std::vector<RASCONN> m_Connections;
  std::map<std::string, ProfilePtr> m_Profiles;
  std::vector<std::string> m_PhonebookEntries;
  std::recursive_mutex profilesLock_;
  std::mutex phonebookLock_;     // LockPhonebook
  std::mutex connectionsLock_;   // LockConnections
  std::mutex requestsLock_;      // LockDialerRequests
  std::mutex ownersLock_;
  std::map<HRASCONN, ProfilePtr> m_ConnectionOwners;
  std::mutex listenerLock_;
  DialStateListener listener_;
  std::mutex logLock_;
  LogFileHandle m_LogFile;

  std::mutex threadLock_;
  std::unique_ptr<CDialerThread> thread_;
  std::mutex workersLock_;
  std::vector<CWorkerThread> workers_;
  DWORD tickCounter_ = 0;
  DWORD lastPassEnd_ = 0;
  int exceptionCount_ = 0;

  IDialerClock* clock_;
};
