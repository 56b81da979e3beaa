/*
 * Manages the engine's dial-up links. It loads the RAS entry points once, mirrors the OS phonebook
 * into a map of shared profiles keyed by entry name, and stores the settings in the registry and
 * in archives. A private thread pumps a one-second timer; every TimerInterval ticks it refreshes
 * each profile's status and has on-line profiles with both AutoConnect and AutoDisconnect check
 * for idleness. The same thread turns posted dial and hang-up requests into worker threads, which
 * JoinWorkers later waits for. RasDial progress arrives through a static callback that finds the
 * owning profile by connection handle, and BroadcastDialState hands states to a single listener.
 */
#include "admin/dialer.h"

#include <cstdarg>
#include <cstring>
#include <set>

#include "engine/engine_interface.h"
#include "engine/log_file_scheme.h"
#include "engine/registry_helpers.h"
#include "engine/text_helpers.h"
#include "engine/time_helpers.h"
#include "framework/archive.h"

IMPLEMENT_SERIAL(CDialer, CObject, 1)

namespace {

constexpr UINT kTimerPeriod = 1000;
// Run counts every exception caught between two timer ticks, and OnTimer clears the count on each
// tick. A 21st exception within one second therefore asks the engine for a restart.
constexpr int kMaxExceptionsPerSecond = 20;
// A timer pass that takes longer than this many milliseconds is logged.
constexpr DWORD kSlowPass = 500;

class CRealDialerClock : public IDialerClock {
 public:
  DWORD Tick() override { return GetTickCount(); }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

// A function-local static, built on first use and shared by every dialer that has no test clock.
CRealDialerClock& RealClock() {
  static CRealDialerClock clock;
  return clock;
}

// A key path below the dialer's key.
std::string SubKey(const std::string& key, const char* child) { return key + "\\" + child; }

}  // namespace

// The dialer thread: the one-second timer and the requests of consoles and the scheduler.
class CDialer::CDialerThread : public CWinThread {
 public:
  // With auto-delete off, the object outlives its thread. That lets StopThread wait on it, after
  // which CDialer's unique_ptr deletes it.
  explicit CDialerThread(CDialer& dialer) : dialer_(dialer) { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    try {
      // Without RAS the thread reports failure and ends at once, and no timer is ever set.
      if (!dialer_.IsRasLoaded()) return FALSE;
      dialer_.OnThreadStart();
      timer_ = SetTimer(0, kTimerPeriod);
      return TRUE;
    } catch (...) {
      dialer_.Log(2, "Caught unknown exception in CDialer::InitInstance - dialing will be "
                      "disabled");
      return FALSE;
    }
  }

  // PumpMessage returns FALSE on WM_QUIT, which StopThread posts. Any exception is logged and
  // counted, and the loop carries on pumping instead of ending the thread.
  int Run() override {
    for (;;) {
      try {
        if (!PumpMessage()) return ExitInstance();
      } catch (...) {
        dialer_.Log(2, "Caught unknown exception in CDialer main thread loop (%u this second)",
                     static_cast<unsigned>(dialer_.exceptionCount_));
        if (++dialer_.exceptionCount_ > kMaxExceptionsPerSecond) {
          dialer_.exceptionCount_ = 0;
          dialer_.Log(2, "********* Too many exceptions in CDialer::Run - restarting thread "
                          "*******");
          dialer_.RequestRestart();
        }
      }
    }
  }

  int ExitInstance() override {
    if (timer_ != 0) KillTimer(timer_);
    timer_ = 0;
    dialer_.Log(2, "Dialer thread stopping");
    return 0;
  }

  void OnThreadMessage(const MSG& msg) override {
    if (msg.message == WM_TIMER) {
      dialer_.OnTimer();
    } else if (msg.message == WM_DIALER_REQUEST) {
      // This takes ownership of the string that PostDialRequest allocated, so it is freed even
      // when OnDialRequest throws.
      std::unique_ptr<std::string> name(reinterpret_cast<std::string*>(msg.lParam));
      dialer_.OnDialRequest(msg.wParam, *name);
    }
  }

 private:
  CDialer& dialer_;
  UINT timer_ = 0;
};

CDialer::CDialer() : clock_(&RealClock()) {}

CDialer::~CDialer() {
  // The thread is stopped first because it is what starts workers; once it has ended, JoinWorkers
  // sees no newcomers from it.
  StopThread();
  JoinWorkers();
}

void CDialer::SetClockForTests(IDialerClock* pClock) {
  // Passing nullptr puts the shared real clock back.
  clock_ = pClock != nullptr ? pClock : &RealClock();
}

// --- Lifecycle

BOOL CDialer::LoadRasApi() {
  if (m_RasLoaded) return TRUE;
  RasLibrary library;
  if (!LoadRasLibrary(&library)) {
    Log(2, "could not load library RASAPI32 - RAS is not installed");
    return FALSE;
  }
  // All seven entry points are required. If any is missing, ras_ stays untouched and RAS counts as
  // not loaded.
  const bool all = library.RasDial && library.RasEnumConnections && library.RasEnumEntries &&
                   library.RasGetConnectStatus && library.RasGetErrorString &&
                   library.RasHangUp && library.RasGetProjectionInfo;
  if (!all) {
    Log(2, "Error getting process addresses in RASAPI32 - check the version of this DLL");
    return FALSE;
  }
  ras_ = library;
  // The flag is set last, so it becomes TRUE only after ras_ holds the entry points.
  m_RasLoaded = TRUE;
  return TRUE;
}

void CDialer::Start() {
  try {
    if (LoadRasApi()) RefreshPhonebookEntries();
    // The check under threadLock_ keeps a second Start from making a second thread. A failed
    // CreateThread drops the object so that Start can be tried again. Exceptions leave the dialer
    // idle.
    std::lock_guard<std::mutex> guard(threadLock_);
    if (thread_ != nullptr) return;
    thread_ = std::make_unique<CDialerThread>(*this);
    if (!thread_->CreateThread()) thread_.reset();
  } catch (...) {
    // A dialer that cannot start stays idle.
  }
}

void CDialer::OnThreadStart() {
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    // A zero interval would make the timer's modulo divide by zero, so it becomes 2. This is
    // written under the profile lock that guards the settings.
    if (TimerInterval == 0) TimerInterval = 2;
  }
  OpenLog();
  Log(2, "Dialer thread started");
}

void CDialer::StopThread() {
  std::unique_ptr<CDialerThread> thread;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    // Moving the pointer out under the lock makes PostDialRequest refuse from now on. The wait
    // happens outside the lock, so a poster blocked on threadLock_ cannot stall the shutdown.
    thread = std::move(thread_);
  }
  if (thread == nullptr) return;
  thread->PostThreadMessage(WM_QUIT, 0, 0);
  thread->WaitForExit();
}

void CDialer::Stop() {
  StopThread();
  if (m_RasLoaded) {
    std::vector<ProfilePtr> profiles;
    {
      std::lock_guard<std::recursive_mutex> guard(profilesLock_);
      // The map is emptied under the lock and the profiles are hung up afterwards from the copy.
      // The copy's shared references keep them alive meanwhile.
      for (auto& [key, profile] : m_Profiles) profiles.push_back(profile);
      m_Profiles.clear();
    }
    for (const ProfilePtr& profile : profiles) {
      if (profile->IsDialRunning()) {
        // A dial of the engine's that is still running is hung up, so that its worker ends.
        profile->Reset();
      } else if (profile->UpdateStatus()) {
        Log(2, "Hanging up profile %s\n", profile->Name.c_str());
        profile->HangUpIfDialedByEngine();
      }
    }
  }
  // This waits for the workers of earlier requests, including dials that Reset has just hung up.
  // Only then is RAS marked unloaded.
  JoinWorkers();
  m_RasLoaded = FALSE;
}

// --- Settings

void CDialer::SaveToRegistry(const std::string& keyPath) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  const std::string profilesKey = SubKey(keyPath, "Profiles");
  // Stored profile keys whose names are no longer in the map are deleted before the current
  // profiles are written.
  for (const std::string& name : RegGetSubKeyNames(profilesKey)) {
    if (m_Profiles.find(name) == m_Profiles.end())
      RegDeleteTree((profilesKey + "\\" + name).c_str());
  }
  for (auto& [name, profile] : m_Profiles) {
    // An empty name, or one containing a backslash, cannot be a single subkey, so that profile is
    // not saved.
    if (name.empty() || name.find('\\') != std::string::npos) continue;  // no key can hold it
    profile->SaveToRegistry(profilesKey + "\\" + name);
  }
  const std::string sitesKey = SubKey(keyPath, "LocalSites");
  // The whole key is rewritten so that removed sites vanish. Each site becomes a value name
  // holding 0.
  RegDeleteTree(sitesKey.c_str());
  for (const std::string& site : LocalSites) RegSetInt(sitesKey.c_str(), site.c_str(), 0);
  const char* key = keyPath.c_str();
  RegSetInt(key, "LoggingEnabled", LoggingEnabled ? 1 : 0);
  RegSetInt(key, "LogOptions", LogOptions);
  RegSetInt(key, "TimerInterval", TimerInterval);
  RegSetInt(key, "RasdialTimeout", RasdialTimeout);
  RegSetInt(key, "TimeBetweenRetries", TimeBetweenRetries);
  RegSetInt(key, "UseSynchronousRasdial", UseSynchronousRasdial ? 1 : 0);
  RegSetInt(key, "EnablePrimary", EnablePrimary.load() ? 1 : 0);
  RegSetInt(key, "EnableSecondary", EnableSecondary ? 1 : 0);
  RegSetString(key, "Primary", Primary.c_str());
  RegSetString(key, "Secondary", Secondary.c_str());
  RegSetInt(key, "EnableRemoteDisconnect", EnableRemoteDisconnect ? 1 : 0);
}

void CDialer::LoadProfilesFromRegistry(const std::string& keyPath) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  const std::string profilesKey = SubKey(keyPath, "Profiles");
  for (const std::string& name : RegGetSubKeyNames(profilesKey)) {
    auto it = m_Profiles.find(name);
    // An existing profile is loaded in place, so references held elsewhere stay valid. Otherwise a
    // new one is made.
    ProfilePtr profile = it != m_Profiles.end() ? it->second : NewProfile(name);
    profile->LoadFromRegistry(profilesKey + "\\" + name);
    if (profile->Name.empty()) profile->Name = name;
    // If the stored Name differs from the subkey, the profile is re-keyed. For subkey "A" with
    // stored Name "B", the entry "A" is erased and the profile is kept under "B", replacing any
    // profile already there.
    if (profile->Name != name && it != m_Profiles.end()) m_Profiles.erase(it);
    m_Profiles[profile->Name] = profile;
  }
}

void CDialer::ReloadProfiles(const std::string& keyPath) {
  LoadProfilesFromRegistry(keyPath);
  // Syncing afterwards adds profiles for phonebook entries that have none and drops those the
  // phonebook lacks.
  if (m_RasLoaded) SyncProfiles();
}

void CDialer::LoadFromRegistry(const std::string& keyPath) {
  // The recursive lock allows LoadProfilesFromRegistry to lock again. Each setting falls back to
  // the default shown when its value is absent.
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  LoadProfilesFromRegistry(keyPath);
  LocalSites = RegGetValueNames(SubKey(keyPath, "LocalSites"));
  const char* key = keyPath.c_str();
  LoggingEnabled = RegGetInt(key, "LoggingEnabled", 1) != 0;
  LogOptions = RegGetInt(key, "LogOptions", 1);
  TimerInterval = RegGetInt(key, "TimerInterval", 2);
  RasdialTimeout = RegGetInt(key, "RasdialTimeout", 120000);
  TimeBetweenRetries = RegGetInt(key, "TimeBetweenRetries", 1000);
  UseSynchronousRasdial = RegGetInt(key, "UseSynchronousRasdial", 0) != 0;
  EnablePrimary = RegGetInt(key, "EnablePrimary", 0) != 0;
  EnableSecondary = RegGetInt(key, "EnableSecondary", 0) != 0;
  Primary = RegGetString(key, "Primary", "");
  Secondary = RegGetString(key, "Secondary", "");
  EnableRemoteDisconnect = RegGetInt(key, "EnableRemoteDisconnect", 1) != 0;
}

void CDialer::Serialize(CArchive& ar) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  if (ar.IsStoring()) {
    ar << static_cast<DWORD>(m_Profiles.size());
    for (auto& [name, profile] : m_Profiles) {
      ar << name;
      profile->Serialize(ar);
    }
    // GetPhonebookEntries takes the phonebook lock while the profile lock is held, which is the
    // allowed order.
    const std::vector<std::string> entries = GetPhonebookEntries();
    ar.WriteCount(entries.size());
    for (const std::string& entry : entries) ar << entry;
    ar.WriteCount(LocalSites.size());
    for (const std::string& site : LocalSites) ar << site;
    ar << static_cast<DWORD>(LoggingEnabled) << LogOptions << TimerInterval
       << static_cast<DWORD>(UseSynchronousRasdial.load()) << RasdialTimeout.load()
       << TimeBetweenRetries.load() << static_cast<DWORD>(EnablePrimary.load())
       << static_cast<DWORD>(EnableSecondary) << Primary << Secondary
       << static_cast<DWORD>(EnableRemoteDisconnect.load());
    return;
  }
  LoadProfiles(ar);
  std::vector<std::string> entries;
  // Entries are gathered into a local vector first and then assigned under the phonebook lock.
  // Loading does not resync the profiles with them.
  for (DWORD n = ar.ReadCountBounded(1); n > 0; --n) {
    std::string entry;
    ar >> entry;
    entries.push_back(entry);
  }
  LocalSites.clear();
  for (DWORD n = ar.ReadCountBounded(1); n > 0; --n) {
    std::string site;
    ar >> site;
    LocalSites.push_back(site);
  }
  {
    std::lock_guard<std::mutex> phonebook(phonebookLock_);
    m_PhonebookEntries = entries;
  }
  DWORD logging = 0, synchronous = 0, timeout = 0, between = 0, primary = 0, secondary = 0,
        remote = 0;
  // The fields are read in exactly the order they are stored. Flags pass through DWORD temporaries
  // because the members are BOOL or atomic.
  ar >> logging >> LogOptions >> TimerInterval >> synchronous >> timeout >> between >> primary >>
      secondary >> Primary >> Secondary >> remote;
  LoggingEnabled = logging != 0;
  UseSynchronousRasdial = synchronous != 0;
  RasdialTimeout = timeout;
  TimeBetweenRetries = between;
  EnablePrimary = primary != 0;
  EnableSecondary = secondary != 0;
  EnableRemoteDisconnect = remote != 0;
}

void CDialer::LoadProfiles(CArchive& ar) {
  DWORD count = 0;
  ar >> count;
  std::set<std::string> keys;
  for (DWORD i = 0; i < count; ++i) {
    std::string key;
    ar >> key;
    auto it = m_Profiles.find(key);
    if (it != m_Profiles.end()) {
      // A key already in the map is read into its existing profile. A key that appears twice in
      // the stream is read twice into the same profile.
      it->second->Serialize(ar);
    } else {
      ProfilePtr profile = NewProfile(key);
      profile->Serialize(ar);
      m_Profiles[key] = profile;
    }
    keys.insert(key);
  }
  for (auto it = m_Profiles.begin(); it != m_Profiles.end();) {
    if (keys.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Profiles missing from the stream are removed, after hanging up any link the engine dialled
    // when RAS is loaded.
    if (m_RasLoaded) it->second->HangUpIfDialedByEngine();
    it = m_Profiles.erase(it);
  }
}

// --- Log

void CDialer::OpenLog() {
  std::lock_guard<std::mutex> guard(logLock_);
  BOOL enabled = LoggingEnabled;
  // The helper may change the flag, and its value is written back.
  OpenLogOrAuditFile(m_LogFile, enabled, LogFileKind::DialerLog);
  LoggingEnabled = enabled;
}

void CDialer::Log(DWORD mask, const char* format, ...) {
  LogFileHandle file;
  {
    std::lock_guard<std::mutex> guard(logLock_);
    if (m_LogFile == nullptr || (LogOptions & mask) == 0) return;
    // The handle is copied under the lock and written to outside it. With LogOptions 1, a call
    // with mask 2 returns here.
    file = m_LogFile;
  }
  // Only masks 1 and 2 produce a line. Mask 3, for example, passes the option test but is rejected
  // here.
  if (mask != 1 && mask != 2) return;
  va_list args;
  va_start(args, format);
  std::string text;
  FormatString(text, format, args);
  va_end(args);
  const std::string time = GetCurrentLocalTime().Format("%c");
  Engine().LogText(file, mask == 1 ? time + "\t" + text + "\r\n"
                                   : time + "\tDebug:\t" + text + "\r\n");
}

// --- Phonebook and connections

void CDialer::RefreshPhonebookEntries() {
  if (!m_RasLoaded) return;
  {
    std::lock_guard<std::mutex> phonebook(phonebookLock_);
    Log(2, "Refreshing OS phonebook entries");
    m_PhonebookEntries.clear();
    // One record is tried first. On ERROR_BUFFER_TOO_SMALL the buffer is resized from the byte
    // count that was reported, plus one record; for instance, 3 records' worth of bytes gives 4
    // records, and the call is retried.
    std::vector<RASENTRYNAME> records(1);
    DWORD bytes = sizeof(RASENTRYNAME);
    DWORD count = 0;
    DWORD rc = ras_.RasEnumEntries(nullptr, nullptr, records.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
      records.resize(bytes / sizeof(RASENTRYNAME) + 1);
      bytes = static_cast<DWORD>(records.size() * sizeof(RASENTRYNAME));
      rc = ras_.RasEnumEntries(nullptr, nullptr, records.data(), &bytes, &count);
      if (rc != 0) {
        Log(2, "Error (%u) returned from RasEnumEntries in CDialer::RefreshPhonebookEntries", rc);
        count = 0;
      }
    } else if (rc != 0) {
      Log(2, "Undocumented error (%u) returned from RasEnumEntries in "
             "CDialer::RefreshPhonebookEntries", rc);
      count = 0;
    }
    // Any failure leaves the list empty. The count is also capped by the buffer's size.
    for (DWORD i = 0; i < count && i < records.size(); ++i)
      m_PhonebookEntries.emplace_back(records[i].szEntryName);
  }
  // This is called only after the phonebook lock is released, because SyncProfiles takes the
  // profile lock before the phonebook lock.
  SyncProfiles();
}

void CDialer::SyncProfiles() {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  std::lock_guard<std::mutex> phonebook(phonebookLock_);
  std::set<std::string> entries(m_PhonebookEntries.begin(), m_PhonebookEntries.end());
  // Every entry without a profile gets a new one whose ProfileName is the entry, with one
  // recipient added to its access rights.
  for (const std::string& entry : m_PhonebookEntries) {
    if (m_Profiles.count(entry) != 0) continue;
    ProfilePtr profile = NewProfile(entry);
    profile->ProfileName = entry;
    profile->AccessRights.AddRecipient(new CRecipient);
    m_Profiles[entry] = profile;
  }
  for (auto it = m_Profiles.begin(); it != m_Profiles.end();) {
    // Keys are compared exactly. Any profile whose key is not a phonebook entry is dropped,
    // including ones loaded from the registry or an archive.
    it = entries.count(it->first) != 0 ? std::next(it) : m_Profiles.erase(it);
  }
}

std::vector<std::string> CDialer::GetPhonebookEntries() {
  std::lock_guard<std::mutex> phonebook(phonebookLock_);
  return m_PhonebookEntries;
}

DWORD CDialer::EnumConnections() {
  if (!m_RasLoaded) return 0;
  try {
    // Callers hold connectionsLock_. The list is cleared first, so on any failure it is left empty
    // and 0 is returned.
    m_Connections.clear();
    std::vector<RASCONN> records(1);
    DWORD bytes = sizeof(RASCONN);
    DWORD count = 0;
    DWORD rc = ras_.RasEnumConnections(records.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
      // This is the same two-call pattern as for the phonebook. A record count reported as 2 gives
      // a 3-record buffer for the retry.
      records.resize(bytes / sizeof(RASCONN) + 1);
      bytes = static_cast<DWORD>(records.size() * sizeof(RASCONN));
      rc = ras_.RasEnumConnections(records.data(), &bytes, &count);
      if (rc != 0) {
        Log(2, "RasEnumConnections returned error %u in CDialer::EnumConnections() - returning 0",
            rc);
        return 0;
      }
    } else if (rc == ERROR_NOT_ENOUGH_MEMORY) {
      Log(2, "Not enough memory to enum connections in CDialer::EnumConnections()");
      return 0;
    } else if (rc != 0) {
      Log(2, "Error in RasEnumConnections (code %u) returning 0", rc);
      return 0;
    }
    for (DWORD i = 0; i < count && i < records.size(); ++i) m_Connections.push_back(records[i]);
    return static_cast<DWORD>(m_Connections.size());
  } catch (...) {
    Log(2, "Caught unknown exception in CDialer::EnumConnections");
    return 0;
  }
}

BOOL CDialer::FindConnection(const std::string& entry, RASCONN& connection) {
  if (!m_RasLoaded) return FALSE;
  std::lock_guard<std::mutex> guard(connectionsLock_);
  EnumConnections();
  for (const RASCONN& record : m_Connections) {
    // The first connection whose entry name matches without regard to case is returned.
    if (TextEqualsNoCase(record.szEntryName, entry)) {
      connection = record;
      return TRUE;
    }
  }
  return FALSE;
}

std::vector<RASCONN> CDialer::GetConnections() {
  std::lock_guard<std::mutex> guard(connectionsLock_);
  EnumConnections();
  return m_Connections;
}

BOOL CDialer::IsEntryOnline(const std::string& entry) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  for (auto& [name, profile] : m_Profiles) {
    // This matches on the account's profile name rather than the map key. The first profile that
    // matches decides the answer.
    if (TextEqualsNoCase(profile->GetAccount().profileName, entry)) return profile->UpdateStatus();
  }
  return FALSE;
}

BOOL CDialer::IsProfileOnline(const std::string& name) {
  // The reference returned keeps the profile alive after the map lock is released.
  ProfilePtr profile = FindProfile(name);
  return profile != nullptr && m_RasLoaded && profile->UpdateStatus();
}

BOOL CDialer::GetPppAddress(HRASCONN connection, std::string& address) {
  if (!m_RasLoaded) return FALSE;
  RASPPPIP ip;
  DWORD bytes = sizeof ip;
  const DWORD rc = ras_.RasGetProjectionInfo(connection, RASP_PppIp, &ip, &bytes);
  if (rc != 0) {
    Log(2, "Could not get PPP projection info - result %u", rc);
    return FALSE;
  }
  // On failure the address is left as it was.
  address = ip.szIpAddress;
  return TRUE;
}

BOOL CDialer::GetConnectionAddress(const std::string& entry, std::string& address) {
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    for (auto& [name, profile] : m_Profiles) {
      if (!TextEqualsNoCase(profile->GetAccount().profileName, entry)) continue;
      profile->UpdateStatus();
      return profile->GetAddress(address);
    }
  }
  RASCONN connection;
  address = "0.0.0.0";
  return FindConnection(entry, connection) && GetPppAddress(connection.hrasconn, address);
}

BOOL CDialer::CouldDialOnDemand() {
  if (!m_RasLoaded || !EnablePrimary) return FALSE;
  std::unique_lock<std::recursive_mutex> guard(profilesLock_, std::try_to_lock);
  // If the map is busy, the dialer does not wait and answers TRUE.
  if (!guard.owns_lock()) return TRUE;
  bool enabled = false;
  for (auto& [name, profile] : m_Profiles) {
    // Any connected profile makes the answer FALSE. For example, {A connected, B AutoConnect}
    // gives FALSE, while {A idle, B AutoConnect} gives TRUE.
    if (profile->State == kProfileConnected) return FALSE;
    enabled = enabled || profile->AutoConnect;
  }
  return enabled;
}

// --- Profiles

ProfilePtr CDialer::NewProfile(const std::string& name) {
  // The profile is not put into the map; the caller does that.
  ProfilePtr profile = std::make_shared<CDialerProfile>();
  profile->Name = name;
  profile->SetDialer(this);
  return profile;
}

ProfilePtr CDialer::FindProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  auto it = m_Profiles.find(name);
  return it != m_Profiles.end() ? it->second : nullptr;
}

void CDialer::AddProfile(const ProfilePtr& profile) {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  profile->SetDialer(this);
  m_Profiles[profile->Name] = profile;
}

std::vector<ProfilePtr> CDialer::GetProfiles() {
  std::lock_guard<std::recursive_mutex> guard(profilesLock_);
  std::vector<ProfilePtr> profiles;
  for (auto& [name, profile] : m_Profiles) profiles.push_back(profile);
  return profiles;
}

// --- Requests

BOOL CDialer::PostDialRequest(const std::string& profileName, BOOL bDial) {
  std::lock_guard<std::mutex> guard(threadLock_);
  if (thread_ == nullptr || !thread_->IsRunning()) return FALSE;
  // The string is released only after a successful post, so a failed post frees it. The receiving
  // thread deletes it otherwise. Holding threadLock_ keeps StopThread from taking the thread
  // between the check and the post.
  auto name = std::make_unique<std::string>(profileName);
  if (!thread_->PostThreadMessage(WM_DIALER_REQUEST, bDial ? 1 : 0,
                                    reinterpret_cast<LPARAM>(name.get())))
    return FALSE;
  name.release();
  return TRUE;
}

void CDialer::OnDialRequest(WPARAM wParam, const std::string& profileName) {
  // Any wParam other than 0 or 1 is ignored, as is a name that is not a map key. Each worker holds
  // its own reference to the profile.
  if (wParam != 0 && wParam != 1) return;
  ProfilePtr profile = FindProfile(profileName);
  if (profile == nullptr) return;
  if (wParam == 1) {
    StartWorker([profile] { profile->Dial(); });
  } else {
    StartWorker([profile] { profile->Reset(); });
  }
}

void CDialer::StartWorker(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(workersLock_);
  workers_.emplace_back([work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // Workers drop their failures.
    }
  });
}

void CDialer::JoinWorkers() {
  for (;;) {
    std::vector<CWorkerThread> workers;
    {
      std::lock_guard<std::mutex> guard(workersLock_);
      // Workers are joined outside the lock so that StartWorker is never blocked. Workers started
      // during a round are taken up by the next one, and the loop ends only when a swap finds
      // none.
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    for (CWorkerThread& worker : workers) worker.Join();
  }
}

// --- The dial callback

void CDialer::RegisterConnection(HRASCONN connection, const ProfilePtr& profile) {
  m_ConnectionOwners[connection] = profile;  // the caller holds ConnectionOwnersLock
}

void CDialer::UnregisterConnection(HRASCONN connection) {
  std::lock_guard<std::mutex> guard(ownersLock_);
  m_ConnectionOwners.erase(connection);
}

void CDialer::RasDialCallback(void* context, HRASCONN connection, DWORD state, DWORD error,
                              DWORD) {
  CDialer* self = static_cast<CDialer*>(context);
  ProfilePtr profile;
  {
    std::lock_guard<std::mutex> guard(self->ownersLock_);
    auto it = self->m_ConnectionOwners.find(connection);
    // A handle with no owner is ignored. The owner is copied so that OnDialProgress runs outside
    // ownersLock_, a non-recursive mutex that UnregisterConnection also takes.
    if (it == self->m_ConnectionOwners.end()) return;
    profile = it->second;
  }
  profile->OnDialProgress(state, error);
}

void CDialer::SetDialStateListener(DialStateListener listener) {
  std::lock_guard<std::mutex> guard(listenerLock_);
  // An empty listener means nobody is told.
  listener_ = std::move(listener);
}

void CDialer::BroadcastDialState(DWORD state, DWORD error, const std::string& entry) {
  // Called under the lock, so that a listener that is taken away is never called afterwards.
  std::lock_guard<std::mutex> guard(listenerLock_);
  if (listener_) listener_(state, error, entry);
}

// --- The dialer thread

void CDialer::OnTimer() {
  if (!m_RasLoaded) return;
  // Clearing this each second is what makes Run's exception limit a per-second count.
  exceptionCount_ = 0;
  ++tickCounter_;
  DWORD interval = 2;
  {
    std::lock_guard<std::recursive_mutex> guard(profilesLock_);
    // A zero interval is treated as 2 so the modulo below never divides by zero.
    interval = TimerInterval == 0 ? 2 : TimerInterval;
  }
  // With an interval of 2, only every second tick goes on to a pass.
  if (tickCounter_ % interval != 0) return;
  const DWORD start = Clock().Tick();
  // A pass is skipped if the last one ended less than interval × 500 ms ago; for an interval of 2
  // that is 1000 ms. The unsigned subtraction still works when the tick count wraps, and 0 marks
  // that no pass has run yet.
  if (lastPassEnd_ != 0 && start - lastPassEnd_ < interval * 500) return;
  try {
    // The profiles are checked from a snapshot, so the map lock is not held while status is
    // refreshed.
    for (const ProfilePtr& profile : GetProfiles()) {
      if (profile->UpdateStatus() && profile->AutoDisconnect && profile->AutoConnect)
        profile->CheckIdle();
    }
  } catch (...) {
    Log(2, "Caught unknown exception in CDialer::OnTimer part 2 - ignoring");
  }
  lastPassEnd_ = Clock().Tick();
  // The pass's duration is measured with the same clock, so a test clock controls this log line as
  // well.
  if (lastPassEnd_ - start > kSlowPass)
    Log(2, "Dialer took %u milliseconds to process OnTimer", lastPassEnd_ - start);
}

void CDialer::RequestRestart() { ConsoleEngine().RequestDialerRestart(); }
